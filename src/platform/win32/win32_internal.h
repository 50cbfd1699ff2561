// Helpers shared by the Win32 files of the platform layer.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace trov_win32 {

// A function that not every supported Windows has.  The stub must still start on
// Windows 98 and NT 4, so anything newer is looked up at run time instead of being
// imported; null when this system lacks it.
template <class F>
F optional_proc(const char* module, const char* name) {
    HMODULE m = GetModuleHandleA(module);
    if (!m)
        return nullptr;
    // Through a plain function pointer type, which GCC accepts as a cast to any other.
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(m, name)));
}

// The NT family: the one with links, junctions and FILE_FLAG_OPEN_REPARSE_POINT (Windows
// 9x refuses flags and sharing modes it does not know).
inline bool is_nt() {
    return (GetVersion() & 0x80000000u) == 0;
}

inline bool is_separator(char c) {
    return c == '\\' || c == '/';
}

// Buffer sizes from the seam are size_t; the API takes DWORD.  Nothing the program
// passes comes near the limit, but a clamp keeps a huge size from wrapping to a small one.
inline DWORD dword_size(size_t size) {
    if constexpr (sizeof(size_t) > sizeof(DWORD)) {
        if (size > 0xFFFFFFFFu)
            return 0xFFFFFFFFu;
    }
    return static_cast<DWORD>(size);
}

// Waits until no window thread is making or taking down its window (windows_win32.cpp).
// The process's end comes after it: under Wine a thread cut off by the process's end in
// the middle of that takes the display driver down with it (the process dies of a
// segmentation fault, status 139).  Messages sent to the calling thread's windows are
// answered meanwhile, so that a window being made never waits for the waiting thread.
void wait_for_windows_settled();

} // namespace trov_win32
