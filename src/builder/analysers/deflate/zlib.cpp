// The zlib row: zlib streams anywhere in a file, each rebuilt by a type-5 stage, or by a
// stream list around its raw data when only that can rebuild it.
#include <algorithm>

#include "builder/analysers/core/analyser_table.h"
#include "builder/analysers/core/deflate_pieces.h"
#include "builder/deflate/inflate.h"
#include "builder/deflate/parameter_search.h"

namespace {

// A stream's data is inflated into memory; a larger one stays plain.
constexpr size_t MAX_STREAM_DATA = 1u << 30;

} // namespace

bool zlib_recognise(std::span<const uint8_t> bytes) { return bytes.size() >= 8; }

void zlib_plan(std::span<const uint8_t> file, const AnalyserRun& run, AnalyserResult* result) {
    const OptimizeOptions& options = *run.options;
    ZlibScanOptions scan;
    scan.min_length = options.min_zlib_length;
    scan.max_data = MAX_STREAM_DATA;
    // Only the stretches that earlier rows left alone are searched.
    std::vector<FoundStream> found;
    uint64_t gap = 0;
    for (size_t i = 0; i <= run.taken.size(); i++) {
        const uint64_t end = i < run.taken.size() ? run.taken[i].first : file.size();
        if (end > gap) {
            for (FoundStream& s : find_zlib_streams(file.subspan(gap, end - gap), scan)) {
                s.offset += gap;
                found.push_back(std::move(s));
            }
        }
        if (i < run.taken.size()) gap = std::max(gap, run.taken[i].second);
    }
    uint32_t failures = 0, successes = 0;
    ZlibEntry zlib_hint;
    RawParameters raw_hint;
    bool have_zlib_hint = false, have_raw_hint = false;
    // Rebuilt streams with their stage type, in file order.
    std::vector<std::pair<uint32_t, RebuiltStream>> rebuilt;
    for (const FoundStream& s : found) {
        result->streams_found++;
        result->deflated_bytes += s.length;
        // See give_up_after.
        if (successes == 0 && failures >= options.give_up_after) continue;
        const std::span<const uint8_t> stream = file.subspan(s.offset, s.length);
        RebuiltStream r;
        r.data = &s.data;
        bool ok = false;
        if (s.data.size() <= options.max_zlib_data &&
            find_zlib_parameters(stream, s.data, have_zlib_hint ? &zlib_hint : nullptr, &r.zlib, run.counters)) {
            r.start = s.offset;
            r.length = s.length;
            zlib_hint = r.zlib;
            have_zlib_hint = true;
            rebuilt.push_back({5, r});
            ok = true;
        } else if (s.length > 6 && find_raw_parameters(stream.subspan(2, s.length - 6), s.data,
                                                        have_raw_hint ? &raw_hint : nullptr, -1, &r.raw, run.counters)) {
            // The header and the Adler-32 stay around the raw data as plain bytes; only
            // the stream list can rebuild a stream whose header another zlib wrote.
            r.start = s.offset + 2;
            r.length = s.length - 6;
            raw_hint = r.raw;
            have_raw_hint = true;
            rebuilt.push_back({13, r});
            ok = true;
        }
        ok ? successes++ : failures++;
    }
    for (size_t i = 0; i < rebuilt.size();) {
        size_t j = i;
        std::vector<RebuiltStream> group;
        while (j < rebuilt.size() && rebuilt[j].first == rebuilt[i].first) group.push_back(rebuilt[j++].second);
        result->pieces.push_back(rebuilt[i].first == 5 ? zlib_piece(file, group) : stream_list_piece(file, group));
        result->pieces.back().form = "zlib streams";
        i = j;
    }
}
