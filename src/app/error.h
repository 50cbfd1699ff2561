// The program's one way out after a failure.
#pragma once

#include <cstddef>
#include <cstdint>

// Own error codes (beside Win32 system error numbers).
enum : uint32_t {
    CODE_INTERNAL = 6702,        // internal inconsistency, or no system error available
    CODE_BAD_DATA = 6717,        // bad or unexpected package data, failed wait
    CODE_ALREADY_RUNNING = 6735, // another instance is running
    CODE_CORRUPT_PACKAGE = 6800, // package digest mismatch
    CODE_CORRUPT_STUB = 6801,    // stub digest mismatch
    CODE_CANCELLED = 7000,       // run cancelled by the user
};

// Reports a failure and ends the process; never returns.
//   module, line: the constant site of the call (they form the error code users report);
//   path: the file or folder concerned, or null;
//   code: the error code; 0 takes the calling thread's last system error (6702 if none).
// Shows the message (unless quiet), writes the error log beside the package, removes
// what the run created and exits with the code.  Any thread may call it.
[[noreturn]] void fatal_error(unsigned module, unsigned line, const char* path, uint32_t code);

// Composes the report fatal_error shows and logs for the given site and code (code 0 is
// taken as it stands here: callers resolve the last error first).  At most 1024
// characters including the terminator.  Exposed for the report-form tests.
void compose_error_report(char* out, size_t size, unsigned module, unsigned line, const char* path,
                          uint32_t code);

// Clears the start-up window's flag and, unless the run is quiet, shows text in a
// warning box with the product title, waiting until it is closed.
void show_message(const char* text);

// Writes text into the error log (see error_log_path); a log that cannot be created is
// skipped.  Line feeds become CR LF.
void write_error_log(const char* text);

// The log's path for a package path (null when not set yet) into a 260-byte buffer:
// "TROV_error.log" without a package path; "<path>_TROV_error.log" for a path of at
// most four characters; else the path with its last four characters replaced by
// "_TROV_error.log".  A path that would not fit is cut to 259 characters.
void error_log_path(const char* package_path, char out[260]);

// Removes the work folder, closes the output file of a running extraction and deletes
// the directories the run created.
void release_on_error();

// Texts of the two own status codes: 0 and 7000; every other code gives "".
void status_text(char* buf, size_t size, uint32_t code);

// The support address shown in the long error report.  TROV_SUPPORT_ADDRESS overrides
// the built-in default.
const char* support_address();
