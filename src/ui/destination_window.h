// The window that asks for the extraction folder.
#pragma once

// True when this build can show the window.  The program flow asks for the folder only
// then: a run that cannot ask behaves as one whose package asks nothing.
bool destination_window_available();
// Shows the window; message (1024 bytes) holds the reason of a failed attempt, or is
// empty.  The window may replace extraction_folder and may cancel the run.
void show_destination_window(char* message);
