// The run's windows on Windows: each registers its own class, creates its controls where
// the layout above the seam puts them and runs its own message loop.  No dialog
// resources; the icons are resources of the program.
#include "platform/platform.h"
#include "platform/win32/win32_internal.h"

#include <commctrl.h>
#include <richedit.h>
#include <shlobj.h>

#include <cstdlib>
#include <cstring>

namespace {

enum : int { ICON_PROGRAM = 101, ICON_BACK = 103, ICON_CONTINUE = 104, ICON_CANCEL = 105 };
constexpr UINT_PTR STARTUP_TIMER = 12345;
constexpr UINT STARTUP_PERIOD_MS = 150;
constexpr COLORREF BRAND_GREY = RGB(150, 150, 150);
constexpr int EDIT_READ_LIMIT = 1024; // more than any folder, so a long text is seen whole
constexpr LPARAM RICH_TEXT_LIMIT = 0x20000;

struct Window {
    const PlatWindowDesc* desc = nullptr;
    HWND main = nullptr;
    HWND ctl[PLAT_CONTROL_COUNT] = {};
    HFONT font = nullptr;
    HICON icon_large = nullptr;
    PlatWindowMetrics metrics{};
    PlatLayout layout{};
    bool draw_icon = false;
    bool done = false;
    bool painted = false;
    unsigned ticks = 0; // start-up text: how many of its bytes show
    PlatWindowResult result = PLAT_WINDOW_CANCEL;
};
// One per kind: the window procedures find their window's state here.  The start-up and
// progress windows live on threads of their own, the others on the main thread.
Window g_window[PLAT_WINDOW_LICENCE + 1];

// The progress window's bar and label, read by the watcher thread.
std::atomic<HWND> g_progress_main{nullptr}, g_progress_bar{nullptr}, g_progress_label{nullptr};
// The progress window hides on its own thread, after every message posted to it before:
// a close that reached the window while the files were still being written is seen
// before the run goes on to its end.  Set by the window once it is hidden.
constexpr UINT WM_TROV_HIDE = WM_APP + 1;
constexpr DWORD HIDE_WAIT_MS = 10000;
HANDLE g_progress_hidden = nullptr;

// The window threads (start-up and progress) that are making or taking down their window
// now; the process's end waits for them (wait_for_windows_settled).  Once the end has
// begun no thread starts such a change: it would begin after the end had looked.
std::atomic<int> g_windows_changing{0};
std::atomic<bool> g_process_ending{false};

struct WindowChange {
    bool over = false;
    WindowChange() {
        g_windows_changing.fetch_add(1);
        if (g_process_ending.load()) {
            g_windows_changing.fetch_sub(1);
            for (;;) Sleep(INFINITE); // the process ends in a moment, this thread with it
        }
    }
    ~WindowChange() { end(); }
    void end() {
        if (!over) g_windows_changing.fetch_sub(1);
        over = true;
    }
    WindowChange(const WindowChange&) = delete;
    WindowChange& operator=(const WindowChange&) = delete;
};

HINSTANCE instance() { return GetModuleHandleA(nullptr); }
bool is_nt() { return !(GetVersion() & 0x80000000u); }
int control_id(PlatControl c) { return PLAT_CONTROL_ID_BASE + c; }
HWND ctl(Window* w, PlatControl c) { return w->ctl[c]; }

HICON load_icon(int id, int size, UINT flags = 0) {
    return static_cast<HICON>(LoadImageA(instance(), MAKEINTRESOURCEA(id), IMAGE_ICON, size, size, flags));
}

void register_class(const char* name, WNDPROC proc) {
    WNDCLASSA wc{};
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpszClassName = name;
    wc.lpfnWndProc = proc;
    wc.hInstance = instance();
    wc.hIcon = load_icon(ICON_PROGRAM, 16);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    RegisterClassA(&wc); // a class left from an earlier showing stays registered: fine
}

// The main window, centred on the desktop, and the measures its layout needs.
void create_main(Window* w, const PlatWindowDesc* desc, const char* class_name, WNDPROC proc) {
    *w = Window{};
    w->desc = desc;
    register_class(class_name, proc);
    RECT desk{};
    GetWindowRect(GetDesktopWindow(), &desk);
    const int x = (desk.right - desk.left) / 2 - desc->width / 2;
    const int y = (desk.bottom - desk.top) / 2 - desc->height / 2;
    w->main = CreateWindowExA(0, class_name, desc->title, WS_VISIBLE | WS_DLGFRAME, x, y, desc->width, desc->height,
                              nullptr, nullptr, instance(), nullptr);
}

void measure(Window* w) {
    RECT rc{};
    GetClientRect(w->main, &rc);
    PlatWindowMetrics& m = w->metrics;
    m.client_width = rc.right - rc.left;
    m.client_height = rc.bottom - rc.top;
    m.line_height = GetSystemMetrics(SM_CYVSCROLL);
    LOGFONTA lf{};
    SystemParametersInfoA(SPI_GETICONTITLELOGFONT, sizeof lf, &lf, 0);
    w->font = CreateFontIndirectA(&lf);
    m.font_height = lf.lfHeight < 0 ? -lf.lfHeight : lf.lfHeight;
    HDC dc = GetDC(w->main);
    HGDIOBJ old = SelectObject(dc, w->font);
    SIZE size{};
    GetTextExtentPoint32A(dc, w->desc->brand, static_cast<int>(strlen(w->desc->brand)), &size);
    SelectObject(dc, old);
    ReleaseDC(w->main, dc);
    m.brand_width = size.cx;
    m.brand_height = size.cy;
    w->desc->layout(&m, &w->layout);
}

HWND make_control(Window* w, PlatControl id, DWORD ex_style, const char* class_name, const char* text, DWORD style,
                  bool with_font) {
    const PlatRect& r = w->layout.control[id];
    HWND h = CreateWindowExA(ex_style, class_name, text, style, r.x, r.y, r.width, r.height, w->main,
                             reinterpret_cast<HMENU>(static_cast<INT_PTR>(control_id(id))), instance(), nullptr);
    if (h && with_font) SendMessageA(h, WM_SETFONT, reinterpret_cast<WPARAM>(w->font), TRUE);
    w->ctl[id] = h;
    return h;
}

void make_brand(Window* w, DWORD extra_style) {
    make_control(w, PLAT_CTL_BRAND, 0, "STATIC", w->desc->brand, WS_CHILD | WS_DISABLED | extra_style, true);
}

void make_icon_button(Window* w, PlatControl id, int icon, DWORD extra_style, UINT icon_flags) {
    HWND b = make_control(w, id, 0, "BUTTON", nullptr, WS_CHILD | WS_TABSTOP | BS_ICON | extra_style, false);
    if (b) SendMessageA(b, BM_SETIMAGE, IMAGE_ICON, reinterpret_cast<LPARAM>(load_icon(icon, 0, icon_flags)));
}

void show_all(Window* w) {
    ShowWindow(w->main, SW_SHOWNORMAL);
    for (HWND h : w->ctl)
        if (h) ShowWindow(h, SW_SHOWNORMAL);
}

// A one-pixel line as a two-point polygon in one colour.
void draw_line(HDC dc, int x1, int y1, int x2, int y2, COLORREF colour) {
    HPEN pen = CreatePen(PS_SOLID, 1, colour);
    HBRUSH brush = CreateSolidBrush(colour);
    HGDIOBJ old_pen = SelectObject(dc, pen);
    HGDIOBJ old_brush = SelectObject(dc, brush);
    POINT points[2] = {{x1, y1}, {x2, y2}};
    Polygon(dc, points, 2);
    SelectObject(dc, old_pen);
    SelectObject(dc, old_brush);
    DeleteObject(pen);
    DeleteObject(brush);
}

// The brand lines beside the brand label and, in the small windows, the program icon.
// Drawn into the paint's own device context: drawing before the background is erased
// would be wiped by it.
void paint(Window* w) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(w->main, &ps);
    const int y = w->layout.brand_line_y;
    draw_line(dc, 6, y, 22, y, BRAND_GREY);
    draw_line(dc, w->metrics.brand_width + 34, y, w->metrics.client_width - 6, y, BRAND_GREY);
    if (w->draw_icon && w->icon_large) DrawIconEx(dc, 6, 16, w->icon_large, 32, 32, 0, nullptr, DI_NORMAL);
    EndPaint(w->main, &ps);
}

void set_wide_title(HWND h, const char* title) {
    if (!is_nt()) return;
    WCHAR wide[1048];
    if (MultiByteToWideChar(CP_ACP, 0, title, -1, wide, 1048)) SetWindowTextW(h, wide);
}

// The loop of a modal window: ends when the window is done, with its result; a failing
// GetMessage is a failure of its own, never an answer, and a quit request cancels.
PlatWindowResult run_loop(Window* w) {
    MSG msg;
    for (;;) {
        BOOL got = GetMessageA(&msg, nullptr, 0, 0);
        if (got == 0) return PLAT_WINDOW_CANCEL;
        if (got == -1) return PLAT_WINDOW_FAILED;
        if (!IsDialogMessageA(w->main, &msg)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        if (w->done) return w->result;
    }
}

PlatWindowResult end_window(Window* w, PlatWindowResult result) {
    if (w->main) DestroyWindow(w->main);
    if (w->font) DeleteObject(w->font);
    w->main = nullptr;
    w->font = nullptr;
    return result;
}

// Ends a modal window with a result.  The loop looks at the done flag after each message
// GetMessage returns, and a message sent from another thread or process is handled
// inside GetMessage without returning: a posted empty message makes it return.
void finish(Window* w, PlatWindowResult result) {
    w->result = result;
    w->done = true;
    PostMessageA(w->main, WM_NULL, 0, 0);
}

void turn_backslashes(char* p) {
    for (; *p; p = CharNextA(p))
        if (*p == '\\') *p = '/';
}

// ---------------------------------------------------------------------------------
// Start-up window

LRESULT CALLBACK startup_window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    Window* w = &g_window[PLAT_WINDOW_STARTUP];
    switch (msg) {
    case WM_TIMER: {
        // The text grows by one character a tick and starts again once shown whole.
        const char* text = w->desc->text;
        char part[64];
        size_t n = w->ticks < sizeof part ? w->ticks : sizeof part - 1;
        memcpy(part, text, n);
        part[n] = 0;
        SetWindowTextA(ctl(w, PLAT_CTL_TEXT), part);
        if (++w->ticks > strlen(text)) w->ticks = 0;
        return 0;
    }
    case WM_PAINT:
        paint(w);
        return 0;
    case WM_CLOSE:
        w->desc->cancel();
        return 0;
    case WM_DESTROY:
        w->done = true;
        break;
    }
    return DefWindowProcA(hwnd, msg, wp, lp);
}

// ---------------------------------------------------------------------------------
// Destination window

int CALLBACK browse_callback(HWND dialog, UINT msg, LPARAM, LPARAM data) {
    if (msg == BFFM_INITIALIZED) SendMessageA(dialog, BFFM_SETSELECTIONA, TRUE, data);
    return 0;
}

void browse(Window* w) {
    char start[MAX_PATH] = {}, display[MAX_PATH] = {};
    GetWindowTextA(ctl(w, PLAT_CTL_EDIT), start, MAX_PATH);
    BROWSEINFOA bi{};
    bi.hwndOwner = w->main;
    bi.pszDisplayName = display;
    bi.ulFlags = BIF_EDITBOX | BIF_VALIDATE;
    bi.lpfn = browse_callback;
    bi.lParam = reinterpret_cast<LPARAM>(start);
    LPITEMIDLIST chosen = SHBrowseForFolderA(&bi);
    if (!chosen) return;
    char path[MAX_PATH] = {};
    if (SHGetPathFromIDListA(chosen, path)) {
        turn_backslashes(path);
        SetWindowTextA(ctl(w, PLAT_CTL_EDIT), path);
    }
    CoTaskMemFree(chosen);
}

void destination_accept(Window* w) {
    if (w->desc->error_form) {
        finish(w, PLAT_WINDOW_ACCEPT);
        return;
    }
    HWND edit = ctl(w, PLAT_CTL_EDIT);
    char text[EDIT_READ_LIMIT] = {};
    int length = GetWindowTextLengthA(edit);
    GetWindowTextA(edit, text, EDIT_READ_LIMIT);
    size_t n = strlen(text);
    if (length > 0 && static_cast<size_t>(length) > n) n = static_cast<size_t>(length); // longer than read
    if (w->desc->accept(text, n)) {
        finish(w, PLAT_WINDOW_ACCEPT);
        return;
    }
    // Refused: the window stays with the text selected, for the user to shorten it.
    MessageBeep(MB_ICONEXCLAMATION);
    SetFocus(edit);
    SendMessageA(edit, EM_SETSEL, 0, -1);
}

LRESULT CALLBACK destination_window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    Window* w = &g_window[PLAT_WINDOW_DESTINATION];
    switch (msg) {
    case WM_COMMAND: {
        const int id = LOWORD(wp);
        if (HIWORD(wp) != BN_CLICKED) break;
        if (id == control_id(PLAT_CTL_CONTINUE) || (id == IDOK && !lp)) {
            destination_accept(w);
        } else if (id == control_id(PLAT_CTL_CANCEL)) {
            finish(w, PLAT_WINDOW_CANCEL);
        } else if (id == control_id(PLAT_CTL_BROWSE)) {
            browse(w);
        }
        return 0; // Escape (IDCANCEL) does nothing here
    }
    case WM_PAINT:
        paint(w);
        return 0;
    case WM_CLOSE:
        finish(w, PLAT_WINDOW_CANCEL);
        return 0;
    case WM_DESTROY:
        w->done = true;
        break;
    }
    return DefWindowProcA(hwnd, msg, wp, lp);
}

// ---------------------------------------------------------------------------------
// Information and licence windows

bool is_checked(HWND button) { return SendMessageA(button, BM_GETCHECK, 0, 0) == BST_CHECKED; }

void text_window_command(Window* w, int id, int code, LPARAM lp) {
    const bool licence = w->desc->kind == PLAT_WINDOW_LICENCE;
    if (code != BN_CLICKED) return;
    if (licence && (id == control_id(PLAT_CTL_AGREE) || id == control_id(PLAT_CTL_DISAGREE))) {
        const bool agree = id == control_id(PLAT_CTL_AGREE);
        SendMessageA(ctl(w, PLAT_CTL_AGREE), BM_SETCHECK, agree ? BST_CHECKED : BST_UNCHECKED, 0);
        SendMessageA(ctl(w, PLAT_CTL_DISAGREE), BM_SETCHECK, agree ? BST_UNCHECKED : BST_CHECKED, 0);
        EnableWindow(ctl(w, PLAT_CTL_CONTINUE), agree);
        return;
    }
    // Enter without a focused button presses continue, when it may be pressed.
    if (id == IDOK && !lp && IsWindowEnabled(ctl(w, PLAT_CTL_CONTINUE))) id = control_id(PLAT_CTL_CONTINUE);
    if (id == control_id(PLAT_CTL_CONTINUE)) {
        finish(w, !licence || is_checked(ctl(w, PLAT_CTL_AGREE)) ? PLAT_WINDOW_ACCEPT : PLAT_WINDOW_BACK);
    } else if (id == control_id(PLAT_CTL_BACK)) {
        finish(w, PLAT_WINDOW_BACK);
    } else if (id == control_id(PLAT_CTL_CANCEL)) {
        finish(w, PLAT_WINDOW_CANCEL);
    }
}

LRESULT text_window_proc(Window* w, HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_COMMAND:
        text_window_command(w, LOWORD(wp), HIWORD(wp), lp);
        return 0;
    case WM_KEYDOWN:
    case WM_KEYUP:
        // Keys that reach the window scroll the text.
        if (ctl(w, PLAT_CTL_TEXT)) return SendMessageA(ctl(w, PLAT_CTL_TEXT), msg, wp, lp);
        break;
    case WM_PAINT:
        paint(w);
        return 0;
    case WM_CLOSE:
        finish(w, PLAT_WINDOW_CANCEL);
        return 0;
    case WM_DESTROY:
        w->done = true;
        break;
    }
    return DefWindowProcA(hwnd, msg, wp, lp);
}

LRESULT CALLBACK information_window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    return text_window_proc(&g_window[PLAT_WINDOW_INFORMATION], hwnd, msg, wp, lp);
}
LRESULT CALLBACK licence_window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    return text_window_proc(&g_window[PLAT_WINDOW_LICENCE], hwnd, msg, wp, lp);
}

// ---------------------------------------------------------------------------------
// Progress window

LRESULT CALLBACK progress_window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    Window* w = &g_window[PLAT_WINDOW_PROGRESS];
    switch (msg) {
    case WM_PAINT:
        paint(w);
        if (!w->painted) {
            // The message and the full title come with the first paint, in Unicode where
            // the system draws it.
            w->painted = true;
            const PlatWindowDesc* s = w->desc;
            HWND text = ctl(w, PLAT_CTL_TEXT);
            if (is_nt() && s->text_wide && s->text_wide[0]) {
                SetWindowTextW(text, reinterpret_cast<const WCHAR*>(s->text_wide));
            } else {
                SetWindowTextA(text, s->text);
            }
            ShowWindow(text, SW_SHOWDEFAULT);
            if (is_nt() && s->title_later_wide && s->title_later_wide[0])
                SetWindowTextW(hwnd, reinterpret_cast<const WCHAR*>(s->title_later_wide));
            else
                SetWindowTextA(hwnd, s->title_later);
        }
        return 0;
    case WM_TROV_HIDE:
        ShowWindow(hwnd, SW_HIDE);
        SetEvent(g_progress_hidden);
        return 0;
    case WM_CLOSE:
    case WM_DESTROY:
        w->desc->cancel();
        return 0;
    }
    return DefWindowProcA(hwnd, msg, wp, lp);
}

} // namespace

void trov_win32::wait_for_windows_settled() {
    // Both orders are sequentially consistent: a thread that did not see the end begin
    // is counted here.
    g_process_ending.store(true);
    while (g_windows_changing.load() > 0) {
        MSG msg;
        PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE); // answers what was sent meanwhile
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 1, QS_SENDMESSAGE);
    }
}

void plat_startup_window(const PlatWindowDesc* desc, const std::atomic<uint32_t>* alive) {
    Window* w = &g_window[PLAT_WINDOW_STARTUP];
    {
        WindowChange making;
        create_main(w, desc, "ShowInitialClass", startup_window_proc);
        if (!w->main) return;
        w->draw_icon = true;
        w->icon_large = load_icon(ICON_PROGRAM, 32);
        set_wide_title(w->main, desc->title);
        measure(w);
        make_control(w, PLAT_CTL_TEXT, 0, "STATIC", nullptr, WS_CHILD | WS_VISIBLE, true);
        make_brand(w, WS_VISIBLE);
        show_all(w);
        UpdateWindow(w->main);
        SetWindowTextA(ctl(w, PLAT_CTL_TEXT), desc->text);
        SetTimer(w->main, STARTUP_TIMER, STARTUP_PERIOD_MS, nullptr);
    }
    if (desc->measured) desc->measured(&w->metrics);
    MSG msg;
    while (alive->load() && !w->done) {
        BOOL got = GetMessageA(&msg, nullptr, 0, 0);
        if (got == 0) break;
        if (got == -1) {
            Sleep(STARTUP_PERIOD_MS); // nothing to show; the word is still looked at
            continue;
        }
        if (!IsDialogMessageA(w->main, &msg)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
    }
    WindowChange ending;
    KillTimer(w->main, STARTUP_TIMER);
    end_window(w, PLAT_WINDOW_ACCEPT);
}

PlatWindowResult plat_destination_window(const PlatWindowDesc* desc) {
    Window* w = &g_window[PLAT_WINDOW_DESTINATION];
    create_main(w, desc, "MainAskForDestinationClass", destination_window_proc);
    if (!w->main) return PLAT_WINDOW_FAILED;
    w->draw_icon = true;
    w->icon_large = load_icon(ICON_PROGRAM, 32);
    SetWindowPos(w->main, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
    SetForegroundWindow(w->main);
    SetWindowTextA(w->main, desc->title);
    measure(w);
    make_control(w, PLAT_CTL_HEADING, 0, "STATIC", desc->heading, WS_CHILD, true);
    make_control(w, PLAT_CTL_PROMPT, 0, "STATIC", desc->prompt, WS_CHILD, true);
    if (!desc->error_form) {
        make_control(w, PLAT_CTL_EDIT, WS_EX_CLIENTEDGE, "EDIT", desc->edit_text,
                     WS_CHILD | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, true);
        make_control(w, PLAT_CTL_BROWSE, 0, "BUTTON", "...", WS_CHILD | WS_TABSTOP, true);
    }
    SetWindowPos(w->main, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    make_icon_button(w, PLAT_CTL_CONTINUE, ICON_CONTINUE, 0, 0);
    make_icon_button(w, PLAT_CTL_CANCEL, ICON_CANCEL, 0, 0);
    make_brand(w, WS_VISIBLE);
    show_all(w);
    if (HWND edit = ctl(w, PLAT_CTL_EDIT)) {
        SetFocus(edit);
        SendMessageA(edit, EM_SETSEL, 0, 0xFFFF);
        SendMessageA(edit, EM_SETSEL, 0xFFFF, 0xFFFF);
    } else {
        SetFocus(ctl(w, PLAT_CTL_CONTINUE));
    }
    UpdateWindow(w->main);
    return end_window(w, run_loop(w));
}

PlatWindowResult plat_text_window(const PlatWindowDesc* desc) {
    const bool licence = desc->kind == PLAT_WINDOW_LICENCE;
    Window* w = &g_window[desc->kind];
    create_main(w, desc, licence ? "ShowLicenseClass" : "ShowInfoClass",
                licence ? licence_window_proc : information_window_proc);
    if (!w->main) return PLAT_WINDOW_FAILED;
    SetWindowTextA(w->main, desc->title_later);
    SetForegroundWindow(w->main);
    measure(w);

    LoadLibraryA("Riched20.dll"); // stays loaded: the class must outlive every window
    DWORD text_style = WS_CHILD | WS_VSCROLL | WS_HSCROLL | ES_READONLY | ES_MULTILINE | (licence ? WS_BORDER : 0);
    // The text control keeps the control's own default font, unlike the labels: an RTF text
    // chooses its own fonts, and a plain one shows as the rich edit control draws it.
    if (HWND text = make_control(w, PLAT_CTL_TEXT, 0, "RichEdit20A", nullptr, text_style, false)) {
        if (!licence) SendMessageA(text, EM_SETBKGNDCOLOR, 0, GetSysColor(COLOR_BTNFACE));
        SendMessageA(text, EM_EXLIMITTEXT, 0, RICH_TEXT_LIMIT);
        SetWindowTextA(text, "");
        SendMessageA(text, EM_SETTEXTMODE, TM_RICHTEXT, 0);
        SetWindowTextA(text, desc->text);
    }
    const UINT icon_flags = licence ? LR_VGACOLOR : 0;
    if (licence) {
        make_control(w, PLAT_CTL_AGREE, 0, "BUTTON", desc->agree, WS_CHILD | WS_TABSTOP | BS_RADIOBUTTON, true);
        make_control(w, PLAT_CTL_DISAGREE, 0, "BUTTON", desc->disagree, WS_CHILD | WS_TABSTOP | BS_RADIOBUTTON, true);
        SendMessageA(ctl(w, PLAT_CTL_DISAGREE), BM_SETCHECK, BST_CHECKED, 0);
    }
    make_icon_button(w, PLAT_CTL_BACK, ICON_BACK, licence && desc->back_enabled ? 0 : WS_DISABLED, icon_flags);
    make_icon_button(w, PLAT_CTL_CONTINUE, ICON_CONTINUE, BS_DEFPUSHBUTTON | (licence ? WS_DISABLED : 0), icon_flags);
    make_icon_button(w, PLAT_CTL_CANCEL, ICON_CANCEL, 0, icon_flags);
    make_brand(w, 0);
    show_all(w);
    // The focus goes where a key does something: continue, or the licence's own choice
    // while continue is still disabled.
    SetFocus(licence ? ctl(w, PLAT_CTL_AGREE) : ctl(w, PLAT_CTL_CONTINUE));
    // The rich edit control was filled before it was shown: all of it is drawn anew, or
    // what lay on the screen there could stay where it has no text.
    RedrawWindow(w->main, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    return end_window(w, run_loop(w));
}

void plat_progress_window(const PlatWindowDesc* desc) {
    Window* w = &g_window[PLAT_WINDOW_PROGRESS];
    WindowChange making;
    InitCommonControls();
    create_main(w, desc, "MainClass", progress_window_proc);
    if (!w->main) return;
    w->draw_icon = true;
    w->icon_large = load_icon(ICON_PROGRAM, 32);
    SetForegroundWindow(w->main);
    measure(w);
    HWND bar = make_control(w, PLAT_CTL_BAR, 0, PROGRESS_CLASSA, nullptr, WS_CHILD | WS_VISIBLE | PBS_SMOOTH, false);
    HWND label = make_control(w, PLAT_CTL_PERCENT, 0, "STATIC", "0.0 %", WS_CHILD | WS_VISIBLE | SS_RIGHT, true);
    make_control(w, PLAT_CTL_TEXT, 0, "STATIC", nullptr, WS_CHILD | WS_VISIBLE, true);
    make_brand(w, WS_VISIBLE);
    if (desc->measured) desc->measured(&w->metrics);
    SendMessageA(bar, PBM_SETRANGE, 0, MAKELPARAM(0, 100));
    SendMessageA(bar, PBM_SETPOS, 0, 0);
    g_progress_label = label;
    g_progress_bar = bar;
    g_progress_hidden = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    g_progress_main = w->main;
    ShowWindow(w->main, SW_SHOWNORMAL);
    UpdateWindow(w->main);
    ShowWindow(bar, SW_SHOWNORMAL);
    making.end();
    MSG msg;
    for (;;) {
        BOOL got = GetMessageA(&msg, nullptr, 0, 0);
        if (got == 0 || got == -1) return;
        if (!IsDialogMessageA(w->main, &msg)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
    }
}

void plat_progress_show(unsigned position, const char* label) {
    HWND bar = g_progress_bar.load();
    if (!bar) return;
    SendMessageA(bar, PBM_SETPOS, position, 0);
    SetWindowTextA(g_progress_label.load(), label);
}

void plat_progress_hide() {
    HWND main = g_progress_main.load();
    if (!main) return;
    // Posted messages come in the order they were posted: a close queued before this
    // one ends the run as a cancel (the process ends on the window's thread meanwhile).
    // The wait is bounded so that a window thread that stopped taking messages cannot
    // hold the run.
    if (g_progress_hidden && PostMessageA(main, WM_TROV_HIDE, 0, 0)) {
        WaitForSingleObject(g_progress_hidden, HIDE_WAIT_MS);
        return;
    }
    ShowWindow(main, SW_HIDE);
}

size_t plat_wide_to_ansi(const char16_t* text, size_t units, char* buf, size_t size) {
    if (!buf || size == 0) return 0;
    buf[0] = 0;
    if (!units) return 0;
    int n = WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<const WCHAR*>(text), static_cast<int>(units), buf,
                                static_cast<int>(size - 1), nullptr, nullptr);
    if (n <= 0) return 0;
    buf[n] = 0;
    return static_cast<size_t>(n);
}
