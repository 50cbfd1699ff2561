// The platform seam on Linux: the run's private folder and unbuffered scratch files.

// 64-bit offsets even where off_t would be 32 bits by default.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include "platform/platform.h"

#include "platform/posix/posix_errors.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint32_t kInvalidHandle = 6;

} // namespace

bool plat_create_private_directory(const char* path) {
    if (!path || !*path) {
        plat_set_last_error(PLAT_ERROR_INVALID_NAME);
        return false;
    }
    if (mkdir(path, 0700) != 0) {
        posix_fail_mkdir(errno);
        return false;
    }
    // The umask can only take bits away, so nobody else has access; but a umask that takes
    // the owner's own bits would leave a folder we cannot use.  Through a descriptor that
    // refuses links, so that nothing but the folder just made is changed.  Should this
    // fail, the folder is still private, and using it reports the trouble.
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        fchmod(fd, 0700);
        close(fd);
    }
    return true;
}

bool plat_create_user_directory(const char* path) {
    return plat_create_private_directory(path);
}

bool plat_is_private_directory(const char* path) {
    struct stat st;
    if (!posix_stat_path(path, &st, false))
        return false;
    // A link is refused whatever it leads to: what it names can change at any time.  A
    // folder that its group or everybody may write to lets them swap what is in it.
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        plat_set_last_error(PLAT_ERROR_ACCESS_DENIED);
        return false;
    }
    return true;
}

size_t plat_shared_temp_prefix(const char* full_path) {
    char temp[4096], base[4096];
    const size_t n = plat_temp_path(temp, sizeof temp);
    if (!full_path || n == 0 || n >= sizeof temp || !plat_full_path(temp, base, sizeof base))
        return 0;
    const size_t len = strlen(base); // ends with "/"
    return strncmp(full_path, base, len) == 0 && full_path[len] ? len : 0;
}

bool plat_is_own_directory(const char* path) {
    struct stat st;
    if (!posix_stat_path(path, &st, false))
        return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        plat_set_last_error(PLAT_ERROR_ACCESS_DENIED);
        return false;
    }
    return true;
}

// The descriptor is atomic because plat_file_close may come from another thread than the
// one reading and writing; -1 once closed.
struct PlatFile {
    std::atomic<int> fd;
};

PlatFile* plat_file_create(const char* path) {
    if (!path || !*path) {
        plat_set_last_error(PLAT_ERROR_INVALID_NAME);
        return nullptr;
    }
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        posix_fail_create_new(errno, path);
        return nullptr;
    }
    auto* file = new (std::nothrow) PlatFile;
    if (!file) {
        close(fd);
        unlink(path);
        plat_set_last_error(PLAT_ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    file->fd.store(fd);
    return file;
}

PlatFile* plat_temp_file_create(const char* dir, const char* prefix, char* buf) {
    if (!dir || !buf) {
        plat_set_last_error(PLAT_ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    char path[260];
    size_t base = strlen(dir);
    if (base + 1 >= sizeof path) {
        plat_set_last_error(PLAT_ERROR_FILENAME_EXCED_RANGE);
        return nullptr;
    }
    memcpy(path, dir, base);
    if (base > 0 && path[base - 1] != '/')
        path[base++] = '/';
    // As GetTempFileNameA, at most three characters of the prefix are used.
    for (int i = 0; prefix && i < 3 && prefix[i]; i++)
        path[base++] = prefix[i];
    if (base + sizeof "FFFF.tmp" > sizeof path) {
        plat_set_last_error(PLAT_ERROR_FILENAME_EXCED_RANGE);
        return nullptr;
    }
    // Start somewhere that differs between processes, so that two installers in one
    // folder do not walk the same numbers.
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    unsigned start = (static_cast<unsigned>(getpid()) * 2654435761u) ^ static_cast<unsigned>(now.tv_nsec);
    for (unsigned i = 0; i < 0xFFFF; ++i) {
        unsigned number = (start + i) % 0xFFFF + 1; // 1..FFFF: 0 has a meaning of its own
        snprintf(path + base, sizeof path - base, "%04X.tmp", number);
        if (PlatFile* file = plat_file_create(path)) {
            memcpy(buf, path, strlen(path) + 1);
            return file;
        }
        if (plat_last_error() != PLAT_ERROR_FILE_EXISTS)
            return nullptr;
    }
    plat_set_last_error(PLAT_ERROR_FILE_EXISTS);
    return nullptr;
}

// The open descriptor of file, or -1 with the last error set.
static int open_descriptor(PlatFile* file) {
    int fd = file ? file->fd.load() : -1;
    if (fd < 0)
        plat_set_last_error(kInvalidHandle);
    return fd;
}

bool plat_file_seek(PlatFile* file, int64_t offset) {
    static_assert(sizeof(off_t) == 8, "64-bit file offsets are needed");
    int fd = open_descriptor(file);
    if (fd < 0)
        return false;
    if (offset < 0) {
        plat_set_last_error(PLAT_ERROR_INVALID_PARAMETER);
        return false;
    }
    if (lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        posix_fail(errno);
        return false;
    }
    return true;
}

size_t plat_file_read(PlatFile* file, void* buf, size_t size) {
    int fd = open_descriptor(file);
    if (fd < 0)
        return 0;
    auto* p = static_cast<char*>(buf);
    size_t done = 0;
    while (done < size) {
        ssize_t n = read(fd, p + done, size - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            posix_fail(errno);
            break;
        }
        if (n == 0) {
            plat_set_last_error(PLAT_ERROR_HANDLE_EOF);
            break;
        }
        done += static_cast<size_t>(n);
    }
    return done;
}

size_t plat_file_write(PlatFile* file, const void* data, size_t size) {
    int fd = open_descriptor(file);
    if (fd < 0)
        return 0;
    const auto* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, p + done, size - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            posix_fail(errno);
            break;
        }
        if (n == 0) { // no room, and no errno to say so
            plat_set_last_error(PLAT_ERROR_DISK_FULL);
            break;
        }
        done += static_cast<size_t>(n);
    }
    return done;
}

bool plat_file_close(PlatFile* file) {
    if (!file)
        return true;
    int fd = file->fd.exchange(-1);
    if (fd < 0)
        return true;
    // Linux releases the descriptor even when close reports EINTR; it must not be retried.
    if (close(fd) != 0 && errno != EINTR) {
        posix_fail(errno);
        return false;
    }
    return true;
}

void plat_file_free(PlatFile* file) {
    if (!file)
        return;
    plat_file_close(file);
    delete file;
}
