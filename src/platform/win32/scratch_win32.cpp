// The platform layer on Windows: the run's private folder and unbuffered scratch files.
//
// Only calls that Windows 98 and NT 4 have: CreateFileA, SetFilePointer with its high
// part, ReadFile and WriteFile without overlapped positions (Windows 9x has none for
// files), CloseHandle.

#include "platform/platform.h"

#include "platform/win32/win32_internal.h"

#include <atomic>
#include <cstdlib>
#include <new>

using trov_win32::dword_size;

bool plat_create_private_directory(const char* path) {
    // The user's temporary path is his own on Windows; the default security will do.
    return CreateDirectoryA(path, nullptr) != 0;
}

bool plat_is_own_directory(const char* path) {
    DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return false;
    // A junction or link in the folder's place is not ours to empty: its target may be
    // anything.
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    return true;
}

// The handle is atomic because plat_file_close may come from another thread than the one
// reading and writing; INVALID_HANDLE_VALUE once closed.
struct PlatFile {
    std::atomic<HANDLE> handle;
};

PlatFile* plat_file_create(const char* path) {
    // FILE_SHARE_DELETE would make Windows 9x refuse the call, and so would
    // FILE_FLAG_OPEN_REPARSE_POINT, which keeps NT from creating a file through a dangling
    // link of that name.
    DWORD flags = FILE_ATTRIBUTE_NORMAL | (trov_win32::is_nt() ? 0x00200000u : 0u);
    HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, CREATE_NEW, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return nullptr;
    void* memory = std::malloc(sizeof(PlatFile));
    if (!memory) {
        CloseHandle(h);
        DeleteFileA(path);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto* file = new (memory) PlatFile;
    file->handle.store(h);
    return file;
}

PlatFile* plat_temp_file_create(const char* dir, const char* prefix, char* buf) {
    // GetTempFileNameA's own walk over the numbers, but the file it makes stays open:
    // that call closes its file, and a name handed on as a name may be taken by another
    // thread before its caller opens it again.
    if (!dir || !buf) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    char path[MAX_PATH];
    size_t base = lstrlenA(dir);
    if (base + 1 >= sizeof path) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return nullptr;
    }
    CopyMemory(path, dir, base);
    if (base > 0 && path[base - 1] != '\\' && path[base - 1] != '/')
        path[base++] = '\\';
    for (int i = 0; prefix && i < 3 && prefix[i]; i++)
        path[base++] = prefix[i];
    if (base + sizeof "FFFF.tmp" > sizeof path) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return nullptr;
    }
    // Start somewhere that differs between processes, so that two installers in one
    // folder do not walk the same numbers.
    const DWORD start = (GetCurrentProcessId() * 2654435761u) ^ GetTickCount();
    for (DWORD i = 0; i < 0xFFFF; ++i) {
        DWORD number = (start + i) % 0xFFFF + 1; // 1..FFFF: 0 means "use this name" to GetTempFileNameA
        for (int digit = 0; digit < 4; digit++)
            path[base + digit] = "0123456789ABCDEF"[(number >> (12 - 4 * digit)) & 0xF];
        CopyMemory(path + base + 4, ".tmp", sizeof ".tmp");
        PlatFile* file = plat_file_create(path);
        if (file) {
            CopyMemory(buf, path, lstrlenA(path) + 1);
            return file;
        }
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS)
            return nullptr;
    }
    SetLastError(ERROR_FILE_EXISTS);
    return nullptr;
}

// The open handle of file, or INVALID_HANDLE_VALUE with the last error set.
static HANDLE open_handle(PlatFile* file) {
    HANDLE h = file ? file->handle.load() : INVALID_HANDLE_VALUE;
    if (h == INVALID_HANDLE_VALUE)
        SetLastError(ERROR_INVALID_HANDLE);
    return h;
}

bool plat_file_seek(PlatFile* file, int64_t offset) {
    HANDLE h = open_handle(file);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    if (offset < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    LONG high = static_cast<LONG>(static_cast<uint64_t>(offset) >> 32);
    DWORD low = SetFilePointer(h, static_cast<LONG>(static_cast<uint32_t>(offset)), &high, FILE_BEGIN);
    // The low part may be 0xFFFFFFFF on success; only the error tells.
    return low != INVALID_SET_FILE_POINTER || GetLastError() == NO_ERROR;
}

size_t plat_file_read(PlatFile* file, void* buf, size_t size) {
    HANDLE h = open_handle(file);
    if (h == INVALID_HANDLE_VALUE)
        return 0;
    auto* p = static_cast<char*>(buf);
    size_t done = 0;
    while (done < size) {
        DWORD got = 0;
        if (!ReadFile(h, p + done, dword_size(size - done), &got, nullptr))
            break;
        if (got == 0) {
            SetLastError(ERROR_HANDLE_EOF);
            break;
        }
        done += got;
    }
    return done;
}

size_t plat_file_write(PlatFile* file, const void* data, size_t size) {
    HANDLE h = open_handle(file);
    if (h == INVALID_HANDLE_VALUE)
        return 0;
    const auto* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size) {
        DWORD put = 0;
        if (!WriteFile(h, p + done, dword_size(size - done), &put, nullptr))
            break;
        if (put == 0) {
            SetLastError(ERROR_DISK_FULL);
            break;
        }
        done += put;
    }
    return done;
}

bool plat_file_close(PlatFile* file) {
    if (!file)
        return true;
    HANDLE h = file->handle.exchange(INVALID_HANDLE_VALUE);
    if (h == INVALID_HANDLE_VALUE)
        return true;
    return CloseHandle(h) != 0;
}

void plat_file_free(PlatFile* file) {
    if (!file)
        return;
    plat_file_close(file);
    file->~PlatFile();
    std::free(file);
}
