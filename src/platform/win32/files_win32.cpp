// The platform layer on Windows: files, directories and multibyte text.

#include "platform/platform.h"

#include "platform/win32/win32_internal.h"

#include <io.h>

#include <cerrno>
#include <cstdio>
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

bool remember_stream_time(FILE* f, uint64_t filetime) {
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
    if (slot) {
        slot->stream = f;
        slot->filetime = filetime;
    }
    unlock_stream_times();
    return slot != nullptr;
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

bool plat_fwrite_all(FILE* f, const void* data, size_t n) {
    SetLastError(0);
    errno = 0;
    if ((n && std::fwrite(data, 1, n, f) != n) || std::fflush(f) != 0) {
        // The C runtime's WriteFile leaves its error; a short write without one is a
        // full disk (WriteFile then succeeds with fewer bytes).
        if (GetLastError() == 0) SetLastError(errno == ENOSPC || errno == 0 ? ERROR_DISK_FULL : ERROR_WRITE_FAULT);
        return false;
    }
    return true;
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
    HANDLE h = stream_handle(f);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    // Set once, as plat_fclose closes the stream, after its last write: a call to the
    // system less per file (under Wine a round trip to its server).
    if (remember_stream_time(f, filetime))
        return true;
    // With every slot taken the time is set now (buffered data written out later would
    // be a write after it).
    std::fflush(f);
    FILETIME ft = to_filetime(filetime);
    return SetFileTime(h, nullptr, nullptr, &ft) != 0;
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
    // FILE_FLAG_OPEN_REPARSE_POINT: NT would otherwise create the file a dangling link of
    // that name leads to; Windows 9x does not know the flag.
    HANDLE h = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | (trov_win32::is_nt() ? 0x00200000u : 0u), nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(h);
    return true;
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

// ---------------------------------------------------------------------------------
// Entries below the current directory, never through a link
//
// Wine shows a Linux link to a file as the file itself and a link to a folder as a
// folder with the reparse-point bit; opening, deleting or renaming either by its name
// reaches what it leads to.  Only a rename *onto* the name replaces the link itself, on
// Windows and on Wine alike, so new files are made under a fresh name and renamed into
// place, and a file is deleted by first renaming an empty file of our own onto it.

using trov_win32::is_nt;

namespace {

constexpr DWORD kReparseFlag = 0x00200000; // FILE_FLAG_OPEN_REPARSE_POINT

// Opens the folder path itself (a link or junction is opened as such, not followed) so
// that, without FILE_SHARE_DELETE, nobody can rename it away or delete it and put a link
// in its place while the handle is held.  INVALID_HANDLE_VALUE when it cannot be opened,
// or on Windows 9x, which has no links and cannot open folders.
HANDLE pin_folder(const char* path, DWORD* attributes) {
    if (!is_nt())
        return INVALID_HANDLE_VALUE;
    HANDLE h = CreateFileA(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | kReparseFlag, nullptr);
    BY_HANDLE_FILE_INFORMATION info;
    if (h != INVALID_HANDLE_VALUE && GetFileInformationByHandle(h, &info))
        *attributes |= info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
    return h;
}

// The folders on the way to the last name of path, checked and held open: each must be a
// real folder, not a link or junction (last error ERROR_CANT_RESOLVE_FILENAME), and
// stays so until the object goes.  The name is asked as well as the handle, because Wine
// shows a Linux link to a folder as a reparse point only by its name.
struct HeldParents {
    HANDLE handles[MAX_PATH / 2 + 1];
    int count = 0;
    HeldParents() = default;
    HeldParents(const HeldParents&) = delete;
    HeldParents& operator=(const HeldParents&) = delete;
    ~HeldParents() {
        while (count > 0)
            CloseHandle(handles[--count]);
    }
    bool hold(const char* path);
};

bool HeldParents::hold(const char* path) {
    char prefix[MAX_PATH];
    size_t len = std::strlen(path);
    if (len >= sizeof prefix) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    for (const char* p = path; *p; p = CharNextA(p)) {
        if (!is_separator(*p) || p == path)
            continue;
        size_t n = static_cast<size_t>(p - path);
        std::memcpy(prefix, path, n);
        prefix[n] = '\0';
        DWORD attributes = GetFileAttributesA(prefix);
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            SetLastError(ERROR_PATH_NOT_FOUND);
            return false;
        }
        HANDLE h = pin_folder(prefix, &attributes);
        if (h != INVALID_HANDLE_VALUE && count < static_cast<int>(sizeof handles / sizeof handles[0]))
            handles[count++] = h;
        else if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
        if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            SetLastError(ERROR_CANT_RESOLVE_FILENAME);
            return false;
        }
    }
    return true;
}

// The folders of the last entry made, checked and held as HeldParents holds them, kept
// from one entry to the next: the entries come in table order, so most files lie in the
// folder of the one before, and their folders need neither a check nor a handle again
// while the handles hold them (nobody can rename or delete a held folder and put a link
// in its place).  Under Wine every check and every handle is a round trip to the server.
// One thread at a time uses it (a spin lock held while the entry is made, as its folders
// must stay held until then); a second thread meanwhile checks for itself.  Keyed by
// the current directory too, as the paths are relative.  plat_release_held_folders
// lets go of them.
struct FolderHold {
    char cwd[MAX_PATH];
    char path[MAX_PATH];           // the held folders' path, their names joined as given
    HANDLE handles[MAX_PATH / 2 + 1];
    size_t ends[MAX_PATH / 2 + 1]; // the length of path up to each held folder
    int count;
};
FolderHold g_hold;
volatile LONG g_hold_lock = 0;

void drop_held(int keep) {
    while (g_hold.count > keep) {
        --g_hold.count;
        if (g_hold.handles[g_hold.count] != INVALID_HANDLE_VALUE)
            CloseHandle(g_hold.handles[g_hold.count]);
    }
    g_hold.path[g_hold.count ? g_hold.ends[g_hold.count - 1] : 0] = '\0';
}

// The folders on the way to the last name of path, checked and held in g_hold (its
// lock taken), as HeldParents::hold checks them.
bool hold_folders_of(const char* path) {
    size_t len = std::strlen(path);
    char cwd[MAX_PATH];
    DWORD n = GetCurrentDirectoryA(MAX_PATH, cwd);
    if (len >= MAX_PATH || n == 0 || n >= MAX_PATH) {
        drop_held(0);
        SetLastError(len >= MAX_PATH ? ERROR_FILENAME_EXCED_RANGE : GetLastError());
        return false;
    }
    if (lstrcmpA(cwd, g_hold.cwd) != 0) {
        drop_held(0);
        lstrcpyA(g_hold.cwd, cwd);
    }
    // The held folders that lie on this path stay; the others go.
    int keep = 0;
    while (keep < g_hold.count) {
        size_t end = g_hold.ends[keep];
        if (end >= len || !is_separator(path[end]) || std::memcmp(path, g_hold.path, end) != 0)
            break;
        ++keep;
    }
    drop_held(keep);
    const char* p = path + (keep ? g_hold.ends[keep - 1] : 0);
    if (keep)
        p = CharNextA(p); // past the separator after the last held folder
    for (; *p; p = CharNextA(p)) {
        if (!is_separator(*p) || p == path)
            continue;
        size_t end = static_cast<size_t>(p - path);
        char prefix[MAX_PATH];
        std::memcpy(prefix, path, end);
        prefix[end] = '\0';
        DWORD attributes = GetFileAttributesA(prefix);
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            drop_held(keep);
            SetLastError(ERROR_PATH_NOT_FOUND);
            return false;
        }
        HANDLE h = pin_folder(prefix, &attributes);
        if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
            g_hold.count >= static_cast<int>(sizeof g_hold.handles / sizeof g_hold.handles[0])) {
            if (h != INVALID_HANDLE_VALUE)
                CloseHandle(h);
            drop_held(keep);
            SetLastError(ERROR_CANT_RESOLVE_FILENAME);
            return false;
        }
        // Windows 9x holds nothing (no links there); the check stands for the folder.
        std::memcpy(g_hold.path, path, end);
        g_hold.path[end] = '\0';
        g_hold.handles[g_hold.count] = h;
        g_hold.ends[g_hold.count] = end;
        ++g_hold.count;
    }
    return true;
}

// The folders of path checked and held until the object goes: in g_hold when no other
// thread uses it, else in parents.
struct EntryFolders {
    HeldParents parents;
    bool cached = false;
    EntryFolders() = default;
    EntryFolders(const EntryFolders&) = delete;
    EntryFolders& operator=(const EntryFolders&) = delete;
    ~EntryFolders() {
        if (cached)
            InterlockedExchange(&g_hold_lock, 0);
    }
    bool hold(const char* path) {
        cached = InterlockedExchange(&g_hold_lock, 1) == 0;
        return cached ? hold_folders_of(path) : parents.hold(path);
    }
};

// Creates a new file beside path (in its folder; in the current directory when that name
// would be too long) that nobody else had: CREATE_NEW never opens what is there, and on
// NT does not follow a link either.  Its name goes into fresh (MAX_PATH bytes).
HANDLE create_fresh_beside(const char* path, char* fresh, DWORD access) {
    size_t folder = 0;
    for (const char* p = path; *p; p = CharNextA(p))
        if (is_separator(*p) || *p == ':')
            folder = static_cast<size_t>(p - path) + 1;
    DWORD share = FILE_SHARE_READ | (is_nt() ? FILE_SHARE_DELETE : 0); // the rename needs it
    DWORD flags = FILE_ATTRIBUTE_NORMAL | (is_nt() ? kReparseFlag : 0);
    DWORD start = GetTickCount() ^ (GetCurrentProcessId() << 16);
    for (int attempt = 0; attempt < 64; ++attempt) {
        char name[16];
        wsprintfA(name, "~kv%04X.tmp", static_cast<unsigned>((start + attempt) & 0xFFFF));
        char full[MAX_PATH];
        char* part;
        bool beside = folder + std::strlen(name) < MAX_PATH;
        if (beside) {
            std::memcpy(fresh, path, folder);
            lstrcpyA(fresh + folder, name);
            DWORD n = GetFullPathNameA(fresh, MAX_PATH, full, &part);
            beside = n != 0 && n < MAX_PATH;
        }
        if (!beside)
            lstrcpyA(fresh, name);
        HANDLE h = CreateFileA(fresh, access, share, nullptr, CREATE_NEW, flags, nullptr);
        if (h != INVALID_HANDLE_VALUE)
            return h;
        DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
            return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_FILE_EXISTS);
    return INVALID_HANDLE_VALUE;
}

// Renames the fresh file onto path, replacing the file or link there (a read-only file
// is made writable first, as the rename would be refused).
bool rename_onto(const char* fresh, const char* path) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (plat_rename_file(fresh, path))
            return true;
        DWORD error = GetLastError();
        DWORD attributes = GetFileAttributesA(path);
        if (attempt || error != ERROR_ACCESS_DENIED || attributes == INVALID_FILE_ATTRIBUTES ||
            (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ||
            !(attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM))) {
            SetLastError(error);
            return false;
        }
        SetFileAttributesA(path, FILE_ATTRIBUTE_NORMAL);
    }
    return false;
}

// NtSetInformationFile with FileBasicInformation: attributes through the handle, so they
// reach the file just made whatever has happened to its name since.  NT 4 has it.
struct BasicInformation {
    LARGE_INTEGER creation, access, write, change; // 0: unchanged
    ULONG attributes;
};
struct IoStatus {
    ULONG_PTR status;
    ULONG_PTR information;
};
using SetInformationFile = LONG(WINAPI*)(HANDLE, IoStatus*, void*, ULONG, int);
constexpr int kFileBasicInformation = 4;

void set_handle_attributes(HANDLE h, const char* path, uint32_t attributes) {
    constexpr DWORD settable = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                               FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                               FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    DWORD wanted = attributes & settable;
    if (auto set = trov_win32::optional_proc<SetInformationFile>("ntdll.dll", "NtSetInformationFile")) {
        BasicInformation info = {};
        info.attributes = wanted ? wanted : FILE_ATTRIBUTE_NORMAL;
        IoStatus io = {};
        if (set(h, &io, &info, sizeof info, kFileBasicInformation) >= 0)
            return;
    }
    SetFileAttributesA(path, attributes); // Windows 9x: no links there to go through
}

} // namespace

FILE* plat_create_output_file(const char* path, uint32_t attributes) {
    if (!path || !*path) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    EntryFolders folders;
    if (!folders.hold(path))
        return nullptr;
    HANDLE h = INVALID_HANDLE_VALUE;
    // The common case, a file with the archive bit alone (as Windows sets it on a new
    // file), is made with its attributes; others get theirs through the handle below.
    const bool archive_only = (attributes & 0xFFFF) == FILE_ATTRIBUTE_ARCHIVE;
    if (is_nt()) {
        // Under its own name where the name is free: CREATE_NEW with
        // FILE_FLAG_OPEN_REPARSE_POINT neither opens what is there nor follows a link
        // (a dangling one included), and the folder is held, so no rename is needed.
        h = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                        (archive_only ? FILE_ATTRIBUTE_ARCHIVE : FILE_ATTRIBUTE_NORMAL) | kReparseFlag, nullptr);
        DWORD error = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        if (h == INVALID_HANDLE_VALUE && error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
            return nullptr;
    }
    if (h != INVALID_HANDLE_VALUE) {
        // Made under its name.
    } else if (is_nt()) {
        // A name that is taken: a new file beside it takes the name.
        char fresh[MAX_PATH];
        h = create_fresh_beside(path, fresh, GENERIC_WRITE);
        if (h == INVALID_HANDLE_VALUE)
            return nullptr;
        if (!rename_onto(fresh, path)) {
            DWORD error = GetLastError();
            CloseHandle(h);
            DeleteFileA(fresh);
            SetLastError(error);
            return nullptr;
        }
    } else {
        // Windows 9x has neither links nor the rename that replaces; the file is
        // truncated in place, as "wb" would.
        SetFileAttributesA(path, FILE_ATTRIBUTE_NORMAL);
        h = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            return nullptr;
    }
    if (!archive_only || !is_nt())
        set_handle_attributes(h, path, attributes);
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), 0x8000 /* _O_BINARY */);
    FILE* f = fd >= 0 ? _fdopen(fd, "wb") : nullptr;
    if (!f) {
        if (fd >= 0)
            _close(fd);
        else
            CloseHandle(h);
        SetLastError(ERROR_TOO_MANY_OPEN_FILES);
        return nullptr;
    }
    take_stream_time(f, nullptr); // a stream closed with plain fclose may have left one
    return f;
}

bool plat_create_entry_directory(const char* path, bool* created) {
    *created = false;
    EntryFolders folders;
    if (!folders.hold(path))
        return false;
    if (CreateDirectoryA(path, nullptr)) {
        *created = true;
        return true;
    }
    DWORD error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS)
        return false;
    DWORD attributes = GetFileAttributesA(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
        !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return true;
    SetLastError(ERROR_ALREADY_EXISTS);
    return false;
}

void plat_release_held_folders() {
    while (InterlockedExchange(&g_hold_lock, 1) != 0)
        Sleep(0);
    drop_held(0);
    g_hold.cwd[0] = '\0';
    InterlockedExchange(&g_hold_lock, 0);
}

bool plat_set_entry_time(const char* path, uint64_t filetime) {
    HeldParents parents;
    if (!parents.hold(path))
        return false;
    DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return false;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        SetLastError(ERROR_CANT_RESOLVE_FILENAME);
        return false;
    }
    HANDLE h = CreateFileA(path, GENERIC_ALL, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | (is_nt() ? kReparseFlag : 0), nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    // A link put there since the check is opened itself (FILE_FLAG_OPEN_REPARSE_POINT)
    // and shows its bit: left alone.
    BY_HANDLE_FILE_INFORMATION info;
    bool ok = !(GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT));
    DWORD error = ERROR_CANT_RESOLVE_FILENAME;
    if (ok) {
        FILETIME ft = to_filetime(filetime);
        ok = SetFileTime(h, nullptr, nullptr, &ft) != 0;
        error = GetLastError();
    }
    CloseHandle(h);
    if (!ok)
        SetLastError(error);
    return ok;
}

bool plat_delete_entry(const char* path) {
    DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return false;
    if (!is_nt()) {
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
            SetLastError(ERROR_ACCESS_DENIED);
            return false;
        }
        SetFileAttributesA(path, FILE_ATTRIBUTE_NORMAL);
        return DeleteFileA(path) != 0;
    }
    // Where the system opens the link itself, its handle shows the reparse point and the
    // link can go by its name: Windows removes a link, not its target.
    HANDLE h = CreateFileA(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, kReparseFlag | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        BY_HANDLE_FILE_INFORMATION info;
        bool link = GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
        CloseHandle(h);
        if (link)
            return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryA(path) != 0 : DeleteFileA(path) != 0;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        // A real folder, or a link to one that would be removed through its target.
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    // A file, or a link the system shows as one: an empty file of our own takes the name
    // first, and that is what is deleted.
    char fresh[MAX_PATH];
    HANDLE f = create_fresh_beside(path, fresh, GENERIC_WRITE);
    if (f == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(f);
    if (!rename_onto(fresh, path)) {
        DWORD error = GetLastError();
        DeleteFileA(fresh);
        SetLastError(error);
        return false;
    }
    // Through a handle that opens a link itself (FILE_FLAG_OPEN_REPARSE_POINT), should one
    // have been put there since the rename.
    HANDLE d = CreateFileA(path, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, kReparseFlag | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (d == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(d);
    return true;
}

bool plat_enter_directory(const char* path) {
    DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return false;
    // Held open while the directory is entered, so that it cannot be swapped for a link
    // between the check and the change.
    HANDLE h = pin_folder(path, &attributes);
    bool ok = !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
    DWORD error = ERROR_CANT_RESOLVE_FILENAME;
    if (ok) {
        ok = SetCurrentDirectoryA(path) != 0;
        error = GetLastError();
    }
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    if (!ok)
        SetLastError(error);
    return ok;
}

bool plat_write_replacing(const char* path, const void* data, size_t size) {
    char fresh[MAX_PATH];
    HANDLE h = create_fresh_beside(path, fresh, GENERIC_WRITE);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    bool ok = WriteFile(h, data, trov_win32::dword_size(size), &written, nullptr) && written == size;
    DWORD error = GetLastError();
    CloseHandle(h);
    if (ok) {
        ok = rename_onto(fresh, path);
        error = GetLastError();
    }
    if (!ok) {
        DeleteFileA(fresh);
        SetLastError(error);
    }
    return ok;
}
