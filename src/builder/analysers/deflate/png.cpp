// The PNG row: a PNG file, recognised by its signature, becomes a PNG stage around a
// zlib stage that gives back its image data.
#include "builder/analysers/deflate/png.h"

#include <algorithm>
#include <cstring>

#include "builder/analysers/core/analyser_table.h"
#include "builder/deflate/inflate.h"
#include "builder/deflate/parameter_search.h"
#include "common/bytes.h"
#include "package/format.h"
#include "stages/deflate/png_stage.h"

namespace {

using Bytes = std::vector<uint8_t>;

void put32(Bytes* out, uint32_t v) {
    uint8_t b[4];
    put_le32(b, v);
    out->insert(out->end(), b, b + 4);
}

// PNG stores its numbers big-endian, while put32 writes the record little-endian. The casts come
// before the shifts because a byte of 0x80 or more shifted by 24 as a signed int would overflow.
uint32_t get_be32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// A byte run as the PNG record holds it: (n, n bytes), split where n would not fit.
void put_runs(Bytes* out, std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        const size_t n = std::min<size_t>(bytes.size(), 0x7FFFFFFF);
        put32(out, static_cast<uint32_t>(n));
        out->insert(out->end(), bytes.begin(), bytes.begin() + static_cast<long>(n));
        bytes = bytes.subspan(n);
    }
    // A zero length ends the list. The loop never writes a zero itself, so an empty span becomes
    // just this terminator.
    put32(out, 0);
}

constexpr uint8_t PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

bool starts_with(std::span<const uint8_t> bytes, const void* prefix, size_t n) {
    return bytes.size() >= n && memcmp(bytes.data(), prefix, n) == 0;
}

} // namespace

bool split_png(std::span<const uint8_t> file, PngSplit* out, std::string* why) {
    *out = PngSplit{};
    if (file.size() < 8 || memcmp(file.data(), PNG_SIGNATURE, 8) != 0) {
        *why = "no PNG signature";
        return false;
    }
    size_t pos = 8, first = 0, last_end = 0;
    std::vector<uint32_t> lengths;
    bool in_run = false, run_done = false, ended = false;
    while (!ended) {
        // A chunk takes at least 12 bytes: length, type and CRC of 4 each. pos never passes the
        // end of the file, since each chunk is checked before pos moves over it, so the
        // subtraction cannot wrap.
        if (file.size() - pos < 12) {
            *why = "a chunk runs past the end";
            return false;
        }
        const uint32_t len = get_be32(&file[pos]);
        if (len > PNG_MAX_CHUNK || file.size() - pos - 12 < len) {
            *why = "a chunk runs past the end";
            return false;
        }
        const uint8_t* type = &file[pos + 4];
        // The CRC covers type and data but not the length field: for a 100-byte chunk it runs over
        // 104 bytes and is stored at pos + 108.
        if (get_be32(&file[pos + 8 + len]) != png_crc32(0, type, len + 4)) {
            *why = "a chunk's CRC is wrong";
            return false;
        }
        const bool idat = memcmp(type, "IDAT", 4) == 0;
        if (idat) {
            // The record has room for one list of lengths between head and tail, so a second run
            // of IDAT chunks could not be expressed.
            if (run_done) {
                *why = "IDAT chunks apart";
                return false;
            }
            // A zero in the record's list of lengths is its terminator, so an empty chunk would
            // cut the list short.
            if (len == 0) {
                *why = "an empty IDAT chunk";
                return false;
            }
            if (!in_run) first = pos;
            in_run = true;
            lengths.push_back(len);
            out->image_data.insert(out->image_data.end(), type + 4, type + 4 + len);
            last_end = pos + 12 + len;
        } else if (in_run) {
            run_done = true;
        }
        ended = memcmp(type, "IEND", 4) == 0;
        pos += 12 + len;
    }
    if (lengths.empty()) {
        *why = "no IDAT chunk";
        return false;
    }
    // Record order is head runs, 0, IDAT lengths, 0, tail runs, 0. With the first IDAT at offset
    // 33, holding 100 bytes, and a 12-byte IEND after it, that gives 41 + 8 + 20 = 69 bytes.
    put_runs(&out->record, file.first(first));
    for (uint32_t l : lengths) put32(&out->record, l);
    put32(&out->record, 0);
    put_runs(&out->record, file.subspan(last_end));
    out->head_size = first;
    out->chunks = static_cast<uint32_t>(lengths.size());
    return true;
}

bool plan_png(std::span<const uint8_t> file, size_t max_expanded, PngPlan* out, SearchCounters* counters,
              std::string* why) {
    *out = PngPlan{};
    if (!split_png(file, &out->split, why)) return false;
    const Bytes& z = out->split.image_data;
    size_t consumed = 0;
    // The stream must use up the image data exactly; bytes left over after it would be missing
    // from what the zlib stage gives back.
    if (!inflate_stream(z, true, max_expanded, &out->expanded, &consumed) || consumed != z.size()) {
        *why = "image data that is no zlib stream of its own";
        return false;
    }
    // PNG writers mostly use zlib's filtered strategy: its imitation is tried first.
    ZlibEntry e;
    if (!find_zlib_parameters(z, out->expanded, nullptr, &e, counters, true)) {
        *why = "no encoder setting gives the image data back";
        return false;
    }
    e.prefix_len = 0;
    e.data_len = static_cast<uint32_t>(out->expanded.size());
    uint8_t b[ZLIB_PATCHED_ENTRY_SIZE];
    out->zlib_record.assign(b, b + put_zlib_entry(&e, b));
    return true;
}

bool png_recognise(std::span<const uint8_t> bytes) { return starts_with(bytes, PNG_SIGNATURE, 8); }

void png_plan(std::span<const uint8_t> file, const AnalyserRun& run, AnalyserResult* result) {
    PngPlan plan;
    std::string why;
    const bool ok = plan_png(file, run.options->max_zlib_data, &plan, run.counters, &why);
    // This also runs after a failure: image data gathered before plan_png gave up still counts in
    // the statistics, though no piece is added.
    if (!plan.split.image_data.empty()) {
        result->file_of_format = true;
        result->streams_found = 1;
        result->deflated_bytes = plan.split.image_data.size();
    }
    if (!ok) {
        result->note = why;
        return;
    }
    // PNG{zlib}: the PNG stage cuts the zlib stage's output into IDAT chunks.
    FilePiece zlib;
    zlib.type = STAGE_ZLIB;
    zlib.begin = 0;
    // The inner piece's range counts within the image data, not the file. Its size must be read
    // here, before image_data is moved into png.input below.
    zlib.end = plan.split.image_data.size();
    zlib.input = std::move(plan.expanded);
    zlib.record = std::move(plan.zlib_record);
    zlib.form = "PNG";
    zlib.streams = 1;
    zlib.rebuilt_bytes = zlib.end;
    zlib.expanded_bytes = zlib.input.size();
    FilePiece png;
    png.type = STAGE_PNG;
    png.begin = 0;
    png.end = file.size();
    png.input = std::move(plan.split.image_data);
    png.record = std::move(plan.split.record);
    png.form = "PNG";
    png.inner.push_back(std::move(zlib));
    result->pieces.push_back(std::move(png));
}
