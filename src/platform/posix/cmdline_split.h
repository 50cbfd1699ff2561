// Splitting a Windows parameter text into the argument vector of a Linux program.
//
// A package names the program to start and its parameters as one Windows command line;
// on Linux the program gets them as separate arguments, cut the way CommandLineToArgvW
// (and the Microsoft C runtime) would cut them, so quoting means the same on both.
#pragma once

#include <string>
#include <vector>

// Splits text (may be null) into arguments:
//  - spaces and tabs outside double quotes separate arguments;
//  - a double quote toggles quoting and is removed;
//  - 2n backslashes before a quote become n backslashes and the quote toggles;
//  - 2n+1 backslashes before a quote become n backslashes and a literal quote;
//  - backslashes not followed by a quote are kept as they are;
//  - inside quotes, a quote right after a closing quote ("" within "...") is a literal
//    quote that also ends the quoted part, as CommandLineToArgvW does.
std::vector<std::string> posix_split_command_line(const char* text);
