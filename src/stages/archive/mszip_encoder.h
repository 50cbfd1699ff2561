// The MSZIP block encoder: the deflate data of cabinet data blocks.
//
// An MSZIP data block is "CK" followed by deflate data that decode to the block's bytes
// (at most 32768); a later block of the same folder may refer back into the previous
// 32768 bytes.  The encoder does not aim at good compression but at identity with the
// cabinet tool whose output the package holds: the hash, the lazy match search and its
// limits, what happens at the 32 KiB block borders, the rule that ends a deflate block,
// the choice of stored, fixed or dynamic codes and every tie-break of the Huffman code
// construction follow that tool.  Where its search finds a match the tool did not, the
// package names the distance to use (the distance fix-ups).
//
// One encoder serves one cabinet: mszip_start_folder at each folder, then per data block
// mszip_input (as often as needed, at most MSZIP_BLOCK_SIZE bytes in all) and one
// mszip_encode_block.  Everything it needs is inside the struct: it allocates nothing
// while it runs.
#pragma once

#include <cstdint>

#include "stages/core/deflate_trees.h"

constexpr uint32_t MSZIP_BLOCK_SIZE = 32768;
constexpr uint32_t MSZIP_MAX_FIXUPS = 32768;
// Room the deflate data of one block may take behind "CK": stored blocks are chosen
// whenever codes would cost more, so a block never grows by more than a few bytes per
// deflate block, and there are at most ten deflate blocks in a data block.
constexpr uint32_t MSZIP_OUTPUT_SIZE = MSZIP_BLOCK_SIZE + 256;

struct MszipEncoder {
    // Input of the data block under way.
    uint8_t input[MSZIP_BLOCK_SIZE];
    uint32_t waiting;

    // Matching: a 64 KiB window slid by 32 KiB, 15-bit rolling hash, 16-bit positions.
    uint8_t window[65536 + 258];
    uint16_t head[32768];
    uint16_t chain[32768];
    uint32_t hash;       // H
    uint32_t pos;        // P, the current position
    uint32_t block;      // B, start of the current deflate block
    uint32_t lookahead;  // A, valid bytes from P on
    uint32_t match;      // M, start of the last match found (wraps harmlessly at a slide)
    uint32_t chain_head; // h0, left by the last insertion
    bool input_done;     // E
    bool started;        // the folder's history is loaded
    uint32_t chain_limit;
    uint32_t lazy_limit;
    uint32_t hash_resume;

    // Symbols of the current deflate block.
    uint8_t lit[32768];
    uint16_t dist[32768];
    uint8_t flag_buf[4096];
    uint8_t flag_byte;
    uint32_t flag_bit;
    uint32_t nsym;
    uint32_t nmatch;
    uint32_t nflags;

    // The codes of the current deflate block.
    DeflateTrees trees;

    // Output of the current data block.
    uint8_t* out;
    uint32_t out_len;
    uint32_t out_capacity;
    bool out_overflow;
    uint16_t bit_buf;
    int bit_count;

    // Distance fix-ups of the cabinet: owned by the caller, used in list order across
    // the cabinet; a deflate block that comes out stored gives its entries back.
    const uint16_t* fixups;
    uint32_t fixup_count;
    uint32_t fixup_index;
    uint32_t fixup_index_saved;
    bool bad_fixup; // a fix-up distance outside 1..32768 was met
};

// Sets up *enc (any contents) for a cabinet whose fix-ups are fixups[0..count) (count at
// most MSZIP_MAX_FIXUPS; the list must outlive the encoder).
void mszip_init(MszipEncoder* enc, const uint16_t* fixups, uint32_t count);

// A new folder begins: nothing waiting, history to be loaded afresh by the next block.
void mszip_start_folder(MszipEncoder* enc);

// Room left in the current data block's input.
inline uint32_t mszip_room(const MszipEncoder* enc) { return MSZIP_BLOCK_SIZE - enc->waiting; }

// Where the next input bytes go: mszip_room bytes are free there; after filling n of
// them the caller adds n to enc->waiting.
inline uint8_t* mszip_input_at(MszipEncoder* enc) { return enc->input + enc->waiting; }

// Encodes all waiting input as the deflate data of one data block into out (capacity
// bytes, MSZIP_OUTPUT_SIZE suffice) and empties the input.  Returns the number of bytes
// written, or 0 when a fix-up distance is out of range or the output did not fit (both
// only with a damaged package).
uint32_t mszip_encode_block(MszipEncoder* enc, uint8_t* out, uint32_t capacity);
