// Linux entry point: the same flow as the Windows program, with messages on standard
// error.
#include "app/flow.h"
#include "platform/platform.h"

int main(int argc, char** argv) { plat_exit_process(run_stub(nullptr, argc, argv)); }
