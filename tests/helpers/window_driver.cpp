// Drives the stub's windows from another process, as a user would, for the Wine tests.
//
//   window_driver COMMAND... 
//
// Runs the commands in order and prints one line for each; stops with exit code 1 at the
// first that fails.  Windows are found by class name among the visible top-level windows;
// controls by their identifier.
//   wait CLASS SECONDS      until such a window is visible              -> "shown CLASS"
//   gone CLASS SECONDS      until none is visible any more              -> "gone CLASS"
//   title CLASS             the window's title                          -> "title=TEXT"
//   text CLASS ID           a control's text                            -> "text ID=TEXT"
//   set CLASS ID TEXT       sets a control's text                       -> "set ID"
//   enabled CLASS ID        whether the control is enabled              -> "enabled ID=0|1"
//   checked CLASS ID        a button's check state                      -> "checked ID=0|1"
//   click CLASS ID          presses a button; refused when it is disabled -> "clicked ID"
//   close CLASS             the close command (WM_CLOSE)                -> "closed CLASS"
//   rect CLASS              the window's client area on the screen           -> "rect WxH+X+Y"
//   freeze CLASS SECONDS MS waits for the window, lets it draw for MS milliseconds and
//                           suspends its process (for a still picture of a window that
//                           would soon go)                              -> "frozen PID WxH+X+Y"
//   thaw PID                lets a frozen process run again             -> "thawed PID"
//   file PATH SECONDS       until the file exists                       -> "found PATH"
//   ready FILE              creates FILE, so a test knows the driver runs  -> "ready"
//   sleep MS
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr UINT SEND_TIMEOUT_MS = 5000;

// The brand label is the last control every window makes: once it is there, the window
// is complete.
constexpr int LAST_CONTROL_ID = 101;

HWND find_visible(const char* class_name) {
    HWND w = FindWindowA(class_name, nullptr);
    return w && IsWindowVisible(w) && GetDlgItem(w, LAST_CONTROL_ID) ? w : nullptr;
}

HWND wait_window(const char* class_name, bool shown, int seconds) {
    DWORD start = GetTickCount();
    for (;;) {
        HWND w = find_visible(class_name);
        if ((w != nullptr) == shown) return w ? w : HWND(1);
        if (GetTickCount() - start > static_cast<DWORD>(seconds) * 1000) return nullptr;
        Sleep(5);
    }
}

bool fail(const char* what, const char* arg) {
    printf("error: %s %s\n", what, arg);
    fflush(stdout);
    return false;
}

bool send(HWND w, UINT msg, WPARAM wp, LPARAM lp, DWORD_PTR* result = nullptr) {
    DWORD_PTR r = 0;
    bool ok = SendMessageTimeoutA(w, msg, wp, lp, SMTO_NORMAL, SEND_TIMEOUT_MS, &r) != 0;
    if (result) *result = r;
    return ok;
}

// The window's client area on the screen: what a picture shows (without a window
// manager nobody draws the frame).
RECT client_on_screen(HWND w) {
    RECT r{};
    GetClientRect(w, &r);
    POINT p = {0, 0};
    ClientToScreen(w, &p);
    OffsetRect(&r, p.x, p.y);
    return r;
}

// Suspends (or resumes) every thread of a process.
bool for_each_thread(DWORD pid, bool suspend) {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return false;
    THREADENTRY32 te{};
    te.dwSize = sizeof te;
    bool any = false;
    for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te)) {
        if (te.th32OwnerProcessID != pid) continue;
        if (HANDLE t = OpenThread(THREAD_SUSPEND_RESUME, FALSE, te.th32ThreadID)) {
            if (suspend) SuspendThread(t);
            else ResumeThread(t);
            CloseHandle(t);
            any = true;
        }
    }
    CloseHandle(snap);
    return any;
}

bool run(int argc, char** argv, int* i) {
    const char* cmd = argv[(*i)++];
    auto arg = [&](const char* name) -> const char* {
        if (*i >= argc) {
            fail("missing", name);
            exit(1);
        }
        return argv[(*i)++];
    };
    if (!strcmp(cmd, "sleep")) {
        Sleep(atoi(arg("ms")));
        return true;
    }
    if (!strcmp(cmd, "ready")) {
        HANDLE f = CreateFileA(arg("file"), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (f == INVALID_HANDLE_VALUE) return fail("cannot create", argv[*i - 1]);
        CloseHandle(f);
        printf("ready\n");
        return true;
    }
    if (!strcmp(cmd, "thaw")) {
        const char* pid = arg("pid");
        if (!for_each_thread(static_cast<DWORD>(atoi(pid)), false)) return fail("cannot thaw", pid);
        printf("thawed %s\n", pid);
        return true;
    }
    if (!strcmp(cmd, "file")) {
        const char* path = arg("path");
        const DWORD limit = static_cast<DWORD>(atoi(arg("seconds"))) * 1000, start = GetTickCount();
        while (GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES) {
            if (GetTickCount() - start > limit) return fail("no file", path);
            Sleep(1);
        }
        printf("found %s\n", path);
        return true;
    }
    const char* cls = arg("class");
    if (!strcmp(cmd, "freeze")) {
        const int seconds = atoi(arg("seconds")), delay = atoi(arg("ms"));
        if (!wait_window(cls, true, seconds)) return fail("no window", cls);
        Sleep(delay);
        HWND main = find_visible(cls);
        DWORD pid = 0;
        if (!main || !GetWindowThreadProcessId(main, &pid) || !for_each_thread(pid, true))
            return fail("gone before it could be frozen", cls);
        RECT r = client_on_screen(main);
        printf("frozen %lu %ldx%ld+%ld+%ld\n", static_cast<unsigned long>(pid), r.right - r.left, r.bottom - r.top,
               r.left, r.top);
        return true;
    }
    if (!strcmp(cmd, "wait") || !strcmp(cmd, "gone")) {
        const bool shown = !strcmp(cmd, "wait");
        if (!wait_window(cls, shown, atoi(arg("seconds")))) return fail(shown ? "no window" : "still shown", cls);
        printf("%s %s\n", shown ? "shown" : "gone", cls);
        return true;
    }
    HWND main = find_visible(cls);
    if (!main) return fail("no window", cls);
    if (!strcmp(cmd, "title")) {
        char text[2048] = {};
        send(main, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text));
        printf("title=%s\n", text);
        return true;
    }
    if (!strcmp(cmd, "rect")) {
        RECT r = client_on_screen(main);
        printf("rect %ldx%ld+%ld+%ld\n", r.right - r.left, r.bottom - r.top, r.left, r.top);
        return true;
    }
    if (!strcmp(cmd, "close")) {
        PostMessageA(main, WM_CLOSE, 0, 0);
        printf("closed %s\n", cls);
        return true;
    }
    const char* id_text = arg("id");
    HWND control = GetDlgItem(main, atoi(id_text));
    if (!control) return fail("no control", id_text);
    if (!strcmp(cmd, "text")) {
        char text[2048] = {};
        send(control, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text));
        printf("text %s=%s\n", id_text, text);
    } else if (!strcmp(cmd, "set")) {
        const char* value = arg("text");
        if (!send(control, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(value))) return fail("cannot set", id_text);
        printf("set %s\n", id_text);
    } else if (!strcmp(cmd, "enabled")) {
        printf("enabled %s=%d\n", id_text, IsWindowEnabled(control) ? 1 : 0);
    } else if (!strcmp(cmd, "checked")) {
        DWORD_PTR state = 0;
        send(control, BM_GETCHECK, 0, 0, &state);
        printf("checked %s=%d\n", id_text, state == BST_CHECKED ? 1 : 0);
    } else if (!strcmp(cmd, "click")) {
        if (!IsWindowEnabled(control)) return fail("disabled", id_text);
        // Sent, so the next command sees its effect; a click that ends the window's
        // process only ends the wait.
        send(control, BM_CLICK, 0, 0);
        printf("clicked %s\n", id_text);
    } else {
        return fail("unknown command", cmd);
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    int i = 1;
    while (i < argc) {
        if (!run(argc, argv, &i)) return 1;
        fflush(stdout);
    }
    return 0;
}
