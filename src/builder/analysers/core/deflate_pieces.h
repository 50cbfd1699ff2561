// Stage pieces for deflate streams found by the analysers: the input and record of a
// type-5 stage (zlib streams) and of a type-13 stream list (raw deflate streams).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "builder/deflate/parameter_search.h"
#include "builder/analysers/core/analyser.h"

// A stream found in the bytes and rebuilt: the stretch it occupies (for a stream list:
// the raw deflate data only), its uncompressed bytes and its settings.
struct RebuiltStream {
    uint64_t start = 0, length = 0;
    const std::vector<uint8_t>* data = nullptr;
    ZlibEntry zlib = {};       // type 5
    RawParameters raw = {};    // type 13
};

// One type-5 stage over items (in order): each entry's prefix is the gap before it.  An
// item that overlaps the one before (a damaged archive) stays in a prefix.
FilePiece zlib_piece(std::span<const uint8_t> bytes, const std::vector<RebuiltStream>& items);

// One stream-list stage (type 13) over raw deflate items (in order).
FilePiece stream_list_piece(std::span<const uint8_t> bytes, const std::vector<RebuiltStream>& items);

// The 24 bytes of a descriptor appended to out.
void put_descriptor(std::vector<uint8_t>* out, const StreamDescriptor& d);
