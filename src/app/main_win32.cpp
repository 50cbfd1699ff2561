// Windows entry point.  The run-time library has split the command line into __argc
// and __argv already; the command-line tail WinMain receives is not used.
#include <windows.h>

#include <cstdlib>

#include "app/flow.h"
#include "platform/platform.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    plat_exit_process(run_stub(instance, __argc, __argv));
}
