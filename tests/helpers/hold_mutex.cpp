// Holds the stub's single-instance mutex while a test starts the stub a second time.
//
//   hold_mutex <release-file> [foreign]
//
// foreign (Windows): the mutex is made with an access list that lets nobody open it, as
// one that another user of the same session made would be.
// Takes the mutex, prints "held" (or "busy" when another process has it) on a line of
// its own and creates <release-file>.held, then waits until <release-file> exists (at
// most 60 seconds) and exits 0.  The test waits for the .held file before starting the
// stub, and creates the release file to let go.

#include "platform/platform.h"

#include <cstdio>
#include <cstring>
#ifdef _WIN32
#include <windows.h>
#endif

namespace {

int hold_foreign() {
#ifdef _WIN32
    SECURITY_DESCRIPTOR sd;
    ACL acl;
    if (!InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) || !InitializeAcl(&acl, sizeof acl, ACL_REVISION) ||
        !SetSecurityDescriptorDacl(&sd, TRUE, &acl, FALSE))
        return -1;
    SECURITY_ATTRIBUTES sa = {sizeof sa, &sd, FALSE};
    HANDLE h = CreateMutexA(&sa, FALSE, "run_mutex_sfx");
    if (!h) return -1;
    return GetLastError() == ERROR_ALREADY_EXISTS ? 0 : 1;
#else
    return -1;
#endif
}

} // namespace

int main(int argc, char** argv) {
    const bool foreign = argc == 3 && std::strcmp(argv[2], "foreign") == 0;
    if (argc != 2 && !foreign) {
        std::fputs("usage: hold_mutex <release-file> [foreign]\n", stderr);
        return 2;
    }
    int held = foreign ? hold_foreign() : plat_single_instance("run_mutex_sfx");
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
