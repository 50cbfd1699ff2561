// The platform seam on Linux: files and directories.

// 64-bit offsets and sizes even where off_t would be 32 bits by default.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include "platform/platform.h"

#include "platform/posix/posix_errors.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t kInvalidHandle = 6;
constexpr uint32_t kNoMoreFiles = 18;
constexpr uint32_t kDirectoryInvalid = 267;

// FILETIME counts 100 ns units since 1601-01-01 UTC; this is 1970-01-01 in them.
constexpr int64_t kUnixEpochFiletime = 116444736000000000LL;
constexpr int64_t kTicksPerSecond = 10000000;

timespec filetime_to_timespec(uint64_t filetime) {
    int64_t ticks = static_cast<int64_t>(filetime) - kUnixEpochFiletime; // filetime < 2^63
    int64_t seconds = ticks / kTicksPerSecond;
    int64_t rest = ticks % kTicksPerSecond;
    if (rest < 0) { // before 1970: round the seconds down, keep the fraction positive
        rest += kTicksPerSecond;
        --seconds;
    }
    return timespec{static_cast<time_t>(seconds), static_cast<long>(rest * 100)};
}

// The Linux mode for Win32 attributes: only the read-only bit means anything here.
mode_t mode_for_attributes(mode_t mode, uint32_t attributes) {
    return (attributes & PLAT_ATTR_READONLY) ? mode & ~mode_t(0222) : mode | S_IWUSR;
}

uint64_t timespec_to_filetime(const timespec& ts) {
    int64_t ticks = static_cast<int64_t>(ts.tv_sec) * kTicksPerSecond + ts.tv_nsec / 100 + kUnixEpochFiletime;
    return ticks < 0 ? 0 : static_cast<uint64_t>(ticks);
}

// The last-write times set on open streams.  Linux moves the time on every later write
// (and the stream still holds buffered data), so the time is applied again on close.
struct StreamTime {
    FILE* stream;
    uint64_t filetime;
};

std::mutex& stream_times_lock() {
    static std::mutex* lock = new std::mutex; // never destroyed: streams may close late
    return *lock;
}

std::vector<StreamTime>& stream_times() {
    static auto* times = new std::vector<StreamTime>;
    return *times;
}

bool apply_stream_time(FILE* f, uint64_t filetime) {
    timespec times[2] = {{0, UTIME_OMIT}, filetime_to_timespec(filetime)};
    if (futimens(fileno(f), times) != 0) {
        posix_fail(errno);
        return false;
    }
    return true;
}

} // namespace

FILE* plat_fopen(const char* path, const char* mode) {
    if (!path || !*path || !mode) {
        plat_set_last_error(PLAT_ERROR_INVALID_NAME);
        return nullptr;
    }
    // "e": programs we start must not inherit the descriptor.
    std::string m = mode;
    m += 'e';
    FILE* f = std::fopen(path, m.c_str());
    if (!f) {
        int err = errno;
        if (err == EEXIST && std::strchr(mode, 'x'))
            plat_set_last_error(PLAT_ERROR_FILE_EXISTS); // an exclusive create, as CREATE_NEW
        else
            posix_fail_path(err, path);
        return nullptr;
    }
    // Linux opens a directory for reading; Windows refuses it, and callers count on that.
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fclose(f);
        plat_set_last_error(PLAT_ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return f;
}

bool plat_fseek64(FILE* f, int64_t offset, int origin) {
    static_assert(sizeof(off_t) == 8, "64-bit file offsets are needed");
    if (fseeko(f, static_cast<off_t>(offset), origin) != 0) {
        posix_fail(errno);
        return false;
    }
    return true;
}

int64_t plat_ftell64(FILE* f) {
    off_t pos = ftello(f);
    if (pos < 0)
        posix_fail(errno);
    return static_cast<int64_t>(pos);
}

bool plat_fwrite_all(FILE* f, const void* data, size_t n) {
    errno = 0;
    if ((n && std::fwrite(data, 1, n, f) != n) || std::fflush(f) != 0) {
        posix_fail(errno ? errno : EIO);
        return false;
    }
    return true;
}

int plat_fclose(FILE* f) {
    if (!f) {
        plat_set_last_error(kInvalidHandle);
        return EOF;
    }
    bool have_time = false;
    uint64_t filetime = 0;
    {
        std::lock_guard<std::mutex> guard(stream_times_lock());
        auto& times = stream_times();
        for (size_t i = 0; i < times.size(); ++i) {
            if (times[i].stream == f) {
                have_time = true;
                filetime = times[i].filetime;
                times.erase(times.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
        }
    }
    int result = 0;
    int err = 0;
    if (std::fflush(f) != 0) {
        result = EOF;
        err = errno;
    }
    // Written after the flush: the last write must not move the time again.  A failure
    // here was already reported when the time was first set.
    if (have_time)
        apply_stream_time(f, filetime);
    if (std::fclose(f) != 0 && result == 0) {
        result = EOF;
        err = errno;
    }
    if (result != 0)
        posix_fail(err);
    return result;
}

uint32_t plat_get_attributes(const char* path) {
    struct stat st;
    if (!posix_stat_path(path, &st, false))
        return PLAT_INVALID_ATTRIBUTES;
    uint32_t attributes = 0;
    if (S_ISLNK(st.st_mode)) {
        attributes |= PLAT_ATTR_REPARSE_POINT;
        struct stat target;
        if (stat(path, &target) == 0)
            st = target; // the rest describes what the link leads to
        else
            st.st_mode = S_IFREG | 0666; // a dangling link: just a writable name
    }
    if (S_ISDIR(st.st_mode))
        attributes |= PLAT_ATTR_DIRECTORY;
    else if (!(st.st_mode & S_IWUSR))
        attributes |= PLAT_ATTR_READONLY;
    else
        attributes |= PLAT_ATTR_ARCHIVE;
    return attributes;
}

bool plat_set_attributes(const char* path, uint32_t attributes) {
    struct stat st;
    if (!posix_stat_path(path, &st, false))
        return false;
    // A link has no mode of its own, and chmod would change what it leads to.  On a
    // directory the Windows read-only bit does not keep anyone from changing what is
    // inside, while a-w on Linux would; so directories keep their mode as well.
    if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode))
        return true;
    // A file is changed through a descriptor that refuses a link, so that a link put in
    // its place since the check keeps its target's mode; one we may not read, by name.
    const bool regular = S_ISREG(st.st_mode);
    int fd = regular ? open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC) : -1;
    if (regular && fd < 0 && errno == ELOOP)
        return true;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        return true; // no longer the file that was checked: nothing of ours to change
    }
    mode_t mode = st.st_mode & 07777;
    mode_t wanted = mode_for_attributes(mode, attributes);
    bool ok = wanted == mode || (fd >= 0 ? fchmod(fd, wanted) : chmod(path, wanted)) == 0;
    if (!ok)
        posix_fail(errno);
    if (fd >= 0)
        close(fd);
    return ok;
}

bool plat_set_stream_time(FILE* f, uint64_t filetime) {
    if (!f) {
        plat_set_last_error(kInvalidHandle);
        return false;
    }
    // Flushed first so that data still in the buffer does not move the time right away.
    if (std::fflush(f) != 0) {
        posix_fail(errno);
        return false;
    }
    if (!apply_stream_time(f, filetime))
        return false;
    std::lock_guard<std::mutex> guard(stream_times_lock());
    auto& times = stream_times();
    for (StreamTime& entry : times) {
        if (entry.stream == f) {
            entry.filetime = filetime;
            return true;
        }
    }
    times.push_back(StreamTime{f, filetime});
    return true;
}

bool plat_set_path_time(const char* path, uint64_t filetime) {
    if (!path || !*path) {
        plat_set_last_error(PLAT_ERROR_INVALID_NAME);
        return false;
    }
    timespec times[2] = {{0, UTIME_OMIT}, filetime_to_timespec(filetime)};
    if (utimensat(AT_FDCWD, path, times, 0) != 0) {
        posix_fail_path(errno, path);
        return false;
    }
    return true;
}

bool plat_get_path_time(const char* path, uint64_t* filetime) {
    if (!filetime) {
        plat_set_last_error(PLAT_ERROR_INVALID_NAME);
        return false;
    }
    struct stat st;
    if (!posix_stat_path(path, &st, true))
        return false;
    *filetime = timespec_to_filetime(st.st_mtim);
    return true;
}

bool plat_file_size(const char* path, uint64_t* size) {
    if (!size) {
        plat_set_last_error(PLAT_ERROR_INVALID_NAME);
        return false;
    }
    struct stat st;
    if (!posix_stat_path(path, &st, true))
        return false;
    if (S_ISDIR(st.st_mode)) {
        plat_set_last_error(PLAT_ERROR_ACCESS_DENIED); // a directory cannot be opened as a file
        return false;
    }
    *size = static_cast<uint64_t>(st.st_size);
    return true;
}

bool plat_create_directory(const char* path) {
    if (!path || !*path) {
        plat_set_last_error(PLAT_ERROR_INVALID_NAME);
        return false;
    }
    if (mkdir(path, 0777) != 0) {
        posix_fail_mkdir(errno);
        return false;
    }
    return true;
}

bool plat_remove_directory(const char* path) {
    struct stat st;
    if (!posix_stat_path(path, &st, false))
        return false;
    if (S_ISLNK(st.st_mode)) {
        // The link goes, never what it leads to.
        if (unlink(path) != 0) {
            posix_fail(errno);
            return false;
        }
        return true;
    }
    if (!S_ISDIR(st.st_mode)) {
        plat_set_last_error(kDirectoryInvalid);
        return false;
    }
    if (rmdir(path) != 0) {
        int err = errno;
        plat_set_last_error(err == EEXIST ? PLAT_ERROR_DIR_NOT_EMPTY : posix_win32_error(err));
        return false;
    }
    return true;
}

bool plat_delete_file(const char* path) {
    if (!path || !*path) {
        plat_set_last_error(PLAT_ERROR_INVALID_NAME);
        return false;
    }
    if (unlink(path) != 0) {
        posix_fail_path(errno, path);
        return false;
    }
    return true;
}

bool plat_rename_file(const char* from, const char* to) {
    if (!from || !*from || !to || !*to) {
        plat_set_last_error(PLAT_ERROR_INVALID_NAME);
        return false;
    }
    if (std::rename(from, to) != 0) {
        int err = errno;
        // A missing source is "file not found"; a missing target folder "path not found".
        struct stat st;
        posix_fail_path(err, lstat(from, &st) == 0 ? to : from);
        return false;
    }
    return true;
}

bool plat_create_new_file(const char* path) {
    if (!path || !*path) {
        plat_set_last_error(PLAT_ERROR_INVALID_NAME);
        return false;
    }
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        posix_fail_create_new(errno, path);
        return false;
    }
    close(fd);
    return true;
}

struct PlatDir {
    DIR* dir;
};

PlatDir* plat_dir_open(const char* dir) {
    if (!dir || !*dir) {
        plat_set_last_error(PLAT_ERROR_INVALID_NAME);
        return nullptr;
    }
    DIR* d = opendir(dir);
    if (!d) {
        int err = errno;
        // FindFirstFile of "<dir>\*" reports a missing folder as a missing path.
        plat_set_last_error(err == ENOENT ? PLAT_ERROR_PATH_NOT_FOUND : posix_win32_error(err));
        return nullptr;
    }
    auto* iter = new (std::nothrow) PlatDir{d};
    if (!iter) {
        closedir(d);
        plat_set_last_error(PLAT_ERROR_NOT_ENOUGH_MEMORY);
    }
    return iter;
}

bool plat_dir_next(PlatDir* iter, PlatDirEntry* entry) {
    if (!iter || !entry) {
        plat_set_last_error(kInvalidHandle);
        return false;
    }
    errno = 0;
    dirent* e = readdir(iter->dir);
    if (!e) {
        if (errno != 0)
            posix_fail(errno);
        else
            plat_set_last_error(kNoMoreFiles);
        return false;
    }
    std::strncpy(entry->name, e->d_name, sizeof entry->name - 1);
    entry->name[sizeof entry->name - 1] = '\0';
    // d_type may be DT_UNKNOWN on some file systems; lstat tells for sure and never
    // follows a link, so a link to a folder is a link, not a folder.
    struct stat st;
    if (fstatat(dirfd(iter->dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        entry->is_link = S_ISLNK(st.st_mode);
        entry->is_directory = S_ISDIR(st.st_mode);
    } else {
        entry->is_link = e->d_type == DT_LNK;
        entry->is_directory = e->d_type == DT_DIR;
    }
    return true;
}

void plat_dir_close(PlatDir* iter) {
    if (!iter)
        return;
    closedir(iter->dir);
    delete iter;
}

// ---------------------------------------------------------------------------------
// Entries below the current directory, never through a link

namespace {

// A descriptor that closes itself.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0)
            close(fd);
    }
    void reset(int f) {
        if (fd >= 0)
            close(fd);
        fd = f;
    }
};

// A link that keeps coming back between removing it and creating the name is someone
// racing the run; after this many rounds the call gives up instead of going on forever.
constexpr int kReplaceAttempts = 4;

// Opens the folder that holds the last name of path, name by name from the current
// directory, each with O_NOFOLLOW: a link put in a folder's place before or during the
// walk is never entered.  Returns the descriptor (or -1, last error set) and the last name
// in *name.
int open_parent_below(const char* path, std::string* name) {
    Fd dir(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0) {
        posix_fail(errno);
        return -1;
    }
    const char* p = path;
    for (;;) {
        const char* slash = std::strchr(p, '/');
        if (!slash) {
            *name = p;
            if (name->empty()) {
                plat_set_last_error(PLAT_ERROR_INVALID_NAME);
                return -1;
            }
            int fd = dir.fd;
            dir.fd = -1;
            return fd;
        }
        std::string part(p, static_cast<size_t>(slash - p));
        p = slash + 1;
        if (part.empty())
            continue;
        int next = openat(dir.fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            int err = errno;
            // O_NOFOLLOW says ELOOP for a link; O_DIRECTORY ENOTDIR for a file.
            plat_set_last_error(err == ELOOP || err == ENOTDIR ? PLAT_ERROR_CANT_RESOLVE_FILENAME
                                : err == ENOENT               ? PLAT_ERROR_PATH_NOT_FOUND
                                                              : posix_win32_error(err));
            return -1;
        }
        dir.reset(next);
    }
}

// The folder that holds an entry, opened name by name below the current directory, and
// the entry's name in it.
struct EntryParent {
    Fd dir;
    std::string name;
};

// Opens the folder of the entry at path (relative to the current directory) for a call
// on the entry itself.  False, last error set, for an empty path or a walk that fails.
bool open_entry_parent(const char* path, EntryParent* at) {
    if (!path || !*path) {
        plat_set_last_error(PLAT_ERROR_INVALID_NAME);
        return false;
    }
    at->dir.reset(open_parent_below(path, &at->name));
    return at->dir.fd >= 0;
}

// A failed open with O_NOFOLLOW: ELOOP says a link stands at the name.
void fail_open_no_follow(int err, const char* path) {
    if (err == ELOOP)
        plat_set_last_error(PLAT_ERROR_CANT_RESOLVE_FILENAME);
    else
        posix_fail_path(err, path);
}

} // namespace

FILE* plat_create_output_file(const char* path, uint32_t attributes) {
    EntryParent at;
    if (!open_entry_parent(path, &at))
        return nullptr;
    const Fd& dir = at.dir;
    const std::string& name = at.name;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        if (attempt == kReplaceAttempts) {
            plat_set_last_error(PLAT_ERROR_ACCESS_DENIED);
            return nullptr;
        }
        // Only a plain file of our own is written over in place.  A link of any kind goes
        // (unlink never follows one); so do a special file, whose open could block or reach
        // a device, and a file with further hard links, whose other names may lie anywhere.
        struct stat st;
        if (fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            // A folder, or a link to one, is refused as Windows refuses it (it can neither
            // open a folder as a file nor rename a file onto a link to one).
            struct stat target;
            if (S_ISDIR(st.st_mode) || (S_ISLNK(st.st_mode) && fstatat(dir.fd, name.c_str(), &target, 0) == 0 &&
                                        S_ISDIR(target.st_mode))) {
                plat_set_last_error(PLAT_ERROR_ACCESS_DENIED);
                return nullptr;
            }
            if (!S_ISREG(st.st_mode) || st.st_nlink > 1) {
                if (unlinkat(dir.fd, name.c_str(), 0) != 0 && errno != ENOENT) {
                    posix_fail(errno);
                    return nullptr;
                }
            }
        }
        // O_NOFOLLOW: a link that appeared since the check fails the open (ELOOP) instead
        // of being followed; O_NONBLOCK keeps a special file that appeared from blocking.
        fd = openat(dir.fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                    0666);
        if (fd >= 0) {
            if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
                close(fd);
                fd = -1;
                unlinkat(dir.fd, name.c_str(), 0);
            }
            continue;
        }
        int err = errno;
        if (err == ELOOP) {
            unlinkat(dir.fd, name.c_str(), 0);
            continue;
        }
        // A read-only file that is ours to replace: the folder is writable, so it can go.
        if (err == EACCES && fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            unlinkat(dir.fd, name.c_str(), 0) == 0)
            continue;
        posix_fail_path(err, path);
        return nullptr;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    struct stat st;
    if (fstat(fd, &st) == 0)
        fchmod(fd, mode_for_attributes(st.st_mode & 07777, attributes)); // as a failed attribute change, ignored
    FILE* f = fdopen(fd, "wb");
    if (!f) {
        int err = errno;
        close(fd);
        posix_fail(err);
    }
    return f;
}

void plat_release_held_folders() {}

bool plat_create_entry_directory(const char* path, bool* created) {
    if (!created) {
        plat_set_last_error(PLAT_ERROR_INVALID_NAME);
        return false;
    }
    *created = false;
    EntryParent at;
    if (!open_entry_parent(path, &at))
        return false;
    const Fd& dir = at.dir;
    const std::string& name = at.name;
    if (mkdirat(dir.fd, name.c_str(), 0777) == 0) {
        *created = true;
        return true;
    }
    int err = errno;
    if (err != EEXIST) {
        posix_fail_path(err, path);
        return false;
    }
    // mkdirat never follows a link either; what is there must be a folder itself.
    struct stat st;
    if (fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
        return true;
    plat_set_last_error(PLAT_ERROR_ALREADY_EXISTS);
    return false;
}

bool plat_set_entry_time(const char* path, uint64_t filetime) {
    EntryParent at;
    if (!open_entry_parent(path, &at))
        return false;
    // O_NOFOLLOW: a link there fails the open (ELOOP) and keeps its time and its target's.
    Fd entry(openat(at.dir.fd, at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (entry.fd < 0) {
        fail_open_no_follow(errno, path);
        return false;
    }
    timespec times[2] = {{0, UTIME_OMIT}, filetime_to_timespec(filetime)};
    if (futimens(entry.fd, times) != 0) {
        posix_fail(errno);
        return false;
    }
    return true;
}

bool plat_delete_entry(const char* path) {
    if (!path || !*path) {
        plat_set_last_error(PLAT_ERROR_INVALID_NAME);
        return false;
    }
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
        plat_set_last_error(PLAT_ERROR_ACCESS_DENIED);
        return false;
    }
    // unlink removes the name itself: a link goes, what it leads to stays.
    if (unlink(path) != 0) {
        posix_fail_path(errno, path);
        return false;
    }
    return true;
}

bool plat_enter_directory(const char* path) {
    if (!path || !*path) {
        plat_set_last_error(PLAT_ERROR_INVALID_NAME);
        return false;
    }
    Fd dir(open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.fd < 0) {
        fail_open_no_follow(errno, path);
        return false;
    }
    if (fchdir(dir.fd) != 0) {
        posix_fail(errno);
        return false;
    }
    return true;
}

bool plat_write_replacing(const char* path, const void* data, size_t size) {
    if (!path || !*path || (!data && size)) {
        plat_set_last_error(PLAT_ERROR_INVALID_NAME);
        return false;
    }
    // The new file beside the old name, created with O_EXCL, which never follows a link.
    std::string fresh;
    int fd = -1;
    for (unsigned i = 0; fd < 0; ++i) {
        fresh = std::string(path) + ".new" + std::to_string(getpid()) + "_" + std::to_string(i);
        fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && (errno != EEXIST || i == 100)) {
            posix_fail_path(errno, path);
            return false;
        }
    }
    const auto* p = static_cast<const uint8_t*>(data);
    size_t left = size;
    bool ok = true;
    while (ok && left) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok) {
            p += n;
            left -= static_cast<size_t>(n);
        }
    }
    int err = ok ? 0 : errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    // rename replaces a link at the target name by the file; it never follows it.
    if (ok && std::rename(fresh.c_str(), path) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(fresh.c_str());
        posix_fail(err ? err : EIO);
    }
    return ok;
}
