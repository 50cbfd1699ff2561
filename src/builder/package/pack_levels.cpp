#include "builder/package/pack_levels.h"

namespace {

// One row per level, as 7-Zip's LZMA levels go: hash chains and fast parsing at the low
// end, binary trees and optimal parsing above.  Measured on the deflate benchmark's
// stream (bench_lzma_encoders, a 48 MiB slice): against level 5, fast bytes 32 pack
// 2.3% larger, fast parsing on binary trees 13.6% larger for little time saved (the
// binary-tree match finder takes most of the time), hash chains with optimal parsing
// 4% larger; fast bytes 128 pack 0.65% smaller in 1.35 times the time, 273 0.67% in
// 1.4 times.  From level 5 up the dictionary grows to 64 MiB: the stream of a package
// above 32 MiB then packs as far as 7-Zip -mx=9 packs the same data (the limit of the
// gzip and cabinet benchmarks), where 32 MiB left it 5-7% larger, in about the same
// time (the larger tree finds its matches no slower on 58 MiB of text); a stream of up to
// 32 MiB gets the dictionary it had.
constexpr PackLevel LEVELS[] = {
    //  dict fb   bt4    optimal mc   analyse estimate give up
    {{16, 8, false, false, 0}, false, false, 0},   // 0: files as they are, fastest LZMA
    {{20, 32, false, false, 0}, true, false, 4},   // 1
    {{22, 32, false, false, 0}, true, false, 4},   // 2
    {{24, 32, false, false, 0}, true, true, 12},   // 3
    {{25, 32, false, true, 0}, true, true, 12},    // 4
    {{26, 64, true, true, 0}, true, true, 12},     // 5: the default
    {{26, 96, true, true, 0}, true, true, 12},     // 6
    {{26, 128, true, true, 0}, true, true, 12},    // 7
    {{26, 128, true, true, 0}, true, true, 12},    // 8
    {{26, 273, true, true, 0}, true, true, 12},    // 9
};
static_assert(sizeof LEVELS / sizeof LEVELS[0] == MAX_PACK_LEVEL + 1);

} // namespace

const PackLevel& pack_level(int level) {
    if (level < MIN_PACK_LEVEL || level > MAX_PACK_LEVEL) level = DEFAULT_PACK_LEVEL;
    return LEVELS[level];
}
