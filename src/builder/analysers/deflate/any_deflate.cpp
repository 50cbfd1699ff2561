// The any-deflate row: deflate streams that no setting of the exact zlib stages gives
// back, rebuilt by the any-deflate stage (type 40) from their data and corrections.
//
// It runs after the rows of the exact stages and looks only at what they left: ZIP
// members (through the archive's directory), gzip members and zlib streams anywhere in
// the bytes no earlier row took or declined (a verified piece that did not pay), and a
// PNG file whose image data no zlib setting rebuilt (a PNG stage around a type-40
// stage).  The streams were counted by the rows that found them first, so this row
// counts none of its own.
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "builder/analysers/core/analyser_table.h"
#include "builder/analysers/deflate/png.h"
#include "builder/analysers/deflate/zip.h"
#include "builder/deflate/any_deflate_encode.h"
#include "builder/deflate/inflate.h"
#include "builder/host/build_pool.h"
#include "common/bytes.h"
#include "package/format.h"
#include "stages/deflate/any_deflate_stage.h"

namespace {

constexpr uint8_t PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr size_t ZLIB_HEADER = 2, ADLER = 4;

// gzip member fields (RFC 1952).
constexpr size_t GZIP_FIXED = 10, GZIP_TRAILER = 8;
constexpr uint8_t FHCRC = 0x02, FEXTRA = 0x04, FNAME = 0x08, FCOMMENT = 0x10, FRESERVED = 0xE0;

// A raw deflate stream found in the bytes.
struct Found {
    uint64_t start = 0, length = 0;
    std::vector<uint8_t> data;
    std::vector<uint8_t> entry;  // the stage's record entry, once planned
    bool planned = false;
};

size_t gzip_header_length(std::span<const uint8_t> b) {
    if (b.size() < GZIP_FIXED + GZIP_TRAILER || b[0] != 0x1F || b[1] != 0x8B || b[2] != 8 || (b[3] & FRESERVED))
        return 0;
    size_t at = GZIP_FIXED;
    if (b[3] & FEXTRA) {
        if (at + 2 > b.size()) return 0;
        at += 2 + get_le16(&b[at]);
    }
    for (const uint8_t text : {FNAME, FCOMMENT}) {
        if (!(b[3] & text)) continue;
        while (at < b.size() && b[at]) at++;
        at++;
    }
    if (b[3] & FHCRC) at += 2;
    return at < b.size() ? at : 0;
}

// The streams in one stretch no earlier row took, in order.
void scan_gap(std::span<const uint8_t> file, uint64_t from, uint64_t to, const OptimizeOptions& options, bool gzip,
              bool zlib, std::vector<Found>* out) {
    const std::span<const uint8_t> gap = file.subspan(from, to - from);
    const size_t limit = options.max_zlib_data;
    for (size_t pos = 0; pos + 4 <= gap.size();) {
        const std::span<const uint8_t> here = gap.subspan(pos);
        Found f;
        size_t consumed = 0, body = 0, after = 0;
        if (gzip && here[0] == 0x1F && here[1] == 0x8B && (body = gzip_header_length(here)) != 0 &&
            inflate_stream(here.subspan(body), false, limit, &f.data, &consumed) &&
            body + consumed + GZIP_TRAILER <= here.size() &&
            get_le32(&here[body + consumed + 4]) == static_cast<uint32_t>(f.data.size()) &&
            get_le32(&here[body + consumed]) ==
                static_cast<uint32_t>(crc32(0, f.data.data(), static_cast<uInt>(f.data.size())))) {
            after = body + consumed + GZIP_TRAILER;
        } else if (zlib && zlib_header_valid(here[0], here[1]) && inflate_stream(here, true, limit, &f.data, &consumed) &&
                   consumed > ZLIB_HEADER + ADLER) {
            body = ZLIB_HEADER;
            consumed -= ZLIB_HEADER + ADLER;
            after = body + consumed + ADLER;
        } else {
            pos++;
            continue;
        }
        if (consumed >= options.min_zlib_length) {
            f.start = from + pos + body;
            f.length = consumed;
            out->push_back(std::move(f));
        }
        pos += after;
    }
}

// One type-40 stage over streams of one stretch: each entry's prefix is the gap before it.
FilePiece stage_piece(std::span<const uint8_t> bytes, std::vector<Found*>& items) {
    FilePiece p;
    p.type = STAGE_ANY_DEFLATE;
    p.form = "deflate from any encoder";
    p.begin = items.front()->start;
    uint64_t at = p.begin;
    for (Found* f : items) {
        std::vector<uint8_t> entry = f->entry;
        put_le32(entry.data(), static_cast<uint32_t>(f->start - at));
        p.input.insert(p.input.end(), bytes.begin() + static_cast<ptrdiff_t>(at),
                       bytes.begin() + static_cast<ptrdiff_t>(f->start));
        p.input.insert(p.input.end(), f->data.begin(), f->data.end());
        p.record.insert(p.record.end(), entry.begin(), entry.end());
        at = f->start + f->length;
        p.streams++;
        p.rebuilt_bytes += f->length;
        p.expanded_bytes += f->data.size();
    }
    p.end = at;
    return p;
}

// A PNG file whose image data is a zlib stream the exact stages could not give back.
bool png_piece(std::span<const uint8_t> file, const OptimizeOptions& options, AnalyserResult* result) {
    PngSplit split;
    std::string why;
    if (!split_png(file, &split, &why)) return false;
    const std::span<const uint8_t> image(split.image_data);
    std::vector<uint8_t> data;
    size_t consumed = 0;
    if (image.size() < ZLIB_HEADER + ADLER || !zlib_header_valid(image[0], image[1]) ||
        !inflate_stream(image, true, options.max_zlib_data, &data, &consumed) || consumed != image.size())
        return false;
    std::vector<uint8_t> entry;
    size_t length = 0;
    if (!plan_any_deflate(image.subspan(ZLIB_HEADER, image.size() - ZLIB_HEADER - ADLER), data, &entry, &length,
                          &why) ||
        length != image.size() - ZLIB_HEADER - ADLER) {
        result->note = "any-deflate: " + why;
        return true;
    }
    put_le32(entry.data(), ZLIB_HEADER);
    // PNG{any-deflate}: the inner stage writes the zlib header, the stream, and copies the
    // Adler-32 after it.
    FilePiece inner;
    inner.type = STAGE_ANY_DEFLATE;
    inner.begin = 0;
    inner.end = image.size();
    inner.input.assign(image.begin(), image.begin() + ZLIB_HEADER);
    inner.input.insert(inner.input.end(), data.begin(), data.end());
    inner.input.insert(inner.input.end(), image.end() - ADLER, image.end());
    inner.record = std::move(entry);
    inner.form = "PNG (deflate from any encoder)";
    inner.streams = 1;
    inner.rebuilt_bytes = image.size();
    inner.expanded_bytes = data.size();
    FilePiece png;
    png.type = STAGE_PNG;
    png.begin = 0;
    png.end = file.size();
    png.input = std::move(split.image_data);
    png.record = std::move(split.record);
    png.form = "PNG (deflate from any encoder)";
    png.inner.push_back(std::move(inner));
    result->pieces.push_back(std::move(png));
    return true;
}

bool overlaps(std::span<const std::pair<uint64_t, uint64_t>> spans, uint64_t begin, uint64_t end) {
    for (const auto& [b, e] : spans)
        if (begin < e && b < end) return true;
    return false;
}

bool is_off(const OptimizeOptions& options, const char* name) {
    return std::find(options.off.begin(), options.off.end(), name) != options.off.end();
}

} // namespace

bool any_deflate_recognise(std::span<const uint8_t> bytes) { return bytes.size() >= 8; }

// Each container is looked into only while the row of its exact stage is on: this row
// takes over what those rows could not rebuild, not what they were told to leave.
void any_deflate_plan(std::span<const uint8_t> file, const AnalyserRun& run, AnalyserResult* result) {
    const OptimizeOptions& options = *run.options;
    if (!is_off(options, "png") && run.taken.empty() && run.declined.empty() && file.size() >= 8 &&
        memcmp(file.data(), PNG_SIGNATURE, 8) == 0 && png_piece(file, options, result))
        return;
    // Stretches to leave alone: what earlier rows took or declined.
    std::vector<std::pair<uint64_t, uint64_t>> blocked(run.taken.begin(), run.taken.end());
    blocked.insert(blocked.end(), run.declined.begin(), run.declined.end());
    std::vector<Found> found;
    // ZIP members, found through the archive's directory.
    ZipArchive zip;
    std::string why;
    if (!is_off(options, "zip") && parse_zip(file, &zip, &why)) {
        for (const ZipMember& m : zip.members) {
            if (m.method != 8 || m.data_offset() >= zip.directory_offset) continue;
            Found f;
            size_t consumed = 0;
            if (!inflate_stream(file.subspan(m.data_offset(), zip.directory_offset - m.data_offset()), false,
                                options.max_zlib_data, &f.data, &consumed) ||
                consumed < options.min_zlib_length || overlaps(blocked, m.data_offset(), m.data_offset() + consumed))
                continue;
            f.start = m.data_offset();
            f.length = consumed;
            found.push_back(std::move(f));
        }
    }
    for (const Found& f : found) blocked.push_back({f.start, f.start + f.length});
    std::sort(blocked.begin(), blocked.end());
    // gzip members and zlib streams in the stretches between, unless the file is a ZIP
    // archive: the scanning rows of the exact stages do not look into one that the ZIP
    // row planned, and this row does not go where they would have matched.
    const bool archive = !zip.members.empty();
    const bool gzip = !archive && !is_off(options, "gzip"), zlib = !archive && !is_off(options, "zlib");
    if (gzip || zlib) {
        uint64_t at = 0;
        for (size_t i = 0; i <= blocked.size(); i++) {
            const uint64_t end = i < blocked.size() ? blocked[i].first : file.size();
            if (end > at) scan_gap(file, at, end, options, gzip, zlib, &found);
            if (i < blocked.size()) at = std::max(at, blocked[i].second);
        }
    }
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.start < b.start; });
    // The streams are independent: planned side by side.
    std::vector<std::string> whys(found.size());
    parallel_for(found.size(), [&](size_t i) {
        Found& f = found[i];
        size_t length = 0;
        f.planned = plan_any_deflate(file.subspan(f.start, f.length), f.data, &f.entry, &length, &whys[i]) &&
                    length == f.length;
    });
    for (size_t i = 0; i < found.size(); i++)
        if (!found[i].planned && result->note.empty()) result->note = "any-deflate: " + whys[i];
    // One stage per run of streams with nothing taken or declined between them.
    std::vector<Found*> items;
    for (Found& f : found) {
        if (!f.planned) continue;
        if (!items.empty() && overlaps(run.taken, items.back()->start, f.start)) {
            result->pieces.push_back(stage_piece(file, items));
            items.clear();
        }
        if (!items.empty() && overlaps(run.declined, items.back()->start, f.start)) {
            result->pieces.push_back(stage_piece(file, items));
            items.clear();
        }
        items.push_back(&f);
    }
    if (!items.empty()) result->pieces.push_back(stage_piece(file, items));
}
