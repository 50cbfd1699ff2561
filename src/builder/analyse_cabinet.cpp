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
#include <cstring>

#include "builder/analysers.h"
#include "builder/cabinet_analysis.h"
#include "builder/deflate/deflate_pieces.h"
#include "builder/deflate/parameter_search.h"
#include "builder/deflate/trace.h"
#include "common/bytes.h"
#include "package/find_pattern.h"
#include "package/format.h"
#include "stages/archive/cabinet_stage.h"

namespace {

using Bytes = std::vector<uint8_t>;

bool overlaps_taken(const AnalyserRun& run, uint64_t begin, uint64_t end) {
    for (const auto& [b, e] : run.taken)
        if (begin < e && b < end) return true;
    return false;
}

Bytes cab_record_bytes(const std::vector<uint16_t>& fixups) {
    Bytes r(cab_record_size(static_cast<uint32_t>(fixups.size())));
    put_cab_record(CAB_NO_OVERRIDE, fixups.data(), static_cast<uint32_t>(fixups.size()), r.data());
    return r;
}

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
            if (find_raw_parameters(file.subspan(r.start, r.length), *r.data, have_hint ? &hint : nullptr, -1, &r.raw,
                                    counters)) {
                hint = r.raw;
                have_hint = true;
                items.push_back(r);
            }
        }
    }
    if (items.empty()) return {};
    FilePiece p = stream_list_piece(file, items);
    p.form = "cabinet streams";
    // The cabinet's bytes before the first stream and after the last belong to the piece.
    Bytes input(file.begin() + static_cast<long>(cab.start), file.begin() + static_cast<long>(items.front().start));
    input.insert(input.end(), p.input.begin(), p.input.end());
    p.input = std::move(input);
    StreamDescriptor first;
    parse_stream_descriptor(p.record.data() + 1, &first);
    first.prefix_len += static_cast<uint32_t>(items.front().start - cab.start);
    put_stream_descriptor(&first, p.record.data() + 1);
    const uint64_t end = cab.start + cab.size;
    uint8_t* term = p.record.data() + p.record.size() - STREAM_DESCRIPTOR_SIZE;
    StreamDescriptor last;
    parse_stream_descriptor(term, &last);
    last.suffix_len = static_cast<uint32_t>(end - p.end);
    put_stream_descriptor(&last, term);
    p.input.insert(p.input.end(), file.begin() + static_cast<long>(p.end), file.begin() + static_cast<long>(end));
    p.begin = cab.start;
    p.end = end;
    return p;
}

} // namespace

bool cabinet_recognise(std::span<const uint8_t> bytes) {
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
        result->streams_found += n;
        result->deflated_bytes += compressed;
        const std::span<const uint8_t> want = file.subspan(cab.start, cab.size);
        FilePiece p = cabinet_piece(file, cab, {});
        bool ok = rebuild_matches(p.type, p.input, p.record, want);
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
        bool independent = n > 0;
        for (const CabFolderInfo& f : cab.folders) independent = independent && f.independent;
        if (!independent) continue;
        // The engine verifies the stream list.
        std::vector<Bytes> datas;
        FilePiece s = cabinet_streams_piece(file, cab, run.counters, &datas);
        if (s.type) result->pieces.push_back(std::move(s));
    }
    if (!lzx_left.empty() && result->note.empty()) result->note = "LZX cabinet left plain: " + lzx_left;
}
