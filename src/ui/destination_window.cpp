#include "ui/destination_window.h"

// The interactive windows are not part of this build yet: nothing is shown, and the
// destination flags of a package have no effect.
bool destination_window_available() { return false; }

void show_destination_window(char*) {}
