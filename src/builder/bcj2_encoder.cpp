#include "builder/bcj2_encoder.h"

namespace {

constexpr uint32_t kTopValue = 1u << 24;
constexpr unsigned kProbBits = 11;
constexpr unsigned kMoveBits = 5;

// The LZMA-style range encoder: a 33-bit low (carries land in bit 32), and the last
// byte plus a run of FF bytes held back until it is known whether a carry reaches them.
struct RangeEncoder {
    uint64_t low = 0;
    uint32_t range = 0xFFFFFFFFu;
    uint8_t cache = 0;
    uint64_t cache_size = 1;
    std::vector<uint8_t>* out;

    void shift_low() {
        if (static_cast<uint32_t>(low) < 0xFF000000u || (low >> 32) != 0) {
            uint8_t carry = static_cast<uint8_t>(low >> 32);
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

    void encode(uint16_t* prob, bool bit) {
        uint32_t p = *prob;
        uint32_t bound = (range >> kProbBits) * p;
        if (!bit) {
            range = bound;
            *prob = static_cast<uint16_t>(p + (((1u << kProbBits) - p) >> kMoveBits));
        } else {
            low += bound;
            range -= bound;
            *prob = static_cast<uint16_t>(p - (p >> kMoveBits));
        }
        while (range < kTopValue) {
            range <<= 8;
            shift_low();
        }
    }

    void flush() {
        for (int i = 0; i < 5; i++) shift_low();
    }
};

inline void put_be32(std::vector<uint8_t>* v, uint32_t x) {
    uint8_t b[4] = {static_cast<uint8_t>(x >> 24), static_cast<uint8_t>(x >> 16),
                    static_cast<uint8_t>(x >> 8), static_cast<uint8_t>(x)};
    v->insert(v->end(), b, b + 4);
}

inline bool is_opcode(uint8_t prev, uint8_t b) {
    return (b & 0xFE) == 0xE8 || (prev == 0x0F && (b & 0xF0) == 0x80);
}

}  // namespace

void bcj2_encode(std::span<const uint8_t> in, Bcj2Streams* out) {
    out->main.clear();
    out->call.clear();
    out->jump.clear();
    out->selector.clear();
    out->main.reserve(in.size());
    // Roughly one opcode candidate per 60 bytes of x86 code; a guess, not a bound.
    out->selector.reserve(in.size() / 256 + 16);

    uint16_t probs[258];
    for (uint16_t& p : probs) p = 1u << (kProbBits - 1);
    RangeEncoder rc;
    rc.out = &out->selector;

    const uint8_t* data = in.data();
    const uint64_t size = in.size();
    uint64_t pos = 0;
    uint8_t prev = 0;
    while (pos < size) {
        // Copy the run of plain bytes up to and including the next opcode.
        uint64_t start = pos;
        uint8_t last = prev;
        while (pos < size && !is_opcode(last, data[pos])) last = data[pos++];
        if (pos == size) {
            out->main.insert(out->main.end(), data + start, data + pos);
            break;
        }
        uint8_t b = data[pos++];
        out->main.insert(out->main.end(), data + start, data + pos);

        uint16_t* prob = &probs[b == 0xE8 ? last : (b == 0xE9 ? 256u : 257u)];
        bool convert = false;
        uint32_t target = 0;
        if (size - pos >= 4) {
            uint32_t rel = static_cast<uint32_t>(data[pos]) |
                           (static_cast<uint32_t>(data[pos + 1]) << 8) |
                           (static_cast<uint32_t>(data[pos + 2]) << 16) |
                           (static_cast<uint32_t>(data[pos + 3]) << 24);
            int64_t dest = static_cast<int64_t>(pos + 4) + static_cast<int32_t>(rel);
            convert = dest >= 0 && static_cast<uint64_t>(dest) < size;
            target = static_cast<uint32_t>(pos + 4) + rel;
        }
        // An opcode among the last four bytes still gets its (zero) bit: the decoder
        // decodes one for every opcode the main stream holds, the last byte included.
        rc.encode(prob, convert);
        if (convert) {
            put_be32(b == 0xE8 ? &out->call : &out->jump, target);
            prev = data[pos + 3];
            pos += 4;
        } else {
            prev = b;
        }
    }
    rc.flush();
}
