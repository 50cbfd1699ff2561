// The platform layer on Windows: files, directories and multibyte text.

#include "platform/platform.h"

#include "platform/win32/win32_internal.h"

#include <io.h>

#include <cstdlib>
#include <cstring>

using trov_win32::is_separator;
using trov_win32::optional_proc;

namespace {

FILETIME to_filetime(uint64_t t) {
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(t);
    ft.dwHighDateTime = static_cast<DWORD>(t >> 32);
    return ft;
}

uint64_t from_filetime(const FILETIME& ft) {
    return (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

HANDLE stream_handle(FILE* f) {
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
    if (h == INVALID_HANDLE_VALUE)
        SetLastError(ERROR_INVALID_HANDLE);
    return h;
}

bool has_wildcard(const char* path) {
    return std::strpbrk(path, "*?") != nullptr;
}

// Last-write times set on open streams, applied once more just before the stream is
// closed.  The time is set right after a file is opened, before its data is written;
// NTFS then keeps the set time for that handle, but under Wine the time lives in the
// Linux inode and every later write moves it on.
struct StreamTime {
    FILE* stream;
    uint64_t filetime;
};
constexpr int kStreamTimes = 32;
StreamTime g_stream_times[kStreamTimes];
// A spin lock, not a critical section: it needs no set-up before the first use, and
// it is only ever held for a few instructions.
volatile LONG g_stream_times_lock = 0;

void lock_stream_times() {
    while (InterlockedExchange(&g_stream_times_lock, 1) != 0)
        Sleep(0);
}

void unlock_stream_times() {
    InterlockedExchange(&g_stream_times_lock, 0);
}

// Drops the time recorded for f, handing it out through filetime when asked; false
// when f has none.
bool take_stream_time(FILE* f, uint64_t* filetime) {
    if (!f)
        return false; // a null stream would match a free slot
    bool found = false;
    lock_stream_times();
    for (auto& entry : g_stream_times) {
        if (entry.stream == f) {
            if (filetime)
                *filetime = entry.filetime;
            entry.stream = nullptr;
            found = true;
            break;
        }
    }
    unlock_stream_times();
    return found;
}

void remember_stream_time(FILE* f, uint64_t filetime) {
    lock_stream_times();
    StreamTime* slot = nullptr;
    for (auto& entry : g_stream_times) {
        if (entry.stream == f) {
            slot = &entry;
            break;
        }
        if (!slot && !entry.stream)
            slot = &entry;
    }
    // With every slot taken the time set now has to do; the stream was flushed first,
    // so only writes made after setting the time could move it.
    if (slot) {
        slot->stream = f;
        slot->filetime = filetime;
    }
    unlock_stream_times();
}

} // namespace

// ---------------------------------------------------------------------------------
// Streams

FILE* plat_fopen(const char* path, const char* mode) {
    FILE* f = std::fopen(path, mode);
    // A stream closed with plain fclose may have left a time behind under this address.
    if (f)
        take_stream_time(f, nullptr);
    return f;
}

bool plat_fseek64(FILE* f, int64_t offset, int origin) {
    return _fseeki64(f, offset, origin) == 0;
}

int64_t plat_ftell64(FILE* f) {
    return _ftelli64(f);
}

int plat_fclose(FILE* f) {
    uint64_t filetime;
    if (take_stream_time(f, &filetime)) {
        // Out with the buffer first, then the time, so nothing written comes after it.
        std::fflush(f);
        HANDLE h = stream_handle(f);
        if (h != INVALID_HANDLE_VALUE) {
            FILETIME ft = to_filetime(filetime);
            SetFileTime(h, nullptr, nullptr, &ft);
        }
    }
    return std::fclose(f);
}

bool plat_set_stream_time(FILE* f, uint64_t filetime) {
    // Buffered data written out later would be a write after the time was set.
    std::fflush(f);
    HANDLE h = stream_handle(f);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    FILETIME ft = to_filetime(filetime);
    if (!SetFileTime(h, nullptr, nullptr, &ft))
        return false;
    remember_stream_time(f, filetime);
    return true;
}

// ---------------------------------------------------------------------------------
// Attributes and times

uint32_t plat_get_attributes(const char* path) {
    return GetFileAttributesA(path);
}

bool plat_set_attributes(const char* path, uint32_t attributes) {
    return SetFileAttributesA(path, attributes) != 0;
}

bool plat_set_path_time(const char* path, uint64_t filetime) {
    // Full access without sharing, and backup semantics so a directory opens as well.
    HANDLE h = CreateFileA(path, GENERIC_ALL, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    FILETIME ft = to_filetime(filetime);
    bool ok = SetFileTime(h, nullptr, nullptr, &ft) != 0;
    DWORD error = GetLastError();
    CloseHandle(h);
    if (!ok)
        SetLastError(error);
    return ok;
}

bool plat_get_path_time(const char* path, uint64_t* filetime) {
    HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        FILETIME ft;
        bool ok = GetFileTime(h, nullptr, nullptr, &ft) != 0;
        DWORD error = GetLastError();
        CloseHandle(h);
        if (ok) {
            *filetime = from_filetime(ft);
            return true;
        }
        SetLastError(error);
        return false;
    }
    // Windows 9x cannot open a directory, and a file opened elsewhere without sharing
    // cannot be opened at all; the directory entry still has the time.
    DWORD error = GetLastError();
    if (has_wildcard(path))
        return false;
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA(path, &data);
    if (find == INVALID_HANDLE_VALUE) {
        SetLastError(error);
        return false;
    }
    FindClose(find);
    *filetime = from_filetime(data.ftLastWriteTime);
    return true;
}

bool plat_file_size(const char* path, uint64_t* size) {
    // GetFileAttributesExA is there from Windows 98 / NT 4 on, not on Windows 95.
    using AttributesEx = BOOL(WINAPI*)(LPCSTR, GET_FILEEX_INFO_LEVELS, LPVOID);
    if (auto ex = optional_proc<AttributesEx>("kernel32.dll", "GetFileAttributesExA")) {
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (!ex(path, GetFileExInfoStandard, &data))
            return false;
        *size = (uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        return true;
    }
    if (has_wildcard(path)) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA(path, &data);
    if (find == INVALID_HANDLE_VALUE)
        return false;
    FindClose(find);
    *size = (uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return true;
}

// ---------------------------------------------------------------------------------
// Creating, removing, renaming

bool plat_create_directory(const char* path) {
    return CreateDirectoryA(path, nullptr) != 0;
}

bool plat_remove_directory(const char* path) {
    return RemoveDirectoryA(path) != 0;
}

bool plat_delete_file(const char* path) {
    return DeleteFileA(path) != 0;
}

static bool same_file_name(const char* a, const char* b) {
    char full_a[MAX_PATH], full_b[MAX_PATH];
    char* part;
    DWORD na = GetFullPathNameA(a, MAX_PATH, full_a, &part);
    DWORD nb = GetFullPathNameA(b, MAX_PATH, full_b, &part);
    if (na == 0 || na >= MAX_PATH || nb == 0 || nb >= MAX_PATH)
        return lstrcmpiA(a, b) == 0;
    return lstrcmpiA(full_a, full_b) == 0;
}

bool plat_rename_file(const char* from, const char* to) {
    // Windows 9x has MoveFileExA only as a stub that fails with
    // ERROR_CALL_NOT_IMPLEMENTED.
    using MoveEx = BOOL(WINAPI*)(LPCSTR, LPCSTR, DWORD);
    if (auto ex = optional_proc<MoveEx>("kernel32.dll", "MoveFileExA")) {
        if (ex(from, to, MOVEFILE_REPLACE_EXISTING))
            return true;
        if (GetLastError() != ERROR_CALL_NOT_IMPLEMENTED)
            return false;
    }
    if (MoveFileA(from, to))
        return true;
    DWORD error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS)
        return false;
    // Only a target that is not the source itself (renamed to another case) may go.
    if (same_file_name(from, to)) {
        SetLastError(error);
        return false;
    }
    if (!DeleteFileA(to))
        return false;
    return MoveFileA(from, to) != 0;
}

bool plat_create_new_file(const char* path) {
    HANDLE h = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(h);
    return true;
}

bool plat_temp_file_name(const char* dir, const char* prefix, char* buf) {
    return GetTempFileNameA(dir, prefix, 0, buf) != 0;
}

// ---------------------------------------------------------------------------------
// Directory enumeration

struct PlatDir {
    HANDLE find;        // INVALID_HANDLE_VALUE for a directory with no entries at all
    bool pending;       // data holds an entry not handed out yet
    WIN32_FIND_DATAA data;
};

PlatDir* plat_dir_open(const char* dir) {
    size_t len = std::strlen(dir);
    bool ends_with_separator = false;
    for (const char* p = dir; *p; p = CharNextA(p))
        ends_with_separator = is_separator(*p);
    // "C:" means that drive's current folder; "C:\*" would be its root.
    bool drive_only = len == 2 && dir[1] == ':';
    auto* pattern = static_cast<char*>(std::malloc(len + 3));
    auto* iter = static_cast<PlatDir*>(std::malloc(sizeof(PlatDir)));
    if (!pattern || !iter) {
        std::free(pattern);
        std::free(iter);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::memcpy(pattern, dir, len);
    size_t n = len;
    if (len > 0 && !ends_with_separator && !drive_only)
        pattern[n++] = '\\';
    pattern[n++] = '*';
    pattern[n] = '\0';
    iter->find = FindFirstFileA(pattern, &iter->data);
    iter->pending = iter->find != INVALID_HANDLE_VALUE;
    DWORD error = GetLastError();
    std::free(pattern);
    if (!iter->pending) {
        // The root of an empty volume lists nothing at all, not even ".".
        DWORD attributes = GetFileAttributesA(len > 0 ? dir : ".");
        if (error != ERROR_FILE_NOT_FOUND || attributes == INVALID_FILE_ATTRIBUTES ||
            !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            std::free(iter);
            SetLastError(error);
            return nullptr;
        }
    }
    return iter;
}

bool plat_dir_next(PlatDir* iter, PlatDirEntry* entry) {
    if (!iter->pending) {
        if (iter->find == INVALID_HANDLE_VALUE || !FindNextFileA(iter->find, &iter->data)) {
            if (iter->find == INVALID_HANDLE_VALUE)
                SetLastError(ERROR_NO_MORE_FILES);
            return false;
        }
    }
    iter->pending = false;
    static_assert(sizeof entry->name == sizeof iter->data.cFileName);
    std::memcpy(entry->name, iter->data.cFileName, sizeof entry->name);
    entry->name[sizeof entry->name - 1] = '\0';
    entry->is_directory = (iter->data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    entry->is_link = (iter->data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    return true;
}

void plat_dir_close(PlatDir* iter) {
    if (!iter)
        return;
    if (iter->find != INVALID_HANDLE_VALUE)
        FindClose(iter->find);
    std::free(iter);
}

// ---------------------------------------------------------------------------------
// Multibyte text

bool plat_is_lead_byte(unsigned char c) {
    return IsDBCSLeadByte(c) != 0;
}

const char* plat_char_next(const char* p) {
    return CharNextA(p);
}

int plat_compare_nocase(const char* a, const char* b) {
    return lstrcmpiA(a, b);
}
