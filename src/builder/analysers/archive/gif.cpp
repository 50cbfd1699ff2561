// The GIF row: a GIF file, recognised by its signature, becomes a GIF stage that gives back its
// LZW data from the pixels (stage type 14).
#include "builder/analysers/archive/gif.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "builder/analysers/core/analyser_table.h"
#include "common/bytes.h"
#include "package/format.h"
#include "stages/archive/gif_stage.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t MAX_CODES = 4096;

void put32(Bytes* out, uint32_t v) {
    uint8_t b[4];
    put_le32(b, v);
    out->insert(out->end(), b, b + 4);
}

// One image's compressed data as the file holds it.
struct ImageData {
    uint32_t b = 0;                 // the code size byte
    size_t size_byte = 0;           // its file offset
    std::vector<uint32_t> lengths;  // every sub-block up to the terminator
    std::vector<size_t> starts;     // file offsets of the sub-blocks' data
    Bytes packed;                   // their data, joined
    size_t terminator = 0;          // file offset of the zero length
};

// A code of the stream with where its string starts in the pixels.
struct Emission {
    uint32_t code;
    uint32_t start, length; // pixels
};

struct Decoded {
    Bytes pixels;
    // Per dictionary run (from one clear to the next): its emissions.
    std::vector<std::vector<Emission>> runs;
    bool clear_before_end = false; // the last run ended with a clear right before the end code
    size_t end_bit = 0;            // first bit after the end code
};

bool fail(std::string* why, const char* reason) {
    *why = reason;
    return false;
}

// Decodes the LZW data the way GIF decoders do.
bool decode(const ImageData& img, Decoded* d, std::string* why) {
    const uint32_t n = 1u << img.b, clear = n, end = n + 1;
    const size_t bits = img.packed.size() * 8;
    // table[code] = (prefix code, last pixel, length, first pixel)
    struct Entry {
        uint32_t prefix;
        uint8_t pixel;
        uint8_t first;
        uint32_t length;
    };
    std::vector<Entry> table(MAX_CODES);
    uint32_t size = 0, width = img.b + 1;
    size_t bit = 0;
    int prev = -1;
    bool started = false;
    Bytes scratch;
    auto read_code = [&](uint32_t* code) {
        if (bit + width > bits) return false;
        uint32_t c = 0;
        for (uint32_t i = 0; i < width; i++, bit++) c |= ((img.packed[bit >> 3] >> (bit & 7)) & 1u) << i;
        *code = c;
        return true;
    };
    for (;;) {
        uint32_t code;
        if (!read_code(&code)) return fail(why, "image data without an end code");
        if (code == clear) {
            if (started && d->runs.back().empty()) return fail(why, "two clear codes in a row");
            started = true;
            d->runs.emplace_back();
            for (uint32_t i = 0; i < n; i++) table[i] = {0, static_cast<uint8_t>(i), static_cast<uint8_t>(i), 1};
            size = n + 2;
            width = img.b + 1;
            prev = -1;
            continue;
        }
        if (!started) return fail(why, "image data that does not start with a clear code");
        if (code == end) {
            d->clear_before_end = d->runs.back().empty() && d->runs.size() > 1;
            if (d->clear_before_end) d->runs.pop_back();
            d->end_bit = bit;
            return true;
        }
        uint32_t length;
        uint8_t first;
        if (code < size && (code < n || code >= n + 2)) {
            length = table[code].length;
            first = table[code].first;
        } else if (code == size && prev >= 0) {
            length = table[prev].length + 1;
            first = table[prev].first;
        } else {
            return fail(why, "a code the table does not hold");
        }
        if (prev >= 0 && size < MAX_CODES) {
            table[size] = {static_cast<uint32_t>(prev), first, table[prev].first, table[prev].length + 1};
            size++;
        }
        // The string's pixels, from its last one back to its first.
        scratch.resize(length);
        uint32_t c = code;
        for (uint32_t i = length; i-- > 0;) {
            scratch[i] = table[c].pixel;
            c = table[c].prefix;
        }
        d->runs.back().push_back({code, static_cast<uint32_t>(d->pixels.size()), length});
        d->pixels.insert(d->pixels.end(), scratch.begin(), scratch.end());
        if (d->pixels.size() > 0x40000000) return fail(why, "an image of more than 2^30 pixels");
        prev = static_cast<int>(code);
        if (size == (1u << width) && width < 12) width++;
    }
}

// The stage's tables for one image, found by running its greedy encoder beside the
// file's strings.
struct ImageTables {
    std::vector<uint16_t> limits;
    std::vector<uint32_t> ends;
    std::vector<uint32_t> cuts;
};

bool plan_tables(const ImageData& img, const Decoded& d, ImageTables* t, std::string* why) {
    const uint32_t n = 1u << img.b;
    const uint32_t count = static_cast<uint32_t>(d.pixels.size());
    const Bytes& px = d.pixels;
    // Segments.  Inside the pixels the stage clears after the emission that takes its
    // code counter past 4096, at the image's end once it reaches 4096; a run the file
    // ends elsewhere ends at a segment end.
    const size_t natural = MAX_CODES - 1 - n;
    std::vector<size_t> run_segment(d.runs.size());
    uint32_t limit = n + 1;
    for (size_t i = 0; i < d.runs.size(); i++) {
        const auto& run = d.runs[i];
        if (run.empty()) return fail(why, "an empty run between clears");
        if (run.size() > natural) return fail(why, "more codes between clears than the stage's table takes");
        for (const Emission& e : run) limit = std::max(limit, e.code);
        const bool last = i + 1 == d.runs.size();
        bool forced;
        if (!last) {
            forced = run.size() != natural;
        } else {
            const bool stage_clears = run.size() + n + 2 >= MAX_CODES;
            if (stage_clears && !d.clear_before_end) return fail(why, "no clear before the end code where the stage makes one");
            forced = d.clear_before_end && !stage_clears;
        }
        run_segment[i] = t->ends.size();
        if (forced || last) {
            t->ends.push_back(forced ? run.back().start + run.back().length : GIF_NO_SEGMENT_END);
            t->limits.push_back(static_cast<uint16_t>(std::min<uint32_t>(limit, MAX_CODES - 1)));
            limit = n + 1;
        }
    }

    // The greedy encoder beside the file's strings.  Node ids: 0 the root, pixel c is
    // c + 1, the string of code x is x + 1; the newest child with a pixel wins, as in the
    // stage.
    std::unordered_map<uint64_t, uint32_t> child;
    auto key = [](uint32_t id, uint8_t pixel) { return (static_cast<uint64_t>(id) << 8) | pixel; };
    for (size_t i = 0; i < d.runs.size(); i++) {
        child.clear();
        const uint32_t f = t->limits[run_segment[i]];
        const uint32_t seg_end = t->ends[run_segment[i]];
        uint32_t next = n + 2;
        for (const Emission& e : d.runs[i]) {
            uint32_t id = px[e.start] + 1u;
            for (uint32_t q = e.start + 1; q < e.start + e.length; q++) {
                auto it = child.find(key(id, px[q]));
                if (it == child.end()) return fail(why, "a string longer than the stage's table holds");
                id = it->second;
            }
            if (id - 1 != e.code) return fail(why, "a string the stage's table knows by another code");
            const uint32_t after = e.start + e.length;
            if (after < count && after < seg_end && child.count(key(id, px[after]))) t->cuts.push_back(after);
            if (next <= f && after < count) child[key(id, px[after])] = next + 1;
            next++;
        }
    }
    return true;
}

} // namespace

bool split_gif(std::span<const uint8_t> file, GifSplit* out, std::string* why) {
    *out = GifSplit{};
    if (file.size() < 13 || (memcmp(file.data(), "GIF87a", 6) != 0 && memcmp(file.data(), "GIF89a", 6) != 0))
        return fail(why, "no GIF signature");
    size_t pos = 13;
    if (file[10] & 0x80) pos += 3u << ((file[10] & 7) + 1);
    std::vector<ImageData> images;
    // Skips sub-blocks up to and including the terminator.
    auto skip_blocks = [&](size_t* at) {
        while (*at < file.size() && file[*at] != 0) *at += 1 + file[*at];
        if (*at >= file.size()) return false;
        (*at)++;
        return true;
    };
    for (;;) {
        if (pos >= file.size()) return fail(why, "no trailer");
        const uint8_t kind = file[pos];
        if (kind == 0x3B) break;
        if (kind == 0x21) {
            pos += 2;
            if (pos > file.size() || !skip_blocks(&pos)) return fail(why, "an extension runs past the end");
            continue;
        }
        if (kind != 0x2C || file.size() - pos < 11) return fail(why, "a block of unknown kind");
        const uint8_t flags = file[pos + 9];
        pos += 10;
        if (flags & 0x80) pos += 3u << ((flags & 7) + 1);
        if (pos >= file.size()) return fail(why, "an image runs past the end");
        ImageData img;
        img.size_byte = pos;
        img.b = file[pos++];
        if (img.b < 2 || img.b > 8) return fail(why, "a code size outside 2-8");
        while (pos < file.size() && file[pos] != 0) {
            const uint32_t len = file[pos];
            if (file.size() - pos - 1 < len) return fail(why, "a sub-block runs past the end");
            img.lengths.push_back(len);
            img.starts.push_back(pos + 1);
            img.packed.insert(img.packed.end(), file.begin() + static_cast<long>(pos + 1),
                              file.begin() + static_cast<long>(pos + 1 + len));
            pos += 1 + len;
        }
        if (pos >= file.size()) return fail(why, "an image runs past the end");
        img.terminator = pos++;
        images.push_back(std::move(img));
    }
    if (images.empty()) return fail(why, "no image");

    ImageTables tables;
    Bytes front;
    size_t verbatim_from = 0;
    for (ImageData& img : images) {
        Decoded d;
        if (!decode(img, &d, why)) return false;
        ImageTables t;
        if (!plan_tables(img, d, &t, why)) return false;
        // The sub-blocks the stage writes end with the one that holds the end code; what
        // follows goes to the next verbatim part.
        const size_t last_byte = (d.end_bit + 7) / 8 - 1;
        size_t blocks = 0, covered = 0;
        while (covered <= last_byte) covered += img.lengths[blocks++];
        for (size_t i = last_byte + 1; i < covered; i++)
            if (img.packed[i] != 0) return fail(why, "bytes after the end code other than zeros");
        const uint32_t count = static_cast<uint32_t>(d.pixels.size());
        if (d.end_bit % 8) t.cuts.push_back(count + 1 + img.packed[last_byte]);
        t.cuts.push_back(0xFFFFFFFF);

        put32(&front, static_cast<uint32_t>(img.size_byte - verbatim_from));
        front.insert(front.end(), file.begin() + static_cast<long>(verbatim_from), file.begin() + static_cast<long>(img.size_byte));
        put32(&front, img.b);
        put32(&front, count);
        put32(&front, static_cast<uint32_t>(blocks));
        for (size_t i = 0; i < blocks; i++) put32(&front, img.lengths[i]);
        verbatim_from = img.starts[blocks - 1] + img.lengths[blocks - 1];
        out->compressed_bytes += verbatim_from - img.size_byte;
        out->pixels.insert(out->pixels.end(), d.pixels.begin(), d.pixels.end());
        for (size_t i = 0; i < t.ends.size(); i++) {
            tables.ends.push_back(t.ends[i]);
            tables.limits.push_back(t.limits[i]);
        }
        tables.cuts.insert(tables.cuts.end(), t.cuts.begin(), t.cuts.end());
    }
    put32(&front, static_cast<uint32_t>(file.size() - verbatim_from));
    front.insert(front.end(), file.begin() + static_cast<long>(verbatim_from), file.end());
    put32(&front, 0);
    Bytes& r = out->record;
    r = std::move(front);
    for (uint32_t c : tables.cuts) put32(&r, c);
    put32(&r, static_cast<uint32_t>(tables.cuts.size()));
    for (uint32_t e : tables.ends) put32(&r, e);
    for (uint16_t l : tables.limits) {
        r.push_back(static_cast<uint8_t>(l));
        r.push_back(static_cast<uint8_t>(l >> 8));
    }
    put32(&r, static_cast<uint32_t>(tables.ends.size()));
    out->images = static_cast<uint32_t>(images.size());
    return true;
}

namespace {

bool starts_with(std::span<const uint8_t> bytes, const void* prefix, size_t n) {
    return bytes.size() >= n && memcmp(bytes.data(), prefix, n) == 0;
}
} // namespace

bool gif_recognise(std::span<const uint8_t> bytes) { return starts_with(bytes, "GIF87a", 6) || starts_with(bytes, "GIF89a", 6); }

void gif_plan(std::span<const uint8_t> file, const AnalyserRun&, AnalyserResult* result) {
    GifSplit split;
    std::string why;
    result->file_of_format = true;
    if (!split_gif(file, &split, &why)) {
        result->note = why;
        return;
    }
    FilePiece p;
    p.type = STAGE_GIF;
    p.begin = 0;
    p.end = file.size();
    p.form = "GIF";
    p.rebuilt_bytes = split.compressed_bytes;
    p.expanded_bytes = split.pixels.size();
    p.input = std::move(split.pixels);
    p.record = std::move(split.record);
    result->pieces.push_back(std::move(p));
}
