// Stage type 40: raw deflate streams from any encoder, rebuilt from their expanded data
// and a record of where the stream departs from a deterministic prediction.
//
// The stage's input is like a stream list's: for each stream, the bytes before it
// (copied), then its uncompressed data; whatever follows the last stream is copied.  The
// record ANYD (instance = the number of type-40 stages started before this one) holds
// one entry per stream, in input order (little-endian):
//    0  4  prefix_len      bytes copied before the stream
//    4  4  data_len        uncompressed length, read from the input
//    8  4  compressed_len  the stream's exact length in bytes
//   12  2  chain           candidates the longest-match search looks at (1 or more)
//   14  2  reserved        0
//   16  4  corrections_len bytes of range-coded decisions that follow
//   20  corrections_len    the decisions (any_deflate_model.h), ended by the coder's flush
// The stage runs the model's match search over the data, reads each decision the stream
// made (block boundaries, types and trees, literal or match, length and distance), and
// writes the stream with those, bit for bit.
//
// Failures (module 48; code 6717 unless noted): 410 an entry that runs past the record's
// end or states no chain; 420 (0) the data buffer, 430 (0) the search or token buffers
// cannot be allocated; 421 the data runs past the input (only the builder's memory trial
// reads short); 440 a correction that points past the data (a token, match or stored
// block beyond its end, a distance before its start or that no position of the window
// has, decisions read past the end of the corrections); 450 a tree that does not decode
// (an unknown block type, a stored header that is no valid one, a symbol the block's
// code has no code for); 460 a stream that does not end where the record says (more or
// fewer bytes than compressed_len, data left after the last block).
#pragma once

#include <cstdint>

#include "stages/core/deflate_trees.h"
#include "stages/core/stage_table.h"
#include "stages/deflate/any_deflate_model.h"

constexpr uint32_t ANY_DEFLATE_ENTRY_SIZE = 20;

struct AnyDeflateEntry {
    uint32_t prefix_len;
    uint32_t data_len;
    uint32_t compressed_len;
    uint16_t chain;
    uint32_t corrections_len;
    const uint8_t* corrections;  // inside the record
};

// Parses the entry at *position of the record into *e and moves past it.  Returns false,
// leaving both alone, when no complete entry is left.
bool next_any_deflate_entry(const uint8_t* record, uint32_t size, uint32_t* position, AnyDeflateEntry* e);

// The 20-byte head of an entry (corrections not included) written to out.
void put_any_deflate_head(const AnyDeflateEntry* e, uint8_t* out);

// The header zlib writes for a dynamic block of the tokens (count of them, covering data
// from start on): trees built into *t, then the header bits after the three type bits
// into header (room for AD_MAX_HEADER_BITS bits; a longer one returns false).
bool ad_zlib_header(const uint8_t* data, uint32_t start, const AdToken* tokens, uint32_t count, DeflateTrees* t,
                    uint8_t* header, uint32_t* header_bits);

// Decodes a dynamic block's header (read bit by bit, least significant first, through
// in.bit(), which returns 0 past its end and sets in.over) into its fields.  Returns
// false for a header that does not decode.
struct AdHeaderBits {
    const uint8_t* p;
    uint32_t bits;
    uint32_t at;
    bool over;
    unsigned bit() {
        if (at >= bits) {
            over = true;
            return 0;
        }
        const unsigned b = (p[at >> 3] >> (at & 7)) & 1;
        at++;
        return b;
    }
};
bool ad_read_dynamic_header(AdHeaderBits* in, AdTreeHeader* h);

// The code lengths zlib gives the block's symbols: literal/length (286), then distance
// (30), built into *t.
void ad_zlib_lengths(const uint8_t* data, uint32_t start, const AdToken* tokens, uint32_t count, DeflateTrees* t,
                     uint8_t* lengths);

// The bit-length code lengths zlib gives runs of these counts (19 each).
void ad_zlib_cl_lengths(DeflateTrees* t, const uint32_t* freq, uint8_t* out);

// The rebuild of one type-40 stage.
StageFailure any_deflate_rebuild(const StageIo* io, const StageRun* run);

// One stream's rebuild alone: the compressed stream of data as e's corrections say, its
// bytes given to write(opaque, bytes, count) as they come.  The builder checks its
// corrections with it.  Returns STAGE_OK or a failure of the stage's module.
StageFailure any_deflate_stream(const AnyDeflateEntry* e, const uint8_t* data,
                                void (*write)(void* opaque, const uint8_t* p, uint32_t n), void* opaque);
