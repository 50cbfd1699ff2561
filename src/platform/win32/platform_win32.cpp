// The platform layer on Windows: errors, threads and events, the process, the system.
// Files, directories and multibyte text are in files_win32.cpp.
//
// Everything uses the ANSI functions: the program works in the system's ANSI code page.
// Functions newer than Windows 98 / NT 4 are looked up with GetProcAddress so the stub
// still loads there.

#include "platform/platform.h"

#include "platform/win32/win32_internal.h"

#include <shellapi.h>

#include <cstdlib>
#include <cstring>

using trov_win32::dword_size;
using trov_win32::optional_proc;

namespace {

// The seam's handle types are opaque: a kernel object handle is the whole of an event,
// a thread or a process, so the pointer simply is the HANDLE.
template <class T>
T* wrap(HANDLE h) {
    return reinterpret_cast<T*>(h);
}
template <class T>
HANDLE unwrap(T* p) {
    return reinterpret_cast<HANDLE>(p);
}

uint32_t map_wait_result(DWORD result, uint32_t count) {
    if (result >= WAIT_OBJECT_0 && result < WAIT_OBJECT_0 + count)
        return result - WAIT_OBJECT_0;
    if (result == WAIT_TIMEOUT)
        return PLAT_WAIT_TIMEOUT;
    // Events are never abandoned; anything else is a failed wait.
    return PLAT_WAIT_FAILED;
}

void* allocate(size_t size) {
    void* p = std::malloc(size);
    if (!p)
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return p;
}

// Threads are kept.  A system thread that has run its function waits for the next one
// instead of ending, and plat_thread_create starts a new system thread only when none
// waits, and returns only once that thread runs.  So no thread of the process is ever
// being set up or taken down by the system: under Wine a process that ends while one
// of its threads does either can die of a segmentation fault (exit 139) after the run
// has done everything right, and a small package's run ends right after its readers,
// its pipeline's threads and the stage workers it did not need have come and gone.
// The handle a caller gets is an event of its own, set when its function has returned.
struct KeptThread {
    HANDLE go;       // auto-reset: fn, arg and done are set for the next run
    HANDLE running;  // auto-reset: a new system thread has begun (its first run)
    PlatThreadProc fn;
    void* arg;
    HANDLE done;     // the thread's own copy of the caller's event
    KeptThread* next_idle;
};

LONG g_kept_state;  // 0: no lock yet; 1: being made; 2: ready
CRITICAL_SECTION g_kept_lock;
KeptThread* g_idle_threads;

void kept_lock() {
    if (InterlockedCompareExchange(&g_kept_state, 1, 0) == 0) {
        InitializeCriticalSection(&g_kept_lock);
        InterlockedExchange(&g_kept_state, 2);
    }
    while (InterlockedCompareExchange(&g_kept_state, 2, 2) != 2) Sleep(0);
    EnterCriticalSection(&g_kept_lock);
}

DWORD WINAPI kept_thread_main(LPVOID param) {
    auto* k = static_cast<KeptThread*>(param);
    SetEvent(k->running);
    for (;;) {
        WaitForSingleObject(k->go, INFINITE);
        const HANDLE done = k->done;
        k->fn(k->arg);
        // Listed as idle before the caller learns of the end: a caller that joins and
        // starts the next thread at once takes this one.
        kept_lock();
        k->next_idle = g_idle_threads;
        g_idle_threads = k;
        LeaveCriticalSection(&g_kept_lock);
        SetEvent(done);
        CloseHandle(done);
    }
}

} // namespace

// ---------------------------------------------------------------------------------
// Errors

uint32_t plat_last_error() {
    return GetLastError();
}

void plat_set_last_error(uint32_t code) {
    SetLastError(code);
}

size_t plat_system_text(uint32_t code, char* buf, size_t size) {
    if (!buf || size == 0)
        return 0;
    // Looking up the text of an error must not replace the error being reported.
    DWORD saved = GetLastError();
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, 0x400, buf, dword_size(size), nullptr);
    if (n == 0 || n >= size)
        n = 0;
    buf[n] = '\0';
    SetLastError(saved);
    return n;
}

// ---------------------------------------------------------------------------------
// Threads, events, locks

PlatThread* plat_thread_create(PlatThreadProc fn, void* arg) {
    const HANDLE self = GetCurrentProcess();
    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE own = nullptr;
    if (!done)
        return nullptr;
    if (!DuplicateHandle(self, done, self, &own, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        CloseHandle(done);
        return nullptr;
    }
    kept_lock();
    KeptThread* k = g_idle_threads;
    if (k)
        g_idle_threads = k->next_idle;
    LeaveCriticalSection(&g_kept_lock);
    if (!k) {
        k = static_cast<KeptThread*>(allocate(sizeof(KeptThread)));
        HANDLE thread = nullptr;
        if (k) {
            k->go = CreateEventA(nullptr, FALSE, FALSE, nullptr);
            k->running = CreateEventA(nullptr, FALSE, FALSE, nullptr);
            // Windows 9x fails CreateThread without somewhere to put the thread id.
            DWORD id = 0;
            if (k->go && k->running)
                thread = CreateThread(nullptr, 0, kept_thread_main, k, 0, &id);
        }
        if (!thread) {
            const DWORD error = k ? GetLastError() : ERROR_NOT_ENOUGH_MEMORY;
            if (k && k->go) CloseHandle(k->go);
            if (k && k->running) CloseHandle(k->running);
            std::free(k);
            CloseHandle(own);
            CloseHandle(done);
            SetLastError(error);
            return nullptr;
        }
        CloseHandle(thread);
        WaitForSingleObject(k->running, INFINITE);
    }
    k->fn = fn;
    k->arg = arg;
    k->done = own;
    SetEvent(k->go);
    return wrap<PlatThread>(done);
}

bool plat_thread_join(PlatThread* thread) {
    return thread && WaitForSingleObject(unwrap(thread), INFINITE) == WAIT_OBJECT_0;
}

void plat_thread_close(PlatThread* thread) {
    if (thread)
        CloseHandle(unwrap(thread));
}

void plat_sleep(uint32_t milliseconds) {
    Sleep(milliseconds);
}

uint64_t plat_thread_self() { return GetCurrentThreadId(); }

void plat_heap_shared_between_threads() {}

uint64_t plat_peak_resident_bytes() { return 0; }

uint32_t plat_processor_count() {
    DWORD_PTR process_mask = 0, system_mask = 0;
    uint32_t n = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask))
        for (; process_mask; process_mask &= process_mask - 1) n++;
    if (n == 0) {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        n = info.dwNumberOfProcessors;
    }
    return n ? n : 1;
}

PlatEvent* plat_event_create(bool manual_reset, bool initially_set) {
    return wrap<PlatEvent>(CreateEventA(nullptr, manual_reset, initially_set, nullptr));
}

void plat_event_close(PlatEvent* event) {
    if (event)
        CloseHandle(unwrap(event));
}

bool plat_event_set(PlatEvent* event) {
    return SetEvent(unwrap(event)) != 0;
}

bool plat_event_reset(PlatEvent* event) {
    return ResetEvent(unwrap(event)) != 0;
}

uint32_t plat_event_wait(PlatEvent* event, uint32_t timeout_ms) {
    return map_wait_result(WaitForSingleObject(unwrap(event), timeout_ms), 1);
}

static uint32_t wait_events(PlatEvent* const* events, uint32_t count, uint32_t timeout_ms,
                            bool all) {
    if (!events || count == 0 || count > PLAT_MAX_WAIT_OBJECTS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return PLAT_WAIT_FAILED;
    }
    HANDLE handles[PLAT_MAX_WAIT_OBJECTS];
    for (uint32_t i = 0; i < count; ++i)
        handles[i] = unwrap(events[i]);
    return map_wait_result(WaitForMultipleObjects(count, handles, all, timeout_ms), count);
}

uint32_t plat_event_wait_any(PlatEvent* const* events, uint32_t count, uint32_t timeout_ms) {
    return wait_events(events, count, timeout_ms, false);
}

uint32_t plat_event_wait_any_answering(PlatEvent* const* events, uint32_t count, uint32_t timeout_ms) {
    if (!events || count == 0 || count >= PLAT_MAX_WAIT_OBJECTS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return PLAT_WAIT_FAILED;
    }
    HANDLE handles[PLAT_MAX_WAIT_OBJECTS];
    for (uint32_t i = 0; i < count; ++i)
        handles[i] = unwrap(events[i]);
    const DWORD start = GetTickCount();
    for (;;) {
        DWORD left = timeout_ms;
        if (timeout_ms != INFINITE) {
            const DWORD spent = GetTickCount() - start;
            left = spent < timeout_ms ? timeout_ms - spent : 0;
        }
        const DWORD r = MsgWaitForMultipleObjects(count, handles, FALSE, left, QS_SENDMESSAGE);
        if (r != WAIT_OBJECT_0 + count)
            return map_wait_result(r, count);
        MSG msg;
        PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE); // answers what was sent
    }
}

uint32_t plat_event_wait_all(PlatEvent* const* events, uint32_t count, uint32_t timeout_ms) {
    uint32_t r = wait_events(events, count, timeout_ms, true);
    // With bWaitAll the index means nothing; success is simply 0.
    return r < count ? 0 : r;
}

struct PlatLock {
    CRITICAL_SECTION section;
};

PlatLock* plat_lock_create() {
    auto* lock = static_cast<PlatLock*>(allocate(sizeof(PlatLock)));
    if (lock)
        InitializeCriticalSection(&lock->section);
    return lock;
}

void plat_lock_destroy(PlatLock* lock) {
    if (!lock)
        return;
    DeleteCriticalSection(&lock->section);
    std::free(lock);
}

void plat_lock_enter(PlatLock* lock) {
    EnterCriticalSection(&lock->section);
}

void plat_lock_leave(PlatLock* lock) {
    LeaveCriticalSection(&lock->section);
}

int plat_single_instance(const char* name) {
    // The named object itself is the mark: whoever created it holds it for as long as its
    // handle stays open, i.e. until the process ends, so the handle is never closed.
    HANDLE h = CreateMutexA(nullptr, FALSE, name);
    if (!h)
        return -1;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        // Our handle would keep the other instance's object alive after it ends.
        CloseHandle(h);
        SetLastError(ERROR_ALREADY_EXISTS);
        return 0;
    }
    return 1;
}

// ---------------------------------------------------------------------------------
// Process and environment

bool plat_module_file_name(char* buf, size_t size) {
    if (!buf || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    DWORD n = GetModuleFileNameA(nullptr, buf, dword_size(size));
    if (n == 0)
        return false;
    if (n >= size) {
        // XP truncates without a terminator or an error.
        buf[size - 1] = '\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    return true;
}

uint32_t plat_process_id() {
    return GetCurrentProcessId();
}

// A GUI program gets no console signals; its windows' close commands are its cancels.
void plat_set_interrupt_handler(PlatInterruptHandler) {}

void plat_exit_process(uint32_t code) {
    // ExitProcess does not flush the C library's streams.
    std::fflush(nullptr);
    // A small package's run can end while the progress window is still being made, or
    // the start-up window taken down: that is waited for, however long a loaded system
    // takes.
    trov_win32::wait_for_windows_settled();
    ExitProcess(code);
}

bool plat_get_current_directory(char* buf, size_t size) {
    if (!buf || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    DWORD n = GetCurrentDirectoryA(dword_size(size), buf);
    if (n == 0)
        return false;
    if (n >= size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    return true;
}

bool plat_set_current_directory(const char* path) {
    return SetCurrentDirectoryA(path) != 0;
}

bool plat_full_path(const char* path, char* buf, size_t size) {
    if (!buf || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    char* file_part = nullptr;
    DWORD n = GetFullPathNameA(path, dword_size(size), buf, &file_part);
    if (n == 0)
        return false;
    if (n >= size) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    return true;
}

size_t plat_temp_path(char* buf, size_t size) {
    return GetTempPathA(dword_size(size), buf);
}

size_t plat_windows_directory(char* buf, size_t size) {
    return GetWindowsDirectoryA(buf, dword_size(size));
}

bool plat_getenv(const char* name, char* buf, size_t size) {
    if (!buf || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    // A variable set to the empty text also gives 0; only the error tells it apart.
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableA(name, buf, dword_size(size));
    if (n == 0) {
        if (GetLastError() != ERROR_SUCCESS)
            return false;
        buf[0] = '\0';
        return true;
    }
    if (n >= size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    return true;
}

uint32_t plat_version() {
    return GetVersion();
}

bool plat_version_info(PlatVersionInfo* info) {
    OSVERSIONINFOEXA v;
    std::memset(&v, 0, sizeof v);
    v.dwOSVersionInfoSize = sizeof(OSVERSIONINFOEXA);
    info->extended = GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&v)) != 0;
    if (!info->extended) {
        // Windows 9x and NT 4 before SP6 know only the short form.
        std::memset(&v, 0, sizeof v);
        v.dwOSVersionInfoSize = sizeof(OSVERSIONINFOA);
        if (!GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&v)))
            return false;
    }
    info->major = v.dwMajorVersion;
    info->minor = v.dwMinorVersion;
    info->build = v.dwBuildNumber;
    info->platform_id = v.dwPlatformId;
    info->service_pack_major = v.wServicePackMajor;
    info->service_pack_minor = v.wServicePackMinor;
    info->suite_mask = v.wSuiteMask;
    info->product_type = v.wProductType;
    static_assert(sizeof info->csd_version == sizeof v.szCSDVersion);
    std::memcpy(info->csd_version, v.szCSDVersion, sizeof info->csd_version);
    info->csd_version[sizeof info->csd_version - 1] = '\0';
    return true;
}

uint16_t plat_default_lang_id() {
    return GetSystemDefaultLangID();
}

bool plat_multibyte_code_page() {
    CPINFO cp;
    return GetCPInfo(CP_ACP, &cp) && cp.MaxCharSize > 1;
}

size_t plat_ansi_to_wide(const char* text, char16_t* buf, size_t size) {
    if (!buf || size == 0)
        return 0;
    buf[0] = 0;
    if (!text)
        return 0;
    const int capacity = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size);
    auto* out = reinterpret_cast<wchar_t*>(buf);
    static_assert(sizeof(wchar_t) == sizeof(char16_t));
    int needed = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (needed <= 0)
        return 0;
    if (needed <= capacity) {
        int n = MultiByteToWideChar(CP_ACP, 0, text, -1, out, capacity);
        if (n <= 0) {
            buf[0] = 0;
            return 0;
        }
        return static_cast<size_t>(n - 1);
    }
    // Too long: convert all of it aside and keep what fits.  Cutting the narrow text
    // instead could split a double-byte character.
    auto* whole = static_cast<wchar_t*>(allocate(static_cast<size_t>(needed) * sizeof(wchar_t)));
    if (!whole)
        return 0;
    size_t kept = 0;
    if (MultiByteToWideChar(CP_ACP, 0, text, -1, whole, needed) > 0) {
        kept = static_cast<size_t>(capacity - 1);
        std::memcpy(out, whole, kept * sizeof(wchar_t));
    }
    out[kept] = 0;
    std::free(whole);
    return kept;
}

size_t plat_codepage_text(uint32_t, const char* text, char* buf, size_t size) {
    // The bytes go to the ANSI text functions as they are; they read correctly where the
    // ANSI code page is the text's own.
    if (!buf || size == 0)
        return 0;
    buf[0] = '\0';
    if (!text)
        return 0;
    size_t n = std::strlen(text);
    if (n > size - 1) {
        n = size - 1;
        // Never half a double-byte character.
        size_t keep = 0;
        for (const char* p = text; static_cast<size_t>(p - text) < n;) {
            const char* next = CharNextA(p);
            if (static_cast<size_t>(next - text) > n)
                break;
            keep = static_cast<size_t>(next - text);
            p = next;
        }
        n = keep;
    }
    std::memcpy(buf, text, n);
    buf[n] = '\0';
    return n;
}

bool plat_memory_status(PlatMemoryStatus* status) {
    // GlobalMemoryStatus saturates at 2 or 4 GB; the Ex form (Windows 2000 on) does not.
    using StatusEx = BOOL(WINAPI*)(LPMEMORYSTATUSEX);
    if (auto ex = optional_proc<StatusEx>("kernel32.dll", "GlobalMemoryStatusEx")) {
        MEMORYSTATUSEX m;
        std::memset(&m, 0, sizeof m);
        m.dwLength = sizeof m;
        if (ex(&m)) {
            status->total_physical = m.ullTotalPhys;
            status->available_physical = m.ullAvailPhys;
            return true;
        }
    }
    MEMORYSTATUS m;
    std::memset(&m, 0, sizeof m);
    m.dwLength = sizeof m;
    GlobalMemoryStatus(&m);
    status->total_physical = m.dwTotalPhys;
    status->available_physical = m.dwAvailPhys;
    return true;
}

// The root of the volume path is on, as GetDiskFreeSpaceA wants it: "X:\" or
// "\\server\share\".  Empty for a relative path, meaning the current drive.
static void volume_root(const char* path, char* root, size_t size) {
    root[0] = '\0';
    if (path[0] && path[1] == ':') {
        if (size >= 4) {
            root[0] = path[0];
            root[1] = ':';
            root[2] = '\\';
            root[3] = '\0';
        }
        return;
    }
    if (!(trov_win32::is_separator(path[0]) && trov_win32::is_separator(path[1])))
        return;
    // Up to and with the separator after the share name.
    int separators = 0;
    const char* p = path;
    while (*p) {
        if (trov_win32::is_separator(*p) && ++separators == 4)
            break;
        p = CharNextA(p);
    }
    size_t n = static_cast<size_t>(p - path);
    if (n + 2 > size)
        return;
    std::memcpy(root, path, n);
    root[n] = '\\';
    root[n + 1] = '\0';
}

bool plat_free_disk_space(const char* path, uint64_t* free_bytes) {
    char dir[MAX_PATH + 2];
    size_t len = std::strlen(path);
    if (len + 2 > sizeof dir) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    using FreeSpaceEx = BOOL(WINAPI*)(LPCSTR, PULARGE_INTEGER, PULARGE_INTEGER, PULARGE_INTEGER);
    auto ex = optional_proc<FreeSpaceEx>("kernel32.dll", "GetDiskFreeSpaceExA");
    if (ex) {
        // The folder asked about often does not exist yet (it is where files are about
        // to go), so the nearest existing folder above it stands for its volume.
        std::memcpy(dir, path, len + 1);
        DWORD first_error = 0;
        for (;;) {
            // Any folder of the volume will do, but a UNC one needs the trailing separator.
            const char* last = nullptr;
            for (const char* p = dir; *p; p = CharNextA(p))
                last = p;
            if (!last || !trov_win32::is_separator(*last)) {
                std::strcat(dir, "\\");
                last = dir + std::strlen(dir) - 1;
            }
            ULARGE_INTEGER available, total, total_free;
            if (ex(dir, &available, &total, &total_free)) {
                *free_bytes = available.QuadPart;
                return true;
            }
            if (first_error == 0)
                first_error = GetLastError();
            // Cut the last component, keeping the separator before it.
            char* cut = nullptr;
            for (char* p = dir; p < last; p = CharNextA(p))
                if (trov_win32::is_separator(*p))
                    cut = p;
            if (!cut || (cut == dir + 1 && trov_win32::is_separator(dir[0])))
                break;
            cut[1] = '\0';
        }
        SetLastError(first_error);
        return false;
    }
    // Windows 95 before OSR2: roots only, and at most 2 GB reported.
    volume_root(path, dir, sizeof dir);
    DWORD sectors_per_cluster, bytes_per_sector, free_clusters, total_clusters;
    if (!GetDiskFreeSpaceA(dir[0] ? dir : nullptr, &sectors_per_cluster, &bytes_per_sector,
                           &free_clusters, &total_clusters))
        return false;
    *free_bytes = uint64_t(free_clusters) * sectors_per_cluster * bytes_per_sector;
    return true;
}

uint32_t plat_drive_type(const char* root) {
    return GetDriveTypeA(root);
}

bool plat_registry_read(uint32_t root, const char* key, const char* value, char* buf, size_t size) {
    if (!buf || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    buf[0] = '\0';
    // The seam's numbers are those of the predefined keys, counted from HKEY_CLASSES_ROOT.
    if (root > 6) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    HKEY base = reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000000u + root));
    HKEY k;
    LONG rc = RegOpenKeyExA(base, key, 0, KEY_QUERY_VALUE, &k);
    if (rc != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(rc));
        return false;
    }
    DWORD type = 0;
    // One byte held back so the text always ends, stored with a terminator or not.
    DWORD len = dword_size(size - 1);
    rc = RegQueryValueExA(k, value, nullptr, &type, reinterpret_cast<BYTE*>(buf), &len);
    RegCloseKey(k);
    if (rc != ERROR_SUCCESS) {
        buf[0] = '\0';
        SetLastError(static_cast<DWORD>(rc));
        return false;
    }
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
        buf[0] = '\0';
        SetLastError(ERROR_INVALID_DATATYPE);
        return false;
    }
    buf[len < size ? len : size - 1] = '\0';
    if (type == REG_EXPAND_SZ) {
        // Newer systems store program paths as "%SystemRoot%\...", which nothing that
        // starts a program expands by itself.
        char expanded[1024];
        DWORD n = ExpandEnvironmentStringsA(buf, expanded, sizeof expanded);
        if (n == 0 || n > sizeof expanded || n > size) {
            buf[0] = '\0';
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return false;
        }
        std::memcpy(buf, expanded, n);
    }
    return true;
}

static bool message_box_to_stderr() {
    char mode[16];
    DWORD n = GetEnvironmentVariableA("TROV_MESSAGE_BOX", mode, sizeof mode);
    return n > 0 && n < sizeof mode && std::strcmp(mode, "stderr") == 0;
}

void plat_message_box(const char* text, const char* title, uint32_t flags) {
    if (message_box_to_stderr()) {
        // Straight to the handle: the C library's text mode would turn "\n" into "\r\n",
        // and the bytes should be the same as the Linux build writes.
        HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
        if (err && err != INVALID_HANDLE_VALUE) {
            DWORD written;
            WriteFile(err, text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
            WriteFile(err, "\n", 1, &written, nullptr);
        }
        return;
    }
    MessageBoxA(nullptr, text, title, flags);
}

// ShellExecuteExA reports some failures only through hInstApp, with the old SE_ERR_
// numbers; those are turned into the Win32 ones.
static DWORD shell_error(HINSTANCE inst) {
    auto code = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(inst));
    switch (code) {
    case 0:
        return ERROR_NOT_ENOUGH_MEMORY;
    case SE_ERR_SHARE:
        return ERROR_SHARING_VIOLATION;
    case SE_ERR_ASSOCINCOMPLETE:
    case SE_ERR_NOASSOC:
        return ERROR_NO_ASSOCIATION;
    case SE_ERR_DDETIMEOUT:
    case SE_ERR_DDEFAIL:
    case SE_ERR_DDEBUSY:
        return ERROR_DDE_FAIL;
    case SE_ERR_DLLNOTFOUND:
        return ERROR_DLL_NOT_FOUND;
    default:
        return code < 32 ? code : ERROR_FILE_NOT_FOUND;
    }
}

bool plat_start_program(const char* file, const char* parameters, PlatProcess** process) {
    SHELLEXECUTEINFOA sei;
    std::memset(&sei, 0, sizeof sei);
    sei.cbSize = sizeof sei;
    sei.fMask = SEE_MASK_NOCLOSEPROCESS;
    sei.lpVerb = "open";
    sei.lpFile = file;
    sei.lpParameters = parameters;
    sei.lpDirectory = nullptr;
    sei.nShow = SW_SHOWNORMAL;
    if (process)
        *process = nullptr;
    SetLastError(ERROR_SUCCESS);
    if (!ShellExecuteExA(&sei)) {
        if (GetLastError() == ERROR_SUCCESS)
            SetLastError(shell_error(sei.hInstApp));
        return false;
    }
    if (process)
        *process = wrap<PlatProcess>(sei.hProcess);
    else if (sei.hProcess)
        CloseHandle(sei.hProcess);
    return true;
}

bool plat_wait_process(PlatProcess* process, uint32_t* exit_code) {
    if (!process) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    HANDLE h = unwrap(process);
    if (WaitForSingleObject(h, INFINITE) != WAIT_OBJECT_0)
        return false;
    DWORD code = 0;
    if (!GetExitCodeProcess(h, &code))
        return false;
    if (exit_code)
        *exit_code = code;
    return true;
}

void plat_process_close(PlatProcess* process) {
    if (process)
        CloseHandle(unwrap(process));
}

bool plat_make_executable(const char*) {
    return true;
}

void* plat_load_library(const char* path) {
    return LoadLibraryA(path);
}

void* plat_library_symbol(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void plat_free_library(void* library) {
    if (library) FreeLibrary(static_cast<HMODULE>(library));
}

bool plat_loads_windows_libraries() { return true; }
