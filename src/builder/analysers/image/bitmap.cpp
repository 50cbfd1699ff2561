/*
 * Finds uncompressed bitmaps that can be remade from a JPEG in the same package, and reorders the
 * entry list so that such a bitmap can sit behind its JPEG. find_bitmap_pairs sorts the data files
 * by their first bytes with is_stage_bitmap and jpeg_frame_size, then runs a full trial rebuild
 * where width and height agree. reorder_bitmap_entries must be given the same entry list, since
 * the pairs hold indices into it. It rewrites both the list and the pairs, so indices kept
 * elsewhere are void afterwards.
 */
#include "builder/analysers/image/bitmap.h"

#include <cstdio>
#include <cstring>
#include <map>

#include "builder/analysers/core/analyser.h"
#include "builder/package/file_io.h"
#include "common/bytes.h"
#include "package/format.h"
#include "stages/image/jpeg_bitmap.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The extra fgetc must hit the end of the file, so a source that grew since its size was recorded
// fails just as a shorter one does. A non-empty entry above limit fails too, without a read.
bool read_whole(const PackEntry& e, uint64_t limit, Bytes* data, std::string* error) {
    data->clear();
    FILE* f = open_entry_source(e, error);
    if (!f) return false;
    data->resize(e.size);
    const size_t n = e.size <= limit ? fread(data->data(), 1, data->size(), f) : 0;
    const bool ok = n == data->size() && fgetc(f) == EOF && !ferror(f);
    fclose(f);
    if (!ok) *error = e.source + ": cannot be read, or changed size";
    return ok;
}

bool is_data_file(const PackEntry& e) { return !(e.attributes & (ENTRY_DIRECTORY | ENTRY_EMPTY_FILE)); }

} // namespace

bool is_stage_bitmap(std::span<const uint8_t> head, uint64_t file_size, uint32_t* width, uint32_t* height) {
    if (head.size() < BITMAP_HEADER_SIZE) return false;
    const uint32_t w = get_le32(head.data() + 18), h = get_le32(head.data() + 22);
    // Beyond 65500 pixels no JPEG can be the source.
    if (w == 0 || h == 0 || w > 65500 || h > 65500) return false;
    // A 3 x 2 bitmap has rows of 9 bytes padded to 12, so its file must be 54 + 24 = 78 bytes.
    if (BITMAP_HEADER_SIZE + bitmap_stride(w) * h != file_size) return false;
    uint8_t header[BITMAP_HEADER_SIZE];
    write_bitmap_header(header, w, h);
    // Comparing with a freshly written header checks the remaining fields at once; one differing
    // byte, such as in the resolution, rules the bitmap out.
    if (memcmp(header, head.data(), BITMAP_HEADER_SIZE) != 0) return false;
    *width = w;
    *height = h;
    return true;
}

bool jpeg_frame_size(std::span<const uint8_t> file, uint32_t* width, uint32_t* height) {
    if (file.size() < 4 || file[0] != 0xFF || file[1] != 0xD8) return false;
    size_t pos = 2;
    while (pos + 4 <= file.size()) {
        if (file[pos] != 0xFF) return false;
        const uint8_t marker = file[pos + 1];
        if (marker == 0xFF) {
            pos++;
            continue;
        }
        const size_t len = (static_cast<size_t>(file[pos + 2]) << 8) | file[pos + 3];
        // Start-of-frame markers: C0-CF but for DHT (C4), JPG (C8) and DAC (CC).
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            if (pos + 9 > file.size()) return false;
            *height = (static_cast<uint32_t>(file[pos + 5]) << 8) | file[pos + 6];
            *width = (static_cast<uint32_t>(file[pos + 7]) << 8) | file[pos + 8];
            return true;
        }
        // Scan data or the end of the image came before a frame header. The length counts its own
        // two bytes, so less than 2 is malformed.
        if (marker == 0xDA || marker == 0xD9 || len < 2) return false;
        // The length leaves out the two marker bytes: a segment at 2 with length 16 puts the next
        // marker at 20.
        pos += 2 + len;
    }
    return false;
}

bool find_bitmap_pairs(const std::vector<PackEntry>& entries, uint64_t max_size, std::vector<BitmapPair>* pairs,
                       std::string* error) {
    pairs->clear();
    // Which files are which, from their first bytes (bitmap headers are 54 bytes; a
    // JPEG's frame header comes after its tables, rarely past the first 64 KiB).
    struct Jpeg {
        size_t entry;
        uint32_t width, height;
    };
    std::vector<Jpeg> jpegs;
    std::vector<Jpeg> bitmaps;
    Bytes head;
    for (size_t i = 0; i < entries.size(); i++) {
        const PackEntry& e = entries[i];
        if (!is_data_file(e) || e.size > max_size || e.size < BITMAP_HEADER_SIZE) continue;
        FILE* f = open_entry_source(e, error);
        if (!f) return false;
        head.resize(65536);
        head.resize(fread(head.data(), 1, head.size(), f));
        fclose(f);
        uint32_t w = 0, h = 0;
        if (is_stage_bitmap(head, e.size, &w, &h)) {
            bitmaps.push_back({i, w, h});
        } else if (jpeg_frame_size(head, &w, &h)) {
            jpegs.push_back({i, w, h});
        }
    }
    if (bitmaps.empty() || jpegs.empty()) return true;

    std::map<size_t, Bytes> jpeg_bytes; // read once, when some bitmap has their size
    Bytes bitmap;
    for (const Jpeg& b : bitmaps) {
        // The bitmap is loaded at the first JPEG of equal dimensions and kept for its other
        // candidates; without one it costs no full read.
        bool read_bitmap = false;
        for (const Jpeg& j : jpegs) {
            if (j.width != b.width || j.height != b.height) continue;
            if (!read_bitmap && !read_whole(entries[b.entry], max_size, &bitmap, error)) return false;
            read_bitmap = true;
            auto it = jpeg_bytes.find(j.entry);
            if (it == jpeg_bytes.end()) {
                Bytes data;
                if (!read_whole(entries[j.entry], max_size, &data, error)) return false;
                it = jpeg_bytes.emplace(j.entry, std::move(data)).first;
            }
            // The stub's own stage code decides, as for every other piece.
            if (rebuild_matches(STAGE_JPEG_BITMAP, it->second, {}, bitmap)) {
                // Stopping at the first match keeps a bitmap in one pair at most;
                // reorder_bitmap_entries would otherwise place it twice.
                pairs->push_back({b.entry, j.entry});
                break;
            }
        }
    }
    return true;
}

void reorder_bitmap_entries(std::vector<PackEntry>* entries, std::vector<BitmapPair>* pairs) {
    const size_t n = entries->size();
    // For each JPEG, the bitmaps that follow it; a bitmap whose folder comes after the
    // JPEG stays where it is.
    std::vector<std::vector<size_t>> followers(n);
    std::vector<bool> moved(n, false);
    for (const BitmapPair& p : *pairs) {
        const uint32_t parent = (*entries)[p.bitmap].parent; // 1-based, 0 at the top
        if (parent == 0 || parent - 1 < p.jpeg) {
            followers[p.jpeg].push_back(p.bitmap);
            moved[p.bitmap] = true;
        }
    }
    // Old indices in their new order. Top-level entries bitmap, text, JPEG with the pair {0, 2}
    // give 1, 2, 0, so new_index becomes 2, 0, 1 and the pair {2, 1}.
    std::vector<size_t> order;
    order.reserve(n);
    for (size_t i = 0; i < n; i++) {
        if (moved[i]) continue;
        order.push_back(i);
        for (size_t b : followers[i]) order.push_back(b);
    }
    std::vector<size_t> new_index(n);
    for (size_t k = 0; k < n; k++) new_index[order[k]] = k;
    std::vector<PackEntry> out;
    out.reserve(n);
    for (size_t k = 0; k < n; k++) {
        PackEntry e = std::move((*entries)[order[k]]);
        // The parent is still an old 1-based number, so it is looked up less 1 and stored plus 1;
        // 0 stays at the top.
        if (e.parent) e.parent = static_cast<uint32_t>(new_index[e.parent - 1] + 1);
        out.push_back(std::move(e));
    }
    *entries = std::move(out);
    for (BitmapPair& p : *pairs) {
        p.bitmap = new_index[p.bitmap];
        p.jpeg = new_index[p.jpeg];
    }
}
