// The cabinet row: cabinets ("MSCF") anywhere in a file, MSI files and self-extractors
// included.  A cabinet the stub's own MSZIP encoder gives back (stored folders, or MSZIP
// blocks of the cabinet tool the encoder imitates, with the distances of the matches that
// end its full blocks taken from the cabinet) becomes one type-2 stage.  Otherwise, when
// its MSZIP blocks need no dictionary (zlib-made cabinets: gcab, wixl, msibuild, Wine),
// each block is a raw deflate stream of one stream-list stage, the cabinet's headers and
// stored blocks its plain bytes.  A cabinet with LZX folders becomes a type-2 stage that the
// stub rebuilds through the system's cabinet library, where this builder has that library
// to extract it and make it again (a Windows builder) and the result is the cabinet; the
// package then carries the library shim (TAG_DLLS).  Anything else stays as it is.
#include "builder/analysers/archive/cabinet.h"

#include <cstring>
#include <zlib.h>

#include "builder/analysers/core/analyser_table.h"
#include "builder/analysers/core/deflate_pieces.h"
#include "builder/deflate/parameter_search.h"
#include "builder/deflate/trace.h"
#include "builder/host/host.h"
#include "common/bytes.h"
#include "package/find_pattern.h"
#include "package/format.h"
#include "stages/archive/cabinet_stage.h"

namespace {

// Scans a file for the cabinet signature, reads each hit strictly into a CabinetInfo with its
// folders' bytes expanded, and turns what it accepts into pieces for the package. Control runs
// from cabinet_plan through find_cabinets to parse_cabinet, and the CabinetInfo carries offsets,
// blocks and expanded data onwards. The functions that build pieces index files, folders and
// blocks without checks of their own, so they may be given only a CabinetInfo that parse_cabinet
// accepted. A type-2 piece goes into the result only after rebuild_matches has compared it with
// the file's bytes; the stream-list fallback goes in unverified.
bool fail(std::string* why, const char* text) {
    if (why) *why = text;
    return false;
}

// Raw inflate of one MSZIP block's deflate data; dictionary may be empty.
bool inflate_block(std::span<const uint8_t> deflate, std::span<const uint8_t> dictionary, size_t expect,
                   std::vector<uint8_t>* out) {
    // Window bits of -15 select raw deflate with a 32 KiB window, without a zlib header or
    // checksum. Damage therefore shows only in the checks on the end of the stream, the input left
    // over and the length.
    z_stream s = {};
    if (inflateInit2(&s, -15) != Z_OK) return false;
    bool ok = dictionary.empty() ||
              inflateSetDictionary(&s, dictionary.data(), static_cast<uInt>(dictionary.size())) == Z_OK;
    const size_t base = out->size();
    // The buffer gets one byte more than expected, so a stream that inflates to more than its
    // block states is noticed: total_out then differs from expect. With room for exactly expect
    // bytes, the surplus would be harder to tell from a good end.
    out->resize(base + expect + 1);
    s.next_in = const_cast<Bytef*>(deflate.data());
    s.avail_in = static_cast<uInt>(deflate.size());
    s.next_out = out->data() + base;
    s.avail_out = static_cast<uInt>(expect + 1);
    if (ok) ok = inflate(&s, Z_FINISH) == Z_STREAM_END && s.avail_in == 0 && s.total_out == expect;
    // A failure cuts the output back to its old length, so the caller's vector never keeps half a
    // block. On success this drops the spare byte.
    out->resize(base + (ok ? expect : 0));
    inflateEnd(&s);
    return ok;
}

// The folder's bytes from its blocks.
bool expand_folder(std::span<const uint8_t> file, CabFolderInfo* f) {
    // The stated block sizes are added up first so that the data is allocated once instead of
    // growing block by block.
    size_t total = 0;
    for (const CabDataBlock& b : f->blocks) total += b.uncompressed;
    f->data.reserve(total);
    std::vector<uint8_t> scratch;
    for (size_t i = 0; i < f->blocks.size(); i++) {
        const CabDataBlock& b = f->blocks[i];
        std::span<const uint8_t> data = file.subspan(b.data_at, b.compressed);
        if (f->type == CAB_TYPE_NONE) {
            if (b.compressed != b.uncompressed) return false;
            f->data.insert(f->data.end(), data.begin(), data.end());
            continue;
        }
        if (b.compressed < 2 || data[0] != 'C' || data[1] != 'K') return false;
        const size_t at = f->data.size();
        // MSZIP matches may reach back into the folder's earlier output, so the dictionary is what
        // has been expanded so far, at most one block's worth. It is empty for the first block and
        // never crosses into another folder, as each folder starts with empty data.
        const size_t dict = std::min<size_t>(at, CAB_BLOCK_SIZE);
        std::vector<uint8_t> dictionary(f->data.end() - static_cast<long>(dict), f->data.end());
        if (!inflate_block(data.subspan(2), dictionary, b.uncompressed, &f->data)) return false;
        // A second inflate without the dictionary shows whether the block stands alone. The first
        // block had none anyway and needs no test, and once one block fails the flag stays false
        // and the later ones are not tried. The output goes to scratch, cleared each time because
        // inflate_block appends.
        if (f->independent && i > 0) {
            scratch.clear();
            f->independent = inflate_block(data.subspan(2), {}, b.uncompressed, &scratch);
        }
    }
    return true;
}

} // namespace

// The LZX folders' data from the files the system's cabinet library extracts, each file
// put at its place in its folder (whether they cover the folder is checked later).
bool expand_library_folders(std::span<const uint8_t> file, CabinetInfo* cab, std::string* why) {
    std::vector<std::vector<uint8_t>> files;
    std::string reason;
    if (!host_cabinet_files(file.subspan(cab->start, cab->size), &files, &reason)) {
        if (why) *why = reason;
        return false;
    }
    // Extracted files are matched to the cabinet's entries by position alone, so the counts must
    // agree before the loop pairs them up. The sizes are compared one by one below.
    if (files.size() != cab->files.size()) return fail(why, "the cabinet library extracts other files");
    for (size_t i = 0; i < files.size(); i++) {
        const CabFileInfo& f = cab->files[i];
        if (f.folder >= cab->folders.size()) return fail(why, "continued file");
        CabFolderInfo& folder = cab->folders[f.folder];
        if ((folder.type & CAB_TYPE_MASK) != CAB_TYPE_LZX) continue;
        if (files[i].size() != f.size) return fail(why, "the cabinet library extracts other files");
        // The sum is made in 64 bits because offset and size are both 32-bit fields and could
        // wrap. It is held against the blocks' stated total before the resize, so that an entry
        // with a huge offset cannot ask for gigabytes.
        const uint64_t end = static_cast<uint64_t>(f.folder_offset) + f.size;
        size_t total = 0;
        for (const CabDataBlock& b : folder.blocks) total += b.uncompressed;
        if (end > total) return fail(why, "file outside its folder");
        if (folder.data.size() < end) folder.data.resize(end);
        std::copy(files[i].begin(), files[i].end(), folder.data.begin() + f.folder_offset);
    }
    return true;
}

bool parse_cabinet(std::span<const uint8_t> file, uint64_t start, CabinetInfo* cab, std::string* why, bool take_lzx) {
    *cab = CabinetInfo{};
    if (start + CAB_HEADER_FIXED > file.size()) return fail(why, "too short");
    const uint8_t* h = file.data() + start;
    if (memcmp(h, "MSCF", 4) != 0) return fail(why, "no signature");
    cab->start = start;
    cab->size = get_le32(h + CFH_CABINET_SIZE);
    if (cab->size < CAB_HEADER_FIXED || cab->size > file.size() - start) return fail(why, "size outside the file");
    // cabinet_stage_input puts the header length into the second reserved field and zero into the
    // third, so a cabinet with values of its own there would lose them.
    if (get_le32(h + CFH_RESERVED1) || get_le32(h + CFH_RESERVED2) || get_le32(h + CFH_RESERVED3))
        return fail(why, "reserved header fields in use");
    if (h[CFH_VERSION + 1] != 1) return fail(why, "unknown format version");
    cab->flags = get_le16(h + CFH_FLAGS);
    if (cab->flags & (CAB_FLAG_PREV | CAB_FLAG_NEXT)) return fail(why, "part of a cabinet set");

    CabLayout lay;
    // The layout has to be freed on both ways out: here on failure, and below once the folder
    // entries are read. The loops in between do not return early; a new return there would have to
    // free it too.
    if (parse_cab_layout(h, cab->size, &lay).line) {
        free_cab_layout(&lay);
        return fail(why, "entries outside the cabinet");
    }
    cab->block_reserve = lay.block_reserve;
    // This becomes the highest end of the folder table and of each file entry with its name and
    // closing zero. The first data block may not start before it, or header and data would share
    // bytes.
    uint64_t entries_end = lay.folders_at + static_cast<uint64_t>(lay.folder_count) * lay.folder_entry_size;
    for (uint32_t i = 0; i < lay.file_count; i++) {
        const uint8_t* e = h + lay.file_at[i];
        CabFileInfo f;
        f.size = get_le32(e + CFFILE_SIZE);
        f.folder_offset = get_le32(e + CFFILE_FOLDER_OFFSET);
        f.folder = get_le16(e + CFFILE_FOLDER);
        cab->files.push_back(f);
        entries_end = std::max<uint64_t>(entries_end, lay.file_at[i] + CFFILE_NAME + strlen(reinterpret_cast<const char*>(e + CFFILE_NAME)) + 1);
    }
    for (uint32_t i = 0; i < lay.folder_count; i++) {
        const uint8_t* e = h + lay.folders_at + i * lay.folder_entry_size;
        CabFolderInfo f;
        f.first_block = get_le32(e + CFFOLDER_FIRST_BLOCK);
        f.type = get_le16(e + CFFOLDER_TYPE);
        const uint16_t blocks = get_le16(e + CFFOLDER_BLOCK_COUNT);
        // Only the number of blocks is known here. Their sizes and positions are filled in by the
        // walk below, after the layout has been freed.
        f.blocks.resize(blocks);
        cab->folders.push_back(std::move(f));
    }
    free_cab_layout(&lay);

    // The stage lays out the header block, then every folder's blocks one after another.
    uint64_t at = cab->folders.empty() ? cab->size : cab->folders[0].first_block;
    if (at < entries_end || at > cab->size) return fail(why, "first data block inside the entries");
    cab->header_len = static_cast<uint32_t>(at);
    const uint32_t head = CFDATA_HEADER + cab->block_reserve;
    for (CabFolderInfo& f : cab->folders) {
        // An LZX folder's type field has more in its upper bits, hence the mask. Stored and MSZIP
        // are compared with the whole field, so such a type with extra bits set is refused. The
        // library flag is set before the later checks on purpose: find_cabinets reads it from a
        // refused cabinet.
        const bool lzx = (f.type & CAB_TYPE_MASK) == CAB_TYPE_LZX;
        if (lzx && take_lzx)
            cab->library = true;
        else if (f.type != CAB_TYPE_NONE && f.type != CAB_TYPE_MSZIP)
            return fail(why, "LZX or Quantum folder");
        // Each folder must begin exactly where the previous one's last block ended, even a folder
        // without blocks. The stage input holds no positions for gaps or for another order.
        if (f.first_block != at) return fail(why, "folders out of order");
        for (size_t k = 0; k < f.blocks.size(); k++) {
            CabDataBlock& b = f.blocks[k];
            if (at + head > cab->size) return fail(why, "data block outside the cabinet");
            const uint8_t* p = h + at;
            b.checksum = get_le32(p + CFDATA_CHECKSUM);
            b.compressed = get_le16(p + CFDATA_COMPRESSED);
            b.uncompressed = get_le16(p + CFDATA_UNCOMPRESSED);
            // The stage input is made of the header block and the files' bytes, so anything other
            // than zeros in a block's reserve would have no place in it.
            for (uint32_t r = 0; r < cab->block_reserve; r++)
                if (p[CFDATA_HEADER + r]) return fail(why, "data block reserve in use");
            if (at + head + b.compressed > cab->size) return fail(why, "data block outside the cabinet");
            // Blocks must be cut at fixed places, as the input does not record where they were
            // cut. A folder of 70000 bytes has to come as 32768, 32768 and 4464; a short block is
            // accepted only at the folder's end.
            if (b.uncompressed > CAB_BLOCK_SIZE || (k + 1 < f.blocks.size() && b.uncompressed != CAB_BLOCK_SIZE))
                return fail(why, "data block of an unusual size");
            // data_at is an offset in the file while at counts from the cabinet. With a cabinet at
            // 1000, a block at 200 and a head of 8 bytes, the data lies at 1208.
            b.data_at = start + at + head;
            at += head + b.compressed;
        }
        if (!lzx && !expand_folder(file, &f)) return fail(why, "damaged data block");
    }
    if (at != cab->size) return fail(why, "bytes after the last data block");
    // This has to wait until every folder's blocks are read: the library gets the cabinet as a
    // whole, and the block sizes limit where its files may be put.
    if (cab->library && !expand_library_folders(file, cab, why)) return false;

    // Files in folder order, each folder's files back to back and covering it.
    uint32_t folder = 0;
    // cabinet_stage_input writes the files one after another in list order, which gives back the
    // folders' bytes only if the checks below hold. Files of 100 and 50 bytes must have offsets 0
    // and 100; an offset of 120 for the second leaves a gap and is refused.
    uint64_t in_folder = 0;
    for (const CabFileInfo& f : cab->files) {
        if (f.folder >= cab->folders.size()) return fail(why, "continued file");
        if (f.folder != folder) {
            if (f.folder < folder || in_folder != cab->folders[folder].data.size()) return fail(why, "files out of order");
            // A folder may be passed over without a file only when it holds no bytes, since those
            // bytes would be missing from the stage input.
            for (uint32_t skipped = folder + 1; skipped < f.folder; skipped++)
                if (!cab->folders[skipped].data.empty()) return fail(why, "files out of order");
            folder = f.folder;
            in_folder = 0;
        }
        if (f.folder_offset != in_folder) return fail(why, "files out of order");
        in_folder += f.size;
        // This bound is what lets cabinet_stage_input copy a file's range out of its folder
        // without testing it again.
        if (in_folder > cab->folders[folder].data.size()) return fail(why, "file outside its folder");
    }
    // The loop compares a folder's length when the next folder begins, so the last one used is
    // compared here, and the folders behind it must be empty.
    if (!cab->folders.empty() && in_folder != cab->folders[folder].data.size()) return fail(why, "folder bytes without a file");
    for (uint32_t later = folder + 1; later < cab->folders.size(); later++)
        if (!cab->folders[later].data.empty()) return fail(why, "folder bytes without a file");
    return true;
}

std::vector<CabinetInfo> find_cabinets(std::span<const uint8_t> file, bool take_lzx, std::string* lzx_left) {
    std::vector<CabinetInfo> found;
    uint64_t at = 0;
    while (file.size() >= 4 && at + 4 <= file.size()) {
        const int64_t hit =
            quick_search(file.data() + at, file.size() - at, reinterpret_cast<const uint8_t*>("MSCF"), 4, false);
        if (hit < 0) break;
        const uint64_t start = at + static_cast<uint64_t>(hit);
        CabinetInfo cab;
        std::string why;
        if (parse_cabinet(file, start, &cab, &why, take_lzx)) {
            // An accepted cabinet is skipped whole, so one stored inside it is not reported. After
            // a refusal the scan moves on by one byte, as a real cabinet may lie within the false
            // hit's range. A hit at 1000 with size 500 continues at 1500 if taken, at 1001 if not.
            at = start + cab.size;
            found.push_back(std::move(cab));
        } else {
            // Only the first reason is kept. The library flag tells a cabinet refused after an LZX
            // folder was met from a chance signature in other data.
            if (cab.library && lzx_left && lzx_left->empty()) *lzx_left = why;
            at = start + 1;
        }
    }
    return found;
}

std::vector<uint8_t> cabinet_stage_input(std::span<const uint8_t> file, const CabinetInfo& cab, uint16_t instance) {
    std::vector<uint8_t> in;
    // The two bytes in front are the instance, low byte first. The folders' sizes stand for the
    // files' here, because parse_cabinet made sure the files cover them.
    size_t total = 2 + cab.header_len;
    for (const CabFolderInfo& f : cab.folders) total += f.data.size();
    in.reserve(total);
    in.push_back(static_cast<uint8_t>(instance));
    in.push_back(static_cast<uint8_t>(instance >> 8));
    const size_t h = in.size();
    in.insert(in.end(), file.begin() + static_cast<long>(cab.start),
              file.begin() + static_cast<long>(cab.start + cab.header_len));
    // Byte 0 altered: the package's own scan for cabinets must not find this one again.
    in[h + CFH_SIGNATURE] = 0;
    put_le32(in.data() + h + CFH_RESERVED2, cab.header_len);
    put_le32(in.data() + h + CFH_RESERVED3, 0);
    for (const CabFileInfo& f : cab.files) {
        const std::vector<uint8_t>& d = cab.folders[f.folder].data;
        in.insert(in.end(), d.begin() + f.folder_offset, d.begin() + f.folder_offset + f.size);
    }
    return in;
}
namespace {

using Bytes = std::vector<uint8_t>;

bool overlaps_taken(const AnalyserRun& run, uint64_t begin, uint64_t end) {
    // The ranges are half open, so neighbours do not collide: 100 to 200 and 200 to 300 are no
    // overlap.
    for (const auto& [b, e] : run.taken)
        if (begin < e && b < end) return true;
    return false;
}

Bytes cab_record_bytes(const std::vector<uint16_t>& fixups) {
    Bytes r(cab_record_size(static_cast<uint32_t>(fixups.size())));
    put_cab_record(CAB_NO_OVERRIDE, fixups.data(), static_cast<uint32_t>(fixups.size()), r.data());
    return r;
}

// The sum is added to *compressed without resetting it, so callers start it at zero. It includes
// each block's two signature bytes.
uint32_t mszip_blocks(const CabinetInfo& cab, uint64_t* compressed) {
    uint32_t n = 0;
    for (const CabFolderInfo& f : cab.folders)
        if (f.type == CAB_TYPE_MSZIP)
            for (const CabDataBlock& b : f.blocks) {
                n++;
                *compressed += b.compressed;
            }
    return n;
}

// The cabinet as one type-2 stage; the engine puts the record's instance in front.
FilePiece cabinet_piece(std::span<const uint8_t> file, const CabinetInfo& cab, const std::vector<uint16_t>& fixups) {
    FilePiece p;
    p.type = STAGE_CABINET;
    p.form = "cabinet";
    p.begin = cab.start;
    p.end = cab.start + cab.size;
    // The byte counts below cover MSZIP folders only. Stored folders add nothing, and cabinet_plan
    // adds the LZX ones itself.
    p.input = cabinet_stage_input(file, cab, 0);
    p.record = cab_record_bytes(fixups);
    uint64_t compressed = 0;
    p.streams = mszip_blocks(cab, &compressed);
    p.rebuilt_bytes = compressed;
    for (const CabFolderInfo& f : cab.folders)
        if (f.type == CAB_TYPE_MSZIP) p.expanded_bytes += f.data.size();
    return p;
}

// The distances the cabinet tool gave the matches that end its full blocks: the own
// encoder takes them in this order where its own match ends there too.
std::vector<uint16_t> block_end_distances(std::span<const uint8_t> file, const CabinetInfo& cab) {
    std::vector<uint16_t> d;
    for (const CabFolderInfo& f : cab.folders) {
        if (f.type != CAB_TYPE_MSZIP) continue;
        for (const CabDataBlock& b : f.blocks) {
            DeflateTrace t;
            // A full block is where the size limit, not the data, can cut the last match, so
            // shorter blocks are passed over. The second test also keeps the subtraction of the
            // two signature bytes below from wrapping.
            if (b.uncompressed != CAB_BLOCK_SIZE || b.compressed < 2) continue;
            if (trace_deflate(file.subspan(b.data_at + 2, b.compressed - 2u), &t, false, CAB_BLOCK_SIZE) && t.ends_with_match &&
                d.size() < CAB_MAX_FIXUPS)
                d.push_back(static_cast<uint16_t>(t.last_distance));
        }
    }
    return d;
}

// Independent MSZIP blocks as raw deflate streams of one stream list covering the cabinet.
FilePiece cabinet_streams_piece(std::span<const uint8_t> file, const CabinetInfo& cab, SearchCounters* counters,
                                std::vector<Bytes>* datas) {
    std::vector<RebuiltStream> items;
    RawParameters hint;
    bool have_hint = false;
    size_t blocks = 0;
    for (const CabFolderInfo& f : cab.folders)
        if (f.type == CAB_TYPE_MSZIP) blocks += f.blocks.size();
    // The count matches the loop below, which adds one entry for each MSZIP block. If the vector
    // had to grow, its entries would move and the data pointers already in items would dangle.
    datas->reserve(blocks); // the items point into it
    for (const CabFolderInfo& f : cab.folders) {
        if (f.type != CAB_TYPE_MSZIP) continue;
        size_t at = 0;
        for (const CabDataBlock& b : f.blocks) {
            datas->emplace_back(f.data.begin() + static_cast<long>(at), f.data.begin() + static_cast<long>(at + b.uncompressed));
            at += b.uncompressed;
            RebuiltStream r;
            r.start = b.data_at + 2;
            r.length = b.compressed - 2u;
            r.data = &datas->back();
            // The parameters found for one block are the hint for the next, as one tool usually
            // made them all. A block without a match is left out of items and so stays among the
            // plain bytes, and the hint from the last success is kept.
            if (find_raw_parameters(file.subspan(r.start, r.length), *r.data, have_hint ? &hint : nullptr, -1, &r.raw,
                                    counters)) {
                hint = r.raw;
                have_hint = true;
                items.push_back(r);
            }
        }
    }
    // An empty piece has type 0, which cabinet_plan takes as nothing to add.
    if (items.empty()) return {};
    FilePiece p = stream_list_piece(file, items);
    p.form = "cabinet streams";
    // The cabinet's bytes before the first stream and after the last belong to the piece.
    Bytes input(file.begin() + static_cast<long>(cab.start), file.begin() + static_cast<long>(items.front().start));
    input.insert(input.end(), p.input.begin(), p.input.end());
    p.input = std::move(input);
    StreamDescriptor first;
    parse_stream_descriptor(p.record.data() + 1, &first);
    // The bytes put in front of the input must be counted in the first descriptor too. With the
    // cabinet at 1000 and its first stream at 1100, the prefix grows by 100.
    first.prefix_len += static_cast<uint32_t>(items.front().start - cab.start);
    put_stream_descriptor(&first, p.record.data() + 1);
    const uint64_t end = cab.start + cab.size;
    uint8_t* term = p.record.data() + p.record.size() - STREAM_DESCRIPTOR_SIZE;
    StreamDescriptor last;
    parse_stream_descriptor(term, &last);
    // The last descriptor closes the list and takes the bytes after the final stream. With that
    // stream ending at 1900 and the cabinet at 2000, the suffix is 100. This and the copy below
    // need the old p.end, so it is changed only afterwards.
    last.suffix_len = static_cast<uint32_t>(end - p.end);
    put_stream_descriptor(&last, term);
    p.input.insert(p.input.end(), file.begin() + static_cast<long>(p.end), file.begin() + static_cast<long>(end));
    p.begin = cab.start;
    p.end = end;
    return p;
}

} // namespace

bool cabinet_recognise(std::span<const uint8_t> bytes) {
    // A hit anywhere is enough here; whether it is a real cabinet is left to parse_cabinet.
    return bytes.size() >= CAB_HEADER_FIXED && quick_search(bytes.data(), bytes.size(), reinterpret_cast<const uint8_t*>("MSCF"), 4, false) >= 0;
}

void cabinet_plan(std::span<const uint8_t> file, const AnalyserRun& run, AnalyserResult* result) {
    std::string lzx_left;
    for (const CabinetInfo& cab : find_cabinets(file, true, &lzx_left)) {
        if (overlaps_taken(run, cab.start, cab.start + cab.size)) continue;
        if (cab.library) {
            // The stage hands the files to the library, which makes the whole cabinet.
            FilePiece p = cabinet_piece(file, cab, {});
            p.shared_record = TAG_DLLS;
            // cabinet_piece counted the MSZIP folders, so only the LZX ones are added here.
            for (const CabFolderInfo& f : cab.folders) {
                if ((f.type & CAB_TYPE_MASK) != CAB_TYPE_LZX) continue;
                for (const CabDataBlock& b : f.blocks) p.rebuilt_bytes += b.compressed;
                p.expanded_bytes += f.data.size();
            }
            if (rebuild_matches(p.type, p.input, p.record, file.subspan(cab.start, cab.size))) {
                p.verified = true;
                result->pieces.push_back(std::move(p));
            } else {
                result->verify_failures++;
                if (result->note.empty())
                    result->note = "LZX cabinet left plain: the system's cabinet library does not make it again as it is";
            }
            continue;
        }
        uint64_t compressed = 0;
        const uint32_t n = mszip_blocks(cab, &compressed);
        // These totals are raised before any rebuild is tried, so they also count blocks that end
        // up plain.
        result->streams_found += n;
        result->deflated_bytes += compressed;
        const std::span<const uint8_t> want = file.subspan(cab.start, cab.size);
        FilePiece p = cabinet_piece(file, cab, {});
        bool ok = rebuild_matches(p.type, p.input, p.record, want);
        // The plain encoder is tried first because it needs no fixups in the record. The second
        // try changes only the record, as the input does not depend on the distances.
        if (!ok && n > 0) {
            const std::vector<uint16_t> fixups = block_end_distances(file, cab);
            if (!fixups.empty()) {
                p.record = cab_record_bytes(fixups);
                ok = rebuild_matches(p.type, p.input, p.record, want);
            }
        }
        if (ok) {
            p.verified = true;
            result->pieces.push_back(std::move(p));
            continue;
        }
        // One dependent block in any folder rules out the stream list, whose streams are inflated
        // without a dictionary. Stored folders keep the flag's default of true and do not stand in
        // the way.
        bool independent = n > 0;
        for (const CabFolderInfo& f : cab.folders) independent = independent && f.independent;
        if (!independent) continue;
        // The engine verifies the stream list.
        std::vector<Bytes> datas;
        FilePiece s = cabinet_streams_piece(file, cab, run.counters, &datas);
        if (s.type) result->pieces.push_back(std::move(s));
    }
    // A note already set by a failed rebuild above is kept.
    if (!lzx_left.empty() && result->note.empty()) result->note = "LZX cabinet left plain: " + lzx_left;
}
