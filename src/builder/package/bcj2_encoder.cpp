#include "builder/package/bcj2_encoder.h"

#include <algorithm>

namespace {

constexpr uint32_t kTopValue = 1u << 24;
constexpr unsigned kProbBits = 11;
constexpr unsigned kMoveBits = 5;

// The LZMA-style range encoder over the encoder's state: a 33-bit low (carries land in
// bit 32), and the last byte plus a run of FF bytes held back until it is known whether
// a carry reaches them.
void shift_low(Bcj2Encoder* e) {
    if (static_cast<uint32_t>(e->low) < 0xFF000000u || (e->low >> 32) != 0) {
        uint8_t carry = static_cast<uint8_t>(e->low >> 32);
        uint8_t temp = e->cache;
        do {
            e->selector->push_back(static_cast<uint8_t>(temp + carry));
            temp = 0xFF;
        } while (--e->cache_size != 0);
        e->cache = static_cast<uint8_t>(e->low >> 24);
    }
    e->cache_size++;
    e->low = (e->low & 0x00FFFFFFu) << 8;
}

void encode_bit(Bcj2Encoder* e, uint16_t* prob, bool bit) {
    uint32_t p = *prob;
    uint32_t bound = (e->range >> kProbBits) * p;
    if (!bit) {
        e->range = bound;
        *prob = static_cast<uint16_t>(p + (((1u << kProbBits) - p) >> kMoveBits));
    } else {
        e->low += bound;
        e->range -= bound;
        *prob = static_cast<uint16_t>(p - (p >> kMoveBits));
    }
    while (e->range < kTopValue) {
        e->range <<= 8;
        shift_low(e);
    }
}

inline void put_be32(std::vector<uint8_t>* v, uint32_t x) {
    uint8_t b[4] = {static_cast<uint8_t>(x >> 24), static_cast<uint8_t>(x >> 16),
                    static_cast<uint8_t>(x >> 8), static_cast<uint8_t>(x)};
    v->insert(v->end(), b, b + 4);
}

inline bool is_opcode(uint8_t prev, uint8_t b) {
    return (b & 0xFE) == 0xE8 || (prev == 0x0F && (b & 0xF0) == 0x80);
}

}  // namespace

void bcj2_begin(Bcj2Encoder* e, uint64_t size, Bcj2Streams* out) {
    *e = Bcj2Encoder{};
    e->size = size;
    for (uint16_t& p : e->probs) p = 1u << (kProbBits - 1);
    e->call = &out->call;
    e->jump = &out->jump;
    e->selector = &out->selector;
    e->call->clear();
    e->jump->clear();
    e->selector->clear();
    // Roughly one opcode candidate per 60 bytes of x86 code; a guess, not a bound.
    e->selector->reserve(size / 256 + 16);
}

void bcj2_feed(Bcj2Encoder* e, std::span<const uint8_t> piece, std::vector<uint8_t>* main) {
    if (e->held_count) {
        e->joined.assign(e->held, e->held + e->held_count);
        e->joined.insert(e->joined.end(), piece.begin(), piece.end());
        e->pos -= e->held_count;
        e->held_count = 0;
        piece = e->joined;
    }
    // Positions below count from the start of the whole input, as the decoder's do.
    const uint8_t* data = piece.data();
    const uint64_t n = piece.size();
    const uint64_t base = e->pos;
    const uint64_t size = e->size;
    uint64_t at = 0;
    uint8_t prev = e->prev;
    while (at < n) {
        // Copy the run of plain bytes up to and including the next opcode.
        uint64_t start = at;
        uint8_t last = prev;
        while (at < n && !is_opcode(last, data[at])) last = data[at++];
        if (at == n) {
            main->insert(main->end(), data + start, data + at);
            prev = last;
            break;
        }
        const uint64_t after = base + at + 1; // where the operand starts in the whole input
        if (size - after >= 4 && n - (at + 1) < 4) {
            // The operand goes on in the next piece: hold the opcode and what there is of it
            // and decide when the rest comes; prev stays the byte before the opcode.
            main->insert(main->end(), data + start, data + at);
            e->held_count = static_cast<unsigned>(n - at);
            std::copy(data + at, data + n, e->held);
            prev = last;
            at = n;
            break;
        }
        uint8_t b = data[at++];
        main->insert(main->end(), data + start, data + at);

        uint16_t* prob = &e->probs[b == 0xE8 ? last : (b == 0xE9 ? 256u : 257u)];
        bool convert = false;
        uint32_t target = 0;
        if (size - after >= 4) {
            uint32_t rel = static_cast<uint32_t>(data[at]) | (static_cast<uint32_t>(data[at + 1]) << 8) |
                           (static_cast<uint32_t>(data[at + 2]) << 16) | (static_cast<uint32_t>(data[at + 3]) << 24);
            int64_t dest = static_cast<int64_t>(after + 4) + static_cast<int32_t>(rel);
            convert = dest >= 0 && static_cast<uint64_t>(dest) < size;
            target = static_cast<uint32_t>(after + 4) + rel;
        }
        // An opcode among the last four bytes still gets its (zero) bit: the decoder
        // decodes one for every opcode the main stream holds, the last byte included.
        encode_bit(e, prob, convert);
        if (convert) {
            put_be32(b == 0xE8 ? e->call : e->jump, target);
            prev = data[at + 3];
            at += 4;
        } else {
            prev = b;
        }
    }
    e->prev = prev;
    e->pos = base + n;
}

void bcj2_end(Bcj2Encoder* e, std::vector<uint8_t>* main) {
    // Held bytes need input that never came: the input was shorter than its size.
    main->insert(main->end(), e->held, e->held + e->held_count);
    e->held_count = 0;
    for (int i = 0; i < 5; i++) shift_low(e);
}

void bcj2_encode(std::span<const uint8_t> in, Bcj2Streams* out) {
    Bcj2Encoder e;
    bcj2_begin(&e, in.size(), out);
    out->main.clear();
    out->main.reserve(in.size());
    bcj2_feed(&e, in, &out->main);
    bcj2_end(&e, &out->main);
}
