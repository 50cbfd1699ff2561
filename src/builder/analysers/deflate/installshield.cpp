/*
 * Turns a cabinet header and its volumes into the input and record of one rebuild stage, so that
 * the files' data can be stored expanded. plan_iscab_cabinets walks the package's entries and
 * offers each recognised header to plan_iscab, which lists the files, expands them in order and
 * keeps the rest (header, volume names, leading bytes) in the record. A plan is accepted only
 * after the stage itself, run in memory, has given back the same bytes. A cabinet that does not
 * fit is left as it was with a note, while volumes of an accepted one are removed from the entry
 * list and the remaining entries renumbered.
 */
#include "builder/analysers/deflate/installshield.h"

#include "builder/analysers/core/memory_io.h"
#include "builder/host/host.h"

#include <zlib.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <map>
#include <span>

#include "common/bytes.h"
#include "stages/deflate/chunk_deflate.h"
#include "package/format.h"
#include "stages/deflate/iscab_stage.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Compares by subtraction because offset + len could wrap: with offset 10, a len of 2^64 - 5 would
// sum to 5 and pass for a size of 100, while here len is held against 90.
bool inside(uint64_t offset, uint64_t len, uint64_t size) { return offset <= size && len <= size - offset; }

// The layout a version word asks for: the major version sits in bits 12-15 (0 for the
// oldest headers, which are version 5's one-file layout).
const IscabLayout* layout_of(uint32_t word) { return ((word >> 12) & 0xF) >= 6 ? &ISCAB_V6 : &ISCAB_V5; }

// One file descriptor in a form common to both layouts. The offset counts from the start of the
// volume, or from the start of the header file in the old one-file layout.
struct CabFile {
    uint32_t entry;  // descriptor offset in the file table
    uint16_t flags;
    // Counted from 1; layout 5 descriptors are given volume 1.
    uint16_t volume;
    uint64_t expanded, compressed, offset;
};

// The listed files (valid, with data) of the header, bounds-checked as the stage checks
// them; false when the header does not parse.
bool list_files(const Bytes& h, const IscabLayout* L, std::vector<CabFile>* files) {
    // Sizes come from the file itself, so each table is proved to lie inside its parent before a
    // pointer into it is formed: header, then descriptor, then file table, then each entry.
    if (h.size() < L->header_size) return false;
    const uint32_t desc = get_le32(&h[ISH_DESCRIPTOR_OFFSET]), desc_size = get_le32(&h[ISH_DESCRIPTOR_SIZE]);
    if (!inside(desc, desc_size, h.size()) || desc_size < ISD_FIXED_SIZE) return false;
    const uint8_t* d = &h[desc];
    // The table's offset is relative to the descriptor; the sum is made in 64 bits so that it
    // cannot wrap before the check.
    const uint64_t table = uint64_t(desc) + get_le32(d + ISD_FILE_TABLE_OFFSET);
    const uint32_t table_size = get_le32(d + ISD_FILE_TABLE_SIZE);
    if (!inside(table, table_size, h.size())) return false;
    const uint8_t* t = &h[table];
    const uint32_t dirs = get_le32(d + ISD_DIRECTORY_COUNT), count = get_le32(d + ISD_FILE_COUNT);
    // The table starts with one 4-byte offset per directory, followed in layout 5 by one per file.
    // Having this bound also keeps dirs + i below from overflowing 32 bits.
    if (!inside(0, 4 * (uint64_t(dirs) + (L->version == 5 ? count : 0)), table_size)) return false;
    const uint32_t first = L->version == 6 ? get_le32(d + ISD_FILE_DESCRIPTORS) : 0;
    const bool wide = L->wide;
    for (uint32_t i = 0; i < count; i++) {
        // Layout 6 keeps its descriptors as an array beginning at first; layout 5 finds each
        // through its offset. With 3 directories, file 0 of layout 5 has its offset at byte 12 of
        // the table.
        const uint64_t entry = L->version == 6 ? first + uint64_t(i) * L->descriptor_size : get_le32(t + 4 * (dirs + i));
        if (!inside(entry, L->descriptor_size, table_size)) return false;
        const uint8_t* e = t + entry;
        CabFile f = {};
        f.entry = static_cast<uint32_t>(entry);
        f.flags = get_le16(e + L->f_flags);
        // Skipped entries lose nothing, since the record carries the header's bytes whole.
        if (f.flags & ISF_INVALID) continue;
        f.offset = wide ? get_le64(e + L->f_data_offset) : get_le32(e + L->f_data_offset);
        if (f.offset == 0) continue;
        f.expanded = wide ? get_le64(e + L->f_expanded) : get_le32(e + L->f_expanded);
        f.compressed = wide ? get_le64(e + L->f_compressed) : get_le32(e + L->f_compressed);
        f.volume = L->version == 6 ? get_le16(e + L->f_volume) : 1;
        files->push_back(f);
    }
    return true;
}

// The file's plain data from its bytes in the volume.
bool expand(const CabFile& f, const uint8_t* packed, Bytes* out, std::string* why) {
    // Appends to out, which already holds the earlier files. The caller has checked that
    // f.compressed bytes are readable at packed. On failure out may keep a partial file, so the
    // whole plan has to be dropped.
    if (f.expanded > 0x7FFFFFFF) return *why = "a file of 2 GiB or more", false;
    const size_t start = out->size();
    if (!(f.flags & ISF_COMPRESSED)) {
        out->insert(out->end(), packed, packed + f.compressed);
        if (f.flags & ISF_OBFUSCATED) {
            uint32_t c = 0;
            iscab_deobfuscate(out->data() + start, static_cast<uint32_t>(f.compressed), &c);
        }
        if (f.compressed != f.expanded) return *why = "a stored file whose sizes differ", false;
        return true;
    }
    out->resize(start + f.expanded);
    uint64_t at = 0, made = 0;
    // Each chunk is a 16-bit length followed by that many bytes of raw deflate, with a fresh
    // inflate state, so no chunk refers back to an earlier one.
    while (at < f.compressed) {
        if (f.compressed - at < 2) return *why = "a cut chunk", false;
        const uint32_t len = get_le16(packed + at);
        at += 2;
        if (f.compressed - at < len) return *why = "a cut chunk", false;
        // Every chunk but the last holds exactly one chunk's worth of data.
        if (made % ISCAB_CHUNK_SIZE != 0) return *why = "a short chunk before the last", false;
        z_stream z = {};
        if (inflateInit2(&z, -15) != Z_OK) return *why = "no memory", false;
        // The spare byte exposes a stream that holds more than one chunk: it either makes n too
        // large or does not reach its end.
        Bytes piece(ISCAB_CHUNK_SIZE + 1);
        z.next_in = const_cast<uint8_t*>(packed + at);
        z.avail_in = len;
        z.next_out = piece.data();
        z.avail_out = static_cast<uInt>(piece.size());
        const int rc = inflate(&z, Z_FINISH);
        const uLong n = z.total_out;
        // Input left over after the stream's end is refused too, because the expanded data would
        // have no trace of it.
        const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
        inflateEnd(&z);
        if (!whole || n > ISCAB_CHUNK_SIZE || made + n > f.expanded) return *why = "a chunk that is no deflate stream of one chunk", false;
        std::memcpy(out->data() + start + made, piece.data(), n);
        made += n;
        at += len;
    }
    if (made != f.expanded) return *why = "chunks that do not hold the file's size", false;
    return true;
}

// The volume's file name for volume k (1-based) of the header's name: the number before
// the extension moves on by k - 1 and the extension becomes "cab" in the header's case.
std::string volume_name(const std::string& header_name, uint32_t k) {
    // For "data1.hdr" and k = 2 the stem is "data1", its number 1, and the result "data2.cab";
    // "DATA1.HDR" gives "DATA2.CAB". A stem without digits counts from 1, so "setup.hdr" and k = 1
    // give "setup1.cab".
    const size_t dot = header_name.rfind('.');
    const std::string stem = header_name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? "" : header_name.substr(dot + 1);
    size_t digits = stem.size();
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(stem[digits - 1]))) digits--;
    const uint32_t first = digits < stem.size() ? static_cast<uint32_t>(std::stoul(stem.substr(digits))) : 1;
    const bool upper = !ext.empty() && std::isupper(static_cast<unsigned char>(ext[0]));
    return stem.substr(0, digits) + std::to_string(first + k - 1) + (upper ? ".CAB" : ".cab");
}

// The stage's side files, in memory.
void put32(Bytes* b, uint32_t v) {
    // Lowest byte first whatever the host's order: 0x0102 becomes 02 01 00 00.
    for (int i = 0; i < 4; i++) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

} // namespace

// The size test comes first, as it makes the two reads valid. list_files tests the size again for
// the layout the version word selects.
bool is_iscab_header(const std::vector<uint8_t>& b) {
    return b.size() >= ISCAB_V5.header_size && get_le32(b.data()) == ISCAB_SIGNATURE &&
           (get_le32(b.data() + ISH_VERSION) & ISCAB_VERSION_BIT);
}

// volume_of gets a bare file name without directory and supplies the entry's index and bytes. On
// false, why is set and plan may be half filled; only a plan returned with true is usable.
bool plan_iscab(const std::vector<uint8_t>& header, const std::string& header_path,
                const std::function<bool(const std::string& name, size_t* entry, std::vector<uint8_t>* bytes)>& volume_of,
                IscabPlan* plan, std::string* why) {
    if (!is_iscab_header(header)) return *why = "no cabinet header", false;
    const uint32_t word = get_le32(header.data() + ISH_VERSION);
    const IscabLayout* L = layout_of(word);
    const bool old_layout = L->version == 5 && word <= ISCAB_OLD_LAYOUT_VERSION;
    std::vector<CabFile> files;
    if (!list_files(header, L, &files)) return *why = "a header that does not parse", false;
    if (files.empty()) return *why = "no files", false;

    const size_t slash = header_path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : header_path.substr(0, slash + 1);
    const std::string name = header_path.substr(dir.size());
    uint32_t header_len = static_cast<uint32_t>(header.size());
    Bytes old_volume;
    if (old_layout) {
        // In the old layout header and data share one file: bytes before the data base go to the
        // record as the header, and those after it act as the single volume.
        header_len = get_le32(header.data() + ISH_DATA_BASE);
        if (header_len < L->header_size || header_len > header.size()) return *why = "a data base outside the file", false;
        old_volume.assign(header.begin() + header_len, header.end());
    }
    // Old-layout offsets count from the start of the file: with a data base of 0x200, a file at
    // 0x240 lies at 0x40 in old_volume.
    const uint64_t base = old_layout ? header_len : 0;

    // The volumes in use, each with its files back to back after its leading bytes.
    std::vector<IscabVolume> volumes;
    // Parallel to volumes: the number of bytes before each volume's first file, UINT64_MAX until
    // that file is seen.
    std::vector<uint64_t> leads;
    plan->input.clear();
    uint64_t end = 0;
    auto open_volume = [&](uint32_t k) {
        IscabVolume v;
        if (old_layout) {
            v.path = dir + name + ".volume";
            v.bytes = old_volume;
        } else {
            v.path = dir + volume_name(name, k);
            size_t entry = 0;
            if (!volume_of(v.path.substr(dir.size()), &entry, &v.bytes)) return *why = "no volume " + v.path, false;
            // Only separate volume files are listed here, as the caller drops these entries from
            // the package; an old-layout volume has no entry of its own.
            plan->volumes.push_back(entry);
        }
        volumes.push_back(std::move(v));
        leads.push_back(UINT64_MAX);
        return true;
    };
    for (const CabFile& f : files) {
        if (f.flags & ISF_SPLIT) return *why = "a file split across volumes", false;
        // Volumes must be used in the order 1, 2, 3: with one open, a file in volume 2 opens the
        // next and one in volume 3 is refused. The volume being left must end exactly at its last
        // file, since the record keeps leading bytes but no trailing ones.
        if (L->version == 6 && f.volume != volumes.size()) {
            if (f.volume != volumes.size() + 1) return *why = "volumes out of order", false;
            if (!volumes.empty() && end != volumes.back().bytes.size()) return *why = "bytes after a volume's last file", false;
            if (!open_volume(f.volume)) return false;
        } else if (L->version == 5 && volumes.empty()) {
            if (!open_volume(1)) return false;
        }
        // Reached when a layout 6 descriptor names volume 0, which equals the empty list's size
        // and so opens nothing above.
        if (volumes.empty()) return *why = "a file without a volume", false;
        const Bytes& v = volumes.back().bytes;
        if (f.offset < base) return *why = "data before the data base", false;
        const uint64_t at = f.offset - base;
        if (leads.back() == UINT64_MAX) leads.back() = end = at;  // the leading bytes end here
        // The data must be contiguous in descriptor order, because the input keeps only the files'
        // contents. Two descriptors that share the same non-empty data are refused here as well.
        if (at != end) return *why = "gaps or reordered data in a volume", false;
        // An empty file still has to sit at the current end, but adds no input and does not move
        // it.
        if (f.expanded == 0) continue;
        if (!inside(at, f.compressed, v.size())) return *why = "a file past its volume's end", false;
        if (!expand(f, v.data() + at, &plan->input, why)) return false;
        end = at + f.compressed;
        plan->files++;
        plan->packed_bytes += f.compressed;
    }
    if (end != volumes.back().bytes.size()) return *why = "bytes after a volume's last file", false;

    // The record: header, each volume's name and leading bytes, no further files.
    plan->type = L->version == 6 ? STAGE_ISCAB6 : STAGE_ISCAB5;
    Bytes& r = plan->record;
    r.clear();
    put32(&r, header_len);
    r.insert(r.end(), header.begin(), header.begin() + header_len);
    for (size_t k = 0; k < volumes.size(); k++) {
        const IscabVolume& v = volumes[k];
        if (v.path.size() >= 260) return *why = "a volume path of 260 bytes or more", false;
        // The length includes the terminating zero: a 9-character path is written as 10.
        put32(&r, static_cast<uint32_t>(v.path.size() + 1));
        r.insert(r.end(), v.path.begin(), v.path.end());
        r.push_back(0);
        put32(&r, static_cast<uint32_t>(leads[k]));
        // The lead lies within the volume: end started from it, only grew, and was found equal to
        // the volume's size.
        r.insert(r.end(), v.bytes.begin(), v.bytes.begin() + static_cast<long>(leads[k]));
    }
    put32(&r, 0);

    // The proof: the stage's own rebuild must give back the header and every volume.
    MemoryIo m;
    MemorySideFiles side;
    memory_io_input(&m, plan->input);
    StageIo io = memory_stage_io(&m);
    memory_side_files(&io, &side);
    const StageRun run = {static_cast<uint32_t>(plan->input.size()), r.data(), static_cast<uint32_t>(r.size()), 0};
    const StageFailure fail = (L->version == 6 ? iscab6_rebuild : iscab5_rebuild)(&io, &run);
    if (fail.line) return *why = "the stage fails at line " + std::to_string(fail.line), false;
    // All input must be used up, and the main output is compared with the complete header file,
    // which in the old layout includes the volume data. That is why no side file is expected for
    // that layout below.
    if (m.pos != plan->input.size() || m.out != header) return *why = "the rebuilt header differs", false;
    if (side.files.size() != (old_layout ? 0 : volumes.size())) return *why = "other volumes", false;
    if (!old_layout)
        for (const IscabVolume& v : volumes)
            if (!side.files.count(v.path) || side.files[v.path] != v.bytes) return *why = "the rebuilt volume " + v.path + " differs", false;
    return true;
}

namespace {

// Reads at most limit bytes; a shorter file is no error, so callers check the size they get.
bool read_all(const std::string& path, size_t limit, Bytes* out, std::string* error) {
    FILE* f = host_fopen(path, "rb");
    if (!f) return *error = path + ": cannot open: " + std::strerror(errno), false;
    out->clear();
    uint8_t buf[65536];
    size_t n;
    while (out->size() < limit && (n = std::fread(buf, 1, std::min(sizeof buf, limit - out->size()), f)) > 0)
        out->insert(out->end(), buf, buf + n);
    // Asked before fclose, after which the stream may no longer be used.
    const bool bad = std::ferror(f);
    std::fclose(f);
    if (bad) return *error = path + ": cannot read", false;
    return true;
}

bool is_data_file(const PackEntry& e) { return !(e.attributes & (ENTRY_DIRECTORY | ENTRY_EMPTY_FILE)); }

// Ignores case, since volume_name builds the extension's case from the header's name and the files
// on disk may differ.
bool same_name(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

} // namespace

// An entry that cannot be opened or read ends the run with error set; a cabinet that cannot be
// planned only adds a note. Plans are collected under old indices and handed out under new ones
// once the list has settled.
bool plan_iscab_cabinets(PackagePlan* plan, std::map<size_t, IscabPlan>* by_entry, std::vector<std::string>* notes,
                         std::string* error) {
    std::vector<PackEntry>& entries = plan->entries;
    std::map<size_t, IscabPlan> found;  // by old index
    std::vector<bool> taken(entries.size(), false);
    for (size_t i = 0; i < entries.size(); i++) {
        const PackEntry& e = entries[i];
        if (!is_data_file(e) || taken[i]) continue;
        Bytes head;
        // Just the first bytes are read to recognise a header, so other files are not loaded
        // whole.
        if (!read_all(e.source, ISCAB_V6.header_size, &head, error)) return false;
        if (!is_iscab_header(head)) continue;
        Bytes header;
        if (!read_all(e.source, SIZE_MAX, &header, error)) return false;
        auto volume_of = [&](const std::string& name, size_t* entry, Bytes* bytes) {
            for (size_t j = 0; j < entries.size(); j++) {
                // A volume must be a data file in the header's own directory, not the header
                // itself and not already claimed by another cabinet.
                if (j == i || taken[j] || !is_data_file(entries[j]) || entries[j].parent != e.parent) continue;
                if (!same_name(entries[j].name, name)) continue;
                *entry = j;
                std::string ignored;
                // A read failure here counts as a missing volume, so the cabinet stays plain and
                // the run goes on.
                return read_all(entries[j].source, SIZE_MAX, bytes, &ignored);
            }
            return false;
        };
        IscabPlan p;
        std::string why;
        const std::string path = entry_relative_path(entries, i);
        if (!plan_iscab(header, path, volume_of, &p, &why)) {
            notes->push_back(path + ": InstallShield cabinet left plain: " + why);
            continue;
        }
        // Claimed only after the plan has succeeded, so a refused cabinet keeps its volumes as
        // ordinary entries.
        for (size_t v : p.volumes) taken[v] = true;
        found.emplace(i, std::move(p));
    }
    // Renumber without the volumes.
    std::vector<size_t> new_index(entries.size(), 0);
    std::vector<PackEntry> kept;
    for (size_t i = 0; i < entries.size(); i++) {
        if (taken[i]) continue;
        new_index[i] = kept.size();
        kept.push_back(std::move(entries[i]));
    }
    // A parent is an index plus 1, with 0 for none. If entry 2 was a volume, a file whose parent
    // is 4 (old index 3) now has new_index[3] + 1 = 3. Removed entries are data files, not
    // directories, so a directory's new index is valid.
    for (PackEntry& e : kept)
        if (e.parent) e.parent = static_cast<uint32_t>(new_index[e.parent - 1] + 1);
    entries = std::move(kept);
    for (auto& [i, p] : found) by_entry->emplace(new_index[i], std::move(p));
    return true;
}
