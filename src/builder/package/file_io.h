// Reading the files a package is built from: one place for the messages a builder gives
// when a file cannot be read.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "builder/package/package_writer.h"

// Reads the whole file at path into *data.  Returns false with "PATH: REASON" (it
// cannot be opened) or "PATH: cannot be read: REASON" in *error, *data unchanged.
bool read_whole_file(const std::string& path, std::vector<uint8_t>* data, std::string* error);

// Opens a data entry's source for reading, or returns null with "SOURCE: went away while
// the package was built (REASON)" (the scan saw it, so a missing file was removed since)
// or "SOURCE: cannot be opened: REASON" in *error.
FILE* open_entry_source(const PackEntry& e, std::string* error);

// Reads a data entry's source, which must still hold exactly e.size bytes.  Returns
// false with open_entry_source's messages, "SOURCE: cannot be read: REASON" or "SOURCE:
// changed while the package was built (cut short: N of SIZE bytes | it grew past the SIZE
// bytes the scan saw)" in *error.
bool read_entry_source(const PackEntry& e, std::vector<uint8_t>* data, std::string* error);
