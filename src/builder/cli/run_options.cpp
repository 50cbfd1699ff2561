/*
 * Turns the run options of a command line into package records in two phases. take_run_option only
 * collects: it is called at each argument and keeps texts as typed, checking no more than the
 * range of numbers. make_run_records then tests the collected values against the package, its code
 * page and its platform, and builds the records. It therefore has to run once the package's
 * entries are known. Failures in both phases come back as a message in *error.
 */
#include "builder/cli/run_options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <tuple>

#include "builder/host/code_page.h"
#include "builder/package/file_io.h"
#include "package/format.h"
#include "ui/languages.h"
#include "ui/messages.h"
#include "ui/requirements.h"

// The hex escapes in the --lang example are the two UTF-8 bytes of one letter. A hex escape runs
// on through any hex digits after it, so text that follows one directly must not start with 0-9 or
// a-f.
const char RUN_OPTIONS_USAGE[] =
    "Run options (each stores one record; trov-pack refuses values the stub would refuse):\n"
    "  --run PATH              the setup program to start after the extraction, a file of\n"
    "                          FOLDER given by its path inside it (EXE0); a .msi goes through\n"
    "                          the Windows Installer program\n"
    "  --args TEXT             the setup program's parameters (PRMS); a word /s or -s among\n"
    "                          them makes every run quiet\n"
    "  --pass-args             also pass the user's arguments to the setup program (WPRM);\n"
    "                          without --args they are passed anyway\n"
    "  --dir FOLDER            the extraction folder (DIR0); it may start with %TEMPDIR%,\n"
    "                          %PROGRAMDIR% or %WINDOWSDIR%.  Default: the current folder\n"
    "  --ask-dir               ask for the extraction folder first (ADES)\n"
    "  --ask-dir-on-failure    ask for it when the folder cannot be used (ADEE)\n"
    "  --exact-dir             extract into the folder as it is, even when it exists (ODES);\n"
    "                          otherwise an existing name gets \"_\" appended\n"
    "  --delete-after          delete the extracted files after the setup program (DELD)\n"
    "  --info FILE             information text shown before the licence (INFO)\n"
    "  --license FILE          licence the user must accept (LCNS)\n"
    "                          (texts: ANSI in the package's code page, RTF, or UTF-16 with\n"
    "                          its byte-order mark; UTF-8 with a byte-order mark is stored\n"
    "                          as UTF-16)\n"
    "  --lang FILE             message texts by language (LANG), in this form:\n"
    "                            [de]              a language code, ?? for all others\n"
    "                            3 = Bitte den Zielordner w\xC3\xA4hlen:\n"
    "                            MSG_AGREE = Ich stimme zu.\n"
    "                          (UTF-8; written in each language's code page; \\n, \\t, \\\\)\n"
    "  --min-windows 9X,NT     oldest Windows versions, as codes (9X 1-4, NT 5-16) or names\n"
    "                          (98, 98se, me, none; nt4, 2000, 2000sp1-4, xp, xpsp1, xpsp2,\n"
    "                          2003, none) (OS\\0\\0)\n"
    "  --require-disk MB       free disk space needed (CHCH)\n"
    "  --require-ram MB        installed memory needed (CHCH)\n"
    "  --extra-progress N      amount added to the progress total (EXPR)\n";

namespace {

constexpr size_t MESSAGE_TEXT_LIMIT = MESSAGE_SLOT - 1; // the stub's slot keeps its terminator

// UTF-8 text in the package's code page.
bool to_codepage(const std::string& text, const std::string& codepage, std::string* out) {
    // Bad UTF-8 and characters the code page lacks both come back as false, so callers cannot tell
    // the two apart.
    return utf8_to_code_page(text, codepage, out) == CodePageResult::ok;
}

// An empty text still gives a record of one zero byte, so --args with an empty value differs from
// no --args.
PackRecord text_record(uint32_t tag, const std::string& text) {
    PackRecord r;
    r.tag = tag;
    r.data.assign(text.begin(), text.end());
    r.data.push_back(0);
    return r;
}

// The record's presence is the whole message; its data stays empty.
PackRecord flag_record(uint32_t tag) {
    PackRecord r;
    r.tag = tag;
    return r;
}

bool parse_number(const std::string& text, uint64_t max, uint64_t* value) {
    // strtoull would accept leading blanks and a sign, and turn -1 into a huge value, so the first
    // character must be a digit.
    if (text.empty() || !isdigit(static_cast<unsigned char>(text[0]))) return false;
    char* end;
    // strtoull reports overflow only through errno and never clears it, so an older error would
    // otherwise be taken for one.
    errno = 0;
    const unsigned long long v = strtoull(text.c_str(), &end, 10);
    if (*end || errno || v > max) return false;
    *value = v;
    return true;
}

std::string lower(std::string s) {
    // tolower is undefined for negative values other than EOF, which bytes above 0x7F would be
    // where char is signed.
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// A text file for the information or licence window, as the stub reads it: UTF-16LE
// after the byte-order mark FF FE up to a 16-bit zero, else bytes up to a zero byte.
bool window_text_record(uint32_t tag, const char* option, const std::string& path, PackRecord* record,
                        std::string* error) {
    std::vector<uint8_t> data;
    if (!read_whole_file(path, &data, error)) return false;
    const std::string where = std::string(option) + " " + path + ": ";
    record->tag = tag;
    // The byte-order marks are tested before the search for zero bytes, because UTF-16 text
    // normally contains them.
    if (data.size() >= 2 && data[0] == 0xFE && data[1] == 0xFF) {
        *error = where + "UTF-16 big-endian text; the stub reads UTF-16 little-endian (byte-order mark FF FE)";
        return false;
    }
    if (data.size() >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) {
        // UTF-8 with its mark: stored as UTF-16, which the window converts for any code page.
        std::string utf16;
        // The three bytes of the UTF-8 mark are skipped; the UTF-16 mark is written separately
        // below.
        if (utf8_to_code_page(std::string(data.begin() + 3, data.end()), "UTF-16LE", &utf16) != CodePageResult::ok) {
            *error = where + "not valid UTF-8";
            return false;
        }
        record->data = {0xFF, 0xFE};
        record->data.insert(record->data.end(), utf16.begin(), utf16.end());
        // Two zero bytes, since the end mark of this form is a whole 16-bit unit.
        record->data.insert(record->data.end(), {0, 0});
        return true;
    }
    if (data.size() >= 2 && data[0] == 0xFF && data[1] == 0xFE) {
        // An odd length would shift the terminator: FF FE 41 followed by 00 00 pairs up as FFFE,
        // 4100 and a lone 00, so no 16-bit zero would be found.
        if (data.size() % 2) {
            *error = where + "UTF-16 text of an odd number of bytes";
            return false;
        }
        record->data = data;
        record->data.insert(record->data.end(), {0, 0});
        return true;
    }
    // This also catches UTF-16 text without its mark, where a plain Latin letter has a zero as its
    // other byte.
    if (memchr(data.data(), 0, data.size())) {
        *error = where + "holds a zero byte, where the text would end (UTF-16 text needs its byte-order mark FF FE)";
        return false;
    }
    // ANSI and RTF texts are stored as they are.
    record->data = data;
    // The terminator is added here and is not expected in the file.
    record->data.push_back(0);
    return true;
}

// The setup program must be a file of the package; the stub starts the path below the
// extraction folder.  Windows compares names without regard to case.
bool check_setup_program(const std::string& run, const RunTarget& target, std::string* stored, std::string* error) {
    std::string path = run;
    for (char& c : path)
        if (c == '\\') c = '/';
    while (path.rfind("./", 0) == 0) path.erase(0, 2);
    std::string converted;
    if (!to_codepage(path, target.codepage, &converted)) {
        *error = "--run " + run + ": the name cannot be written in code page " + target.codepage;
        return false;
    }
    const std::vector<PackEntry>& entries = *target.entries;
    bool found = false;
    for (size_t i = 0; i < entries.size() && !found; i++) {
        // A folder of the same name does not count, as it cannot be started.
        if (entries[i].attributes & ENTRY_DIRECTORY) continue;
        const std::string name = entry_relative_path(entries, i);
        // An exact match is enough on either platform; case is ignored only for a Windows package.
        // The stored path keeps the user's spelling: Setup.EXE is stored that way even if the
        // entry is setup.exe.
        found = name == converted || (target.windows && lower(name) == lower(converted));
    }
    if (!found) {
        *error = "--run " + run + ": not a file of the package (give its path inside FOLDER, such as setup.exe or "
                                  "bin/setup.exe)";
        return false;
    }
    *stored = converted;
    return true;
}

bool check_folder(const std::string& dir, const RunTarget& target, std::string* stored, std::string* error) {
    std::string converted;
    if (!to_codepage(dir, target.codepage, &converted)) {
        *error = "--dir " + dir + ": the folder cannot be written in code page " + target.codepage;
        return false;
    }
    // The check gets its own writable, zero-terminated copy. The record is made from the converted
    // text, so nothing done to the copy can reach it.
    std::vector<char> probe(converted.begin(), converted.end());
    probe.push_back(0);
    bool absolute = false;
    // The test for an empty text comes first and also protects the look at dir[0] further down.
    if (dir.empty() || !check_folder_path_for(probe.data(), &absolute, !target.windows)) {
        *error = "--dir " + dir + ": not a valid folder (no \" * ? < > |, a colon only after a drive letter, no "
                                  "empty names between separators, a macro only at the start and followed by a "
                                  "separator" +
                 std::string(target.windows ? ", no single leading \"/\")" : ")");
        return false;
    }
    // The final length of a folder that starts with a macro is not known here, so the length
    // limits are applied only to the other folders.
    const bool macro = dir[0] == '%';
    uint16_t max_dir = 0, max_file = 0;
    longest_paths(*target.entries, &max_dir, &max_file);
    // The added 1 is the separator between the folder and the path inside it: a folder of 20 bytes
    // and a longest file path of 30 need 51. Lengths are counted in the package's code page, not
    // in the typed UTF-8.
    if (!macro && (converted.size() + max_dir + 1 > MAX_DIR_PATH || converted.size() + max_file + 1 > MAX_FILE_PATH)) {
        *error = "--dir " + dir + ": too long for the package's paths (" + std::to_string(converted.size()) +
                 " bytes, and the longest paths inside are " + std::to_string(max_dir) + " for folders and " +
                 std::to_string(max_file) + " for files; the stub allows " + std::to_string(MAX_DIR_PATH) + " and " +
                 std::to_string(MAX_FILE_PATH) + " in all)";
        return false;
    }
    *stored = converted;
    return true;
}

// Works in one pass from the left, so an escaped backslash followed by n gives a backslash and the
// letter n, not a line break. False for an unknown escape.
bool unescape(const std::string& text, std::string* out) {
    out->clear();
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '\\') {
            *out += text[i];
            continue;
        }
        // A backslash at the very end has nothing to escape and is refused.
        if (++i == text.size()) return false;
        switch (text[i]) {
        case 'n': *out += '\n'; break;
        case 't': *out += '\t'; break;
        case '\\': *out += '\\'; break;
        default: return false;
        }
    }
    return true;
}

// Accepts a message's number or its exact name, with case significant. The result is either a
// valid index into an entry's strings or -1; a number past the last message matches no name and
// ends as -1 too.
int message_id(const std::string& key) {
    uint64_t n;
    if (parse_number(key, MESSAGE_COUNT - 1, &n)) return static_cast<int>(n);
    for (unsigned i = 0; i < MESSAGE_COUNT; i++)
        if (key == MESSAGE_NAMES[i]) return static_cast<int>(i);
    return -1;
}

std::string trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t");
    // Text of nothing but blanks has no first character to start from, so it is answered here
    // before the subtraction below.
    if (b == std::string::npos) return "";
    const size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

} // namespace

// Tries the argument at *i. When it is taken with a value, *i is left on that value, so the
// caller's own loop step moves on to the next argument. For not_mine, *i, the options and *error
// are unchanged, and the caller can try the argument elsewhere.
OptionMatch take_run_option(int argc, char** argv, int* i, RunOptions* o, std::string* error) {
    const std::string a = argv[*i];
    // Takes the next argument whatever it looks like, so a value may start with a dash, as in
    // --args -s.
    auto value = [&](std::string* out) {
        if (*i + 1 >= argc) {
            *error = a + " needs a value";
            return false;
        }
        *out = argv[++*i];
        return true;
    };
    // The result goes into a signed 64-bit field, which holds the largest limit used here,
    // 0xFFFFFFFF, and leaves negative values free to mean that the option was not given.
    auto number = [&](int64_t* out, uint64_t max) {
        std::string v;
        if (!value(&v)) return false;
        uint64_t n;
        if (!parse_number(v, max, &n)) {
            *error = a + " takes a whole number from 0 to " + std::to_string(max) + ", not " + v;
            return false;
        }
        *out = static_cast<int64_t>(n);
        return true;
    };
    struct Flag {
        const char* name;
        bool RunOptions::*field;
    };
    // A new option without a value needs a row here, a field in RunOptions and its record in
    // make_run_records.
    static const Flag flags[] = {
        {"--pass-args", &RunOptions::pass_args},       {"--ask-dir", &RunOptions::ask_dir},
        {"--ask-dir-on-failure", &RunOptions::ask_dir_on_failure}, {"--exact-dir", &RunOptions::exact_dir},
        {"--delete-after", &RunOptions::delete_after},
    };
    for (const Flag& f : flags)
        if (a == f.name) {
            o->*f.field = true;
            return OptionMatch::taken;
        }
    struct Text {
        const char* name;
        std::string RunOptions::*field;
        // Null for options where an empty text means not given. The others need the separate mark,
        // because an empty value must still reach make_run_records, to be stored for --args or
        // refused for --dir.
        bool RunOptions::*given;
    };
    static const Text texts[] = {
        {"--run", &RunOptions::run, &RunOptions::have_run},     {"--args", &RunOptions::args, &RunOptions::have_args},
        {"--dir", &RunOptions::dir, &RunOptions::have_dir},     {"--info", &RunOptions::info, nullptr},
        {"--license", &RunOptions::license, nullptr},           {"--lang", &RunOptions::lang, nullptr},
        {"--min-windows", &RunOptions::min_windows, nullptr},
    };
    for (const Text& t : texts)
        if (a == t.name) {
            // Writes straight into the field, so when an option is repeated the last value wins.
            if (!value(&(o->*t.field))) return OptionMatch::failed;
            if (t.given) o->*t.given = true;
            return OptionMatch::taken;
        }
    // Sizes in MiB are shown through a signed 32-bit number, so they stay below 2^31.
    if (a == "--require-disk") return number(&o->require_disk, 0x7FFFFFFF) ? OptionMatch::taken : OptionMatch::failed;
    if (a == "--require-ram") return number(&o->require_ram, 0x7FFFFFFF) ? OptionMatch::taken : OptionMatch::failed;
    if (a == "--extra-progress")
        return number(&o->extra_progress, 0xFFFFFFFF) ? OptionMatch::taken : OptionMatch::failed;
    return OptionMatch::not_mine;
}

// Reads the two halves around the first comma, the 9x version before the NT version. Names and
// codes can be mixed: 98se,12 gives 2 and 12, the same as 2,xp. *min9x may already be set when the
// second half fails.
bool parse_min_windows(const std::string& text, uint32_t* min9x, uint32_t* minNT, std::string* error) {
    // The name none stands for the highest code of its family, one above the last named version.
    static const std::map<std::string, uint32_t> names_9x = {{"98", 1}, {"98se", 2}, {"me", 3}, {"none", 4}};
    static const std::map<std::string, uint32_t> names_nt = {
        {"nt4", 6},      {"2000", 7},   {"2000sp1", 8}, {"2000sp2", 9}, {"2000sp3", 10}, {"2000sp4", 11},
        {"xp", 12},      {"xpsp1", 13}, {"xpsp2", 14},  {"2003", 15},   {"none", 16},
    };
    const size_t comma = text.find(',');
    if (comma == std::string::npos) {
        *error = "--min-windows takes 9X,NT (for example 98se,xp or 2,12), not " + text;
        return false;
    }
    auto one = [&](std::string part, const std::map<std::string, uint32_t>& names, uint32_t low, uint32_t high,
                   const char* family, uint32_t* out) {
        // Blanks around the comma and upper case are accepted, so "98SE, XP" works.
        part = lower(trim(part));
        // Names that look like numbers are matched here: 98 gives code 1 and 2000 gives code 7,
        // while as codes both would be out of range.
        if (auto it = names.find(part); it != names.end()) {
            *out = it->second;
            return true;
        }
        uint64_t n;
        // parse_number checks only the upper end; the lower one keeps 9x codes out of the NT half,
        // where 4 is refused.
        if (parse_number(part, high, &n) && n >= low) {
            *out = static_cast<uint32_t>(n);
            return true;
        }
        *error = "--min-windows: " + part + " is not a " + family + " version (a code from " + std::to_string(low) +
                 " to " + std::to_string(high) + " or a name)";
        return false;
    };
    // The second half is not looked at when the first fails, so the message describes the first
    // mistake.
    return one(text.substr(0, comma), names_9x, 1, 4, "Windows 9x", min9x) &&
           one(text.substr(comma + 1), names_nt, 5, 16, "Windows NT", minNT);
}

// Reads the whole text into entries first and writes the record afterwards, so *data is untouched
// when a line is refused. Messages belong to the latest [code] line above them. Entries are stored
// in the order of the text, and messages in the order of their numbers, however they were written.
bool language_record_from_text(const std::string& text, bool windows, const std::string& codepage,
                               std::vector<uint8_t>* data, std::string* error) {
    struct Entry {
        std::string code;
        // Indexed by message number. An empty string stands for a message that was not given.
        std::string strings[MESSAGE_COUNT];
    };
    std::vector<Entry> entries;
    size_t line_number = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // A last line without a line break ends at the end of the text; pos then moves past it and
        // the loop stops.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        line_number++;
        // Accepts files with Windows line ends. The byte has to go before the split, as the
        // message text is not trimmed at its end.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string where = "line " + std::to_string(line_number) + ": ";
        const std::string t = trim(line);
        if (t.empty() || t[0] == '#') continue;
        if (t[0] == '[') {
            const std::string code = t.size() >= 2 && t.back() == ']' ? trim(t.substr(1, t.size() - 2)) : "";
            bool known = code == "??";
            known = known || find_language(code.c_str());
            if (!known) {
                std::string codes;
                for (const LanguageRow& l : LANGUAGE_ROWS) codes += std::string(l.code) + " ";
                *error = where + t + " is not a language code of the stub (" + codes + "or ?? for every other language)";
                return false;
            }
            for (const Entry& e : entries)
                if (e.code == code) {
                    *error = where + "[" + code + "] comes twice";
                    return false;
                }
            // The reference taken by entries.back() below is fetched anew for each message line,
            // since growing the vector may move its elements.
            entries.push_back({code, {}});
            continue;
        }
        // The split uses the untrimmed line, which keeps blanks at the end of a text, and the
        // first '=', so the text may contain more of them.
        const size_t eq = line.find('=');
        if (eq == std::string::npos) {
            *error = where + "expected [code] or MESSAGE = text";
            return false;
        }
        if (entries.empty()) {
            *error = where + "a message before the first [code]";
            return false;
        }
        const std::string key = trim(line.substr(0, eq));
        const int id = message_id(key);
        if (id < 0) {
            *error = where + key + " is not a message (0 to 18, or a name such as MSG_CHOOSE_LOCATION)";
            return false;
        }
        Entry& entry = entries.back();
        std::string value = line.substr(eq + 1);
        // Drops the blanks after '='; a value of blanks alone becomes empty. Escapes are resolved
        // afterwards, so a text can still begin with a tab written as \t.
        value.erase(0, value.find_first_not_of(" \t") == std::string::npos ? value.size()
                                                                           : value.find_first_not_of(" \t"));
        std::string unescaped, converted;
        if (!unescape(value, &unescaped)) {
            *error = where + "a backslash must start \\n, \\t or \\\\";
            return false;
        }
        std::string cp = codepage;
        if (windows && entry.code != "??")
            if (const LanguageRow* l = find_language(entry.code.c_str())) cp = std::to_string(l->code_page);
        if (!to_codepage(unescaped, cp, &converted)) {
            *error = where + "the text cannot be written in code page " + cp + ", that of [" + entry.code + "]";
            return false;
        }
        // Measured after the conversion, because the limit counts stored bytes: a letter that
        // takes two bytes in UTF-8 may take one in the code page.
        if (converted.size() > MESSAGE_TEXT_LIMIT) {
            *error = where + "the text is longer than " + std::to_string(MESSAGE_TEXT_LIMIT) + " bytes";
            return false;
        }
        if (!entry.strings[id].empty()) {
            *error = where + "message " + std::to_string(id) + " comes twice in [" + entry.code + "]";
            return false;
        }
        entry.strings[id] = converted;
    }
    if (entries.empty()) {
        *error = "no [code] section";
        return false;
    }
    data->clear();
    for (const Entry& e : entries) {
        // The code fills the start of a four-byte field and zeros the rest: de is stored as 64 65
        // 00 00. A code must not be longer than the field.
        std::vector<uint8_t> body(4, 0);
        memcpy(body.data(), e.code.data(), e.code.size());
        // Messages not given are written as a lone zero byte, because a message is found by its
        // position and leaving one out would shift those after it.
        for (const std::string& s : e.strings) {
            body.insert(body.end(), s.begin(), s.end());
            body.push_back(0);
        }
        // The length includes its own four bytes. An entry with 19 empty messages has 4 + 19 + 4 =
        // 27 bytes and starts with 1B 00 00 00.
        const uint32_t length = static_cast<uint32_t>(body.size() + 4);
        // Written byte by byte, lowest first, so the result does not depend on the byte order of
        // the building machine.
        for (int i = 0; i < 4; i++) data->push_back(static_cast<uint8_t>(length >> (8 * i)));
        data->insert(data->end(), body.begin(), body.end());
    }
    return true;
}

// Appends to *records and stops at the first option that fails. Records added before that stay in
// the vector, so after false the caller must not use it for a package.
bool make_run_records(const RunOptions& o, const RunTarget& target, std::vector<PackRecord>* records,
                      std::string* error) {
    if (o.have_run) {
        std::string stored;
        if (!check_setup_program(o.run, target, &stored, error)) return false;
        records->push_back(text_record(TAG_EXE0, stored));
    }
    // Tests the mark rather than the text, so empty parameters are stored as well.
    if (o.have_args) {
        std::string converted;
        if (!to_codepage(o.args, target.codepage, &converted)) {
            *error = "--args: the text cannot be written in code page " + target.codepage;
            return false;
        }
        records->push_back(text_record(TAG_PRMS, converted));
    }
    if (o.pass_args) records->push_back(flag_record(TAG_WPRM));
    if (o.have_dir) {
        std::string stored;
        if (!check_folder(o.dir, target, &stored, error)) return false;
        records->push_back(text_record(TAG_DIR0, stored));
    }
    if (o.ask_dir) records->push_back(flag_record(TAG_ADES));
    if (o.ask_dir_on_failure) records->push_back(flag_record(TAG_ADEE));
    if (o.exact_dir) records->push_back(flag_record(TAG_ODES));
    if (o.delete_after) records->push_back(flag_record(TAG_DELD));
    for (const auto& [tag, option, path] : {std::tuple{TAG_INFO, "--info", &o.info}, {TAG_LCNS, "--license", &o.license}}) {
        // An empty path means the option was not given.
        if (path->empty()) continue;
        PackRecord r;
        if (!window_text_record(tag, option, *path, &r, error)) return false;
        records->push_back(std::move(r));
    }
    if (!o.lang.empty()) {
        std::vector<uint8_t> text;
        if (!read_whole_file(o.lang, &text, error)) return false;
        PackRecord r;
        r.tag = TAG_LANG;
        // The text is converted straight into the record's data. On failure the message, which
        // often starts with a line number, gets the option and the file name put in front.
        if (!language_record_from_text(std::string(text.begin(), text.end()), target.windows, target.codepage, &r.data,
                                       error)) {
            *error = "--lang " + o.lang + ": " + *error;
            return false;
        }
        records->push_back(std::move(r));
    }
    if (!o.min_windows.empty()) {
        uint32_t min9x, minNT;
        if (!parse_min_windows(o.min_windows, &min9x, &minNT, error)) return false;
        PackRecord r;
        r.tag = TAG_OS;
        // Eight bytes, the 9x code before the NT code, lowest byte first: 98se,xp is stored as 02
        // 00 00 00 0C 00 00 00.
        for (uint32_t v : {min9x, minNT})
            for (int i = 0; i < 4; i++) r.data.push_back(static_cast<uint8_t>(v >> (8 * i)));
        records->push_back(std::move(r));
    }
    // Disk and memory share one record, so either option creates it. The one not given is written
    // as zero: --require-ram 64 alone gives 00 00 00 00 40 00 00 00.
    if (o.require_disk >= 0 || o.require_ram >= 0) {
        PackRecord r;
        r.tag = TAG_CHCH;
        for (int64_t v : {o.require_disk, o.require_ram}) {
            const uint32_t word = v < 0 ? 0 : static_cast<uint32_t>(v);
            for (int i = 0; i < 4; i++) r.data.push_back(static_cast<uint8_t>(word >> (8 * i)));
        }
        records->push_back(std::move(r));
    }
    // Zero is a given value and is stored; only a negative one means no option. The limit set when
    // the option was read makes four bytes enough.
    if (o.extra_progress >= 0) {
        PackRecord r;
        r.tag = TAG_EXPR;
        for (int i = 0; i < 4; i++) r.data.push_back(static_cast<uint8_t>(o.extra_progress >> (8 * i)));
        records->push_back(std::move(r));
    }
    return true;
}
