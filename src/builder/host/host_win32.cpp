#include "builder/host/host.h"

#include <windows.h>
#include <fdi.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <io.h>
#include <shellapi.h>

namespace {

std::wstring wide(const std::string& s) {
    if (s.empty()) return L"";
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

std::string narrow(const wchar_t* w, size_t len) {
    if (!len) return "";
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(len), s.data(), n, nullptr, nullptr);
    return s;
}

// The system's reason in the words the Linux build gives, so that messages read alike.
std::string reason(DWORD code) {
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
        return strerror(ENOENT);
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return strerror(EACCES);
    case ERROR_DIRECTORY:
        return strerror(ENOTDIR);
    case ERROR_DISK_FULL:
        return strerror(ENOSPC);
    }
    char buf[256];
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf,
                                   sizeof buf, nullptr);
    std::string s(buf, n);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '.')) s.pop_back();
    return s.empty() ? "system error " + std::to_string(code) : s;
}

uint64_t join(DWORD high, DWORD low) { return (static_cast<uint64_t>(high) << 32) | low; }

} // namespace

const char HOST_SEPARATORS[] = "/\\";
// The stage writes a help file through the system's storage object; the builder would have
// to do the same to verify it, and does not yet (Wine's object cannot write such files).
const char HOST_HELP_FILES_STAY_PLAIN[] =
    "compiled help files stay plain: this builder does not yet rebuild them through the system's storage object";

std::vector<std::string> host_arguments(int argc, char** argv) {
    int n = 0;
    wchar_t** w = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!w) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> args;
    for (int i = 0; i < n; i++) args.push_back(narrow(w[i], wcslen(w[i])));
    LocalFree(w);
    return args;
}

bool host_file_info(const std::string& path, HostFileInfo* info, std::string* error) {
    // Backup semantics open folders too; the handle follows links to what they name.
    HANDLE h = CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *error = reason(GetLastError());
        return false;
    }
    BY_HANDLE_FILE_INFORMATION fi;
    const bool ok = GetFileInformationByHandle(h, &fi);
    const DWORD code = GetLastError();
    CloseHandle(h);
    if (!ok) {
        *error = reason(code);
        return false;
    }
    info->is_dir = fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    info->is_file = !info->is_dir && !(fi.dwFileAttributes & FILE_ATTRIBUTE_DEVICE);
    info->read_only = fi.dwFileAttributes & FILE_ATTRIBUTE_READONLY;
    info->size = join(fi.nFileSizeHigh, fi.nFileSizeLow);
    info->filetime = join(fi.ftLastWriteTime.dwHighDateTime, fi.ftLastWriteTime.dwLowDateTime);
    info->volume = fi.dwVolumeSerialNumber;
    info->id = join(fi.nFileIndexHigh, fi.nFileIndexLow);
    return true;
}

bool host_list_folder(const std::string& dir, std::vector<std::string>* names, std::string* error) {
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(wide(dir + "/*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) {
        *error = reason(GetLastError());
        return false;
    }
    do {
        if (wcscmp(fd.cFileName, L".") == 0 || wcscmp(fd.cFileName, L"..") == 0) continue;
        names->push_back(narrow(fd.cFileName, wcslen(fd.cFileName)));
    } while (FindNextFileW(h, &fd));
    const DWORD code = GetLastError();
    FindClose(h);
    if (code != ERROR_NO_MORE_FILES) {
        *error = reason(code);
        return false;
    }
    return true;
}

bool host_readable(const std::string& path, std::string* error) {
    HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *error = reason(GetLastError());
        return false;
    }
    CloseHandle(h);
    return true;
}

FILE* host_fopen(const std::string& path, const char* mode) {
    return _wfopen(wide(path).c_str(), wide(mode).c_str());
}

bool host_write_file(const std::string& path, std::span<const uint8_t> bytes, std::string* error) {
    // Until every byte is in, the file goes when its handle closes, however the process
    // ends (Ctrl+C, the console closed, a kill); delete sharing lets the Ctrl+C handler
    // remove it by name as well.
    HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *error = "cannot create: " + reason(GetLastError());
        return false;
    }
    FILE_DISPOSITION_INFO disposition = {TRUE};
    const bool doomed = SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition);
    // A write that fills the disk puts what fits and succeeds; the next one fails with
    // the reason.
    DWORD failure = 0;
    for (size_t done = 0; done < bytes.size() && !failure;) {
        const DWORD ask = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
        DWORD put = 0;
        if (!WriteFile(h, bytes.data() + done, ask, &put, nullptr))
            failure = GetLastError() ? GetLastError() : ERROR_WRITE_FAULT;
        else if (put == 0)
            failure = ERROR_DISK_FULL;
        done += put;
    }
    disposition.DeleteFile = FALSE;
    if (!failure && doomed && !SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition))
        failure = GetLastError() ? GetLastError() : ERROR_WRITE_FAULT;
    if (!CloseHandle(h) && !failure) failure = GetLastError() ? GetLastError() : ERROR_WRITE_FAULT;
    if (failure) *error = "write failed: " + reason(failure);
    return !failure;
}

bool host_rename(const std::string& from, const std::string& to, std::string* error) {
    if (MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
    *error = reason(GetLastError());
    return false;
}

void host_remove(const std::string& path) { DeleteFileW(wide(path).c_str()); }

std::string host_absolute(const std::string& path) {
    const std::wstring w = wide(path);
    if (GetFileAttributesW(w.c_str()) == INVALID_FILE_ATTRIBUTES) return "";
    wchar_t buf[32768];
    const DWORD n = GetFullPathNameW(w.c_str(), 32768, buf, nullptr);
    if (n == 0 || n >= 32768) return "";
    std::string s = narrow(buf, n);
    for (char& c : s)
        if (c == '\\') c = '/';
    while (s.size() > 3 && s.back() == '/') s.pop_back();
    // Windows compares names without case: so must the check that the output is outside.
    std::wstring folded = wide(s);
    CharUpperBuffW(folded.data(), static_cast<DWORD>(folded.size()));
    return narrow(folded.data(), folded.size());
}

std::string host_program_folder() {
    wchar_t buf[32768];
    const DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
    if (n == 0 || n >= 32768) return ".";
    std::string s = narrow(buf, n);
    for (char& c : s)
        if (c == '\\') c = '/';
    const size_t slash = s.rfind('/');
    return slash == std::string::npos ? "." : s.substr(0, slash);
}

// A program started as "trov-pack" is still trov-pack.exe: the module's own file name
// says so, whatever the command line spelled.
std::string host_program_name(const std::string&) {
    wchar_t buf[32768];
    const DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
    if (n == 0 || n >= 32768) return "trov-pack.exe";
    std::string s = narrow(buf, n);
    const size_t cut = s.find_last_of("/\\");
    return cut == std::string::npos ? s : s.substr(cut + 1);
}

bool host_stderr_is_console() { return _isatty(2); }

bool host_embedded_stub(std::vector<uint8_t>* stub) {
    HRSRC r = FindResourceW(nullptr, L"TROV_STUB", MAKEINTRESOURCEW(10)); // RT_RCDATA
    HGLOBAL g = r ? LoadResource(nullptr, r) : nullptr;
    const auto* bytes = g ? static_cast<const uint8_t*>(LockResource(g)) : nullptr;
    if (!bytes) return false;
    stub->assign(bytes, bytes + SizeofResource(nullptr, r));
    return true;
}

namespace {

bool resource_bytes(const wchar_t* name, std::vector<uint8_t>* out) {
    HRSRC r = FindResourceW(nullptr, name, MAKEINTRESOURCEW(10)); // RT_RCDATA
    HGLOBAL g = r ? LoadResource(nullptr, r) : nullptr;
    const auto* bytes = g ? static_cast<const uint8_t*>(LockResource(g)) : nullptr;
    if (!bytes) return false;
    out->assign(bytes, bytes + SizeofResource(nullptr, r));
    return true;
}

// FDI reads and writes through handles its callbacks hand out, with no context of their
// own: each handle is one of these, the cabinet read from memory or a file being filled.
struct MemoryFile {
    std::span<const uint8_t> in;
    size_t at = 0;
    std::vector<uint8_t>* out = nullptr;
};
thread_local std::span<const uint8_t> t_cabinet;

MemoryFile* memory_file(INT_PTR h) { return reinterpret_cast<MemoryFile*>(h); }

void* __cdecl fdi_alloc(ULONG n) { return malloc(n ? n : 1); }
void __cdecl fdi_free(void* p) { free(p); }
// The only file FDI opens itself is the cabinet (a set would ask for more: none is taken).
INT_PTR __cdecl fdi_open(char*, int, int) {
    auto* f = new MemoryFile;
    f->in = t_cabinet;
    return reinterpret_cast<INT_PTR>(f);
}
UINT __cdecl fdi_read(INT_PTR h, void* buffer, UINT n) {
    MemoryFile* f = memory_file(h);
    const size_t k = f->at < f->in.size() ? std::min<size_t>(n, f->in.size() - f->at) : 0;
    memcpy(buffer, f->in.data() + f->at, k);
    f->at += k;
    return static_cast<UINT>(k);
}
UINT __cdecl fdi_write(INT_PTR h, void* buffer, UINT n) {
    MemoryFile* f = memory_file(h);
    if (!f->out) return static_cast<UINT>(-1);
    const auto* b = static_cast<const uint8_t*>(buffer);
    f->out->insert(f->out->end(), b, b + n);
    return n;
}
int __cdecl fdi_close(INT_PTR h) {
    delete memory_file(h);
    return 0;
}
LONG __cdecl fdi_seek(INT_PTR h, LONG distance, int origin) {
    MemoryFile* f = memory_file(h);
    const int64_t base = origin == SEEK_SET ? 0 : origin == SEEK_CUR ? static_cast<int64_t>(f->at) : static_cast<int64_t>(f->in.size());
    const int64_t to = base + distance;
    if (to < 0) return -1;
    f->at = static_cast<size_t>(to);
    return static_cast<LONG>(to);
}

INT_PTR __cdecl fdi_notify(FDINOTIFICATIONTYPE type, PFDINOTIFICATION n) {
    auto* files = static_cast<std::vector<std::vector<uint8_t>>*>(n->pv);
    switch (type) {
    case fdintCOPY_FILE: {
        // The vector must not move while FDI writes through pointers into it.
        if (files->size() == files->capacity()) return -1;
        files->emplace_back();
        files->back().reserve(static_cast<size_t>(n->cb));
        auto* f = new MemoryFile;
        f->out = &files->back();
        return reinterpret_cast<INT_PTR>(f);
    }
    case fdintCLOSE_FILE_INFO:
        delete memory_file(n->hf);
        return TRUE;
    case fdintNEXT_CABINET:
        return -1; // a set: refused
    default:
        return 0;
    }
}

} // namespace

bool host_embedded_fci_shims(std::vector<uint8_t>* for_package, std::vector<uint8_t>* for_builder) {
    return resource_bytes(L"TROV_FCI_SHIM", for_package) && resource_bytes(L"TROV_FCI_SHIM_BUILDER", for_builder);
}

bool host_cabinet_files(std::span<const uint8_t> cabinet, std::vector<std::vector<uint8_t>>* files, std::string* why) {
    ERF erf = {};
    HFDI h = FDICreate(fdi_alloc, fdi_free, fdi_open, fdi_read, fdi_write, fdi_close, fdi_seek, cpuUNKNOWN, &erf);
    if (!h) {
        *why = "the system's cabinet library cannot be set up (FDI error " + std::to_string(erf.erfOper) + ")";
        return false;
    }
    t_cabinet = cabinet;
    // Room for every file entry the header counts, made first.
    files->clear();
    files->reserve(cabinet.size() >= 30 ? cabinet[28] | cabinet[29] << 8 : 0);
    char name[] = "cabinet", path[] = "";
    const bool ok = FDICopy(h, name, path, 0, fdi_notify, nullptr, files);
    FDIDestroy(h);
    t_cabinet = {};
    if (!ok) *why = "the system's cabinet library cannot extract it (FDI error " + std::to_string(erf.erfOper) + ")";
    return ok;
}

void host_make_executable(const std::string&) {}

namespace {
// Kernel and user time of a thread or process, FILETIME units of 100 ns.
double cpu_seconds(const FILETIME& kernel, const FILETIME& user) {
    const auto ticks = [](const FILETIME& f) { return (static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
    return static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;
}
} // namespace

double host_thread_cpu_seconds() {
    FILETIME created, exited, kernel, user;
    if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) return 0;
    return cpu_seconds(kernel, user);
}

double host_process_cpu_seconds() {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
    return cpu_seconds(kernel, user);
}

char32_t host_windows_upcase(char32_t c) {
    if (c >= 0x10000) return c;
    wchar_t w = static_cast<wchar_t>(c);
    CharUpperBuffW(&w, 1);
    return static_cast<char32_t>(w);
}

CodePageResult host_to_code_page(const std::string& text, const std::string& codepage, std::string* out) {
    std::string digits = codepage;
    if (digits.size() > 2 && toupper(static_cast<unsigned char>(digits[0])) == 'C' &&
        toupper(static_cast<unsigned char>(digits[1])) == 'P')
        digits = digits.substr(2);
    if (digits.empty() || digits.size() > 5) return CodePageResult::unknown;
    for (char c : digits)
        if (!isdigit(static_cast<unsigned char>(c))) return CodePageResult::unknown;
    const UINT cp = static_cast<UINT>(std::stoul(digits));
    if (!IsValidCodePage(cp)) return CodePageResult::unknown;
    if (text.empty()) {
        out->clear();
        return CodePageResult::ok;
    }
    const int wn = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (wn <= 0) return CodePageResult::cannot_hold;
    std::wstring w(static_cast<size_t>(wn), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), w.data(), wn);
    // No best fit: a character the code page lacks is refused, as iconv refuses it, rather
    // than written as a look-alike the stub would turn into another name.
    BOOL lost = FALSE;
    const int n = WideCharToMultiByte(cp, WC_NO_BEST_FIT_CHARS, w.data(), wn, nullptr, 0, nullptr, &lost);
    if (n <= 0 || lost) return CodePageResult::cannot_hold;
    out->assign(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(cp, WC_NO_BEST_FIT_CHARS, w.data(), wn, out->data(), n, nullptr, &lost);
    return lost ? CodePageResult::cannot_hold : CodePageResult::ok;
}
