// Text in a package's code page: names, folders, parameters and messages are written by
// trov-pack in UTF-8 and stored in the code page the stub will read them in.
#pragma once

#include <string>

// True for the names the builder takes for UTF-8 ("utf-8", "UTF-8").
bool is_utf8_code_page(const std::string& codepage);

enum class CodePageResult {
    ok,
    unknown,       // no such code page
    cannot_hold,   // the text has a character the code page lacks
};

// Converts UTF-8 text into codepage: UTF-8 itself (text as it is), a Windows code page
// by number ("1252", taken as CP1252) or any name iconv knows.
CodePageResult utf8_to_code_page(const std::string& text, const std::string& codepage, std::string* out);
