// The tuned-encoder settings that give a deflate stream back byte for byte.
//
// For each stream the search runs the tuned encoder with one candidate setting after
// another, cheapest and most likely first, comparing its output with the original as it
// comes and dropping a candidate at its first differing byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "stages/deflate/zip_stage.h"
#include "stages/deflate/zlib_stage.h"

// ---------------------------------------------------------------------------------
// Parameter search.

// zlib 1.2.1's level bits in the header (FLEVEL) for a level and the default strategy.
int zlib_header_level_bits(int level);

struct SearchCounters {
    uint64_t candidates = 0;  // encoder runs
    uint64_t encoded = 0;     // input bytes they took
};

// The type-5 settings (every field of *entry but prefix_len and data_len) with which
// the tuned encoder gives back stream, a whole zlib stream whose uncompressed bytes are
// data.  hint, if not null, is tried first (a file's streams tend to share settings).
// A tail patch is used only when no candidate gives the stream exactly.
// filtered_first tries the imitation of zlib's filtered strategy (minimum match
// FILTERED_MIN_MATCH) before the default strategy's settings; otherwise it comes last.
constexpr uint32_t FILTERED_MIN_MATCH = 6;
bool find_zlib_parameters(std::span<const uint8_t> stream, std::span<const uint8_t> data, const ZlibEntry* hint,
                          ZlibEntry* entry, SearchCounters* counters, bool filtered_first = false);

// The type-13 settings for a raw deflate stream.
struct RawParameters {
    uint8_t flags = 0;              // as in StreamDescriptor
    uint32_t end_match_distance = 0;
};
// hint, if not null, is tried first; level_hint (0-9, or -1) puts that level early.
bool find_raw_parameters(std::span<const uint8_t> stream, std::span<const uint8_t> data, const RawParameters* hint,
                         int level_hint, RawParameters* found, SearchCounters* counters);
// find_raw_parameters's first try alone: true when hint gives back stream, with *found
// set as find_raw_parameters would set it with that hint.  Members of one archive are
// tried this way side by side before the search goes through them in order.
bool raw_parameters_hint_fits(std::span<const uint8_t> stream, std::span<const uint8_t> data, const RawParameters& hint,
                              RawParameters* found, SearchCounters* counters);
