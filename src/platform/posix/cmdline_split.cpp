#include "platform/posix/cmdline_split.h"

std::vector<std::string> posix_split_command_line(const char* text) {
    std::vector<std::string> args;
    if (!text)
        return args;
    const char* s = text;
    for (;;) {
        while (*s == ' ' || *s == '\t')
            ++s;
        if (!*s)
            break;
        std::string arg;
        // quotes: 0 outside a quoted part, 1 inside; it runs up to 3 while a row of
        // quotes is counted.  backslashes: the run of backslashes just copied.
        int quotes = 0;
        size_t backslashes = 0;
        while (*s && !((*s == ' ' || *s == '\t') && quotes == 0)) {
            if (*s == '\\') {
                arg += '\\';
                ++backslashes;
                ++s;
                continue;
            }
            if (*s != '"') {
                arg += *s++;
                backslashes = 0;
                continue;
            }
            if (backslashes % 2 == 0) {
                arg.resize(arg.size() - backslashes / 2);
                ++quotes;
            } else {
                arg.resize(arg.size() - backslashes / 2 - 1);
                arg += '"';
            }
            ++s;
            backslashes = 0;
            // A row of quotes: every third one counted from the opening quote is a
            // literal quote, which leaves the argument unquoted.
            while (*s == '"') {
                if (++quotes == 3) {
                    arg += '"';
                    quotes = 0;
                }
                ++s;
            }
            if (quotes == 2)
                quotes = 0;
        }
        args.push_back(std::move(arg));
    }
    return args;
}
