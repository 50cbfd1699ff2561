// The builder's one code-page converter: what names, folders and texts become in a
// package's code page.
#include <gtest/gtest.h>

#include "builder/host/code_page.h"

namespace {

TEST(CodePage, ConvertsOrSaysWhy) {
    struct Case {
        const char* codepage;
        std::string text;
        CodePageResult result;
        std::string want;
    };
    const Case cases[] = {
        {"utf-8", "caf\xC3\xA9", CodePageResult::ok, "caf\xC3\xA9"},
        {"UTF-8", "\xE6\x97\xA5", CodePageResult::ok, "\xE6\x97\xA5"},
        {"1252", "caf\xC3\xA9 \xE2\x82\xAC", CodePageResult::ok, "caf\xE9 \x80"},      // the euro sign is 0x80
        {"CP1251", "\xD0\x96", CodePageResult::ok, "\xC6"},
        {"932", "\xE6\x97\xA5\xE6\x9C\xAC", CodePageResult::ok, "\x93\xFA\x96\x7B"},     // two bytes a character
        {"1252", "\xE6\x97\xA5", CodePageResult::cannot_hold, ""},                       // no CJK in 1252
        {"1252", "caf\xC3", CodePageResult::cannot_hold, ""},                            // cut UTF-8
        {"no-such-page", "x", CodePageResult::unknown, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.codepage) + " " + c.text);
        std::string out = "untouched";
        EXPECT_EQ(utf8_to_code_page(c.text, c.codepage, &out), c.result);
        EXPECT_EQ(out, c.result == CodePageResult::ok ? c.want : "untouched");
    }
}

} // namespace
