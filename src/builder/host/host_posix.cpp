#include "builder/host/host.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <iconv.h>
#include <locale.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <wctype.h>

namespace {
constexpr uint64_t FILETIME_UNIX_EPOCH = 116444736000000000ull;
} // namespace

const char HOST_SEPARATORS[] = "/";

std::vector<std::string> host_arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

bool host_file_info(const std::string& path, HostFileInfo* info, std::string* error) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        *error = strerror(errno);
        return false;
    }
    info->is_dir = S_ISDIR(st.st_mode);
    info->is_file = S_ISREG(st.st_mode);
    info->read_only = !(st.st_mode & S_IWUSR);
    info->size = static_cast<uint64_t>(st.st_size);
    info->filetime = FILETIME_UNIX_EPOCH + static_cast<uint64_t>(st.st_mtim.tv_sec) * 10000000ull +
                     static_cast<uint64_t>(st.st_mtim.tv_nsec) / 100;
    info->volume = static_cast<uint64_t>(st.st_dev);
    info->id = static_cast<uint64_t>(st.st_ino);
    return true;
}

bool host_list_folder(const std::string& dir, std::vector<std::string>* names, std::string* error) {
    DIR* d = opendir(dir.c_str());
    if (!d) {
        *error = strerror(errno);
        return false;
    }
    errno = 0;
    while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        names->push_back(e->d_name);
    }
    const int failure = errno;
    closedir(d);
    if (failure) {
        *error = strerror(failure);
        return false;
    }
    return true;
}

bool host_readable(const std::string& path, std::string* error) {
    if (access(path.c_str(), R_OK) == 0) return true;
    *error = strerror(errno);
    return false;
}

FILE* host_fopen(const std::string& path, const char* mode) { return fopen(path.c_str(), mode); }

bool host_write_file(const std::string& path, std::span<const uint8_t> bytes, std::string* error) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) {
        *error = std::string("cannot create: ") + strerror(errno);
        return false;
    }
    // The first step that fails says why: the flush and close after a failed write fail
    // again, for other reasons.
    int failure = 0;
    if (fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) failure = errno ? errno : EIO;
    if (fflush(f) != 0 && !failure) failure = errno ? errno : EIO;
    if (fclose(f) != 0 && !failure) failure = errno ? errno : EIO;
    if (failure) *error = std::string("write failed: ") + strerror(failure);
    return !failure;
}

bool host_rename(const std::string& from, const std::string& to, std::string* error) {
    if (rename(from.c_str(), to.c_str()) == 0) return true;
    *error = strerror(errno);
    return false;
}

void host_remove(const std::string& path) { remove(path.c_str()); }

std::string host_absolute(const std::string& path) {
    char buf[4096];
    return realpath(path.c_str(), buf) ? buf : "";
}

std::string host_program_folder() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    const std::string s(buf, static_cast<size_t>(n));
    const size_t slash = s.rfind('/');
    return slash == std::string::npos ? "." : s.substr(0, slash);
}

std::string host_program_name(const std::string& argv0) {
    const size_t slash = argv0.rfind('/');
    const std::string name = slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
    return name.empty() ? "trov-pack" : name;
}

bool host_stderr_is_console() { return isatty(2); }

bool host_embedded_stub(std::vector<uint8_t>*) { return false; }

const char HOST_HELP_FILES_STAY_PLAIN[] =
    "compiled help files stay plain: only the system's storage object can verify their rebuild, and this "
    "builder has none (a Windows builder has)";

bool host_embedded_fci_shims(std::vector<uint8_t>*, std::vector<uint8_t>*) { return false; }

bool host_cabinet_files(std::span<const uint8_t>, std::vector<std::vector<uint8_t>>*, std::string* why) {
    *why = "no cabinet library on this system";
    return false;
}

void host_make_executable(const std::string& path) { chmod(path.c_str(), 0755); }

char32_t host_windows_upcase(char32_t c) {
    static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    return utf8 ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), utf8)) : c;
}

CodePageResult host_to_code_page(const std::string& text, const std::string& codepage, std::string* out) {
    std::string target = codepage;
    if (!target.empty() && isdigit(static_cast<unsigned char>(target[0]))) target = "CP" + target;
    iconv_t cd = iconv_open(target.c_str(), "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return CodePageResult::unknown;
    std::string in = text;
    // Four bytes per input byte hold any single-byte or double-byte code page's text.
    std::vector<char> buf(in.size() * 4 + 4);
    char* ip = in.data();
    size_t il = in.size();
    char* op = buf.data();
    size_t ol = buf.size();
    const bool ok = iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1) &&
                    iconv(cd, nullptr, nullptr, &op, &ol) != static_cast<size_t>(-1);
    iconv_close(cd);
    if (!ok) return CodePageResult::cannot_hold;
    out->assign(buf.data(), op);
    return CodePageResult::ok;
}

namespace {
double cpu_clock_seconds(clockid_t clock) {
    struct timespec t;
    if (clock_gettime(clock, &t) != 0) return 0;
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}
} // namespace

double host_thread_cpu_seconds() { return cpu_clock_seconds(CLOCK_THREAD_CPUTIME_ID); }
double host_process_cpu_seconds() { return cpu_clock_seconds(CLOCK_PROCESS_CPUTIME_ID); }
