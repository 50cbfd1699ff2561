// Inputs and records of the ZIP and zlib-streams stages with many independent streams,
// for the tests of the stages' parallel work: each gives the stage's input, its record
// and the bytes the stage must write (want; empty for a case that must fail).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "support/deflate_fixtures.h"

struct StageBytes {
    Bytes input;
    Bytes record;
    Bytes want;
    // Where the input holds a deflated member's data (offset, length), in input order.
    std::vector<std::pair<size_t, size_t>> member_data;
};

// A ZIP archive as a streaming writer makes it, with `members` members of many sizes and
// settings (deflated at levels 1 to 9 and both memory levels, stored, empty, folders; one
// over several of the stage's windows, one whose record understates its compressed
// length), as type-13 input and record.  bad_header_at >= 0: that member's local header
// loses its signature (failure 457).
StageBytes many_member_zip(uint32_t members, int bad_header_at = -1);

// A type-13 stream list of `streams` raw deflate streams with prefixes and suffixes
// (among them a stretch copied as it is, and a stream over several windows).
// wrong_length_at >= 0: that stream's compressed length is one too many (failure 298);
// cut_record: the record loses its terminator (failure 330).
StageBytes many_stream_list(uint32_t streams, int wrong_length_at = -1, bool cut_record = false);

// A type-5 record of `streams` zlib streams of many settings (feed steps with flushes,
// tail patches) with bytes between them and a tail.  too_long_at >= 0: that stream is
// stored level 0 with memory level 1, longer than its data plus 100 (failure 181);
// patch_outside_at >= 0: that stream's tail patch reaches outside it (failure 195).
StageBytes many_zlib_streams(uint32_t streams, int too_long_at = -1, int patch_outside_at = -1);
