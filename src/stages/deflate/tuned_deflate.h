// Tuned deflate encoder.
//
// Produces exactly the bytes that zlib release 1.2.1's deflate produces for
// the same level, window bits, memory level, strategy and sequence of flush
// calls, so that deflate streams found inside packages can be rebuilt bit for
// bit.  Four extra controls let the same encoder imitate encoders that were
// derived from that release:
//
//   * min_match (per call): matches shorter than this are treated as no match;
//   * end_match_distance (set-up): a match running to the end of the buffered
//     input is emitted with this distance instead of the one found;
//   * truncate_blocks (set-up): a block may end early every 4096 symbols when
//     the data looks poorly compressible;
//   * memory levels above 16: the hash table size is derived from the level
//     the other way round (24 -> 16 hash bits, 25 -> 15 hash bits).
//
// Neutral values (min_match 3, end_match_distance 0, truncate_blocks 0,
// memory level <= 15) give zlib 1.2.1's output.
//
// All memory is taken in tuned_deflate_init; compressing allocates nothing.
// Checksums come from the system zlib (adler32).
#pragma once

#include <cstdint>

#include "stages/core/deflate_trees.h"

// Result codes, numerically equal to zlib's.
inline constexpr int kTunedOk = 0;
inline constexpr int kTunedStreamEnd = 1;
inline constexpr int kTunedStreamError = -2;
inline constexpr int kTunedDataError = -3;
inline constexpr int kTunedMemError = -4;
inline constexpr int kTunedBufError = -5;

// Flush values, numerically equal to zlib's.
inline constexpr int kTunedNoFlush = 0;
inline constexpr int kTunedPartialFlush = 1;
inline constexpr int kTunedSyncFlush = 2;
inline constexpr int kTunedFullFlush = 3;
inline constexpr int kTunedFinish = 4;

// Strategies, numerically equal to zlib 1.2.1's.
inline constexpr int kTunedDefaultStrategy = 0;
inline constexpr int kTunedFiltered = 1;
inline constexpr int kTunedHuffmanOnly = 2;
inline constexpr int kTunedRle = 3;


struct TunedStream;

// Encoder state: zlib 1.2.1's deflate state plus the extra controls.
// Public so that callers and tests can look at it (e.g. hash_bits); only the
// functions below may change it.
struct TunedState {
    TunedStream* strm;
    int status;

    uint8_t* pending_buf;      // output not yet handed to the caller
    uint32_t pending_buf_size; // 4 * lit_bufsize, as zlib (limits stored blocks)
    uint8_t* pending_out;
    uint32_t pending;
    int wrap;                  // 1 zlib wrapper, 0 raw, negative once the trailer is out
    int last_flush;

    uint32_t w_size, w_bits, w_mask;
    uint8_t* window;           // 2 * w_size bytes
    uint32_t window_size;
    uint16_t* prev;            // w_size chain links
    uint16_t* head;            // hash_size chain heads

    uint32_t ins_h;
    uint32_t hash_size, hash_bits, hash_mask, hash_shift;

    int32_t block_start;       // window position of the current block; negative once slid away
    uint32_t match_length;
    uint32_t prev_match;
    int match_available;
    uint32_t strstart;
    uint32_t match_start;
    uint32_t lookahead;
    uint32_t prev_length;

    uint32_t max_chain_length;
    uint32_t max_lazy_match;   // also the insert limit of the fast block function
    int level;
    int strategy;
    uint32_t good_match;
    int nice_match;

    DeflateTrees trees;        // the current block's codes

    uint8_t* l_buf;            // literal or match length - 3, one per symbol
    uint16_t* d_buf;           // match distance, 0 for a literal
    uint32_t lit_bufsize;
    uint32_t last_lit;         // symbols tallied in the current block

    uint32_t matches;          // matches tallied in the current block
    int last_eob_len;

    uint64_t bi_buf;           // bits not yet in pending_buf, LSB first
    int bi_valid;

    // Extra controls.
    uint8_t truncate_blocks;
    uint32_t end_match_distance;
    uint32_t min_match;        // taken from the current tuned_deflate call
};

// The caller's view of a stream, laid out after zlib's z_stream.
struct TunedStream {
    const uint8_t* next_in = nullptr;
    uint32_t avail_in = 0;
    uint64_t total_in = 0;
    uint8_t* next_out = nullptr;
    uint32_t avail_out = 0;
    uint64_t total_out = 0;
    TunedState* state = nullptr;
    uint32_t adler = 0;        // Adler-32 of the input so far (zlib wrapper only)
};

// Sets up `strm` for compression.
// Needs: level 0..9 (-1 means 6), method 8, window_bits 9..15 for the zlib
// wrapper or -9..-15 for raw deflate (8 and -8 work as 9 and -9, as in zlib),
// memory level 1..9 or 17..25 (see the file comment), strategy 0..3.  Values
// are not checked beyond keeping the encoder inside its buffers.
// Does: allocates window, hash tables and buffers; stores the extra controls.
// Returns kTunedOk; kTunedStreamError if strm is null; kTunedMemError if an
// allocation failed (everything is released again, strm->state is null).
int tuned_deflate_init(TunedStream* strm, int level, int method, int window_bits,
                       int mem_level, int strategy, uint8_t truncate_blocks,
                       uint32_t end_match_distance);

// Compresses from next_in/avail_in to next_out/avail_out, as zlib's deflate.
// Needs: an initialised stream; flush 0..4 (none, partial, sync, full,
// finish); min_match >= 3 (3 is zlib's behaviour).
// Does: consumes input and produces output as zlib 1.2.1 would, updating the
// buffer fields, totals and adler.
// Returns kTunedOk, kTunedStreamEnd once finish is complete, kTunedStreamError
// for a bad stream or flush value, kTunedBufError when no progress is possible.
int tuned_deflate(TunedStream* strm, int flush, uint32_t min_match);

// Releases everything tuned_deflate_init took.
// Returns kTunedOk; kTunedDataError if the stream was still busy (freed all
// the same); kTunedStreamError if there is no state.
int tuned_deflate_end(TunedStream* strm);
