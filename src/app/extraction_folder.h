// Preparing the extraction folder.
#pragma once

// One attempt to make extraction_folder exist, be the current directory and be
// writable.  True on success; with neither destination flag set every failure ends the
// run, otherwise false with the reason in buffer (1024 bytes).
bool prepare_extraction_folder(bool keep_name, const unsigned char* requirements, char* buffer);
