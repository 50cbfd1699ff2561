// The x86 branch converter's decoder (BCJ2, the four-stream form).
//
// The package's file data went through the converter before compression: every x86
// CALL (E8), JMP (E9) and conditional jump (0F 80..0F 8F) whose 32-bit operand the
// builder chose to convert had its relative target replaced by an absolute one, moved
// to a stream of its own (call stream for E8, jump stream for E9 and 0F 8x, stored
// big-endian), and a range-coded selector bit records for every such opcode whether
// its operand was moved.  Absolute targets repeat far more often than relative ones,
// so the moved operands compress much better.
//
// This file has no OS calls and allocates nothing: the caller owns the state, the
// output buffer and all input blocks.  It builds for Linux and for 32-bit Windows.
#pragma once

#include <cstddef>
#include <cstdint>

// Stream indexes, as used by Bcj2Io::fetch and Bcj2Decoder::cur / lim.
enum { BCJ2_MAIN = 0, BCJ2_CALL = 1, BCJ2_JUMP = 2, BCJ2_SELECTOR = 3 };

// Failure sites bcj2_decode returns (0 = success).
enum : uint32_t {
    BCJ2_FAIL_EMIT_PLAIN = 116,    // emit failed after a byte copied from the main stream
    BCJ2_FAIL_EMIT_ADDRESS = 198,  // emit failed while writing a converted address
};

// How the decoder gets its input and hands over its output.
struct Bcj2Io {
    void* opaque;
    // Next block of stream s: returns its length and sets *data to its first byte, or
    // returns 0 when the stream has ended, for good: the decoder never asks for that
    // stream again (a source that can produce empty blocks before its end, like a pipe,
    // skips them itself).  Calling fetch means the previous block of that stream is used
    // up: the decoder keeps no pointer into it, so the callee may release it.
    size_t (*fetch)(void* opaque, unsigned s, const uint8_t** data);
    // Hands over n decoded bytes (n >= 1); returns false when the hand-over failed.
    // The bytes stay valid only during the call.
    bool (*emit)(void* opaque, const uint8_t* data, size_t n);
};

// The decoder's state.  Plain data: the caller owns it (on the stack is fine, about
// 600 bytes) and may read it, e.g. out_pos after a failure.
struct Bcj2Decoder {
    uint16_t probs[258];       // selector bit models: [prev] for E8, [256] E9, [257] 0F 8x
    uint32_t range;            // range decoder over the selector stream (held in locals
    uint32_t code;             // while decoding, stored when bcj2_decode returns)
    const uint8_t* cur[4];     // unread part of each stream's current block
    const uint8_t* lim[4];
    uint64_t out_pos;          // decoded bytes so far (converted addresses included)
    uint8_t prev;              // the byte the next opcode test looks back at
    uint8_t ended[4];          // 1 once fetch reported the end of that stream
};

// Sets d up for a new stream: every probability at 1024 (one half), no blocks, nothing
// decoded yet.  Needs nothing else; cannot fail.
void bcj2_decoder_init(Bcj2Decoder* d);

// Decodes the whole stream: pulls blocks through io->fetch until the main stream has
// ended, writes the decoded bytes into out[0..out_size) and calls io->emit with all of
// out each time it is full.  Call it once per bcj2_decoder_init.
// Needs out_size >= 1.  Call, jump and selector streams that end early read as zeros
// (corrupt input is not detected here; the package digest catches it).
// Returns 0 when the main stream has ended, with *pending set to the number of bytes
// still in out (0..out_size-1) that the caller hands over itself.  Otherwise returns the
// failure site, BCJ2_FAIL_EMIT_PLAIN (116) or BCJ2_FAIL_EMIT_ADDRESS (198), and leaves
// *pending untouched.
uint32_t bcj2_decode(Bcj2Decoder* d, const Bcj2Io* io, uint8_t* out, size_t out_size,
                     size_t* pending);
