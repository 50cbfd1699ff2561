/*
 * Builds cabinet files in memory, field by field, and rearranges the sectors of a compound file,
 * as input for tests. make_test_cabinet first joins the files' data per folder, then cuts each
 * folder into data blocks, and last lays out header, folder entries, file entries and blocks,
 * filling in offsets once the sizes before them are known. lzx_stored_frame supplies the payload
 * of LZX blocks. reverse_largest_stream follows the sector chains of its input and writes the new
 * order into a copy.
 */
#include "support/cabinet_fixtures.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/bytes.h"
#include "stages/archive/cabinet_stage.h"

namespace {

void put16(Bytes* b, uint16_t v) {
    b->push_back(static_cast<uint8_t>(v));
    b->push_back(static_cast<uint8_t>(v >> 8));
}
void put32(Bytes* b, uint32_t v) {
    put16(b, static_cast<uint16_t>(v));
    put16(b, static_cast<uint16_t>(v >> 16));
}

// One LZX frame that holds a single uncompressed block, the format's stored form, which
// every LZX decoder reads: in the folder's first frame the translation bit (off), then
// block type 3 and the 24-bit block length, padding to the next 16-bit word, R0 to R2
// (1 each), the bytes, and a pad byte after an odd count.  The bits fill 16-bit
// little-endian words from their top bit down.
Bytes lzx_stored_frame(std::span<const uint8_t> bytes, bool first) {
    uint64_t bits = 0;
    int n = 0;
    auto put_bits = [&](uint32_t v, int width) {
        bits = (bits << width) | v;
        n += width;
    };
    if (first) put_bits(0, 1);
    put_bits(3, 3);
    put_bits(static_cast<uint32_t>(bytes.size()), 24);
    // The first frame has 1 + 3 + 24 = 28 bits and gets 4 of padding, a later one has 27 and gets
    // 5, so both fill two words. The outer % 16 keeps a full word from gaining 16 more bits.
    put_bits(0, (16 - n % 16) % 16);
    Bytes out;
    // The word that was filled first sits highest in bits, so it goes out first. A first frame of
    // 0x8000 bytes gives 0x30080000, written as 08 30 00 00.
    for (int word = n / 16 - 1; word >= 0; word--) put16(&out, static_cast<uint16_t>(bits >> (16 * word)));
    for (int r = 0; r < 3; r++) put32(&out, 1);
    out.insert(out.end(), bytes.begin(), bytes.end());
    if (bytes.size() & 1) out.push_back(0);
    return out;
}

} // namespace

Bytes stored_block_ending_in_a_match(uint32_t seed) {
    Bytes b = random_bytes(CAB_BLOCK_SIZE, seed);
    // The repeat lies CAB_BLOCK_SIZE - 1008 bytes behind its source, so it is a match at long
    // distance.
    memcpy(&b[CAB_BLOCK_SIZE - 8], &b[1000], 8);
    return b;
}

Bytes make_test_cabinet(const std::vector<TestCabFile>& files, const TestCabOptions& o) {
    const size_t nfolders = o.folder_types.size();
    std::vector<Bytes> folder_data(nfolders);
    // Files of one folder are joined in list order, which the file entries' offsets below rely on.
    // A folder index without an entry in folder_types makes at() throw.
    for (const TestCabFile& f : files) append_bytes(&folder_data.at(f.folder), f.data);

    // Data blocks of each folder.
    auto enc = std::make_unique<MszipEncoder>();
    mszip_init(enc.get(), o.fixups.data(), static_cast<uint32_t>(o.fixups.size()));
    std::vector<Bytes> blocks(nfolders);
    std::vector<uint16_t> block_counts(nfolders);
    for (size_t k = 0; k < nfolders; k++) {
        // One encoder serves all the folders in turn, so each folder after the first has to be
        // announced before its first block.
        if (k > 0) mszip_start_folder(enc.get());
        const Bytes& d = folder_data[k];
        // A folder without data gets no block and keeps a block count of 0.
        for (size_t at = 0; at < d.size(); at += CAB_BLOCK_SIZE) {
            const size_t n = std::min<size_t>(CAB_BLOCK_SIZE, d.size() - at);
            Bytes data;
            if (o.folder_types[k] == CAB_TYPE_MSZIP) {
                data = {'C', 'K'};
                Bytes out(MSZIP_OUTPUT_SIZE);
                if (o.mszip == TestMszip::own_encoder) {
                    // The input goes straight into the encoder's own buffer, and waiting tells it
                    // how many bytes were added. Both must happen before mszip_encode_block, whose
                    // result is the length to keep of out.
                    memcpy(mszip_input_at(enc.get()), d.data() + at, n);
                    enc->waiting += static_cast<uint32_t>(n);
                    out.resize(mszip_encode_block(enc.get(), out.data(), static_cast<uint32_t>(out.size())));
                } else {
                    // Each block is a finished raw deflate stream of its own, with no matches into
                    // the block before.
                    out = zlib_deflate(std::span<const uint8_t>(d).subspan(at, n), 6, -15);
                }
                append_bytes(&data, out);
            } else if ((o.folder_types[k] & CAB_TYPE_MASK) == CAB_TYPE_LZX) {
                // LZX is recognised by the masked type, since the other bits of the word hold the
                // window. Only the folder's first block, at offset 0, carries the translation bit.
                data = lzx_stored_frame(std::span<const uint8_t>(d).subspan(at, n), at == 0);
            } else {
                data.assign(d.begin() + static_cast<long>(at), d.begin() + static_cast<long>(at + n));
            }
            uint8_t counts[4];
            put_le16(counts, static_cast<uint16_t>(data.size()));
            put_le16(counts + 2, static_cast<uint16_t>(n));
            Bytes& b = blocks[k];
            // The checksum runs over the data first, and that result seeds the run over the two
            // counts; the other order could give a different value.
            put32(&b, cab_checksum(counts, 4, cab_checksum(data.data(), static_cast<uint32_t>(data.size()), 0)));
            b.insert(b.end(), counts, counts + 4);
            b.insert(b.end(), o.block_reserve, 0);
            append_bytes(&b, data);
            block_counts[k]++;
        }
    }

    Bytes h = {'M', 'S', 'C', 'F'};
    put32(&h, 0);
    put32(&h, 0); // cabinet size, below
    put32(&h, 0);
    put32(&h, 0); // file entries, below
    put32(&h, 0);
    h.push_back(3);
    h.push_back(1);
    put16(&h, static_cast<uint16_t>(nfolders));
    put16(&h, static_cast<uint16_t>(files.size()));
    put16(&h, o.reserve ? CAB_FLAG_RESERVE : 0);
    put16(&h, 0x1234);
    put16(&h, 0);
    if (o.reserve) {
        // The folder and block sizes are applied to the entries and blocks whether or not reserve
        // is set, so they must stay 0 without it, or a reader would not know of the extra bytes.
        put16(&h, o.header_reserve);
        h.push_back(o.folder_reserve);
        h.push_back(o.block_reserve);
        for (uint16_t i = 0; i < o.header_reserve; i++) h.push_back(static_cast<uint8_t>(0xA0 + i));
    }
    const size_t folders_at = h.size();
    const size_t folder_size = CFFOLDER_SIZE + o.folder_reserve;
    // Room for the folder entries is made now and filled last, because their block offsets depend
    // on the length of the file table that follows.
    h.resize(h.size() + nfolders * folder_size);
    put_le32(&h[CFH_FILES_OFFSET], static_cast<uint32_t>(h.size()));
    std::vector<uint32_t> offsets(nfolders);
    for (const TestCabFile& f : files) {
        put32(&h, static_cast<uint32_t>(f.data.size()));
        put32(&h, offsets[f.folder]);
        // The offset counts within the folder's uncompressed data: files of 10 and 20 bytes in one
        // folder start at 0 and 10.
        offsets[f.folder] += static_cast<uint32_t>(f.data.size());
        put16(&h, f.folder);
        put16(&h, 0x5A21);
        put16(&h, 0x6000);
        put16(&h, 0x20);
        h.insert(h.end(), f.name.begin(), f.name.end());
        h.push_back(0);
    }
    uint32_t at = static_cast<uint32_t>(h.size());
    for (size_t k = 0; k < nfolders; k++) {
        // The pointer stays valid through the loop body because h does not grow until the blocks
        // are appended.
        uint8_t* e = &h[folders_at + k * folder_size];
        put_le32(e + CFFOLDER_FIRST_BLOCK, at);
        put_le16(e + CFFOLDER_BLOCK_COUNT, block_counts[k]);
        put_le16(e + CFFOLDER_TYPE, o.folder_types[k]);
        for (uint8_t r = 0; r < o.folder_reserve; r++) e[CFFOLDER_SIZE + r] = static_cast<uint8_t>(0x50 + r);
        at += static_cast<uint32_t>(blocks[k].size());
    }
    // After the last folder, at has passed every block, so it equals the finished cabinet's size.
    put_le32(&h[CFH_CABINET_SIZE], at);
    for (const Bytes& b : blocks) append_bytes(&h, b);
    return h;
}

Bytes reverse_largest_stream(const Bytes& cfb) {
    constexpr uint32_t SECTOR = 512, END_OF_CHAIN = 0xFFFFFFFE, DIR_ENTRY = 128;
    if (cfb.size() < SECTOR || get_le16(&cfb[0x1E]) != 9) return {};
    Bytes out = cfb;
    // The header takes the first 512 bytes, so sector 0 starts at 512 and sector 3 at 2048.
    const auto sector_at = [&](uint32_t s) -> uint64_t { return (static_cast<uint64_t>(s) + 1) * SECTOR; };
    // The FAT: its sectors as the header's DIFAT names them (the first 109 are enough here).
    std::vector<uint32_t> fat_sectors;
    for (uint32_t i = 0; i < std::min<uint32_t>(get_le32(&cfb[0x2C]), 109); i++) fat_sectors.push_back(get_le32(&cfb[0x4C + 4 * i]));
    // Where sector s's FAT entry lies, or 0.
    const auto fat_entry = [&](uint32_t s) -> uint64_t {
        // A FAT sector holds 128 entries of 4 bytes: sector 300 has its entry in the third FAT
        // sector, at byte 176. The result 0 can mean "none" because no sector starts below 512.
        const uint32_t per = SECTOR / 4;
        if (s / per >= fat_sectors.size() || sector_at(fat_sectors[s / per]) + SECTOR > cfb.size()) return 0;
        return sector_at(fat_sectors[s / per]) + 4 * (s % per);
    };
    const auto chain = [&](uint32_t s) {
        std::vector<uint32_t> c;
        // Values from 0xFFFFFFEE up end the walk, and the length limit stops a chain that loops. A
        // sector or FAT entry outside the file makes the whole chain empty.
        while (s < END_OF_CHAIN - 16 && c.size() <= cfb.size() / SECTOR) {
            const uint64_t e = fat_entry(s);
            if (!e || sector_at(s) + SECTOR > cfb.size()) return std::vector<uint32_t>{};
            c.push_back(s);
            s = get_le32(&cfb[e]);
        }
        return c;
    };
    // The largest stream stored in sectors of its own (4096 bytes or more).
    uint64_t best_entry = 0;
    uint32_t best_size = 0;
    for (uint32_t d : chain(get_le32(&cfb[0x30])))
        for (uint32_t k = 0; k < SECTOR / DIR_ENTRY; k++) {
            const uint64_t e = sector_at(d) + k * DIR_ENTRY;
            const uint32_t size = get_le32(&cfb[e + 0x78]);
            // Type 2 marks a stream. Of streams with equal size the first one found is kept.
            if (cfb[e + 0x42] == 2 && size >= 4096 && size > best_size) {
                best_size = size;
                best_entry = e;
            }
        }
    if (!best_entry) return {};
    const std::vector<uint32_t> c = chain(get_le32(&cfb[best_entry + 0x74]));
    if (c.size() < 2) return {};
    // Logical sector i moves to the physical place of logical sector n-1-i.
    const size_t n = c.size();
    for (size_t i = 0; i < n; i++) {
        // Reading from cfb and writing to out keeps sectors from being overwritten before they are
        // copied. For the chain 5, 9, 7 the content of 5 goes to 7, that of 7 to 5, and the links
        // become 7, 9, 5, end.
        memcpy(&out[sector_at(c[n - 1 - i])], &cfb[sector_at(c[i])], SECTOR);
        put_le32(&out[fat_entry(c[n - 1 - i])], i + 1 < n ? c[n - 2 - i] : END_OF_CHAIN);
    }
    // The stream now begins in what was its last sector; its size field stays as it was.
    put_le32(&out[best_entry + 0x74], c[n - 1]);
    return out;
}
