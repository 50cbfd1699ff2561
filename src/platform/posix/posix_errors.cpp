// Last error, errno translation and the system texts for Linux.
#include "platform/posix/posix_errors.h"

#include "platform/platform.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace {

thread_local uint32_t t_last_error = 0;

// Win32 numbers that only this side produces; the header names the ones the whole
// program uses.
enum : uint32_t {
    kInvalidHandle = 6,
    kNotSameDevice = 17,
    kNoMoreFiles = 18,
    kNotReady = 21,
    kGenFailure = 31,
    kNotSupported = 50,
    kInsufficientBuffer = 122,
    kModNotFound = 126,
    kProcNotFound = 127,
    kEnvvarNotFound = 203,
    kFileTooLarge = 223,
    kDirectory = 267,
    kCantResolveFilename = 1921,
};

struct SystemText {
    uint32_t code;
    const char* text;
};

// The English texts FormatMessage gives on Windows, so that a message shows the same
// words on both systems.  The CR LF that FormatMessage appends is left off.
constexpr SystemText kSystemTexts[] = {
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {PLAT_ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {PLAT_ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {PLAT_ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file."},
    {PLAT_ERROR_ACCESS_DENIED, "Access is denied."},
    {kInvalidHandle, "The handle is invalid."},
    {PLAT_ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command."},
    {kNotSameDevice, "The system cannot move the file to a different disk drive."},
    {kNoMoreFiles, "There are no more files."},
    {PLAT_ERROR_WRITE_PROTECT, "The media is write protected."},
    {kNotReady, "The device is not ready."},
    {kGenFailure, "A device attached to the system is not functioning."},
    {PLAT_ERROR_SHARING_VIOLATION, "The process cannot access the file because it is being used by another process."},
    {PLAT_ERROR_HANDLE_EOF, "Reached the end of the file."},
    {kNotSupported, "The request is not supported."},
    {PLAT_ERROR_FILE_EXISTS, "The file exists."},
    {PLAT_ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {PLAT_ERROR_DISK_FULL, "There is not enough space on the disk."},
    {kInsufficientBuffer, "The data area passed to a system call is too small."},
    {PLAT_ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
    {kModNotFound, "The specified module could not be found."},
    {kProcNotFound, "The specified procedure could not be found."},
    {PLAT_ERROR_DIR_NOT_EMPTY, "The directory is not empty."},
    {PLAT_ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
    {PLAT_ERROR_BAD_EXE_FORMAT, "%1 is not a valid Win32 application."},
    {kEnvvarNotFound, "The system could not find the environment option that was entered."},
    {PLAT_ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long."},
    {kFileTooLarge, "The file size exceeds the limit allowed and cannot be saved."},
    {kDirectory, "The directory name is invalid."},
    {PLAT_ERROR_IO_DEVICE, "The request could not be performed because of an I/O device error."},
    {PLAT_ERROR_OLD_WIN_VERSION, "The specified program requires a newer version of Windows."},
    {PLAT_ERROR_COMMITMENT_LIMIT, "The paging file is too small for this operation to complete."},
    {PLAT_ERROR_INVALID_DATATYPE, "The specified datatype is invalid."},
    {kCantResolveFilename, "The name of the file cannot be resolved by the system."},
};

// True when the directory that would hold path does not exist (or is no directory).
bool parent_missing(const char* path) {
    std::string p(path);
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    size_t slash = p.find_last_of('/');
    if (slash == std::string::npos)
        return false; // the current directory, which exists
    std::string parent = slash == 0 ? std::string("/") : p.substr(0, slash);
    struct stat st;
    return stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode);
}

} // namespace

uint32_t posix_win32_error(int err) {
    switch (err) {
    case 0: return 0;
    case ENOENT: return PLAT_ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return PLAT_ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR: return PLAT_ERROR_ACCESS_DENIED;
    case ENOMEM:
    case EAGAIN: return PLAT_ERROR_NOT_ENOUGH_MEMORY;
    case EROFS: return PLAT_ERROR_WRITE_PROTECT;
    case EBUSY:
    case ETXTBSY: return PLAT_ERROR_SHARING_VIOLATION;
    case EEXIST: return PLAT_ERROR_ALREADY_EXISTS;
    case EINVAL:
    case EFAULT:
    case E2BIG:
    case ERANGE:
    case ESPIPE: return PLAT_ERROR_INVALID_PARAMETER;
    case ENOSPC:
    case EDQUOT: return PLAT_ERROR_DISK_FULL;
    case ENAMETOOLONG: return PLAT_ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY: return PLAT_ERROR_DIR_NOT_EMPTY;
    case ENOEXEC: return PLAT_ERROR_BAD_EXE_FORMAT;
    case EIO: return PLAT_ERROR_IO_DEVICE;
    case EMFILE:
    case ENFILE: return PLAT_ERROR_TOO_MANY_OPEN_FILES;
    case EBADF: return kInvalidHandle;
    case EXDEV: return kNotSameDevice;
    case ENXIO:
    case ENODEV: return kNotReady;
    case ENOSYS:
    case EOPNOTSUPP: return kNotSupported;
    case EFBIG: return kFileTooLarge;
    case ELOOP: return kCantResolveFilename;
    default: return kGenFailure;
    }
}

void posix_fail(int err) { t_last_error = posix_win32_error(err); }

void posix_fail_path(int err, const char* path) {
    if (err == ENOENT && path && parent_missing(path))
        t_last_error = PLAT_ERROR_PATH_NOT_FOUND;
    else
        posix_fail(err);
}

uint32_t plat_last_error() { return t_last_error; }

void plat_set_last_error(uint32_t code) { t_last_error = code; }

size_t plat_system_text(uint32_t code, char* buf, size_t size) {
    if (buf && size > 0)
        buf[0] = '\0';
    for (const SystemText& entry : kSystemTexts) {
        if (entry.code != code)
            continue;
        size_t len = std::strlen(entry.text);
        if (!buf || len >= size) {
            // FormatMessage fails rather than cutting the text short.
            t_last_error = kInsufficientBuffer;
            return 0;
        }
        std::memcpy(buf, entry.text, len + 1);
        return len;
    }
    t_last_error = 317; // ERROR_MR_MID_NOT_FOUND, as FormatMessage reports it
    return 0;
}

void posix_fail_mkdir(int err) {
    plat_set_last_error(err == ENOENT ? PLAT_ERROR_PATH_NOT_FOUND : posix_win32_error(err));
}

void posix_fail_create_new(int err, const char* path) {
    if (err == EEXIST)
        plat_set_last_error(PLAT_ERROR_FILE_EXISTS);
    else
        posix_fail_path(err, path);
}

bool posix_stat_path(const char* path, struct stat* st, bool follow) {
    if (!path || !*path) {
        plat_set_last_error(PLAT_ERROR_INVALID_NAME);
        return false;
    }
    if ((follow ? stat(path, st) : lstat(path, st)) != 0) {
        posix_fail_path(errno, path);
        return false;
    }
    return true;
}
