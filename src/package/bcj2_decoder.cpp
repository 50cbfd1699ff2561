#include "package/bcj2_decoder.h"

#include <cstring>

namespace {

constexpr uint32_t kTopValue = 1u << 24;  // the range decoder takes a byte below this
constexpr unsigned kProbBits = 11;
constexpr unsigned kMoveBits = 5;
constexpr uint16_t kProbHalf = 1u << (kProbBits - 1);

// What a byte can be: 1 for E8/E9 (always an opcode), 2 for 80..8F (an opcode when the
// byte before it is 0F), 0 for anything else.
struct OpcodeKinds {
    uint8_t v[256];
};
constexpr OpcodeKinds make_kinds() {
    OpcodeKinds t{};
    t.v[0xE8] = 1;
    t.v[0xE9] = 1;
    for (unsigned b = 0x80; b <= 0x8F; b++) t.v[b] = 2;
    return t;
}
constexpr OpcodeKinds kKinds = make_kinds();

// The scan looks at a machine word at a time: a word without E8, E9 and 0F bytes holds
// no opcode, and no 0F that would make the next word's first byte one.  In x86 code 80..8F
// bytes (MOV, ALU with immediates) are very common while 0F is not, so testing for the
// 0F instead of the 8x keeps the word test's branch mostly predictable.
using Word = uintptr_t;
constexpr Word kOnes = ~static_cast<Word>(0) / 0xFF;  // 0x0101...01
constexpr Word kHighs = kOnes * 0x80;

inline Word load_word(const uint8_t* p) {
    Word w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// Whether w may hold an E8, E9 or 0F byte (exact: (x - 1) & ~x has its high bit set in
// the lowest zero byte of x, whatever happens above it).
inline bool may_hold_opcode(Word w) {
    Word e8 = (w & (kOnes * 0xFE)) ^ (kOnes * 0xE8);
    Word f = w ^ (kOnes * 0x0F);
    return ((((e8 - kOnes) & ~e8) | ((f - kOnes) & ~f)) & kHighs) != 0;
}

// The index of the first opcode in src[0..n), before being the byte ahead of src[0];
// n when there is none.
inline size_t find_opcode(const uint8_t* src, size_t n, uint8_t before) {
    size_t i = 0;
    uint8_t last = before;
    for (;;) {
        if (last != 0x0F) {
            while (n - i >= sizeof(Word) && !may_hold_opcode(load_word(src + i))) i += sizeof(Word);
            if (i != 0) last = src[i - 1];
        }
        // Byte by byte through the word that stopped the fast loop (or the tail).
        size_t end = n - i < sizeof(Word) ? n : i + sizeof(Word);
        if (i == end) return n;
        for (; i < end; i++) {
            uint8_t b = src[i];
            if (kKinds.v[b] & (last == 0x0F ? 3 : 1)) return i;
            last = b;
        }
    }
}

// Makes the next block of stream s current.  Returns false (and marks the stream ended)
// once fetch reports the end; never calls fetch for an ended stream.
bool next_block(Bcj2Decoder* d, const Bcj2Io* io, unsigned s) {
    if (d->ended[s]) return false;
    const uint8_t* data = nullptr;
    size_t n = io->fetch(io->opaque, s, &data);
    if (n == 0) {
        d->ended[s] = 1;
        d->cur[s] = d->lim[s] = nullptr;
        return false;
    }
    d->cur[s] = data;
    d->lim[s] = data + n;
    return true;
}

// One byte of stream s; 0 once the stream has ended.
inline uint8_t read_byte(Bcj2Decoder* d, const Bcj2Io* io, unsigned s) {
    if (d->cur[s] == d->lim[s] && !next_block(d, io, s)) return 0;
    return *d->cur[s]++;
}

// A big-endian 32-bit target from stream s; it may straddle blocks.
inline uint32_t read_be32(Bcj2Decoder* d, const Bcj2Io* io, unsigned s) {
    const uint8_t* p = d->cur[s];
    if (d->lim[s] - p >= 4) {
        d->cur[s] = p + 4;
        return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
               (static_cast<uint32_t>(p[2]) << 8) | p[3];
    }
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v = (v << 8) | read_byte(d, io, s);
    return v;
}

}  // namespace

void bcj2_decoder_init(Bcj2Decoder* d) {
    for (uint16_t& p : d->probs) p = kProbHalf;
    d->range = 0xFFFFFFFFu;
    d->code = 0;
    for (unsigned s = 0; s < 4; s++) {
        d->cur[s] = d->lim[s] = nullptr;
        d->ended[s] = 0;
    }
    d->out_pos = 0;
    d->prev = 0;
}

uint32_t bcj2_decode(Bcj2Decoder* d, const Bcj2Io* io, uint8_t* out, size_t out_size,
                     size_t* pending) {
    uint8_t* o = out;
    uint8_t* const out_end = out + out_size;

    // The encoder's first selector byte is always 0 and shifts out of the 32-bit code;
    // reading all five keeps the decoder in step with the encoder's flush.
    uint32_t range = 0xFFFFFFFFu;
    uint32_t code = 0;
    for (int i = 0; i < 5; i++) code = (code << 8) | read_byte(d, io, BCJ2_SELECTOR);
    uint8_t prev = d->prev;
    uint32_t result = 0;

    for (;;) {
        const uint8_t* src = d->cur[BCJ2_MAIN];
        size_t avail = static_cast<size_t>(d->lim[BCJ2_MAIN] - src);
        if (avail == 0) {
            if (!next_block(d, io, BCJ2_MAIN)) break;
            continue;
        }
        size_t room = static_cast<size_t>(out_end - o);
        size_t n = avail < room ? avail : room;

        size_t i = find_opcode(src, n, prev);
        uint8_t last = i != 0 ? src[i - 1] : prev;  // the byte before src[i]
        bool hit = i < n;
        size_t run = hit ? i + 1 : n;  // the opcode itself is a plain byte too
        std::memcpy(o, src, run);
        o += run;
        d->cur[BCJ2_MAIN] = src + run;
        d->out_pos += run;
        if (!hit) prev = last;
        if (o == out_end) {
            if (!io->emit(io->opaque, out, out_size)) {
                result = BCJ2_FAIL_EMIT_PLAIN;
                break;
            }
            o = out;
        }
        if (!hit) continue;

        uint8_t b = src[i];
        unsigned index = b == 0xE8 ? last : (b == 0xE9 ? 256u : 257u);
        if (range < kTopValue) {
            range <<= 8;
            code = (code << 8) | read_byte(d, io, BCJ2_SELECTOR);
        }
        uint32_t p = d->probs[index];
        uint32_t bound = (range >> kProbBits) * p;
        if (code < bound) {
            range = bound;
            d->probs[index] = static_cast<uint16_t>(p + (((1u << kProbBits) - p) >> kMoveBits));
            prev = b;
            continue;
        }
        range -= bound;
        code -= bound;
        d->probs[index] = static_cast<uint16_t>(p - (p >> kMoveBits));

        uint32_t target = read_be32(d, io, b == 0xE8 ? BCJ2_CALL : BCJ2_JUMP);
        // out_pos is the position right after the opcode; the operand is relative to
        // the end of its own four bytes.
        uint32_t dest = target - (static_cast<uint32_t>(d->out_pos) + 4);
        prev = static_cast<uint8_t>(dest >> 24);
        if (out_end - o > 4) {
            o[0] = static_cast<uint8_t>(dest);
            o[1] = static_cast<uint8_t>(dest >> 8);
            o[2] = static_cast<uint8_t>(dest >> 16);
            o[3] = static_cast<uint8_t>(dest >> 24);
            o += 4;
            d->out_pos += 4;
            continue;
        }
        // The address fills out: hand over at the exact byte that fills it.
        bool failed = false;
        for (int k = 0; k < 4; k++) {
            *o++ = static_cast<uint8_t>(dest >> (8 * k));
            d->out_pos++;
            if (o == out_end) {
                if (!io->emit(io->opaque, out, out_size)) {
                    failed = true;
                    break;
                }
                o = out;
            }
        }
        if (failed) {
            result = BCJ2_FAIL_EMIT_ADDRESS;
            break;
        }
    }

    d->range = range;
    d->code = code;
    d->prev = prev;
    if (result == 0) *pending = static_cast<size_t>(o - out);
    return result;
}
