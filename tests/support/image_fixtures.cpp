#include "support/image_fixtures.h"

#include <zlib.h>

#include <cstring>

#include "common/bytes.h"

namespace {

void put_be32(Bytes* out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out->push_back(static_cast<uint8_t>(v >> s));
}
void put32(Bytes* out, uint32_t v) {
    uint8_t b[4];
    put_le32(b, v);
    out->insert(out->end(), b, b + 4);
}
void put16(Bytes* out, uint16_t v) {
    out->push_back(static_cast<uint8_t>(v));
    out->push_back(static_cast<uint8_t>(v >> 8));
}

} // namespace

Bytes png_chunk(const std::string& type, std::span<const uint8_t> data) {
    Bytes c;
    put_be32(&c, static_cast<uint32_t>(data.size()));
    Bytes body(type.begin(), type.end());
    body.insert(body.end(), data.begin(), data.end());
    c.insert(c.end(), body.begin(), body.end());
    put_be32(&c, static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
    return c;
}

Bytes make_png(const std::vector<Bytes>& idat, const std::vector<TestChunk>& tail_chunks) {
    Bytes f = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    const Bytes ihdr = {0, 0, 0, 16, 0, 0, 0, 16, 8, 2, 0, 0, 0};
    const Bytes text = bytes_of("Comment\0made in a test");
    for (const Bytes& c : {png_chunk("IHDR", ihdr), png_chunk("tEXt", text)}) f.insert(f.end(), c.begin(), c.end());
    for (const Bytes& d : idat) append_bytes(&f, png_chunk("IDAT", d));
    for (const TestChunk& t : tail_chunks) append_bytes(&f, png_chunk(t.type, t.data));
    append_bytes(&f, png_chunk("IEND", {}));
    return f;
}

Bytes png_record(std::span<const uint8_t> head, const std::vector<uint32_t>& lengths, std::span<const uint8_t> tail) {
    Bytes r;
    if (!head.empty()) {
        put32(&r, static_cast<uint32_t>(head.size()));
        r.insert(r.end(), head.begin(), head.end());
    }
    put32(&r, 0);
    for (uint32_t l : lengths) put32(&r, l);
    put32(&r, 0);
    if (!tail.empty()) {
        put32(&r, static_cast<uint32_t>(tail.size()));
        r.insert(r.end(), tail.begin(), tail.end());
    }
    put32(&r, 0);
    return r;
}

DecodedGif decode_gif_data(std::span<const uint8_t> data, size_t expect) {
    DecodedGif g;
    if (data.empty()) {
        g.error = "no code size";
        return g;
    }
    g.code_size = data[0];
    Bytes packed;
    size_t pos = 1;
    while (pos < data.size() && data[pos] != 0) {
        const uint32_t n = data[pos];
        if (pos + 1 + n > data.size()) {
            g.error = "sub-block past the end";
            return g;
        }
        g.block_lengths.push_back(n);
        packed.insert(packed.end(), data.begin() + static_cast<long>(pos + 1), data.begin() + static_cast<long>(pos + 1 + n));
        pos += 1 + n;
    }
    g.consumed = pos;
    if (!packed.empty()) g.last_byte = packed.back();
    const uint32_t b = g.code_size < 2 ? 2 : g.code_size;
    const uint32_t clear = 1u << b, end = clear + 1;
    std::vector<Bytes> table;
    auto reset = [&] {
        table.assign(clear + 2, {});
        for (uint32_t i = 0; i < clear; i++) table[i] = {static_cast<uint8_t>(i)};
    };
    reset();
    uint32_t width = b + 1;
    size_t bit = 0;
    int prev = -1;
    for (;;) {
        if (g.pixels.size() >= expect) break;
        if ((bit + width + 7) / 8 > packed.size()) {
            g.error = "no end code";
            return g;
        }
        uint32_t code = 0;
        for (uint32_t i = 0; i < width; i++, bit++) code |= ((packed[bit / 8] >> (bit % 8)) & 1u) << i;
        if (code == clear) {
            reset();
            width = b + 1;
            prev = -1;
            g.clears_at.push_back(static_cast<uint32_t>(g.pixels.size()));
            continue;
        }
        if (code == end) break;
        Bytes s;
        if (code < table.size() && !table[code].empty()) {
            s = table[code];
        } else if (code == table.size() && prev >= 0) {
            s = table[prev];
            s.push_back(table[prev][0]);
        } else {
            g.error = "bad code";
            return g;
        }
        if (prev >= 0 && table.size() < 4096) {
            Bytes e = table[prev];
            e.push_back(s[0]);
            table.push_back(e);
        }
        g.pixels.insert(g.pixels.end(), s.begin(), s.end());
        g.string_ends.push_back(static_cast<uint32_t>(g.pixels.size()));
        prev = static_cast<int>(code);
        if (table.size() == (1u << width) && width < 12) width++;
    }
    g.ok = true;
    return g;
}

Bytes make_cfb(const std::vector<TestCfbEntry>& entries, const TestCfbOptions& o) {
    constexpr uint32_t S = 512, FREE = 0xFFFFFFFF, END = 0xFFFFFFFE, FATSECT = 0xFFFFFFFD, DIFSECT = 0xFFFFFFFC;
    // Mini stream content and big streams' sector counts first, to size the FAT.
    Bytes mini;
    std::vector<uint32_t> mini_start(entries.size(), END), big_sectors(entries.size(), 0);
    std::vector<uint32_t> minifat;
    uint32_t big_total = 0;
    for (size_t i = 1; i < entries.size(); i++) {
        const Bytes& d = entries[i].data;
        if (entries[i].type != 2 || d.empty()) continue;
        if (d.size() < 4096) {
            const uint32_t first = static_cast<uint32_t>(mini.size() / 64);
            const uint32_t count = static_cast<uint32_t>((d.size() + 63) / 64);
            mini.insert(mini.end(), d.begin(), d.end());
            mini.resize((first + count) * 64, 0);
            mini_start[i] = first;
            for (uint32_t k = 0; k < count; k++) minifat.push_back(k + 1 < count ? first + k + 1 : END);
        } else {
            big_sectors[i] = static_cast<uint32_t>((d.size() + S - 1) / S);
            big_total += big_sectors[i];
        }
    }
    // Two free mini sectors at the end of the mini stream.
    mini.resize(mini.size() + 128, 0x33);
    minifat.push_back(FREE);
    minifat.push_back(FREE);
    const uint32_t mini_sectors = static_cast<uint32_t>((mini.size() + S - 1) / S);
    mini.resize(mini_sectors * S, 0);
    const uint32_t minifat_sectors = static_cast<uint32_t>((minifat.size() + 127) / 128);
    minifat.resize(minifat_sectors * 128, FREE);
    const uint32_t dir_sectors = static_cast<uint32_t>((entries.size() + 3) / 4);

    const uint32_t others = dir_sectors + minifat_sectors + mini_sectors + big_total + o.free_sectors;
    uint32_t fat_count = 1;
    while (fat_count * 128 < fat_count + 1 + others) fat_count++;
    fat_count += o.extra_fat_sectors;
    const uint32_t difat_count = fat_count > 109 ? (fat_count - 109 + 126) / 127 : 0;
    const uint32_t total = fat_count + difat_count + others;
    std::vector<uint32_t> fat(fat_count * 128, FREE);
    uint32_t next = 0;
    std::vector<uint32_t> fat_at, difat_at;
    for (uint32_t k = 0; k < fat_count; k++) fat_at.push_back(next), fat[next++] = FATSECT;
    for (uint32_t d = 0; d < difat_count; d++) difat_at.push_back(next), fat[next++] = DIFSECT;
    auto chain = [&](uint32_t count) {
        const uint32_t first = next;
        for (uint32_t k = 0; k < count; k++, next++) fat[next] = k + 1 < count ? next + 1 : END;
        return count ? first : END;
    };
    const uint32_t dir_first = chain(dir_sectors);
    const uint32_t minifat_first = chain(minifat_sectors);
    const uint32_t mini_first = chain(mini_sectors);
    std::vector<uint32_t> big_start(entries.size(), END);
    for (size_t i = 0; i < entries.size(); i++)
        if (big_sectors[i]) {
            big_start[i] = chain(big_sectors[i]);
            if (o.backwards) { // the same sectors, linked from the last to the first
                const uint32_t first = big_start[i], count = big_sectors[i];
                for (uint32_t k = 0; k < count; k++) fat[first + k] = k > 0 ? first + k - 1 : END;
                big_start[i] = first + count - 1;
            }
        }
    const uint32_t free_first = next;
    next += o.free_sectors;

    Bytes f((1 + total) * S, 0);
    uint8_t* h = f.data();
    const uint8_t sig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    memcpy(h, sig, 8);
    put_le16(h + 0x18, 0x3E);
    put_le16(h + 0x1A, 3);
    put_le16(h + 0x1C, 0xFFFE);
    put_le16(h + 0x1E, 9);
    put_le16(h + 0x20, 6);
    put_le32(h + 0x2C, fat_count);
    put_le32(h + 0x30, dir_first);
    put_le32(h + 0x38, 4096);
    put_le32(h + 0x3C, minifat_sectors ? minifat_first : END);
    put_le32(h + 0x40, minifat_sectors);
    put_le32(h + 0x44, difat_count ? difat_at[0] : END);
    put_le32(h + 0x48, difat_count);
    for (uint32_t k = 0; k < 109; k++) put_le32(h + 0x4C + 4 * k, k < fat_count ? fat_at[k] : FREE);
    auto sector = [&](uint32_t n) { return f.data() + (n + 1) * S; };
    for (uint32_t d = 0; d < difat_count; d++) {
        uint8_t* s = sector(difat_at[d]);
        for (uint32_t j = 0; j < 127; j++) {
            const uint32_t k = 109 + d * 127 + j;
            put_le32(s + 4 * j, k < fat_count ? fat_at[k] : FREE);
        }
        put_le32(s + 508, d + 1 < difat_count ? difat_at[d + 1] : END);
    }
    for (uint32_t k = 0; k < fat_count; k++)
        for (uint32_t j = 0; j < 128; j++) put_le32(sector(fat_at[k]) + 4 * j, fat[k * 128 + j]);
    for (uint32_t k = 0; k < minifat_sectors; k++)
        for (uint32_t j = 0; j < 128; j++) put_le32(sector(minifat_first + k) + 4 * j, minifat[k * 128 + j]);
    for (uint32_t k = 0; k < mini_sectors; k++) memcpy(sector(mini_first + k), mini.data() + k * S, S);
    for (size_t i = 0; i < entries.size(); i++) {
        if (!big_sectors[i]) continue;
        const Bytes& d = entries[i].data;
        Bytes padded = d;
        padded.resize(big_sectors[i] * S, 0x11);
        uint32_t n = big_start[i];
        for (uint32_t k = 0; k < big_sectors[i]; k++) {
            memcpy(sector(n), padded.data() + k * S, S);
            n = fat[n];
        }
    }
    for (uint32_t k = 0; k < o.free_sectors; k++) memset(sector(free_first + k), o.free_fill, S);
    for (uint32_t i = 0; i < dir_sectors * 4; i++) {
        uint8_t* e = sector(dir_first + i / 4) + (i % 4) * 128;
        put_le32(e + 0x44, FREE);
        put_le32(e + 0x48, FREE);
        put_le32(e + 0x4C, FREE);
        if (i >= entries.size()) continue;
        const TestCfbEntry& t = entries[i];
        for (size_t c = 0; c < t.name.size() && c < 31; c++) e[2 * c] = static_cast<uint8_t>(t.name[c]);
        put_le16(e + 0x40, static_cast<uint16_t>(2 * (std::min<size_t>(t.name.size(), 31) + 1)));
        e[0x42] = t.type;
        e[0x43] = 1;
        put_le32(e + 0x44, t.left);
        put_le32(e + 0x48, t.right);
        put_le32(e + 0x4C, t.child);
        uint32_t start = END, size = 0;
        if (t.type == 5) {
            start = mini_first;
            size = static_cast<uint32_t>(mini.size());
        } else if (t.type == 2) {
            size = static_cast<uint32_t>(t.data.size());
            start = big_sectors[i] ? big_start[i] : mini_start[i];
            if (size == 0) start = END;
        }
        put_le32(e + 0x74, start);
        put_le32(e + 0x78, size);
    }
    return f;
}

Bytes gif_record(const std::vector<GifImage>& images, const GifTails& t, const Bytes& last) {
    Bytes r;
    for (size_t i = 0; i < images.size(); i++) {
        const Bytes v = i == 0 ? bytes_of("GIF89a-descriptor") : Bytes{0, '!', 0xF9, 0, ','};
        put32(&r, static_cast<uint32_t>(v.size()));
        append_bytes(&r, v);
        put32(&r, images[i].b);
        put32(&r, static_cast<uint32_t>(images[i].pixels.size()));
        put32(&r, static_cast<uint32_t>(images[i].lengths.size()));
        for (uint32_t l : images[i].lengths) put32(&r, l);
    }
    put32(&r, static_cast<uint32_t>(last.size()));
    append_bytes(&r, last);
    put32(&r, 0);
    for (uint32_t c : t.cuts) put32(&r, c);
    put32(&r, static_cast<uint32_t>(t.cuts.size()));
    for (uint32_t e : t.ends) put32(&r, e);
    for (uint16_t l : t.limits) put16(&r, l);
    put32(&r, static_cast<uint32_t>(t.ends.size()));
    return r;
}
