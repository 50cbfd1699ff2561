// The x86 branch converter's encoder (BCJ2, the four-stream form): the builder's half of
// package/bcj2_decoder.h.
//
// Every E8 (CALL), E9 (JMP) and 0F 80..8F (conditional jump) byte in the input is an
// opcode candidate.  For each one a selector bit is range-coded: 1 when the four bytes
// after it are taken as a relative operand, turned into an absolute target and moved
// (big-endian) to the call stream (E8) or the jump stream (E9, 0F 8x); 0 when they stay
// in the main stream.  The decoder tests the same byte pairs, including the pairs a
// converted operand forms with the byte after it, so the encoder tests exactly those.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

struct Bcj2Streams {
    std::vector<uint8_t> main;      // the input minus every moved operand
    std::vector<uint8_t> call;      // absolute E8 targets, 4 bytes big-endian each
    std::vector<uint8_t> jump;      // absolute E9 / 0F 8x targets, the same way
    std::vector<uint8_t> selector;  // the range-coded selector bits, at least 5 bytes
};

// Splits in into the four streams (out's vectors are replaced).  An operand is moved when
// all four of its bytes lie inside in and its absolute target (the position after the
// operand plus the operand as a signed 32-bit value) lies in [0, in.size()).  Positions
// are taken modulo 2^32, as the decoder does, so in should stay below 4 GiB.
void bcj2_encode(std::span<const uint8_t> in, Bcj2Streams* out);

// The same split over an input that arrives in pieces, whose whole size is known from the
// start (the targets are checked against it): the four streams come out exactly as
// bcj2_encode makes them of the pieces joined, however the input is cut.  The main
// stream goes out with each piece, so that it can be compressed while the rest comes.
struct Bcj2Encoder {
    uint64_t size = 0;            // the whole input
    uint64_t pos = 0;             // input bytes taken so far (held ones included)
    uint8_t prev = 0;             // the byte before the next one to look at
    uint8_t held[4];              // an opcode and the operand bytes the piece still lacked
    unsigned held_count = 0;
    uint16_t probs[258];
    uint64_t low = 0;             // the selector's range encoder
    uint32_t range = 0xFFFFFFFFu;
    uint8_t cache = 0;
    uint64_t cache_size = 1;
    std::vector<uint8_t>* call;   // out's call, jump and selector streams, appended to
    std::vector<uint8_t>* jump;
    std::vector<uint8_t>* selector;
    std::vector<uint8_t> joined;  // held bytes and the next piece, when some are held
};

// Starts a split of size bytes whose call, jump and selector streams go to out's vectors
// (replaced); out->main is not touched.
void bcj2_begin(Bcj2Encoder* e, uint64_t size, Bcj2Streams* out);
// Takes the next piece of the input; appends the main stream's bytes it can already
// tell apart to *main (an opcode whose operand continues in the next piece is held).
void bcj2_feed(Bcj2Encoder* e, std::span<const uint8_t> piece, std::vector<uint8_t>* main);
// After the last piece (the input's whole size taken): appends the rest of the main
// stream and ends the selector stream.
void bcj2_end(Bcj2Encoder* e, std::vector<uint8_t>* main);
