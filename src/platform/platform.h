// The one seam between trov and the operating system.
//
// Every call into the OS goes through the functions declared here; win32/ implements
// them with the Win32 API, posix/ with POSIX and Linux calls.  The names and meanings
// are the same on both sides, so the rest of the program never asks which OS it is on.
//
// Conventions:
//  - Paths are narrow strings in the system's multibyte code page (the ANSI code page
//    on Windows, UTF-8 on Linux).  Both "/" and "\" are accepted as separators on
//    Windows; on Linux only "/" is one.
//  - A failing call returns false / null / a documented sentinel and leaves a Win32
//    error number in the calling thread's last error (plat_last_error).  On Linux the
//    errno of the failing call is mapped to the Win32 number the program shows.
//  - Nothing here ever calls fatal_error: deciding what a failure means is the caller's.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---------------------------------------------------------------------------------
// Win32 error numbers the program shows or tests for.
enum : uint32_t {
    PLAT_ERROR_FILE_NOT_FOUND = 2,
    PLAT_ERROR_PATH_NOT_FOUND = 3,
    PLAT_ERROR_TOO_MANY_OPEN_FILES = 4,
    PLAT_ERROR_ACCESS_DENIED = 5,
    PLAT_ERROR_NOT_ENOUGH_MEMORY = 8,
    PLAT_ERROR_WRITE_PROTECT = 19,
    PLAT_ERROR_SHARING_VIOLATION = 32,
    PLAT_ERROR_HANDLE_EOF = 38,
    PLAT_ERROR_NOT_SUPPORTED = 50,
    PLAT_ERROR_FILE_EXISTS = 80,
    PLAT_ERROR_INVALID_PARAMETER = 87,
    PLAT_ERROR_DISK_FULL = 112,
    PLAT_ERROR_INVALID_NAME = 123,
    PLAT_ERROR_DIR_NOT_EMPTY = 145,
    PLAT_ERROR_BAD_EXE_FORMAT = 193,
    PLAT_ERROR_ALREADY_EXISTS = 183,
    PLAT_ERROR_FILENAME_EXCED_RANGE = 206,
    PLAT_ERROR_IO_DEVICE = 1117,
    PLAT_ERROR_OLD_WIN_VERSION = 1150,
    PLAT_ERROR_COMMITMENT_LIMIT = 1455,
    PLAT_ERROR_CANT_RESOLVE_FILENAME = 1921,
    PLAT_ERROR_INVALID_DATATYPE = 1804,
};

// File attribute bits (the Win32 values; on Linux only READONLY and DIRECTORY mean
// anything, the others are accepted and ignored).
enum : uint32_t {
    PLAT_ATTR_READONLY = 0x01,
    PLAT_ATTR_HIDDEN = 0x02,
    PLAT_ATTR_SYSTEM = 0x04,
    PLAT_ATTR_DIRECTORY = 0x10,
    PLAT_ATTR_ARCHIVE = 0x20,
    PLAT_ATTR_NORMAL = 0x80,
    PLAT_ATTR_REPARSE_POINT = 0x400,
    PLAT_INVALID_ATTRIBUTES = 0xFFFFFFFFu,
};

// The suffix program files carry: ".exe" on Windows, none on Linux.  The rules that
// append or strip ".exe" apply only where programs have it.
#ifdef _WIN32
inline constexpr char PLAT_PROGRAM_SUFFIX[] = ".exe";
#else
inline constexpr char PLAT_PROGRAM_SUFFIX[] = "";
#endif

// The separator the system puts between a folder and a name: "\" on Windows, "/" on
// Linux, where "\" is an ordinary character of a name.  Paths the program builds for the
// system's own use (the temporary folder) end with it.
#ifdef _WIN32
inline constexpr char PLAT_PATH_SEPARATOR = '\\';
#else
inline constexpr char PLAT_PATH_SEPARATOR = '/';
#endif

// ---------------------------------------------------------------------------------
// Errors

// The calling thread's last system error, as a Win32 error number (0 = none).
uint32_t plat_last_error();
void plat_set_last_error(uint32_t code);

// Writes the system's text for a Win32 error number into buf (FormatMessageA with the
// user's default language on Windows, the program's own table on Linux) and returns
// its length; 0 with an empty buf when the system has no text for the code.
size_t plat_system_text(uint32_t code, char* buf, size_t size);

// ---------------------------------------------------------------------------------
// Threads, events, locks

using PlatThreadProc = unsigned (*)(void* arg);
struct PlatThread;

// Starts fn(arg) on a new thread.  Returns its handle, or null (last error set).
// Threads are never joined by default: a handle may simply be closed.  Windows: the
// thread may be one kept from an earlier function that has returned, and the call
// returns once it runs (win32/platform_win32.cpp says why).
PlatThread* plat_thread_create(PlatThreadProc fn, void* arg);
// Waits until the thread has ended (no time-out); false if the wait failed.
bool plat_thread_join(PlatThread* thread);
// Releases the handle; the thread itself runs on.
void plat_thread_close(PlatThread* thread);
void plat_sleep(uint32_t milliseconds);
// A number that tells the calling thread from every other live thread.
uint64_t plat_thread_self();
// The processors this process may run on (its affinity: a program started under
// `taskset -c 0-3`, or with a reduced process affinity mask on Windows, sees 4), at
// least 1.
uint32_t plat_processor_count();
// Before work spreads over many threads: memory one thread frees must be there for the
// others.  The C library's default on Linux gives threads heaps of their own and keeps
// freed blocks of up to 32 MiB in them, which left a run of thousands of short pieces on
// dozens of threads holding several times the memory it used at any moment.  Windows:
// nothing to do (one process heap, large blocks go back to the system when freed).
void plat_heap_shared_between_threads();
// The most memory the process has held in physical pages so far (its peak resident set),
// in bytes; 0 where the system does not say (Windows: the Linux stub's test aid uses it).
uint64_t plat_peak_resident_bytes();

struct PlatEvent;
enum : uint32_t {
    PLAT_WAIT_INFINITE = 0xFFFFFFFFu,
    PLAT_WAIT_TIMEOUT = 0x102,      // as WAIT_TIMEOUT
    PLAT_WAIT_FAILED = 0xFFFFFFFFu, // as WAIT_FAILED
    PLAT_MAX_WAIT_OBJECTS = 64,
};

// A manual-reset event stays signalled until reset; an auto-reset event releases one
// waiter and resets itself.  Returns null on failure (last error set).
PlatEvent* plat_event_create(bool manual_reset, bool initially_set);
void plat_event_close(PlatEvent* event);
bool plat_event_set(PlatEvent* event);
bool plat_event_reset(PlatEvent* event);
// Waits for one event: 0 when it was signalled, PLAT_WAIT_TIMEOUT, or PLAT_WAIT_FAILED.
uint32_t plat_event_wait(PlatEvent* event, uint32_t timeout_ms);
// Waits for any of count events (1 to 64).  Returns the lowest index among the
// signalled ones (an auto-reset event at that index is consumed, the others are not),
// PLAT_WAIT_TIMEOUT or PLAT_WAIT_FAILED.
uint32_t plat_event_wait_any(PlatEvent* const* events, uint32_t count, uint32_t timeout_ms);
// As plat_event_wait_any, for a thread that waits on another thread's window (being
// made, or taken down): Windows answers the messages other threads send to the waiting
// thread meanwhile, since making or destroying a window may send to the process's other
// threads and wait for their answer (Wine gives up only after two seconds).  Linux: the
// same as plat_event_wait_any.
uint32_t plat_event_wait_any_answering(PlatEvent* const* events, uint32_t count, uint32_t timeout_ms);
// Waits until all count events are signalled at once: 0, PLAT_WAIT_TIMEOUT or
// PLAT_WAIT_FAILED.
uint32_t plat_event_wait_all(PlatEvent* const* events, uint32_t count, uint32_t timeout_ms);

struct PlatLock;
// A non-recursive lock for short critical sections.  Null on failure.
PlatLock* plat_lock_create();
void plat_lock_destroy(PlatLock* lock);
void plat_lock_enter(PlatLock* lock);
void plat_lock_leave(PlatLock* lock);

// The single-instance mutex of the given name.  Returns 1 when this process now holds
// it, 0 when another process already does, -1 on failure (last error set).  The mutex
// is held until the process ends.  Linux: a locked file, which the kernel releases when
// the process dies, in a folder of the user's own ($XDG_RUNTIME_DIR, else "trov-UID" in
// the temporary path); a file or folder that somebody else made or may write to is never
// taken for another instance: -1 (last error 5) when no folder of the user's own can be
// had.  Windows: a named mutex.
int plat_single_instance(const char* name);

// ---------------------------------------------------------------------------------
// Process and environment

// The running program's own file (GetModuleFileNameA).  False on failure.
bool plat_module_file_name(char* buf, size_t size);
uint32_t plat_process_id();
// Ends the process at once with the given code.  On Linux the exit status is the low
// 8 bits of the code, except that a non-zero code never becomes status 0 (it is 1).
[[noreturn]] void plat_exit_process(uint32_t code);

// What ends a run from outside while it works: on Linux the signals SIGINT, SIGTERM and
// SIGHUP.  With a handler set, each such signal calls handler(signal number) once, on a
// thread of its own (never inside the signal handler, so the handler may take locks and
// delete files); it is expected to end the process.  Null gives the signals their
// default action back; once a signal has been caught it never returns, but waits for
// the handler to end the process.  Programs the process starts get the default actions.  Windows:
// no such signals reach a GUI program; nothing happens.
using PlatInterruptHandler = void (*)(int signal_number);
void plat_set_interrupt_handler(PlatInterruptHandler handler);

bool plat_get_current_directory(char* buf, size_t size);
bool plat_set_current_directory(const char* path);
// The full path of path (GetFullPathNameA).  False on failure or when it does not fit.
bool plat_full_path(const char* path, char* buf, size_t size);

// The temporary path with a trailing separator (GetTempPathA); returns the length of
// the full path, which may be size or more when it does not fit; 0 on failure.
size_t plat_temp_path(char* buf, size_t size);
// The Windows directory (GetWindowsDirectoryA).  On Linux: $WINDOWSDIR when set, else
// "/usr/share/trov/windows" — a documented stand-in, there is no such folder there.
size_t plat_windows_directory(char* buf, size_t size);
// An environment variable into buf; false when unset or it does not fit.
bool plat_getenv(const char* name, char* buf, size_t size);

// GetVersion's value (high bit set on the Windows 9x family).  On Linux a Windows XP
// SP3-like NT value, so every version requirement short of "no version suffices" passes.
uint32_t plat_version();
struct PlatVersionInfo {
    bool extended; // the extended query (OSVERSIONINFOEX, with the service pack) answered
    uint32_t major, minor, build, platform_id; // platform_id: 1 = 9x, 2 = NT
    uint16_t service_pack_major, service_pack_minor;
    uint16_t suite_mask;
    uint8_t product_type;
    char csd_version[128];
};
// GetVersionExA, first with the extended structure, then with the basic one (Windows 9x
// and NT 4 before SP6 know only that; extended is false then and the service pack 0).
bool plat_version_info(PlatVersionInfo* info);
// GetSystemDefaultLangID; on Linux taken from LC_ALL, else LC_MESSAGES, else LANG.
uint16_t plat_default_lang_id();
// True when the process's multibyte code page is a double-byte one.
bool plat_multibyte_code_page();
// Converts text in the ANSI code page to UTF-16; returns the units written (without the
// terminator, which is always written when size > 0).
size_t plat_ansi_to_wide(const char* text, char16_t* buf, size_t size);
// Text stored as bytes of the Windows code page codepage (1250, 1252, 932, ...), in the
// form the process's ANSI text functions show it: on Windows the bytes as they are
// (they read correctly where codepage is the ANSI code page); on Linux converted to
// UTF-8.  Returns the length written (the text is always terminated when size > 0; a
// text that does not fit is cut at a character boundary); 0 when the text cannot be
// converted here.
size_t plat_codepage_text(uint32_t codepage, const char* text, char* buf, size_t size);

struct PlatMemoryStatus {
    uint64_t total_physical, available_physical;
};
bool plat_memory_status(PlatMemoryStatus* status);

// Free bytes available to the caller on the volume that holds path.
bool plat_free_disk_space(const char* path, uint64_t* free_bytes);
// GetDriveTypeA of a root such as "C:\"; 0 = unknown, 5 = CD-ROM.  On Linux 3 (fixed)
// unless the setting TROV_REMOVABLE_TEST names a folder that the path lies in.
uint32_t plat_drive_type(const char* root);

// Reads a string value from the registry (HKEY_CLASSES_ROOT = 0, HKEY_LOCAL_MACHINE = 2);
// an expandable string (REG_EXPAND_SZ) comes with its variables expanded.  Always false
// on Linux.
enum : uint32_t { PLAT_HKCR = 0, PLAT_HKLM = 2 };
bool plat_registry_read(uint32_t root, const char* key, const char* value, char* buf, size_t size);

// Shows a warning box with the text and the title and waits until it is closed
// (Linux: the text goes to standard error).  The setting TROV_MESSAGE_BOX=stderr makes
// the Windows build write to standard error as well, for unattended runs.
void plat_message_box(const char* text, const char* title, uint32_t flags);

struct PlatProcess;
// Starts file with the parameter text (ShellExecuteExA, verb "open", the current
// directory, SW_SHOWNORMAL).  On Linux the file is started directly and the parameter
// text is split into arguments by the Windows command-line rules; a file named without
// any "/" is looked up on PATH, as ShellExecuteExA looks up a bare program name.
// *process may be null after a successful start when no process handle came back.
bool plat_start_program(const char* file, const char* parameters, PlatProcess** process);
// Waits for the process without time-out and takes its exit code; false when the wait
// did not end with the process.
bool plat_wait_process(PlatProcess* process, uint32_t* exit_code);
void plat_process_close(PlatProcess* process);
// Lets a file be started as a program.  Linux: adds the execute permission wherever
// the read permission is (the package's attributes cannot carry it).  Windows: nothing
// to do.
// The system's storage object for compiled help files (a COM object on Windows).  Nodes
// are its storages and streams; names are ANSI.  Each instance makes one file.
struct PlatHelpStorage {
    void* self;
    // Creates the new, empty file at path; returns its root storage or null.
    void* (*create_file)(PlatHelpStorage* s, const char* path);
    // A new sub-storage or stream of parent; null when the object refuses it.
    void* (*create_storage)(PlatHelpStorage* s, void* parent, const char* name);
    void* (*create_stream)(PlatHelpStorage* s, void* parent, const char* name);
    // Sets the stream's size to size and writes data (size bytes); false on failure.
    bool (*write_stream)(PlatHelpStorage* s, void* stream, const uint8_t* data, uint32_t size);
    void (*release)(PlatHelpStorage* s, void* node);
    // Ends the instance (and, on Windows, COM on this thread); the file is complete after it.
    void (*close)(PlatHelpStorage* s);
};
// A new instance of the object, or null where the system has none (Linux) or it cannot be
// created.  plat_help_storage_available says which, without creating anything lasting.
PlatHelpStorage* plat_help_storage_new();
bool plat_help_storage_available();

bool plat_make_executable(const char* path);

void* plat_load_library(const char* path);
void* plat_library_symbol(void* library, const char* name);
void plat_free_library(void* library);
// True where plat_load_library loads Windows libraries (DLLs): the Windows build only.
bool plat_loads_windows_libraries();

// ---------------------------------------------------------------------------------
// Files and directories

// fopen with 64-bit positions available through the two functions below.
FILE* plat_fopen(const char* path, const char* mode);
bool plat_fseek64(FILE* f, int64_t offset, int origin);
int64_t plat_ftell64(FILE* f);
// Closes a stream opened by plat_fopen, applying once more a last-write time set on it
// with plat_set_stream_time, since later writes would otherwise move it (Linux, Wine).
int plat_fclose(FILE* f);
// Writes all n bytes to the stream and flushes them, so that a full disk shows here and
// not in a close nobody checks.  False with the system's error as last error (a full
// disk: 112).
bool plat_fwrite_all(FILE* f, const void* data, size_t n);

uint32_t plat_get_attributes(const char* path);
bool plat_set_attributes(const char* path, uint32_t attributes);
// Sets the last-write time (a FILETIME: 100 ns units since 1601-01-01 UTC) through the
// handle under the stream; creation and access times stay.
bool plat_set_stream_time(FILE* f, uint64_t filetime);
// Opens path (a file or a directory) and sets its last-write time, as CreateFileA with
// FILE_FLAG_BACKUP_SEMANTICS and SetFileTime do.
bool plat_set_path_time(const char* path, uint64_t filetime);
bool plat_get_path_time(const char* path, uint64_t* filetime);
// Size of a file by path; false when it cannot be had.
bool plat_file_size(const char* path, uint64_t* size);

bool plat_create_directory(const char* path); // last error 183 when it exists
bool plat_remove_directory(const char* path); // only an empty directory (or a link to one)
bool plat_delete_file(const char* path);
bool plat_rename_file(const char* from, const char* to); // replaces an existing target
// Creates a new file that must not exist yet (CREATE_NEW) and closes it.
bool plat_create_new_file(const char* path);

// Creates a directory that only the calling user may use.  On Linux, where the temporary
// path is shared between users, its mode is 0700 whatever the umask says; on Windows it is
// CreateDirectoryA with the default security, as plat_create_directory.  Fails as
// plat_create_directory does (last error 183 when the name exists).
bool plat_create_private_directory(const char* path);
// Creates a folder for the calling user alone, for an extraction folder in a temporary
// path that others share: on Linux mode 0700 whatever the umask says; on Windows NT a
// protected access list that lets in the user and the system only (administrators can take
// it over anyway), inherited by what is made inside; Windows 9x keeps no security.
// Fails as plat_create_directory does (last error 183 when the name exists).
bool plat_create_user_directory(const char* path);
// True when path is a real folder (no link or junction) that belongs to the calling user
// and that nobody else may write to.  Linux: owned by the effective user, no write
// permission for its group or others.  Windows NT: owned by the user (or the token's
// default owner), and no entry of its access list lets anyone but the user, the system
// and the administrators add, delete or change anything in it (no list at all lets
// everyone).  Windows 9x, which keeps no owners, checks only that it is a real folder.
// False with last error 5 (access denied) when it is not, or when it cannot be told.
bool plat_is_private_directory(const char* path);
// Where other users may make folders and links too: the length of the leading part of
// full_path (a full path as plat_full_path gives it) that is a temporary folder, with its
// separator, when full_path lies below one; else 0.  Linux: $TMPDIR, else /tmp.
// Windows: the temporary path (as the system gives it and in its long form) and the
// Windows directory's "temp" folder; names compare without case.
size_t plat_shared_temp_prefix(const char* full_path);
// True when path is a directory the calling user may take for his own and delete: on
// Linux a real directory (not a symbolic link) owned by the effective user; on Windows any
// directory (the owner is not checked: the temporary path there is the user's own).
bool plat_is_own_directory(const char* path);

// ---------------------------------------------------------------------------------
// Entries below the current directory, never through a link
//
// What the extraction writes lies below the extraction folder, which anyone with write
// access to that folder (a shared one) could fill with links beforehand or while the run
// goes on; the program may run with rights that those people lack.  So the functions
// here take a relative path of names joined by "/" (no "." or ".." among them, as the
// package's entry paths are) and never follow a symbolic link or junction at any name of
// it.  The current directory itself may be a link: the user chose it.
//
// A folder name on the way that is a link (or no folder) ends a call with last error
// PLAT_ERROR_CANT_RESOLVE_FILENAME (1921).

// Creates the file path open for writing in binary mode, with the attributes (Win32
// bits: READONLY counts) set through the new file itself.  Whatever file has that name is
// replaced by the new one, a link to a file or a dangling one included: the link goes,
// what it leads to stays untouched.  Null on failure (last error set; a folder there, or
// a link to one, is PLAT_ERROR_ACCESS_DENIED).  Close the stream with plat_fclose.
FILE* plat_create_output_file(const char* path, uint32_t attributes);

// plat_create_output_file and plat_create_entry_directory keep the folders of the last
// path checked and held open for the next one (entries come in table order, most beside
// the one before).  This lets go of them: after the extraction, and before what the run
// made is removed.  Linux holds none.
void plat_release_held_folders();

// Creates the folder path.  True when it was made (*created true) or a real folder of that
// name was there (*created false).  A link of that name, or a file, is not a folder: false
// with last error PLAT_ERROR_ALREADY_EXISTS.
bool plat_create_entry_directory(const char* path, bool* created);

// Sets the last-write time of the file or folder path.  A link there keeps its time and
// what it leads to keeps its own: false with PLAT_ERROR_CANT_RESOLVE_FILENAME.
bool plat_set_entry_time(const char* path, uint64_t filetime);

// Removes the file path, or the link path itself, whatever it leads to.  A real folder is
// not removed (false, PLAT_ERROR_ACCESS_DENIED), and neither is a link that this system
// would only remove by following it (Wine, which shows a Linux link to a folder as a
// folder when it opens it): it stays, and its target with it.  Unlike the functions above,
// path may be any path; only its last name is never followed.
bool plat_delete_entry(const char* path);

// Makes the folder path the current directory, unless path is a link (false with
// PLAT_ERROR_CANT_RESOLVE_FILENAME): walking a tree to delete it must not leave it.
bool plat_enter_directory(const char* path);

// Writes size bytes as the whole file path (any path), in place of whatever file or link
// had that name: the bytes go into a new file beside it, which then takes the name, so a
// link there is replaced and never written through, and nobody sees half a file.  False
// on failure, with nothing left behind.
bool plat_write_replacing(const char* path, const void* data, size_t size);

// Unbuffered files for random access through the system's own descriptors, with 64-bit
// positions; made for scratch files that are written and read back in large pieces.
struct PlatFile;
// Creates path, which must not exist yet, open for binary reading and writing (on Linux
// with mode 0600 and not inherited by programs started later).  Null on failure; last
// error 80 when the name exists.
PlatFile* plat_file_create(const char* path);
// Creates a new file in dir as plat_file_create does, under a name no file has yet,
// "<prefix, at most 3 characters><4 hex digits>.tmp" as GetTempFileNameA names them, and
// returns it open with its path in buf (260 bytes).  The creation itself takes the name:
// no other thread or process is ever handed it.  Null on failure: last error 206 when the
// path would not fit, 80 when every name is taken, else the system's.
PlatFile* plat_temp_file_create(const char* dir, const char* prefix, char* buf);
// Sets the position of the next read or write, in bytes from the start.  False on failure.
bool plat_file_seek(PlatFile* file, int64_t offset);
// Reads up to size bytes at the position and moves it on.  Returns the count, which is
// less than size only at the end of the file or on a failure (last error set).
size_t plat_file_read(PlatFile* file, void* buf, size_t size);
// Writes size bytes at the position and moves it on.  Returns the count, which is less
// than size only on a failure (last error set).
size_t plat_file_write(PlatFile* file, const void* data, size_t size);
// Closes the system's descriptor but keeps the object: later calls on it fail with
// ERROR_INVALID_HANDLE (6) and a second close does nothing.  So one thread may close the
// file another thread works on without that thread's next call reaching freed memory or
// a descriptor the system has since given to another file.  False when the system
// reported an error while closing (the descriptor is gone all the same).
bool plat_file_close(PlatFile* file);
// Closes the file if it is still open and frees the object; null does nothing.
void plat_file_free(PlatFile* file);

// Directory enumeration ("*" in the directory dir).
struct PlatDirEntry {
    char name[260];
    bool is_directory;
    bool is_link; // a symbolic link or junction: removed itself, never followed
};
struct PlatDir;
PlatDir* plat_dir_open(const char* dir);
// Next entry (also "." and ".." where the system lists them); false at the end.
bool plat_dir_next(PlatDir* iter, PlatDirEntry* entry);
void plat_dir_close(PlatDir* iter);

// ---------------------------------------------------------------------------------
// Multibyte text

// True when c is a lead byte of a double-byte character in the ANSI code page.  Always
// false on Linux, where the code page is UTF-8 and no trail byte is ASCII.
bool plat_is_lead_byte(unsigned char c);
// The next character after p (CharNextA); p itself at the terminator.
const char* plat_char_next(const char* p);
// Case-insensitive, multibyte-aware comparison (lstrcmpiA-like, 0 when equal).
int plat_compare_nocase(const char* a, const char* b);

// ---------------------------------------------------------------------------------
// The run's windows
//
// On Windows these are real windows of their own classes; on Linux there are no
// windows: the same steps talk to the user on the terminal (standard error, answers from
// standard input).  What a window shows and where its controls go is decided above this
// seam; the functions here only draw, read and report.

struct PlatRect {
    int x, y, width, height;
};

// What a window's layout is computed from, read from the system once the window exists.
struct PlatWindowMetrics {
    int client_width, client_height; // R x B
    int line_height;                 // SM_CYVSCROLL: the height of a label's line
    int font_height;                 // |lfHeight| of the icon-title font
    int brand_width, brand_height;   // the brand text measured in that font
};

// The controls a window may have.  PLAT_CONTROL_ID_BASE + the value is the control's
// identifier (clear of IDOK and IDCANCEL, which Enter and Escape send), by which the tests
// find it.
inline constexpr int PLAT_CONTROL_ID_BASE = 100;
enum PlatControl : int {
    PLAT_CTL_BRAND = 1,
    PLAT_CTL_TEXT,      // start-up text, progress message, information or licence text
    PLAT_CTL_HEADING,   // destination window
    PLAT_CTL_PROMPT,
    PLAT_CTL_EDIT,
    PLAT_CTL_BROWSE,
    PLAT_CTL_BACK,
    PLAT_CTL_CONTINUE,
    PLAT_CTL_CANCEL,
    PLAT_CTL_AGREE,     // licence window
    PLAT_CTL_DISAGREE,
    PLAT_CTL_BAR,       // progress window
    PLAT_CTL_PERCENT,
    PLAT_CONTROL_COUNT,
};

// Where every control of one window goes (a zero-sized rectangle: the window has no such
// control), and the height of the two grey lines beside the brand label.
struct PlatLayout {
    PlatRect control[PLAT_CONTROL_COUNT];
    int brand_line_y;
};
using PlatLayoutFn = void (*)(const PlatWindowMetrics* metrics, PlatLayout* layout);

enum PlatWindowKind : int {
    PLAT_WINDOW_STARTUP,
    PLAT_WINDOW_DESTINATION,
    PLAT_WINDOW_PROGRESS,
    PLAT_WINDOW_INFORMATION,
    PLAT_WINDOW_LICENCE,
};

// How a window ended.
enum PlatWindowResult : int {
    PLAT_WINDOW_ACCEPT,      // continue
    PLAT_WINDOW_BACK,        // back (licence), or continue without agreeing
    PLAT_WINDOW_CANCEL,      // the cross or the close command
    PLAT_WINDOW_FAILED,      // the window's message loop failed (GetMessage returned -1)
    PLAT_WINDOW_NO_TERMINAL, // Linux: an answer is needed and standard input is no terminal
};

// Whether the text windows show RTF formatted (the system's rich edit control).  Where
// they do not (the Linux terminal), a rich text is shown as its plain text.
#ifdef _WIN32
inline constexpr bool PLAT_SHOWS_RICH_TEXT = true;
#else
inline constexpr bool PLAT_SHOWS_RICH_TEXT = false;
#endif

// Everything a window shows, in the ANSI code page; fields a window does not use stay
// null.  Wide texts, where given and not empty, are what NT-family systems draw instead.
struct PlatWindowDesc {
    PlatWindowKind kind;
    PlatLayoutFn layout;
    int width, height;                 // the main window's outer size, centred on the screen
    const char* brand;                 // the brand line's text
    const char* title;                 // the title the window is created with
    const char* title_later;           // progress: the title set at the first paint
    const char16_t* title_later_wide;
    const char* text;                  // start-up text, progress message, info or licence
    const char16_t* text_wide;         // progress message
    const char* heading;               // destination: message 2, or the failure reason
    const char* prompt;                // destination: message 3, 4 or 18
    const char* edit_text;             // destination: the folder shown (normal form)
    const char* agree;                 // licence: messages 7 and 8
    const char* disagree;
    bool error_form;                   // destination: the failure form (no edit)
    bool back_enabled;                 // licence: an information window came first
    // Destination: called with the edit's text when the user accepts; false keeps the
    // window open to ask again.
    bool (*accept)(const char* text, size_t length);
    // Called on the window's thread when the user cancels (start-up and progress window,
    // which run on threads of their own); it does not return.
    void (*cancel)();
    // Progress: called on the window's thread once the window's metrics are known.
    void (*measured)(const PlatWindowMetrics* metrics);
};

// The start-up window: shown on the calling thread until *alive is found 0.  Linux:
// returns at once.
void plat_startup_window(const PlatWindowDesc* desc, const std::atomic<uint32_t>* alive);
// The destination window, modal on the calling thread.  Returns ACCEPT (desc->accept took
// the text; in the error form: the user went on), CANCEL, FAILED or NO_TERMINAL.
PlatWindowResult plat_destination_window(const PlatWindowDesc* desc);
// The information or the licence window, modal: ACCEPT (continue; for the licence only
// after agreeing), BACK, CANCEL, FAILED or NO_TERMINAL (licence only; the information
// needs no answer).
PlatWindowResult plat_text_window(const PlatWindowDesc* desc);
// The progress window's thread body: creates the window and runs its message loop for
// the rest of the process (Linux: returns at once).
void plat_progress_window(const PlatWindowDesc* desc);
// Moves the bar (0..100) and sets the percentage label; does nothing before the window
// exists.  Linux: rewrites one line on standard error while it is a terminal.
void plat_progress_show(unsigned position, const char* label);
// Hides the progress window for good (Linux: ends the terminal line).
void plat_progress_hide();
// UTF-16 text (units, no terminator needed) in the ANSI code page (UTF-8 on Linux) into
// buf, terminated; returns the bytes written without the terminator, 0 when it cannot be
// converted (last error set) or is empty.
size_t plat_wide_to_ansi(const char16_t* text, size_t units, char* buf, size_t size);
