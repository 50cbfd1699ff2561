// Translating errno into the Win32 error numbers the rest of trov understands.
//
// Only the posix/ sources include this; everything else sees plat_last_error().
#pragma once

#include <cstdint>

// The Win32 number for an errno value, without looking at any path.  EEXIST gives 183
// (ERROR_ALREADY_EXISTS); calls that create a file exclusively override it with 80.
uint32_t posix_win32_error(int err);

// Stores posix_win32_error(err) as the calling thread's last error.
void posix_fail(int err);

// As posix_fail, but a missing file whose parent directory is missing as well becomes
// 3 (ERROR_PATH_NOT_FOUND) instead of 2, as Windows tells the two apart.
void posix_fail_path(int err, const char* path);

// A failed mkdir: ENOENT comes only from a missing folder above, 3 (ERROR_PATH_NOT_FOUND).
void posix_fail_mkdir(int err);

// A failed exclusive create (O_EXCL): a name already there is 80 (ERROR_FILE_EXISTS), as
// CREATE_NEW reports it; anything else as posix_fail_path.
void posix_fail_create_new(int err, const char* path);

struct stat;
// stat (follow) or lstat of path.  False with the last error set when path is null or
// empty (123, ERROR_INVALID_NAME) or the call fails (as posix_fail_path).
bool posix_stat_path(const char* path, struct stat* st, bool follow);
