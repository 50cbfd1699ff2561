// A setup program for the end-to-end tests.  It writes what it was started with into
// the file that FAKE_SETUP_RECORD names, one item a line:
//   cwd=<its current folder>
//   line=<the whole command line, as the system passed it>   (Windows only)
//   arg=<each argument after the program name, in order>
// and exits with the code FAKE_SETUP_EXIT gives (0 without it).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

int main(int argc, char** argv) {
    if (const char* record = getenv("FAKE_SETUP_RECORD")) {
        if (FILE* f = fopen(record, "wb")) {
            char cwd[4096] = {};
#ifdef _WIN32
            GetCurrentDirectoryA(sizeof cwd, cwd);
            fprintf(f, "cwd=%s\n", cwd);
            fprintf(f, "line=%s\n", GetCommandLineA());
#else
            if (!getcwd(cwd, sizeof cwd)) cwd[0] = 0;
            fprintf(f, "cwd=%s\n", cwd);
#endif
            for (int i = 1; i < argc; i++) fprintf(f, "arg=%s\n", argv[i]);
            fclose(f);
        }
    }
    const char* code = getenv("FAKE_SETUP_EXIT");
    return code ? static_cast<int>(strtoul(code, nullptr, 0)) : 0;
}
