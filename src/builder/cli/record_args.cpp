/*
 * Turns a command-line argument into a package record. The text is cut at the first '=', and the
 * name before it at its first colon, into tag, instance and value. The value is looked at last, so
 * a file is read only after tag and instance are accepted. On failure the record may already be
 * partly filled and must not be used.
 */
#include "builder/cli/record_args.h"

#include "builder/package/file_io.h"
#include "package/format.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

bool parse_tag(const std::string& text, uint32_t* tag) {
    // A leading digit settles that the tag is a number, so 1ABC is refused rather than read as
    // four characters.
    if (!text.empty() && isdigit(static_cast<unsigned char>(text[0]))) {
        char* end;
        errno = 0;
        unsigned long v = strtoul(text.c_str(), &end, 0);
        if (*end || errno || v > 0xFFFFFFFFul) return false;
        *tag = static_cast<uint32_t>(v);
        return true;
    }
    std::string chars;
    for (size_t i = 0; i < text.size(); i++) {
        // The two typed characters \0 count as one, so CAB\0 has the required length of four.
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '0') {
            chars.push_back(0);
            i++;
        } else {
            chars.push_back(text[i]);
        }
    }
    if (chars.size() != 4) return false;
    *tag = 0;
    // The first character ends in the highest byte: EXE0 becomes 0x45584530. The cast keeps bytes
    // above 0x7F from being sign-extended over the earlier ones.
    for (char c : chars) *tag = (*tag << 8) | static_cast<uint8_t>(c);
    return true;
}

bool parse_record_argument(const std::string& arg, PackRecord* record, std::string* error) {
    size_t eq = arg.find('=');
    if (eq == std::string::npos) {
        *error = "--record needs TAG=TEXT or TAG=@FILE, not " + arg;
        return false;
    }
    std::string name = arg.substr(0, eq), value = arg.substr(eq + 1);
    record->instance = 0;
    size_t colon = name.find(':');
    if (colon != std::string::npos) {
        char* end;
        std::string inst = name.substr(colon + 1);
        unsigned long v = strtoul(inst.c_str(), &end, 0);
        if (inst.empty() || *end) {
            *error = "--record: the instance must be a number, not " + inst;
            return false;
        }
        record->instance = static_cast<uint32_t>(v);
        name = name.substr(0, colon);
    }
    if (!parse_tag(name, &record->tag)) {
        *error = "--record: " + name + " is not a tag (four characters, \\0 for a zero byte, or a number)";
        return false;
    }
    // Checked after the tag is parsed, since the limit holds for this tag alone.
    if (record->tag == TAG_CAB && record->instance >= INPUT_RECORD_INSTANCES) {
        *error = "--record: a CAB\\0 record's instance is at most " + std::to_string(INPUT_RECORD_INSTANCES - 1) +
                 " (the cabinet stage names it in 16 bits), not " + std::to_string(record->instance);
        return false;
    }
    record->data.clear();
    if (!value.empty() && value[0] == '@') {
        std::string path = value.substr(1);
        std::string why;
        if (!read_whole_file(path, &record->data, &why)) {
            *error = "--record: " + why;
            return false;
        }
    } else {
        record->data.assign(value.begin(), value.end());
        record->data.push_back(0);
    }
    return true;
}
