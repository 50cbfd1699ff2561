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
