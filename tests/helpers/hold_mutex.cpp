// Holds the stub's single-instance mutex while a test starts the stub a second time.
//
//   hold_mutex <release-file>
//
// Takes the mutex, prints "held" (or "busy" when another process has it) on a line of
// its own and creates <release-file>.held, then waits until <release-file> exists (at
// most 60 seconds) and exits 0.  The test waits for the .held file before starting the
// stub, and creates the release file to let go.

#include "platform/platform.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: hold_mutex <release-file>\n", stderr);
        return 2;
    }
    int held = plat_single_instance("run_mutex_sfx");
    if (held < 0) {
        std::fprintf(stderr, "hold_mutex: cannot create the mutex (error %u)\n",
                     static_cast<unsigned>(plat_last_error()));
        return 1;
    }
    std::fputs(held ? "held\n" : "busy\n", stdout);
    std::fflush(stdout);
    if (held) {
        char marker[300];
        std::snprintf(marker, sizeof marker, "%s.held", argv[1]);
        plat_create_new_file(marker);
    }

    for (int waited_ms = 0; waited_ms < 60000; waited_ms += 50) {
        if (plat_get_attributes(argv[1]) != PLAT_INVALID_ATTRIBUTES)
            break;
        plat_sleep(50);
    }
    return 0;
}
