// Turning a folder into the package's entry tables.
#pragma once

#include <string>
#include <vector>

#include "builder/package/package_writer.h"

// Every entry path must keep the extraction limits (MAX_DIR_PATH, MAX_FILE_PATH in
// package/format.h) with the shortest folder (one character and its separator) in front.
// Walks root and appends an entry for every file and directory below it: every
// directory before its content, names in byte order, attributes as Windows would set
// them (directory 0x10; files 0x20, read-only 0x01, empty 0x1000000), last-write times
// as FILETIME.  Symbolic links are followed (a link that leads back up is refused).
// Returns false with a message naming the path when something cannot be read or
// cannot be packaged (a name Windows does not allow, a path too long to extract, a
// file of 4 GiB or more).
bool scan_folder(const std::string& root, std::vector<PackEntry>* entries, std::string* error);

// Converts every name from UTF-8 to codepage ("utf-8" leaves them; "1252" or "CP1252"
// is a Windows ANSI code page).  False with a message naming the entry that cannot be
// written in it.
bool convert_entry_names(std::vector<PackEntry>* entries, const std::string& codepage, std::string* error);

// Windows file systems compare names without regard to case, so two entries of one
// folder whose names differ only in case would land in one file there: the second
// silently replaces the first.  Returns a message naming both, or "" when every folder's
// names are distinct under Windows' rule (each UTF-16 unit upper-cased on its own; names
// are the UTF-8 names of scan_folder, before convert_entry_names).
std::string windows_case_clash(const std::vector<PackEntry>& entries);

// Why name cannot be a Windows file name, or "" when it can.
std::string windows_name_problem(const std::string& name);
