#include "builder/deflate/any_deflate_encode.h"

#include <cstring>
#include <memory>

#include "stages/deflate/any_deflate_stage.h"

namespace {

// The stream's bits, least significant first; zeros past the end (and `over` set).
struct BitReader {
    std::span<const uint8_t> s;
    uint64_t at = 0;  // bit position
    bool over = false;
    unsigned bit() {
        if ((at >> 3) >= s.size()) {
            over = true;
            at++;
            return 0;
        }
        const unsigned b = (s[at >> 3] >> (at & 7)) & 1;
        at++;
        return b;
    }
    unsigned bits(int n) {
        unsigned v = 0;
        for (int i = 0; i < n; i++) v |= bit() << i;
        return v;
    }
    // The next 15 bits without taking them.
    unsigned peek15() const {
        unsigned v = 0;
        for (int i = 0; i < 15; i++) {
            const uint64_t a = at + i;
            if ((a >> 3) < s.size()) v |= ((s[a >> 3] >> (a & 7)) & 1u) << i;
        }
        return v;
    }
};

constexpr int TABLE_BITS = 15;

// A decoding table over the next 15 bits: symbol and code length (0: no code).
struct Table {
    std::vector<uint32_t> e = std::vector<uint32_t>(1u << TABLE_BITS, 0);
};

void build_table(Table* t, const uint8_t* lengths, int n) {
    std::fill(t->e.begin(), t->e.end(), 0);
    uint16_t bl_count[16] = {};
    for (int s = 0; s < n; s++) bl_count[lengths[s]]++;
    bl_count[0] = 0;
    uint16_t next[16] = {};
    uint16_t code = 0;
    for (int b = 1; b <= 15; b++) {
        code = static_cast<uint16_t>((code + bl_count[b - 1]) << 1);
        next[b] = code;
    }
    for (int s = 0; s < n; s++) {
        const int len = lengths[s];
        if (!len) continue;
        const unsigned r = deflate_reverse_bits(next[len]++, len);
        for (unsigned f = r; f < (1u << TABLE_BITS); f += 1u << len) t->e[f] = static_cast<uint32_t>(s) << 8 | len;
    }
}

int decode(BitReader& in, const Table& t) {
    const uint32_t e = t.e[in.peek15()];
    if ((e & 0xFF) == 0) return -1;
    in.at += e & 0xFF;
    return static_cast<int>(e >> 8);
}


struct RangeEncoder {
    static constexpr bool encoding = true;
    std::vector<uint8_t>* out;
    uint64_t low = 0;
    uint32_t range = 0xFFFFFFFFu;
    uint8_t cache = 0;
    uint64_t cache_size = 1;

    void shift_low() {
        if (static_cast<uint32_t>(low) < 0xFF000000u || (low >> 32) != 0) {
            const uint8_t carry = static_cast<uint8_t>(low >> 32);
            uint8_t temp = cache;
            do {
                out->push_back(static_cast<uint8_t>(temp + carry));
                temp = 0xFF;
            } while (--cache_size != 0);
            cache = static_cast<uint8_t>(low >> 24);
        }
        cache_size++;
        low = (low & 0x00FFFFFFu) << 8;
    }
    void normalize() {
        while (range < AD_RANGE_TOP) {
            range <<= 8;
            shift_low();
        }
    }
    unsigned bit(uint16_t& prob, unsigned b) {
        const uint32_t bound = (range >> AD_PROB_BITS) * ad_prob(prob);
        if (!b) {
            range = bound;
            ad_adapt(prob, 0);
        } else {
            low += bound;
            range -= bound;
            ad_adapt(prob, 1);
        }
        normalize();
        return b;
    }
    unsigned direct(unsigned b) {
        range >>= 1;
        if (b) low += range;
        normalize();
        return b;
    }
    void finish() {
        for (int i = 0; i < 5; i++) shift_low();
    }
};

} // namespace

bool parse_deflate(std::span<const uint8_t> stream, std::span<const uint8_t> data, ParsedDeflate* out,
                   std::string* why) {
    BitReader in{stream};
    std::vector<uint8_t> got;
    got.reserve(data.size());
    Table lit, dist;
    uint8_t fixed[DEFLATE_L_CODES + 2 + DEFLATE_D_CODES];
    for (int s = 0; s < DEFLATE_L_CODES + 2; s++) fixed[s] = static_cast<uint8_t>(DEFLATE_TABLES.static_ltree[s].dl);
    for (int s = 0; s < DEFLATE_D_CODES; s++) fixed[DEFLATE_L_CODES + 2 + s] = 5;
    auto fail = [&](const char* w) {
        *why = w;
        return false;
    };
    auto trees = std::make_unique<DeflateTrees>();
    uint8_t zheader[AD_MAX_HEADER_BITS / 8], raw[AD_MAX_HEADER_BITS / 8];
    for (;;) {
        AdBlock b = {};
        uint32_t raw_bits = 0;
        const size_t block_start = got.size();
        b.last = in.bit();
        b.type = in.bits(2);
        if (in.over) return fail("the stream ends inside a block header");
        out->first_token.push_back(static_cast<uint32_t>(out->tokens.size()));
        if (b.type == AD_STORED) {
            const int pad = (8 - static_cast<int>(in.at & 7)) & 7;
            b.pad = in.bits(pad);
            const unsigned len = in.bits(16), nlen = in.bits(16);
            if (in.over || (len ^ 0xFFFF) != nlen) return fail("a stored block whose length does not check");
            b.stored_len = len;
            const uint64_t byte = in.at >> 3;
            if (byte + len > stream.size()) return fail("a stored block past the stream's end");
            got.insert(got.end(), stream.begin() + static_cast<ptrdiff_t>(byte),
                       stream.begin() + static_cast<ptrdiff_t>(byte + len));
            in.at += 8ull * len;
        } else if (b.type == AD_FIXED || b.type == AD_DYNAMIC) {
            if (b.type == AD_FIXED) {
                build_table(&lit, fixed, DEFLATE_L_CODES + 2);
                build_table(&dist, fixed + DEFLATE_L_CODES + 2, DEFLATE_D_CODES);
            } else {
                // The header read through the stage's own decoder, from a copy of the
                // stream's next bits; its bits are kept to compare them with zlib's.
                AdHeaderBits h = {raw, 0, 0, false};
                memset(raw, 0, sizeof raw);
                const uint64_t left = stream.size() * 8ull - in.at;
                h.bits = static_cast<uint32_t>(left < AD_MAX_HEADER_BITS ? left : AD_MAX_HEADER_BITS);
                for (uint32_t i = 0; i < h.bits; i++) {
                    const uint64_t a = in.at + i;
                    if ((stream[a >> 3] >> (a & 7)) & 1) raw[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
                }
                if (!ad_read_dynamic_header(&h, &b.tree)) return fail("a dynamic block header that does not decode");
                raw_bits = h.at;
                in.at += h.at;
                uint8_t lengths[AD_LENGTHS] = {};
                memcpy(lengths, b.tree.lengths, b.tree.nlen);
                memcpy(lengths + 286, b.tree.lengths + b.tree.nlen, b.tree.ndist);
                build_table(&lit, lengths, 286);
                build_table(&dist, lengths + 286, 30);
            }
            for (;;) {
                const int sym = decode(in, lit);
                if (sym < 0 || in.over) return fail("a symbol without a code");
                if (sym < 256) {
                    got.push_back(static_cast<uint8_t>(sym));
                    out->tokens.push_back({0, 0});
                    continue;
                }
                if (sym == 256) break;
                const int code = sym - 257;
                if (code >= DEFLATE_LENGTH_CODES) return fail("a length code deflate does not have");
                const unsigned extra = in.bits(DEFLATE_EXTRA_LBITS[code]);
                // Code 285 is 258 alone; 284 with all extra bits set would be 258 too, which
                // the stage's encoder always writes the short way.
                const unsigned len = code == 28 ? 258 : DEFLATE_TABLES.base_length[code] + extra + 3;
                if (code == 27 && extra == 31) return fail("length 258 written with code 284");
                const int dcode = decode(in, dist);
                if (dcode < 0 || dcode >= DEFLATE_D_CODES) return fail("a distance code deflate does not have");
                const unsigned d = DEFLATE_TABLES.base_dist[dcode] + in.bits(DEFLATE_EXTRA_DBITS[dcode]) + 1;
                if (in.over) return fail("the stream ends inside a block");
                if (d > got.size() || d > AD_WINDOW) return fail("a distance before the data's start");
                const size_t from = got.size() - d;
                for (unsigned k = 0; k < len; k++) got.push_back(got[from + k]);
                out->tokens.push_back({static_cast<uint16_t>(len), static_cast<uint16_t>(d)});
            }
            b.count = static_cast<uint32_t>(out->tokens.size() - out->first_token.back());
            if (b.type == AD_DYNAMIC) {
                // Whether the header is the one zlib builds for the block's symbols.
                uint32_t bits = 0;
                b.zlib_tree = ad_zlib_header(got.data(), static_cast<uint32_t>(block_start),
                                             out->tokens.data() + out->first_token.back(), b.count, trees.get(), zheader,
                                             &bits) &&
                              bits == raw_bits && memcmp(zheader, raw, bits / 8) == 0 &&
                              (bits % 8 == 0 || ((zheader[bits / 8] ^ raw[bits / 8]) & ((1u << (bits % 8)) - 1)) == 0);
            }
        } else {
            return fail("a block of the reserved type");
        }
        if (in.over) return fail("the stream ends inside a block");
        if (got.size() > data.size()) return fail("the stream gives more than its data");
        out->blocks.push_back(b);
        if (b.last) break;
    }
    const int pad = (8 - static_cast<int>(in.at & 7)) & 7;
    out->final_pad = in.bits(pad);
    out->consumed = static_cast<size_t>(in.at >> 3);
    if (got.size() != data.size() || (!got.empty() && memcmp(got.data(), data.data(), got.size()) != 0))
        return fail("the stream does not give its data");
    return true;
}

namespace {

void append_to(void* opaque, const uint8_t* p, uint32_t n) {
    static_cast<std::vector<uint8_t>*>(opaque)->insert(static_cast<std::vector<uint8_t>*>(opaque)->end(), p, p + n);
}

} // namespace

std::vector<uint8_t> code_any_deflate(std::span<const uint8_t> data, const ParsedDeflate& parsed, uint16_t chain) {
    auto coding = std::make_unique<AdCoding>();
    std::vector<uint32_t> head(AD_HASH_SIZE), prev(AD_WINDOW);
    std::vector<AdToken> tokens = parsed.tokens;
    auto trees = std::make_unique<DeflateTrees>();
    std::vector<uint8_t> corrections;
    RangeEncoder rc;
    rc.out = &corrections;
    ad_coding_begin(coding.get(), data.data(), static_cast<uint32_t>(data.size()), chain, head.data(), prev.data());
    for (size_t k = 0; k < parsed.blocks.size(); k++) {
        AdBlock b = parsed.blocks[k];
        const uint32_t start = coding->pos;
        AdToken* t = tokens.data() + parsed.first_token[k];
        // What the stage's model refuses (a block past the data) cannot come from a
        // stream that gave the data; a parsed stream always codes.
        if (ad_code_block_header(rc, coding.get(), &b).line) break;
        if (b.type == AD_STORED) {
            coding->pos += b.stored_len;
            coding->last_match = 0;
        } else {
            if (ad_code_tokens(rc, coding.get(), t, b.count).line) break;
            if (b.type == AD_DYNAMIC && !b.zlib_tree) {
                uint8_t predicted[AD_LENGTHS];
                ad_zlib_lengths(data.data(), start, t, b.count, trees.get(), predicted);
                if (ad_code_tree_header(rc, coding.get(), &b.tree, predicted, [&](const uint32_t* freq, uint8_t* out) {
                        ad_zlib_cl_lengths(trees.get(), freq, out);
                    }).line)
                    break;
            }
        }
    }
    ad_code_final_pad(rc, coding.get(), parsed.final_pad);
    rc.finish();
    return corrections;
}

std::vector<uint8_t> any_deflate_entry(uint32_t data_len, uint32_t compressed_len, uint16_t chain,
                                       std::span<const uint8_t> corrections) {
    AnyDeflateEntry e = {};
    e.data_len = data_len;
    e.compressed_len = compressed_len;
    e.chain = chain;
    e.corrections_len = static_cast<uint32_t>(corrections.size());
    std::vector<uint8_t> entry(ANY_DEFLATE_ENTRY_SIZE);
    put_any_deflate_head(&e, entry.data());
    entry.insert(entry.end(), corrections.begin(), corrections.end());
    return entry;
}

bool encode_any_deflate(std::span<const uint8_t> stream, std::span<const uint8_t> data, const ParsedDeflate& parsed,
                        uint16_t chain, std::vector<uint8_t>* entry) {
    const std::vector<uint8_t> corrections = code_any_deflate(data, parsed, chain);
    AnyDeflateEntry e = {};
    e.data_len = static_cast<uint32_t>(data.size());
    e.compressed_len = static_cast<uint32_t>(parsed.consumed);
    e.chain = chain;
    e.corrections_len = static_cast<uint32_t>(corrections.size());
    e.corrections = corrections.data();
    std::vector<uint8_t> back;
    back.reserve(parsed.consumed);
    if (any_deflate_stream(&e, data.data(), append_to, &back).line || back.size() != parsed.consumed ||
        (!back.empty() && memcmp(back.data(), stream.data(), back.size()) != 0))
        return false;
    *entry = any_deflate_entry(e.data_len, e.compressed_len, chain, corrections);
    return true;
}

bool plan_any_deflate(std::span<const uint8_t> stream, std::span<const uint8_t> data, std::vector<uint8_t>* entry,
                      size_t* compressed_len, std::string* why) {
    if (data.size() > UINT32_MAX / 2) {
        *why = "more data than the stage holds";
        return false;
    }
    ParsedDeflate parsed;
    if (!parse_deflate(stream, data, &parsed, why)) return false;
    *compressed_len = parsed.consumed;
    if (!encode_any_deflate(stream.first(parsed.consumed), data, parsed, 64, entry)) {
        *why = "the stage's rebuild differed";
        return false;
    }
    return true;
}
