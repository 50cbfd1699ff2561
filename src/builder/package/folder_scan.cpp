/*
 * Turns a folder tree into a flat list of package entries, depth first, and refuses names and path
 * lengths that could not be extracted on Windows. scan_folder checks the root and starts the
 * recursive walk, which appends to the caller's vector and stops at the first failure, leaving the
 * entries found so far in it. The case clash check and the code page conversion are separate
 * passes over the finished list. The clash check decodes names as UTF-8, so it must see them
 * before convert_entry_names rewrites them.
 */
#include "builder/package/folder_scan.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "builder/host/code_page.h"
#include "builder/host/host.h"
#include "package/format.h"

namespace {

struct Walker {
    std::vector<PackEntry>* entries;
    std::string* error;
    std::set<std::pair<uint64_t, uint64_t>> open_dirs; // the directories on the current path

    bool fail(const std::string& what) {
        *error = what;
        return false;
    }

    // parent is the 1-based position of dir's own entry in the list, or 0 for the root, which gets
    // no entry. parent_len is the length in bytes of dir's path inside the package, not on disk.
    bool walk(const std::string& dir, uint32_t parent, size_t parent_len) {
        std::vector<std::string> names;
        std::string reason;
        if (!host_list_folder(dir, &names, &reason)) return fail(dir + ": cannot read the folder: " + reason);
        // Byte order, so the entry list does not depend on the order in which the host lists a
        // folder.
        std::sort(names.begin(), names.end());

        for (const std::string& name : names) {
            const std::string path = dir + "/" + name;
            std::string problem = windows_name_problem(name);
            if (!problem.empty()) return fail(path + ": " + problem);
            HostFileInfo st;
            if (!host_file_info(path, &st, &reason)) return fail(path + ": " + reason);
            // The separator counts only below the root: "bc" in folder "a" gives 1 + 1 + 2 = 4,
            // while "bc" at the top gives 2.
            const size_t rel_len = parent_len + (parent_len ? 1 : 0) + name.size();
            PackEntry entry;
            entry.name = name;
            entry.parent = parent;
            entry.time = st.filetime;
            if (st.is_dir) {
                if (rel_len + 2 > MAX_DIR_PATH)
                    return fail(path + ": the folder's path inside the package is too long to extract (" +
                                std::to_string(rel_len) + " bytes; at most " + std::to_string(MAX_DIR_PATH - 2) + ")");
                // Only folders on the current path count, so a folder reached through two sibling
                // links is packaged twice, while a loop, which would recurse without end, is
                // refused.
                if (open_dirs.count({st.volume, st.id}))
                    return fail(path + ": a link leads back into a folder above it");
                entry.attributes = ENTRY_DIRECTORY;
                entries->push_back(entry);
                // Taken after the push, so it is the folder's position counted from 1, and 0 stays
                // free to mean the root. Children come after their folder in the list.
                const uint32_t index = static_cast<uint32_t>(entries->size());
                open_dirs.insert({st.volume, st.id});
                if (!walk(path, index, rel_len)) return false;
                open_dirs.erase({st.volume, st.id});
            } else if (st.is_file) {
                if (rel_len + 2 > MAX_FILE_PATH)
                    return fail(path + ": the file's path inside the package is too long to extract (" +
                                std::to_string(rel_len) + " bytes; at most " + std::to_string(MAX_FILE_PATH - 2) + ")");
                // Keeps the cast to the entry's 32-bit size below from losing bits.
                if (st.size >= 0x100000000ull)
                    return fail(path + ": files of 4 GiB or more cannot be packaged");
                if (!host_readable(path, &reason)) return fail(path + ": cannot read the file: " + reason);
                entry.attributes = 0x20; // archive, as Windows sets it on a file written
                if (st.read_only) entry.attributes |= 0x01;
                entry.size = static_cast<uint32_t>(st.size);
                if (entry.size == 0) entry.attributes |= ENTRY_EMPTY_FILE;
                entry.source = path;
                entries->push_back(entry);
            } else {
                return fail(path + ": not a regular file or folder");
            }
        }
        return true;
    }
};

// The name as Windows compares it: every character of the Basic Multilingual Plane
// upper-cased by the simple one-to-one mapping (as the file system's upcase table does;
// no "ß" to "SS"), characters beyond it kept, since Windows upcases UTF-16 units one by
// one and leaves surrogates alone.  Bytes that are no UTF-8 are kept as they are.
std::u32string windows_folded(const std::string& name) {
    std::u32string out;
    for (size_t i = 0; i < name.size();) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        // The lead byte gives the sequence length, 0 for a byte that cannot start one. For C3 A9,
        // C3 >> 5 is 6, so the length is 2 and cp starts as 3; the next byte makes it (3 << 6) |
        // 29 hex = E9 hex.
        const unsigned len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        char32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
        bool valid = len != 0 && i + len <= name.size();
        for (unsigned k = 1; valid && k < len; k++) {
            const unsigned char d = static_cast<unsigned char>(name[i + k]);
            valid = (d >> 6) == 2;
            cp = (cp << 6) | (d & 0x3F);
        }
        if (!valid) {
            out.push_back(0x110000 + c); // outside Unicode: equal only to the same byte
            // Only the one bad byte is passed over, so a valid character right after it is still
            // decoded.
            i++;
            continue;
        }
        if (cp < 0x10000) cp = host_windows_upcase(cp);
        out.push_back(cp);
        i += len;
    }
    return out;
}

} // namespace

std::string windows_case_clash(const std::vector<PackEntry>& entries) {
    std::map<std::pair<uint32_t, std::u32string>, size_t> seen; // (parent, folded name) -> entry
    std::string clash;
    for (size_t i = 0; i < entries.size() && clash.empty(); i++) {
        // The parent is part of the key, so equal names in different folders do not clash. A
        // failed insert leaves the earlier entry in place, and at leads to it for the message.
        auto [at, fresh] = seen.insert({{entries[i].parent, windows_folded(entries[i].name)}, i});
        if (!fresh)
            clash = entry_relative_path(entries, at->second) + " and " + entry_relative_path(entries, i) +
                    ": the names differ only in case, and Windows cannot hold both in one folder";
    }
    return clash;
}

// Returns an empty string when the name is acceptable. The name must not be empty, since its last
// character is read.
std::string windows_name_problem(const std::string& name) {
    if (name.size() > 65535) return "the name is longer than 65535 bytes";
    for (unsigned char c : name) {
        if (c < 32) return "the name holds a control character, which Windows does not allow in file names";
        // strchr would also match the terminating zero, but a zero byte has already been turned
        // away as a control character.
        if (strchr("<>:\"/\\|?*", c)) return std::string("the name holds '") + static_cast<char>(c) +
                                               "', which Windows does not allow in file names";
    }
    if (name.back() == ' ' || name.back() == '.') return "Windows does not allow a name that ends with a space or a dot";
    // Device names count whatever the extension: "con.tar.gz" is cut at the first dot to "CON",
    // and "nul .txt" becomes "NUL" once the space is dropped. The comparison is exact, so "COM10"
    // passes.
    std::string base = name.substr(0, name.find('.'));
    for (char& c : base) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    static const char* reserved[] = {"CON", "PRN", "AUX", "NUL", "COM1", "COM2", "COM3", "COM4", "COM5", "COM6",
                                     "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7",
                                     "LPT8", "LPT9"};
    for (const char* r : reserved)
        if (base == r) return "\"" + name + "\" is a device name on Windows and cannot be a file name";
    return "";
}

bool scan_folder(const std::string& root, std::vector<PackEntry>* entries, std::string* error) {
    HostFileInfo st;
    std::string reason;
    if (!host_file_info(root, &st, &reason)) {
        *error = root + ": " + reason;
        return false;
    }
    if (!st.is_dir) {
        *error = root + ": not a folder";
        return false;
    }
    Walker w{entries, error, {}};
    // The root is on every path, so a link back to it is caught as well.
    w.open_dirs.insert({st.volume, st.id});
    std::string base = root;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return w.walk(base, 0, 0);
}

// Names are replaced in place, so on failure the entries before the failing one are already
// converted. source is left alone, and the files are still opened by their paths on disk.
bool convert_entry_names(std::vector<PackEntry>* entries, const std::string& codepage, std::string* error) {
    if (is_utf8_code_page(codepage)) return true;
    for (size_t i = 0; i < entries->size(); i++) {
        PackEntry& e = (*entries)[i];
        std::string converted;
        switch (utf8_to_code_page(e.name, codepage, &converted)) {
        case CodePageResult::ok:
            e.name = std::move(converted);
            break;
        case CodePageResult::unknown:
            *error = "unknown code page " + codepage;
            return false;
        case CodePageResult::cannot_hold:
            *error = entry_relative_path(*entries, i) + ": the name cannot be written in code page " + codepage;
            return false;
        }
    }
    return true;
}
