#include "builder/host/code_page.h"

#include "builder/host/host.h"

bool is_utf8_code_page(const std::string& codepage) { return codepage == "utf-8" || codepage == "UTF-8"; }

CodePageResult utf8_to_code_page(const std::string& text, const std::string& codepage, std::string* out) {
    if (is_utf8_code_page(codepage)) {
        *out = text;
        return CodePageResult::ok;
    }
    return host_to_code_page(text, codepage, out);
}
