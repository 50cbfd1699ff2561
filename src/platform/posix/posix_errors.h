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
