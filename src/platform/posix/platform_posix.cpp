// The platform seam on Linux: threads, events, locks, processes and the environment.
// The file and directory calls are in files_posix.cpp.
#include "platform/platform.h"

#include "platform/posix/cmdline_split.h"
#include "platform/posix/posix_errors.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <iconv.h>
#include <malloc.h>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <strings.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr uint32_t kInvalidHandle = 6;
constexpr uint32_t kInsufficientBuffer = 122;
constexpr uint32_t kModNotFound = 126;
constexpr uint32_t kProcNotFound = 127;
constexpr uint32_t kEnvvarNotFound = 203;

// Copies text into buf as the Get...Path calls of Windows do: the length without the
// terminator when it fits, else the size needed with the terminator (never < size).
size_t copy_path_result(const std::string& text, char* buf, size_t size) {
    if (text.size() < size) {
        std::memcpy(buf, text.c_str(), text.size() + 1);
        return text.size();
    }
    if (buf && size > 0)
        buf[0] = '\0';
    return text.size() + 1;
}

const char* nonempty_env(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

} // namespace

// ---------------------------------------------------------------------------------
// Threads

struct PlatThread {
    pthread_t id;
    bool joined;
};

namespace {

struct ThreadStart {
    PlatThreadProc fn;
    void* arg;
};

void* thread_main(void* p) {
    // The start block belongs to the thread, so a handle closed at once does no harm.
    ThreadStart start = *static_cast<ThreadStart*>(p);
    delete static_cast<ThreadStart*>(p);
    start.fn(start.arg);
    return nullptr;
}

} // namespace

PlatThread* plat_thread_create(PlatThreadProc fn, void* arg) {
    if (!fn) {
        plat_set_last_error(PLAT_ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* thread = new (std::nothrow) PlatThread{};
    auto* start = new (std::nothrow) ThreadStart{fn, arg};
    if (!thread || !start) {
        delete thread;
        delete start;
        plat_set_last_error(PLAT_ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    int rc = pthread_create(&thread->id, nullptr, thread_main, start);
    if (rc != 0) {
        delete thread;
        delete start;
        posix_fail(rc);
        return nullptr;
    }
    return thread;
}

bool plat_thread_join(PlatThread* thread) {
    if (!thread) {
        plat_set_last_error(kInvalidHandle);
        return false;
    }
    if (thread->joined)
        return true; // an ended thread stays signalled, as its Windows handle does
    int rc = pthread_join(thread->id, nullptr);
    if (rc != 0) {
        posix_fail(rc);
        return false;
    }
    thread->joined = true;
    return true;
}

void plat_thread_close(PlatThread* thread) {
    if (!thread)
        return;
    // Nobody will join it any more: let the system reclaim it when it ends.
    if (!thread->joined)
        pthread_detach(thread->id);
    delete thread;
}

void plat_sleep(uint32_t milliseconds) {
    timespec rest{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

uint64_t plat_thread_self() { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(reinterpret_cast<void*>(pthread_self()))); }

void plat_heap_shared_between_threads() {
#if defined(M_ARENA_MAX)
    // Two heaps for all threads, and blocks of 128 KiB or more from the system and back
    // to it when freed (a fixed threshold: the default one grows with every such free).
    mallopt(M_ARENA_MAX, 2);
    mallopt(M_MMAP_THRESHOLD, 128 << 10);
#endif
}

uint64_t plat_peak_resident_bytes() {
    rusage usage = {};
    if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
    return static_cast<uint64_t>(usage.ru_maxrss) * 1024; // Linux counts in KiB
}

uint32_t plat_processor_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<uint32_t>(n);
    }
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<uint32_t>(n) : 1;
}

// ---------------------------------------------------------------------------------
// Events
//
// All events share one mutex; each waiting thread sleeps on a condition variable of its
// own and hangs a link into the waiter list of every event it waits for, so that a set
// wakes only the threads waiting for that event.  (One shared condition with a broadcast
// on every set would wake every waiting thread each time: with a dozen stage and decoder
// threads that is most of the work of a staged extraction.)  Waiting for several events
// at once, consuming auto-reset ones atomically, is then a plain check under the mutex.

namespace {

struct Waiter {
    pthread_cond_t cond;
    bool single; // waits for one event only (under the mutex, while linked)
};

struct WaitLink {
    Waiter* waiter;
    WaitLink* prev;
    WaitLink* next;
};

} // namespace

struct PlatEvent {
    bool manual_reset;
    bool signalled;
    WaitLink* waiters; // threads waiting for it now
};

namespace {

pthread_mutex_t& event_mutex() {
    // Never destroyed: a thread may still wait while the process ends.
    static pthread_mutex_t* mutex = [] {
        auto* m = new pthread_mutex_t;
        pthread_mutex_init(m, nullptr);
        return m;
    }();
    return *mutex;
}

// One per thread, made on its first wait and gone with the thread (a thread that ends
// waits for nothing any more).
struct ThreadWaiter {
    Waiter waiter;
    ThreadWaiter() {
        pthread_condattr_t attr;
        pthread_condattr_init(&attr);
        // Time-outs measure elapsed time; a clock change must not stretch or cut them.
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        pthread_cond_init(&waiter.cond, &attr);
        pthread_condattr_destroy(&attr);
    }
    ~ThreadWaiter() { pthread_cond_destroy(&waiter.cond); }
};

Waiter* this_waiter() {
    thread_local ThreadWaiter self;
    return &self.waiter;
}

// Checks the events under the mutex.  Returns the index that satisfied an any-wait (0
// for an all-wait), or -1 when the wait must go on.
int check_events(PlatEvent* const* events, uint32_t count, bool all) {
    if (all) {
        for (uint32_t i = 0; i < count; ++i)
            if (!events[i]->signalled)
                return -1;
        for (uint32_t i = 0; i < count; ++i)
            if (!events[i]->manual_reset)
                events[i]->signalled = false;
        return 0;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (events[i]->signalled) {
            if (!events[i]->manual_reset)
                events[i]->signalled = false;
            return static_cast<int>(i);
        }
    }
    return -1;
}

uint32_t wait_events(PlatEvent* const* events, uint32_t count, bool all, uint32_t timeout_ms) {
    if (!events || count == 0 || count > PLAT_MAX_WAIT_OBJECTS) {
        plat_set_last_error(PLAT_ERROR_INVALID_PARAMETER);
        return PLAT_WAIT_FAILED;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (!events[i]) {
            plat_set_last_error(kInvalidHandle);
            return PLAT_WAIT_FAILED;
        }
        // Windows refuses the same object twice in a wait for all.
        for (uint32_t j = 0; all && j < i; ++j) {
            if (events[j] == events[i]) {
                plat_set_last_error(PLAT_ERROR_INVALID_PARAMETER);
                return PLAT_WAIT_FAILED;
            }
        }
    }

    timespec deadline{};
    if (timeout_ms != PLAT_WAIT_INFINITE) {
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += timeout_ms / 1000;
        deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_nsec -= 1000000000L;
            ++deadline.tv_sec;
        }
    }

    pthread_mutex_t& mutex = event_mutex();
    Waiter* self = this_waiter();
    WaitLink links[PLAT_MAX_WAIT_OBJECTS];
    bool linked = false;
    pthread_mutex_lock(&mutex);
    uint32_t result = PLAT_WAIT_TIMEOUT;
    for (;;) {
        int index = check_events(events, count, all);
        if (index >= 0) {
            result = static_cast<uint32_t>(index);
            break;
        }
        if (timeout_ms == 0)
            break;
        if (!linked) {
            self->single = count == 1 && !all;
            for (uint32_t i = 0; i < count; ++i) {
                links[i] = {self, nullptr, events[i]->waiters};
                if (events[i]->waiters)
                    events[i]->waiters->prev = &links[i];
                events[i]->waiters = &links[i];
            }
            linked = true;
        }
        if (timeout_ms == PLAT_WAIT_INFINITE) {
            pthread_cond_wait(&self->cond, &mutex);
            continue;
        }
        int rc = pthread_cond_timedwait(&self->cond, &mutex, &deadline);
        if (rc == ETIMEDOUT) {
            // One last look: a set that raced with the time-out still counts.
            index = check_events(events, count, all);
            if (index >= 0)
                result = static_cast<uint32_t>(index);
            break;
        }
    }
    if (linked) {
        for (uint32_t i = 0; i < count; ++i) {
            WaitLink* l = &links[i];
            if (l->prev)
                l->prev->next = l->next;
            else
                events[i]->waiters = l->next;
            if (l->next)
                l->next->prev = l->prev;
        }
    }
    pthread_mutex_unlock(&mutex);
    return result;
}

} // namespace

PlatEvent* plat_event_create(bool manual_reset, bool initially_set) {
    event_mutex(); // set up here, where a failure could still be reported
    auto* event = new (std::nothrow) PlatEvent{manual_reset, initially_set, nullptr};
    if (!event)
        plat_set_last_error(PLAT_ERROR_NOT_ENOUGH_MEMORY);
    return event;
}

void plat_event_close(PlatEvent* event) { delete event; }

bool plat_event_set(PlatEvent* event) {
    if (!event) {
        plat_set_last_error(kInvalidHandle);
        return false;
    }
    pthread_mutex_t& mutex = event_mutex();
    pthread_mutex_lock(&mutex);
    event->signalled = true;
    // A thread that waits for this event alone takes an auto-reset event once it wakes,
    // unless somebody else took it first: waking that one thread is enough.  A thread
    // waiting for several events may take another one instead, so without such a thread
    // every waiter is woken to look.  (Waking them all for every set made the worker
    // pool's idle threads, which all wait for one event, wake together for each task.)
    WaitLink* only = nullptr;
    if (!event->manual_reset)
        for (WaitLink* l = event->waiters; l && !only; l = l->next)
            if (l->waiter->single)
                only = l;
    if (only)
        pthread_cond_signal(&only->waiter->cond);
    else
        for (WaitLink* l = event->waiters; l; l = l->next)
            pthread_cond_signal(&l->waiter->cond);
    pthread_mutex_unlock(&mutex);
    return true;
}

bool plat_event_reset(PlatEvent* event) {
    if (!event) {
        plat_set_last_error(kInvalidHandle);
        return false;
    }
    pthread_mutex_t& mutex = event_mutex();
    pthread_mutex_lock(&mutex);
    event->signalled = false;
    pthread_mutex_unlock(&mutex);
    return true;
}

uint32_t plat_event_wait(PlatEvent* event, uint32_t timeout_ms) {
    return wait_events(&event, 1, false, timeout_ms);
}

uint32_t plat_event_wait_any(PlatEvent* const* events, uint32_t count, uint32_t timeout_ms) {
    return wait_events(events, count, false, timeout_ms);
}

uint32_t plat_event_wait_any_answering(PlatEvent* const* events, uint32_t count, uint32_t timeout_ms) {
    return plat_event_wait_any(events, count, timeout_ms);
}

uint32_t plat_event_wait_all(PlatEvent* const* events, uint32_t count, uint32_t timeout_ms) {
    return wait_events(events, count, true, timeout_ms);
}

// ---------------------------------------------------------------------------------
// Locks

struct PlatLock {
    pthread_mutex_t mutex;
};

PlatLock* plat_lock_create() {
    auto* lock = new (std::nothrow) PlatLock;
    if (!lock) {
        plat_set_last_error(PLAT_ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    int rc = pthread_mutex_init(&lock->mutex, nullptr);
    if (rc != 0) {
        delete lock;
        posix_fail(rc);
        return nullptr;
    }
    return lock;
}

void plat_lock_destroy(PlatLock* lock) {
    if (!lock)
        return;
    pthread_mutex_destroy(&lock->mutex);
    delete lock;
}

void plat_lock_enter(PlatLock* lock) { pthread_mutex_lock(&lock->mutex); }

void plat_lock_leave(PlatLock* lock) { pthread_mutex_unlock(&lock->mutex); }

// ---------------------------------------------------------------------------------
// Single instance

namespace {

// A folder for the lock files that only this user can have made: one that is not his,
// or that others may write to, could hold a lock that somebody else keeps, and a run
// would take it for another instance of its own.
bool private_folder(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           !(st.st_mode & (S_IWGRP | S_IWOTH));
}

// $XDG_RUNTIME_DIR when it is such a folder; else "trov-UID" in the temporary path, made
// for the user alone.  A name there that is somebody else's (or a link, or a file) is
// passed over for the same name with "_" appended: every instance of this user walks
// the same names and stops at the same folder, and in a temporary folder with the
// sticky bit nobody else can take a folder of ours away.  Empty when none is found.
std::string lock_folder() {
    if (const char* runtime = nonempty_env("XDG_RUNTIME_DIR"); runtime && private_folder(runtime)) {
        std::string path = runtime;
        if (path.back() != '/')
            path += '/';
        return path;
    }
    char temp[PATH_MAX];
    size_t len = plat_temp_path(temp, sizeof temp);
    if (len == 0 || len >= sizeof temp)
        return "";
    std::string path = std::string(temp) + "trov-" + std::to_string(static_cast<unsigned long>(geteuid()));
    for (int tries = 0; tries < 16; tries++, path += '_') {
        if (mkdir(path.c_str(), 0700) == 0) {
            // The umask may have taken the owner's own bits.
            int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                fchmod(fd, 0700);
                close(fd);
            }
        } else if (errno != EEXIST) {
            return "";
        }
        if (private_folder(path))
            return path + '/';
    }
    return "";
}

} // namespace

int plat_single_instance(const char* name) {
    if (!name || !*name) {
        plat_set_last_error(PLAT_ERROR_INVALID_PARAMETER);
        return -1;
    }
    std::string path = lock_folder();
    if (path.empty()) {
        plat_set_last_error(PLAT_ERROR_ACCESS_DENIED);
        return -1;
    }
    // A Windows mutex name may hold "\" (as in "Global\..."), which is fine in a file
    // name; "/" is not.
    for (const char* p = name; *p; ++p)
        path += *p == '/' ? '_' : *p;
    path += ".lock";

    // O_NOFOLLOW: nothing but the file itself is ever locked.  O_CLOEXEC: programs we
    // start must not inherit the lock and keep it after we end.
    int fd = open(path.c_str(), O_CREAT | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        posix_fail_path(errno, path.c_str());
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        plat_set_last_error(PLAT_ERROR_ACCESS_DENIED);
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        close(fd);
        if (err == EWOULDBLOCK)
            return 0;
        posix_fail(err);
        return -1;
    }
    // The descriptor stays open on purpose: the lock lasts as long as the process.
    return 1;
}

// ---------------------------------------------------------------------------------
// Process and environment

bool plat_module_file_name(char* buf, size_t size) {
    if (!buf || size == 0) {
        plat_set_last_error(kInsufficientBuffer);
        return false;
    }
    ssize_t len = readlink("/proc/self/exe", buf, size);
    if (len < 0) {
        posix_fail(errno);
        buf[0] = '\0';
        return false;
    }
    if (static_cast<size_t>(len) >= size) {
        buf[0] = '\0';
        plat_set_last_error(kInsufficientBuffer);
        return false;
    }
    buf[len] = '\0';
    return true;
}

uint32_t plat_process_id() { return static_cast<uint32_t>(getpid()); }

void plat_exit_process(uint32_t code) {
    // _exit, not exit: other threads may still run, and static destructors would pull
    // their objects away under them.  The streams are flushed by hand instead.
    fflush(nullptr);
    int status = static_cast<int>(code & 0xFF);
    if (code != 0 && status == 0)
        status = 1;
    _exit(status);
}

bool plat_get_current_directory(char* buf, size_t size) {
    if (!buf || size == 0) {
        plat_set_last_error(kInsufficientBuffer);
        return false;
    }
    if (!getcwd(buf, size)) {
        int err = errno;
        buf[0] = '\0';
        if (err == ERANGE)
            plat_set_last_error(kInsufficientBuffer);
        else
            posix_fail(err);
        return false;
    }
    return true;
}

bool plat_set_current_directory(const char* path) {
    if (!path || !*path) {
        plat_set_last_error(PLAT_ERROR_INVALID_NAME);
        return false;
    }
    if (chdir(path) != 0) {
        posix_fail_path(errno, path);
        return false;
    }
    return true;
}

bool plat_full_path(const char* path, char* buf, size_t size) {
    if (!path || !*path) {
        plat_set_last_error(PLAT_ERROR_INVALID_NAME);
        return false;
    }
    // Purely by name, as GetFullPathNameA: the path need not exist, links are not
    // resolved, and a trailing separator stays.
    std::string joined;
    if (path[0] != '/') {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd)) {
            posix_fail(errno);
            return false;
        }
        joined = cwd;
        joined += '/';
    }
    joined += path;

    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos <= joined.size()) {
        size_t end = joined.find('/', pos);
        if (end == std::string::npos)
            end = joined.size();
        std::string part = joined.substr(pos, end - pos);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(std::move(part));
        }
        pos = end + 1;
    }
    std::string result;
    for (const std::string& part : parts)
        result += '/' + part;
    if (result.empty() || path[std::strlen(path) - 1] == '/')
        result += '/';

    if (!buf || result.size() >= size) {
        if (buf && size > 0)
            buf[0] = '\0';
        plat_set_last_error(PLAT_ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    std::memcpy(buf, result.c_str(), result.size() + 1);
    return true;
}

size_t plat_temp_path(char* buf, size_t size) {
    std::string path = nonempty_env("TMPDIR") ? nonempty_env("TMPDIR") : "/tmp";
    if (path.back() != '/')
        path += '/';
    return copy_path_result(path, buf, size);
}

size_t plat_windows_directory(char* buf, size_t size) {
    const char* dir = nonempty_env("WINDOWSDIR");
    return copy_path_result(dir ? dir : "/usr/share/trov/windows", buf, size);
}

bool plat_getenv(const char* name, char* buf, size_t size) {
    const char* value = name ? std::getenv(name) : nullptr;
    if (!value) {
        plat_set_last_error(kEnvvarNotFound);
        if (buf && size > 0)
            buf[0] = '\0';
        return false;
    }
    size_t len = std::strlen(value);
    if (!buf || len >= size) {
        plat_set_last_error(kInsufficientBuffer);
        if (buf && size > 0)
            buf[0] = '\0';
        return false;
    }
    std::memcpy(buf, value, len + 1);
    return true;
}

// Windows XP SP3 (5.1, build 2600, NT), the oldest system trov runs on, so every
// version check in a package behaves as on a supported Windows.
uint32_t plat_version() { return 5u | (1u << 8) | (2600u << 16); }

bool plat_version_info(PlatVersionInfo* info) {
    if (!info) {
        plat_set_last_error(PLAT_ERROR_INVALID_PARAMETER);
        return false;
    }
    *info = PlatVersionInfo{};
    info->extended = true;
    info->major = 5;
    info->minor = 1;
    info->build = 2600;
    info->platform_id = 2;
    info->service_pack_major = 3;
    info->service_pack_minor = 0;
    info->suite_mask = 0x0100; // VER_SUITE_SINGLEUSERTS, as XP Professional reports
    info->product_type = 1;    // VER_NT_WORKSTATION
    std::strcpy(info->csd_version, "Service Pack 3");
    return true;
}

uint16_t plat_default_lang_id() {
    const char* locale = nonempty_env("LC_ALL");
    if (!locale)
        locale = nonempty_env("LC_MESSAGES");
    if (!locale)
        locale = nonempty_env("LANG");
    if (!locale)
        return 0x0409;

    // "ll[_CC][.codeset][@modifier]"
    std::string lang, country;
    const char* p = locale;
    while (*p && *p != '_' && *p != '-' && *p != '.' && *p != '@')
        lang += *p++;
    if (*p == '_' || *p == '-') {
        ++p;
        while (*p && *p != '.' && *p != '@')
            country += *p++;
    }

    struct LangEntry {
        const char* lang;
        const char* country; // null: the language's default
        uint16_t id;
    };
    // Country entries come before their language's default.
    static constexpr LangEntry kLangs[] = {
        {"ar", nullptr, 0x0401}, {"bg", nullptr, 0x0402}, {"ca", nullptr, 0x0403},
        {"zh", "TW", 0x0404},    {"zh", "HK", 0x0C04},    {"zh", "SG", 0x1004},
        {"zh", "MO", 0x1404},    {"zh", nullptr, 0x0804}, {"cs", nullptr, 0x0405},
        {"da", nullptr, 0x0406}, {"de", "AT", 0x0C07},    {"de", "CH", 0x0807},
        {"de", "LU", 0x1007},    {"de", "LI", 0x1407},    {"de", nullptr, 0x0407},
        {"el", nullptr, 0x0408}, {"en", "GB", 0x0809},    {"en", "AU", 0x0C09},
        {"en", "CA", 0x1009},    {"en", "NZ", 0x1409},    {"en", "IE", 0x1809},
        {"en", "ZA", 0x1C09},    {"en", nullptr, 0x0409}, {"es", "MX", 0x080A},
        {"es", nullptr, 0x0C0A}, {"fi", nullptr, 0x040B}, {"fr", "BE", 0x080C},
        {"fr", "CA", 0x0C0C},    {"fr", "CH", 0x100C},    {"fr", "LU", 0x140C},
        {"fr", nullptr, 0x040C}, {"he", nullptr, 0x040D}, {"iw", nullptr, 0x040D},
        {"hu", nullptr, 0x040E}, {"is", nullptr, 0x040F}, {"it", "CH", 0x0810},
        {"it", nullptr, 0x0410}, {"ja", nullptr, 0x0411}, {"ko", nullptr, 0x0412},
        {"nl", "BE", 0x0813},    {"nl", nullptr, 0x0413}, {"nb", nullptr, 0x0414},
        {"no", nullptr, 0x0414}, {"nn", nullptr, 0x0814}, {"pl", nullptr, 0x0415},
        {"pt", "PT", 0x0816},    {"pt", nullptr, 0x0416}, {"ro", nullptr, 0x0418},
        {"ru", nullptr, 0x0419}, {"hr", nullptr, 0x041A}, {"sk", nullptr, 0x041B},
        {"sv", "FI", 0x081D},    {"sv", nullptr, 0x041D}, {"th", nullptr, 0x041E},
        {"tr", nullptr, 0x041F}, {"id", nullptr, 0x0421}, {"uk", nullptr, 0x0422},
        {"sl", nullptr, 0x0424}, {"et", nullptr, 0x0425}, {"lv", nullptr, 0x0426},
        {"lt", nullptr, 0x0427}, {"vi", nullptr, 0x042A},
    };
    for (const LangEntry& entry : kLangs) {
        if (strcasecmp(entry.lang, lang.c_str()) != 0)
            continue;
        if (!entry.country || strcasecmp(entry.country, country.c_str()) == 0)
            return entry.id;
    }
    return 0x0409; // "C", "POSIX" and anything unknown
}

bool plat_multibyte_code_page() { return false; }

size_t plat_ansi_to_wide(const char* text, char16_t* buf, size_t size) {
    if (!buf || size == 0)
        return 0;
    size_t out = 0;
    const auto* s = reinterpret_cast<const unsigned char*>(text ? text : "");
    auto put = [&](char32_t c) {
        if (c >= 0x10000) {
            if (out + 2 >= size)
                return false; // never half a surrogate pair
            c -= 0x10000;
            buf[out++] = static_cast<char16_t>(0xD800 + (c >> 10));
            buf[out++] = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
            return true;
        }
        if (out + 1 >= size)
            return false;
        buf[out++] = static_cast<char16_t>(c);
        return true;
    };
    while (*s) {
        unsigned char b = *s;
        int extra;
        unsigned char low = 0x80, high = 0xBF; // the range the second byte must be in
        if (b < 0x80) {
            extra = 0;
        } else if (b >= 0xC2 && b <= 0xDF) {
            extra = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            extra = 2;
            if (b == 0xE0)
                low = 0xA0; // overlong below U+0800
            else if (b == 0xED)
                high = 0x9F; // surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            extra = 3;
            if (b == 0xF0)
                low = 0x90; // overlong below U+10000
            else if (b == 0xF4)
                high = 0x8F; // past U+10FFFF
        } else {
            extra = -1;
        }
        // Every broken sequence becomes one U+FFFD (as MultiByteToWideChar does) and
        // decoding goes on at the first byte that does not belong to it.
        char32_t c = 0xFFFD;
        int taken = 1;
        if (extra == 0) {
            c = b;
        } else if (extra > 0) {
            char32_t value = b & (0x3F >> extra);
            bool valid = true;
            for (; taken <= extra; ++taken) {
                unsigned char next = s[taken];
                bool fits = taken == 1 ? next >= low && next <= high : (next & 0xC0) == 0x80;
                if (!fits) {
                    valid = false;
                    break;
                }
                value = (value << 6) | (next & 0x3F);
            }
            if (valid)
                c = value;
        }
        s += taken;
        if (!put(c))
            break;
    }
    buf[out] = 0;
    return out;
}

size_t plat_codepage_text(uint32_t codepage, const char* text, char* buf, size_t size) {
    if (!buf || size == 0)
        return 0;
    buf[0] = '\0';
    if (!text)
        return 0;
    const std::string name = "CP" + std::to_string(codepage);
    iconv_t cd = iconv_open("UTF-8", name.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1))
        return 0;
    // A text longer than buf is cut where iconv stops when the output runs out, which
    // is always at a character boundary.
    char* in = const_cast<char*>(text);
    size_t in_left = std::strlen(text);
    char* out = buf;
    size_t out_left = size - 1;
    size_t rc = iconv(cd, &in, &in_left, &out, &out_left);
    iconv_close(cd);
    if (rc == static_cast<size_t>(-1) && errno != E2BIG) {
        buf[0] = '\0';
        return 0;
    }
    *out = '\0';
    return static_cast<size_t>(out - buf);
}

bool plat_memory_status(PlatMemoryStatus* status) {
    if (!status) {
        plat_set_last_error(PLAT_ERROR_INVALID_PARAMETER);
        return false;
    }
    struct sysinfo info;
    if (sysinfo(&info) != 0) {
        posix_fail(errno);
        return false;
    }
    uint64_t unit = info.mem_unit ? info.mem_unit : 1;
    status->total_physical = static_cast<uint64_t>(info.totalram) * unit;
    status->available_physical = static_cast<uint64_t>(info.freeram) * unit;

    // Free memory alone leaves out the page cache, which the kernel hands back on
    // demand and Windows counts as available; MemAvailable is the kernel's own estimate.
    if (FILE* f = std::fopen("/proc/meminfo", "re")) {
        char line[128];
        unsigned long long kb;
        while (std::fgets(line, sizeof line, f)) {
            if (std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1) {
                status->available_physical = static_cast<uint64_t>(kb) * 1024;
                break;
            }
        }
        std::fclose(f);
    }
    return true;
}

bool plat_free_disk_space(const char* path, uint64_t* free_bytes) {
    if (!path || !free_bytes) {
        plat_set_last_error(PLAT_ERROR_INVALID_PARAMETER);
        return false;
    }
    struct statvfs st;
    if (statvfs(path, &st) != 0) {
        posix_fail_path(errno, path);
        return false;
    }
    *free_bytes = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    return true;
}

uint32_t plat_drive_type(const char* root) {
    const char* removable = nonempty_env("TROV_REMOVABLE_TEST");
    if (!removable)
        return 3;
    char cwd[PATH_MAX];
    if (!root || !*root) {
        if (!getcwd(cwd, sizeof cwd))
            return 3;
        root = cwd;
    }
    char full[PATH_MAX], base[PATH_MAX];
    if (!plat_full_path(root, full, sizeof full) || !plat_full_path(removable, base, sizeof base))
        return 3;
    std::string path = full, folder = base;
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    bool inside = path == folder || folder == "/" ||
                  (path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/');
    return inside ? 5 : 3;
}

bool plat_registry_read(uint32_t, const char*, const char*, char* buf, size_t size) {
    if (buf && size > 0)
        buf[0] = '\0';
    plat_set_last_error(PLAT_ERROR_FILE_NOT_FOUND);
    return false;
}

void plat_message_box(const char* text, const char*, uint32_t) {
    if (!text)
        text = "";
    size_t len = std::strlen(text);
    std::fputs(text, stderr);
    if (len == 0 || text[len - 1] != '\n')
        std::fputc('\n', stderr);
    std::fflush(stderr);
}

// ---------------------------------------------------------------------------------
// Programs

struct PlatProcess {
    pid_t pid;
    bool reaped;
    uint32_t exit_code;
};

bool plat_start_program(const char* file, const char* parameters, PlatProcess** process) {
    if (process)
        *process = nullptr;
    if (!file || !*file) {
        plat_set_last_error(PLAT_ERROR_FILE_NOT_FOUND);
        return false;
    }
    std::vector<std::string> args = posix_split_command_line(parameters);
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(file));
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    PlatProcess* handle = nullptr;
    if (process) {
        handle = new (std::nothrow) PlatProcess{};
        if (!handle) {
            plat_set_last_error(PLAT_ERROR_NOT_ENOUGH_MEMORY);
            return false;
        }
    }
    // A path is started as it is, never one found on PATH; only a bare program name (the
    // Windows Installer program) is looked up there, as ShellExecuteExA does.  glibc
    // reports a failed exec as the call's result, so a missing or unusable file is told
    // apart here rather than as an odd exit code.
    pid_t pid;
    int rc = std::strchr(file, '/') ? posix_spawn(&pid, file, nullptr, nullptr, argv.data(), environ)
                                    : posix_spawnp(&pid, file, nullptr, nullptr, argv.data(), environ);
    if (rc != 0) {
        delete handle;
        posix_fail_path(rc, file);
        return false;
    }
    if (handle) {
        handle->pid = pid;
        *process = handle;
    }
    return true;
}

bool plat_wait_process(PlatProcess* process, uint32_t* exit_code) {
    if (!process) {
        plat_set_last_error(kInvalidHandle);
        return false;
    }
    if (!process->reaped) {
        int status;
        pid_t rc;
        do {
            rc = waitpid(process->pid, &status, 0);
        } while (rc < 0 && errno == EINTR);
        if (rc < 0) {
            posix_fail(errno);
            return false;
        }
        if (WIFEXITED(status))
            process->exit_code = static_cast<uint32_t>(WEXITSTATUS(status));
        else if (WIFSIGNALED(status))
            process->exit_code = 128u + static_cast<uint32_t>(WTERMSIG(status)); // as shells report it
        else
            process->exit_code = 1;
        process->reaped = true;
    }
    if (exit_code)
        *exit_code = process->exit_code;
    return true;
}

void plat_process_close(PlatProcess* process) {
    if (!process)
        return;
    // A child that has already ended is reaped here; one still running is left to run
    // on, as closing a process handle on Windows does.
    if (!process->reaped) {
        int status;
        waitpid(process->pid, &status, WNOHANG);
    }
    delete process;
}

bool plat_make_executable(const char* path) {
    if (!path) {
        posix_fail_path(EINVAL, "");
        return false;
    }
    // Through a descriptor that refuses a link: the program was extracted into a folder
    // others may write to, and a link put in its place must not have its target's mode
    // changed.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        posix_fail_path(errno, path);
        if (fd >= 0) close(fd);
        return false;
    }
    const mode_t read_bits = st.st_mode & (S_IRUSR | S_IRGRP | S_IROTH);
    const mode_t mode = (st.st_mode & 07777) | (read_bits >> 2); // r-- becomes r-x
    bool ok = true;
    if (mode != (st.st_mode & 07777) && fchmod(fd, mode) != 0) {
        posix_fail_path(errno, path);
        ok = false;
    }
    close(fd);
    return ok;
}

void* plat_load_library(const char* path) {
    if (!path || !*path) {
        plat_set_last_error(kModNotFound);
        return nullptr;
    }
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        // dlopen gives no errno; a file that is there but will not load is the
        // "not a valid application" case of Windows.
        struct stat st;
        plat_set_last_error(stat(path, &st) == 0 ? PLAT_ERROR_BAD_EXE_FORMAT : kModNotFound);
    }
    return library;
}

void* plat_library_symbol(void* library, const char* name) {
    if (!library || !name) {
        plat_set_last_error(kInvalidHandle);
        return nullptr;
    }
    dlerror();
    void* symbol = dlsym(library, name);
    if (!symbol)
        plat_set_last_error(kProcNotFound);
    return symbol;
}

void plat_free_library(void* library) {
    if (library) dlclose(library);
}

bool plat_loads_windows_libraries() { return false; }

// ---------------------------------------------------------------------------------
// Multibyte text

bool plat_is_lead_byte(unsigned char) { return false; }

const char* plat_char_next(const char* p) { return *p ? p + 1 : p; }

int plat_compare_nocase(const char* a, const char* b) {
    // ASCII only, whatever the C locale says: names compare the same in every locale.
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    const auto* x = reinterpret_cast<const unsigned char*>(a);
    const auto* y = reinterpret_cast<const unsigned char*>(b);
    for (;; ++x, ++y) {
        int cx = lower(*x), cy = lower(*y);
        if (cx != cy)
            return cx < cy ? -1 : 1;
        if (cx == 0)
            return 0;
    }
}

// Linux has no storage object for compiled help files.
PlatHelpStorage* plat_help_storage_new() { return nullptr; }
bool plat_help_storage_available() { return false; }
