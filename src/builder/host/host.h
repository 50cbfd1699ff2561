// The builder's seam to the system it runs on: folder walk, file facts, opening, renaming,
// absolute paths, its own place, the console, code pages.  Paths and texts are UTF-8 on
// every platform, with '/' as the separator (Windows takes it too); host_posix.cpp and
// host_win32.cpp (wide-character calls) are the only files that talk to the system.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "builder/host/code_page.h"

// The characters that end a folder's name in a path given by the user.
extern const char HOST_SEPARATORS[];
// Why compiled help files stay plain in this builder (-v says it once).
extern const char HOST_HELP_FILES_STAY_PLAIN[];

struct HostFileInfo {
    bool is_dir = false;
    bool is_file = false;    // a regular file
    bool read_only = false;  // the owner may not write it
    uint64_t size = 0;
    uint64_t filetime = 0;   // last write, 100 ns units since 1601 (Windows' FILETIME)
    uint64_t volume = 0, id = 0; // one object's identity, to find links that lead back up
};

// The program's arguments as UTF-8 (Windows: from the wide command line, so that any name
// survives whatever the console's code page is).
std::vector<std::string> host_arguments(int argc, char** argv);

// Facts about path, links followed; false with the system's reason in *error.
bool host_file_info(const std::string& path, HostFileInfo* info, std::string* error);
// The names in folder dir, without "." and ".."; false with the system's reason.
bool host_list_folder(const std::string& dir, std::vector<std::string>* names, std::string* error);
// True when the file can be opened for reading; else false with the system's reason.
bool host_readable(const std::string& path, std::string* error);
// fopen with a UTF-8 name; errno tells why on failure.
FILE* host_fopen(const std::string& path, const char* mode);
// Creates (or empties) the file at path and writes bytes into it; false with "cannot
// create: REASON" or "write failed: REASON" in *error.  Windows writes through the
// system's own calls: its run-time library reports a full disk as EINVAL.  There the file
// is marked for deletion until it is complete, so a failed write, or a process that ends
// while it writes, leaves none.
bool host_write_file(const std::string& path, std::span<const uint8_t> bytes, std::string* error);
// Puts from in to's place, replacing a file there; false with the system's reason.
bool host_rename(const std::string& from, const std::string& to, std::string* error);
// Removes a file, quietly (a temporary left behind by a failure).
void host_remove(const std::string& path);
// The absolute path with links resolved and '/' separators, "" when it does not exist; on
// Windows in upper case, since names there compare without case.
std::string host_absolute(const std::string& path);
// The folder the running program lies in ("." when unknown).
std::string host_program_folder();
// The program's name as its messages give it: the file name it was started as (argv0's
// last component on Linux; the program file's name, "trov-pack.exe", on Windows).
std::string host_program_name(const std::string& argv0);
// Whether standard error is a console, where progress lines go.
bool host_stderr_is_console();
// The Windows stub built into the program (trov-pack.exe carries one); false when none.
bool host_embedded_stub(std::vector<uint8_t>* stub);
// The cabinet-library shims trov-pack.exe carries: the stub's (32-bit, written into
// packages that need it) and one the builder itself loads for its trial rebuilds; false
// when the program carries none (the Linux builder).
bool host_embedded_fci_shims(std::vector<uint8_t>* for_package, std::vector<uint8_t>* for_builder);
// Every file of the cabinet, as the system's cabinet library (FDI) extracts it from
// memory, in the order of the cabinet's file entries; false with the reason where there
// is no such library (Linux) or it refuses the cabinet.
bool host_cabinet_files(std::span<const uint8_t> cabinet, std::vector<std::vector<uint8_t>>* files, std::string* why);
// Processor time in seconds used so far by the calling thread, and by the whole process
// (every thread); for trov-pack --times.
double host_thread_cpu_seconds();
double host_process_cpu_seconds();
// Lets everyone run the file (nothing to do on Windows).
void host_make_executable(const std::string& path);
// A UTF-16 unit upper-cased as Windows' file systems compare names (one to one).
char32_t host_windows_upcase(char32_t c);
// UTF-8 text into a code page; see utf8_to_code_page.
CodePageResult host_to_code_page(const std::string& text, const std::string& codepage, std::string* out);
