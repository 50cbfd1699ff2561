/*
 * Builds a package from a plan and a stub, in memory first and then on disk. The sections are
 * compressed first; the entry tables, records and header blocks follow, since they quote the
 * sections' sizes. Marker, sections and tables are then scrambled as one body, its MD5 goes into a
 * trailer, and stub, body and trailer are joined in that order. Helpers throw on bad input, and
 * build_package_bytes turns that into a false return with a message. The disk step goes through a
 * temporary file, whose path is shared with a signal handler through two globals.
 */
#include "builder/package/package_writer.h"

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

#include "LzmaEnc.h"
#include "builder/host/build_times.h"
#include "builder/package/file_io.h"
#include "builder/host/host.h"
#include "builder/package/section_writer.h"
#include "common/bytes.h"
#include "common/md5.h"
#include "package/find_pattern.h"
#include "package/format.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The put functions append at the end of b, so the order of calls below is the order of the fields
// in the package.
void put8(Bytes& b, uint8_t v) { b.push_back(v); }
void put16(Bytes& b, uint16_t v) {
    uint8_t t[2];
    put_le16(t, v);
    b.insert(b.end(), t, t + 2);
}
void put32(Bytes& b, uint32_t v) {
    uint8_t t[4];
    put_le32(t, v);
    b.insert(b.end(), t, t + 4);
}
void put64(Bytes& b, uint64_t v) {
    uint8_t t[8];
    put_le64(t, v);
    b.insert(b.end(), t, t + 8);
}
void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// What the stub's progress counter reaches while it extracts, less the entry count it adds
// itself: the section decoders count every byte of sections 0 to 2, and the scheduler the
// input each stage is fed (a compiled-help stage three times).  Section 3's decoded size
// is read by nobody but the progress window, whose total it sets; the selector's own
// length there would bring the bar to the end almost at once.  The stage part is the
// stretch of the stream each stage takes, nested ones included, which is near what the
// stages are fed.
uint32_t progress_weight(const SectionSet& sections, const std::vector<PackRecord>& records) {
    // Summed in 64 bits: three 32-bit sizes plus the stage spans can pass 32 bits before the clamp
    // at the end.
    uint64_t weight = 0;
    for (unsigned s = 0; s < 3; s++) weight += sections.unpacked[s];
    for (const PackRecord& r : records) {
        if (r.tag != TAG_APOS) continue;
        // SEG_RESUME closes the innermost open stage, hence a stack. With stages opened at 100 and
        // 200 and resumes at 250 and 400, the spans are 50 and 300: bytes 200 to 250 count once
        // for each stage.
        std::vector<std::pair<uint32_t, uint32_t>> open; // (type, offset) of the live stages
        for (size_t i = 0; i + 8 <= r.data.size(); i += 8) {
            uint32_t offset = get_le32(r.data.data() + i), type = get_le32(r.data.data() + i + 4);
            if (type == SEG_FILE_START) continue;
            if (type != SEG_RESUME) {
                open.push_back({type, offset});
            } else if (!open.empty()) {
                // A resume that lies before its stage's start counts as 0; the unsigned
                // subtraction would otherwise wrap to nearly 4 GiB.
                uint64_t span = offset >= open.back().second ? offset - open.back().second : 0;
                weight += open.back().first == STAGE_CHM ? 3 * span : span;
                open.pop_back();
            }
        }
    }
    // The stub adds the entry count and any extra amount to a 32-bit total.
    constexpr uint64_t room = 0x7FFFFFFFu;
    return static_cast<uint32_t>(weight < room ? weight : room);
}

void* lzma_alloc(void*, size_t size) { return malloc(size); }
void lzma_free(void*, void* p) { free(p); }

// A header block: the decoded size, then LZMA data (dictionary 1 MiB, no end marker).
Bytes header_block(const Bytes& content) {
    Bytes out;
    put32(out, static_cast<uint32_t>(content.size()));
    // Empty content gives the four size bytes alone, with no LZMA data after them. Header blocks
    // that no table uses are written in this form.
    if (content.empty()) return out;
    CLzmaEncProps props;
    LzmaEncProps_Init(&props);
    props.level = 9;
    // The encoder's property bytes are not put into the block, so whoever decodes it has to know
    // the dictionary size and lc, lp and pb beforehand. Changing them here alone makes the blocks
    // undecodable.
    props.dictSize = HEADER_BLOCK_DICT;
    props.lc = 3;
    props.lp = 0;
    props.pb = 2;
    props.writeEndMark = 0;
    props.numThreads = 1;
    // LZMA can enlarge data it cannot pack, so the buffer is larger than the input: 10 bytes get
    // 10 + 5 + 1024 = 1039. LzmaEncode takes dest_len as the capacity and returns the length
    // written in it.
    SizeT dest_len = content.size() + content.size() / 2 + 1024;
    Bytes packed(dest_len);
    Byte prop_bytes[LZMA_PROPS_SIZE];
    SizeT prop_len = LZMA_PROPS_SIZE;
    ISzAlloc alloc = {lzma_alloc, lzma_free};
    SRes res = LzmaEncode(packed.data(), &dest_len, content.data(), content.size(), &props, prop_bytes, &prop_len, 0,
                          nullptr, &alloc, &alloc);
    if (res != SZ_OK) throw std::runtime_error("LZMA encoding of a header block failed");
    packed.resize(dest_len);
    append(out, packed);
    return out;
}

Bytes names_table(const PackagePlan& plan) {
    const PackLayout& l = plan.layout;
    Bytes t;
    size_t longest = 0;
    for (const PackEntry& e : plan.entries) longest = std::max(longest, e.name.size());
    // Chosen by the longest single name, not the longest path: 255 bytes still fit one-byte
    // lengths, 256 switch the whole table to two-byte ones.
    int encoding = l.name_encoding >= 0 ? l.name_encoding : (longest > 255 ? NAMES_LEN16 : NAMES_LEN8);
    // This prefix takes five bytes and comes before the encoding byte, so the table then starts
    // with NAMES_LONGEST_PATHS and not with the encoding.
    if (l.longest_paths) {
        uint16_t max_dir, max_file;
        longest_paths(plan.entries, &max_dir, &max_file);
        put8(t, NAMES_LONGEST_PATHS);
        put16(t, max_dir);
        put16(t, max_file);
    }
    // The table ends at the raw byte, with no names after it.
    if (l.raw_name_encoding != 0xFF) {
        put8(t, l.raw_name_encoding);
        return t;
    }
    put8(t, static_cast<uint8_t>(encoding));
    for (const PackEntry& e : plan.entries) {
        if (encoding == NAMES_ZERO_ENDED) {
            t.insert(t.end(), e.name.begin(), e.name.end());
            put8(t, 0);
        } else if (encoding == NAMES_LEN8) {
            // Reached only when the layout forces this encoding, because the automatic choice
            // takes two-byte lengths for such a name.
            if (e.name.size() > 255) throw std::length_error("name too long for one-byte lengths: " + e.name);
            put8(t, static_cast<uint8_t>(e.name.size()));
            t.insert(t.end(), e.name.begin(), e.name.end());
        } else {
            if (e.name.size() > 65535) throw std::length_error("name too long: " + e.name);
            put16(t, static_cast<uint16_t>(e.name.size()));
            t.insert(t.end(), e.name.begin(), e.name.end());
        }
    }
    return t;
}

// The size table, the planned total and next_file all select entries with this test. They have to
// agree, or the sizes would no longer line up with the concatenated contents.
bool is_data_file(const PackEntry& e) { return (e.attributes & (ENTRY_DIRECTORY | ENTRY_EMPTY_FILE)) == 0; }

// The data files' contents in entry order, read one file at a time as the sections'
// writer asks for them: reading goes on while the LZMA encoder works, and the stream is
// never held whole.
struct FilesSource {
    const PackagePlan* plan;
    size_t next_entry = 0;
    // The piece handed out points into this buffer, so it is valid only until the next call. The
    // split consumes a piece completely before it asks for another.
    Bytes data;
};

// False means either the end or a failed read; the caller tells them apart by whether error was
// filled. In a build this runs on the split's thread, which is why it takes the thread's clock.
bool next_file(void* opaque, std::span<const uint8_t>* piece, std::string* error) {
    auto* s = static_cast<FilesSource*>(opaque);
    const std::vector<PackEntry>& entries = s->plan->entries;
    while (s->next_entry < entries.size() && !is_data_file(entries[s->next_entry])) s->next_entry++;
    if (s->next_entry == entries.size()) return false;
    const PhaseClock reading = thread_phase_clock();
    const bool read = read_entry_source(entries[s->next_entry++], &s->data, error);
    phase_add("reading files (beside the LZMA)", reading);
    if (!read) return false;
    *piece = s->data;
    return true;
}

} // namespace

void longest_paths(const std::vector<PackEntry>& entries, uint16_t* max_dir, uint16_t* max_file) {
    std::vector<size_t> len(entries.size());
    size_t d = 0, f = 0;
    for (size_t i = 0; i < entries.size(); i++) {
        // Parents are 1-based and must come before their children, as scan_folder lists them, so
        // that len[p - 1] is already known. A directory "docs" of length 4 holding "a.txt" gives 5
        // + 4 + 1 = 10.
        uint32_t p = entries[i].parent;
        len[i] = entries[i].name.size() + (p ? len[p - 1] + 1 : 0);
        if (entries[i].attributes & ENTRY_DIRECTORY)
            d = std::max(d, len[i]);
        else
            f = std::max(f, len[i]);
    }
    *max_dir = static_cast<uint16_t>(std::min<size_t>(d, 0xFFFF));
    *max_file = static_cast<uint16_t>(std::min<size_t>(f, 0xFFFF));
}

std::string entry_relative_path(const std::vector<PackEntry>& entries, size_t i) {
    std::string path = entries[i].name;
    // Climbs from the entry to the top, putting each parent's name in front; it ends when a parent
    // index is 0.
    for (uint32_t p = entries[i].parent; p; p = entries[p - 1].parent) path = entries[p - 1].name + "/" + path;
    return path;
}

bool stub_holds_marker(const std::vector<uint8_t>& stub) {
    const PackageMarkers& m = package_markers();
    // Unscrambling works in place, so it gets a copy. Both forms are searched because the package
    // marker is scrambled with the body while the trailer marker is written plainly.
    Bytes unscrambled(stub);
    unscramble_bytes(unscrambled.data(), unscrambled.size());
    // The cast gives both pointers the same type, which the braced list needs to be deduced.
    for (const Bytes* hay : {&stub, static_cast<const Bytes*>(&unscrambled)}) {
        if (quick_search(hay->data(), hay->size(), m.package_marker, PACKAGE_MARKER_SIZE, false) >= 0) return true;
        if (quick_search(hay->data(), hay->size(), m.trailer_marker, TRAILER_MARKER_SIZE, false) >= 0) return true;
    }
    return false;
}

bool build_package_bytes(const PackagePlan& plan, const std::vector<uint8_t>& stub, std::vector<uint8_t>* out,
                         std::string* error, PackProgress progress, void* opaque) {
    try {
        const PackLayout& l = plan.layout;
        // The stub digest below takes stub.size() - STUB_DIGEST_START as its length, which would
        // wrap for a shorter stub.
        if (stub.size() < STUB_DIGEST_START) {
            *error = "the stub is shorter than 1024 bytes";
            return false;
        }
        SectionSet sections;
        const PhaseClock compressing = phase_clock();
        if (plan.files_from_sources) {
            FilesSource files{&plan};
            uint64_t total = 0;
            for (const PackEntry& e : plan.entries)
                if (is_data_file(e)) total += e.size;
            // The total is a promise as well as the progress scale: if the files read do not add
            // up to it, for instance because one changed since the scan, the build fails.
            write_sections_from({next_file, &files, total}, l.main_dict_exponent, &sections, progress, opaque, l.lzma);
        } else {
            write_sections(plan.stream, l.main_dict_exponent, &sections, progress, opaque, l.lzma);
        }
        phase_add("branch split and LZMA of the sections", compressing);
        // Has to follow the section writing: it reads the decoded sizes of sections 0 to 2 and
        // replaces the selector length stored for section 3.
        sections.unpacked[3] = progress_weight(sections, plan.records);

        const PhaseClock finishing = phase_clock();
        // The six tables with selectors, in table order.
        Bytes tables[6];
        tables[0] = names_table(plan);
        for (const PackEntry& e : plan.entries) put32(tables[1], e.attributes);
        for (const PackEntry& e : plan.entries)
            if (is_data_file(e)) put32(tables[2], e.size);
        for (const PackEntry& e : plan.entries) put64(tables[3], e.time);
        // Starts at the second entry: the first has no entry before it that could be its parent,
        // so nothing is stored for it. Five entries give four parents.
        for (size_t i = 1; i < plan.entries.size(); i++) put32(tables[4], plan.entries[i].parent);

        std::vector<PackRecord> records = plan.records;
        if (l.add_stub_digest) {
            PackRecord sfx5;
            sfx5.tag = TAG_SFX5;
            sfx5.data.resize(SFX5_SIZE);
            // The record holds 16 bytes of MD5 over the stub from STUB_DIGEST_START on, then the
            // length of the whole stub in 4 bytes.
            md5_digest(stub.data() + STUB_DIGEST_START, stub.size() - STUB_DIGEST_START, sfx5.data.data());
            put_le32(sfx5.data.data() + 16, static_cast<uint32_t>(stub.size()));
            records.push_back(sfx5);
        }
        uint32_t total = 0;
        // The 8 stands for tag and instance; the length fields themselves are not counted. Records
        // with 20 and 16 data bytes have lengths 28 and 24 and a total of 52, though 60 bytes
        // follow the total.
        for (const PackRecord& r : records) total += 8 + static_cast<uint32_t>(r.data.size());
        put32(tables[5], total);
        for (const PackRecord& r : records) {
            put32(tables[5], static_cast<uint32_t>(r.data.size()) + 8);
            put32(tables[5], r.tag);
            put32(tables[5], r.instance);
            append(tables[5], r.data);
        }

        // Blocks go to the tables that ask for one, in table order.
        Bytes blocks[HEADER_BLOCK_COUNT];
        // Blocks are filled without gaps: if only tables 0 and 3 ask for one, they get blocks 0
        // and 1, and the remaining blocks stay empty but are still written.
        unsigned used = 0;
        for (unsigned t = 0; t < 6; t++)
            if (l.sources[t] == TableSource::header_block) {
                if (!l.header_blocks) throw std::invalid_argument("a table asks for a header block, but none are written");
                blocks[used++] = tables[t];
            }

        Bytes area;
        put8(area, 0); // skipped
        if (l.no_tables) {
            put8(area, TABLE_CODE_NONE);
        } else {
            if (l.header_blocks) {
                put8(area, TABLE_CODE_HEADER_BLOCKS);
                for (const Bytes& b : blocks) append(area, header_block(b));
            }
            put8(area, TABLE_CODE_SECTIONS);
            put8(area, SECTION_ITEM_PACKED);
            // Packed sizes are given for four sections but dictionaries only for the LZMA ones, as
            // section 3 is the selector stored uncompressed.
            for (const Bytes& p : sections.packed) put32(area, static_cast<uint32_t>(p.size()));
            put8(area, SECTION_ITEM_UNPACKED);
            for (uint8_t e : sections.dict_exponent) put8(area, e);
            for (uint32_t u : sections.unpacked) put32(area, u);
            put8(area, SECTION_ITEM_END);
            put8(area, 1); // anything but 0 says that entry tables follow
            put32(area, static_cast<uint32_t>(plan.entries.size()));
            // Selector 1 sends the reader to the next unused header block, so this loop must go
            // through the tables in the same order as the one that filled the blocks.
            for (unsigned t = 0; t < 5; t++) {
                bool in_block = l.sources[t] == TableSource::header_block;
                put8(area, in_block ? 1 : 0);
                if (!in_block) append(area, tables[t]);
            }
            put8(area, TABLE_CODE_RECORDS);
            bool in_block = l.sources[5] == TableSource::header_block;
            put8(area, in_block ? 1 : 0);
            if (!in_block) append(area, tables[5]);
            put8(area, 0); // the byte after the record block
        }

        Bytes body;
        const PackageMarkers& m = package_markers();
        body.insert(body.end(), m.package_marker, m.package_marker + PACKAGE_MARKER_SIZE);
        put32(body, 1); // format version, for tools; the stub does not read it
        uint64_t section_bytes = 0;
        for (const Bytes& p : sections.packed) section_bytes += p.size();
        if (section_bytes > 0xFFFFFFFFu) throw std::length_error("the package's data does not fit 4 GiB");
        put32(body, static_cast<uint32_t>(section_bytes));
        put32(body, 0);
        // The data order differs from the index order in which the sizes are listed, so offsets
        // have to be worked out along 0, 3, 1, 2.
        for (int s : {0, 3, 1, 2}) append(body, sections.packed[s]);
        append(body, area);
        // Done once over the finished body, marker included, and before the MD5: the digest covers
        // the scrambled bytes as they stand in the file.
        scramble_bytes(body.data(), body.size());

        uint8_t digest[16];
        md5_digest(body.data(), body.size(), digest);
        char hex[33];
        md5_hex_upper(digest, hex);
        if (l.lowercase_digests)
            for (char& c : hex) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        Bytes trailer(m.trailer_marker, m.trailer_marker + TRAILER_MARKER_SIZE);
        // The same 32 digits are written twice, each copy ended by a newline, so 66 bytes follow
        // the trailer marker.
        std::string a = hex, b = hex;
        // Puts in a digit that is sure to differ: '0' becomes '1', anything else becomes '0'.
        if (l.damage_digest_a) a[0] = a[0] == '0' ? '1' : '0';
        if (l.damage_digest_b) b[0] = b[0] == '0' ? '1' : '0';
        trailer.insert(trailer.end(), a.begin(), a.end());
        put8(trailer, '\n');
        trailer.insert(trailer.end(), b.begin(), b.end());
        put8(trailer, '\n');

        // The caller's vector is left alone until here, so a failure in any earlier step does not
        // disturb it.
        out->clear();
        out->reserve(stub.size() + body.size() + trailer.size());
        append(*out, stub);
        append(*out, body);
        append(*out, trailer);
        if (out->size() > 0xFFFFFFFFu) throw std::length_error("the package does not fit 4 GiB");
        phase_add("tables, header blocks and digest", finishing);
        return true;
    } catch (const std::bad_alloc&) {
        *error = "out of memory while building the package";
    } catch (const std::exception& e) {
        *error = e.what();
    }
    return false;
}

namespace {

// The partial package being written, for the signal handler: a build interrupted while
// the file is written must not leave it behind.  A plain buffer, since the handler may
// only make async-signal-safe calls.
char g_partial_path[4096];
// Nonzero only while g_partial_path holds a complete path. A volatile sig_atomic_t is what a
// handler can read while the main code writes it.
volatile sig_atomic_t g_partial_set = 0;

void remove_partial_and_die(int signal_number) {
    if (g_partial_set) unlink(g_partial_path);
    // With the default action restored, raising the signal again ends the process by that signal,
    // so the parent sees the true cause. Under sigaction the signal is blocked inside the handler
    // and takes effect when it returns.
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

void set_partial(const std::string& path) {
    // Cleared before the copy and set after it, so a signal in between never unlinks a half-copied
    // path. A path that does not fit with its terminating zero is not recorded.
    g_partial_set = 0;
    if (path.size() < sizeof g_partial_path) {
        memcpy(g_partial_path, path.c_str(), path.size() + 1);
        g_partial_set = 1;
    }
}

} // namespace

void remove_partial_package_on_signals() {
#ifdef _WIN32
    // The console's Ctrl+C and Ctrl+Break arrive as these two in the C run-time library.
    for (int s : {SIGINT, SIGTERM}) signal(s, remove_partial_and_die);
#else
    struct sigaction sa = {};
    sa.sa_handler = remove_partial_and_die;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);
#endif
}

bool write_package(const PackagePlan& plan, const std::vector<uint8_t>& stub, const std::string& out_path,
                   std::string* error, PackProgress progress, void* opaque) {
    Bytes bytes;
    // The package is complete in memory before any file is created, so a failed build touches
    // nothing on disk.
    if (!build_package_bytes(plan, stub, &bytes, error, progress, opaque)) return false;
    const PhaseClock writing = phase_clock();
    // Lies beside the target, so the rename stays within one directory; the process id keeps two
    // builds of the same output apart.
    std::string temp = out_path + ".part" + std::to_string(getpid());
    // Recorded before the file exists, so that a signal during the first write already finds it;
    // unlinking a file that is not there yet merely fails.
    set_partial(temp);
    std::string why;
    if (!host_write_file(temp, bytes, &why)) {
        *error = temp + ": " + why;
        host_remove(temp);
        g_partial_set = 0;
        return false;
    }
    std::string reason;
    if (!host_rename(temp, out_path, &reason)) {
        *error = out_path + ": cannot rename the finished package into place: " + reason;
        // The file is removed before the flag is cleared: in the other order, a signal between the
        // two steps would leave it behind.
        host_remove(temp);
        g_partial_set = 0;
        return false;
    }
    // Cleared only after the rename; a signal just before this line looks for the temporary name,
    // which is gone, and leaves the finished package alone.
    g_partial_set = 0;
    phase_add("writing the package", writing);
    return true;
}
