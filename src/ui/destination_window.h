// The window that asks for the extraction folder, and the start-up window that shows
// while the package is checked.
#pragma once

#include <cstddef>

// Shows the window on the calling thread and returns when the user has answered.
// message (1024 bytes) holds the reason of a failed attempt (the failure form, which only
// says so) or is empty (the normal form, which may replace extraction_folder).  An edit
// text longer than a folder may be (259 characters) is not taken: the window stays and
// asks again.  A cancel ends the run (exit code 0); so does a question that cannot be
// asked (Linux: standard input is no terminal).
void show_destination_window(char* message);

// The folder text the normal form starts with, into out (size bytes, cut to it): the
// folder itself when it is absolute, else the initial directory and the folder joined by
// "/"; with "/" for every "\" and no separators at the end.
void destination_initial_text(const char* folder, const char* initial_directory, char* out, size_t size);

// Starts the start-up window on a thread of its own and waits until it is up (or could
// not be made); it goes when splash_alive is cleared.  Linux: nothing.
void start_startup_window();
// Once splash_alive is cleared: waits until the start-up window is gone, so that a
// question never shows beside it.  For the main thread only (the window's own thread
// would wait for itself).
void wait_until_startup_window_gone();
