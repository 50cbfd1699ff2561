#include "builder/deflate/parameter_search.h"

#include <algorithm>
#include <cstring>

#include "builder/host/build_times.h"
#include "builder/deflate/inflate.h"
#include "builder/deflate/trace.h"
#include "stages/deflate/tuned_deflate.h"

// ---------------------------------------------------------------------------------
// Parameter search

namespace {

// One way of running the tuned encoder.
struct Candidate {
    int level = 6;
    int window_bits = -15;      // negative: raw deflate
    int mem_level = 8;
    uint8_t truncate = 0;
    uint32_t end_match_distance = 0;
    uint32_t min_match = 3;
    uint32_t feed_step = 0;     // type 5 only
    int flush = kTunedNoFlush;  // type 5 only
};

struct Outcome {
    bool finished = false;  // the encoder ended the stream within the output space
    bool exact = false;     // ... with exactly the expected bytes
    uint64_t out_len = 0;   // its length, when finished
    uint64_t matched = 0;   // leading bytes equal to the expected ones
};

constexpr size_t COMPARE_WINDOW = 1u << 18;
// A tail patch can lengthen a stream by at most this many bytes.
constexpr uint64_t MAX_LENGTHENING = 128;

// Follows the output as it comes.  Stops the run at a difference before tolerate_from
// (later ones could still be patched), when the output grows past what a patch could
// cut back, or past the stage's output space.
struct Comparison {
    std::span<const uint8_t> expected;
    uint64_t tolerate_from;
    uint64_t capacity;
    uint64_t seen = 0;
    bool differs = false;
    uint64_t matched = 0;

    bool take(const uint8_t* p, size_t len) {
        if (!differs) {
            const uint64_t avail = seen < expected.size() ? expected.size() - seen : 0;
            const size_t n = static_cast<size_t>(std::min<uint64_t>(len, avail));
            size_t k = 0;
            if (n) {
                const uint8_t* q = expected.data() + seen;
                if (memcmp(p, q, n) == 0)
                    k = n;
                else
                    while (p[k] == q[k]) k++;
            }
            matched = seen + k;
            if (k < len) {
                differs = true;
                if (matched < tolerate_from) return false;
            }
        }
        seen += len;
        return seen <= expected.size() + MAX_LENGTHENING && seen <= capacity;
    }
};

// Runs the encoder as the stages do: type 5 gives each feed step in one call with its
// flush mode (so such runs get the whole output space at once, as in the stage), then
// finishes; otherwise the data goes in pieces without flushing, which gives the same
// bytes, so that a wrong candidate can be dropped at its first differing block.
Outcome run_candidate(const Candidate& c, std::span<const uint8_t> data, std::span<const uint8_t> expected,
                      uint64_t capacity, uint64_t tolerate_from, std::vector<uint8_t>* buf, SearchCounters* counters) {
    Outcome o;
    TunedStream s;
    if (tuned_deflate_init(&s, c.level, 8, c.window_bits, c.mem_level, kTunedDefaultStrategy, c.truncate,
                           c.end_match_distance) != kTunedOk)
        return o;
    counters->candidates++;
    Comparison cmp{expected, tolerate_from, capacity};
    bool going = true;
    bool ended = false;
    const size_t n = data.size();
    if (c.flush == kTunedNoFlush) {
        if (buf->size() < COMPARE_WINDOW) buf->resize(COMPARE_WINDOW);
        size_t given = 0;
        while (going && !ended) {
            if (s.avail_in == 0 && given < n) {
                const size_t piece = std::min(n - given, COMPARE_WINDOW);
                s.next_in = data.data() + given;
                s.avail_in = static_cast<uint32_t>(piece);
                given += piece;
            }
            s.next_out = buf->data();
            s.avail_out = COMPARE_WINDOW;
            // Finishing with the last piece gives what a no-flush call with it and a
            // finish call without input give.
            const int r = tuned_deflate(&s, given == n ? kTunedFinish : kTunedNoFlush, c.min_match);
            going = cmp.take(buf->data(), COMPARE_WINDOW - s.avail_out);
            if (r == kTunedStreamEnd)
                ended = true;
            else if (r != kTunedOk)
                going = false;
        }
    } else {
        // The stage's single output buffer: one call per step must find all the space.
        const uint64_t space = std::min<uint64_t>(capacity, expected.size() + MAX_LENGTHENING);
        if (buf->size() < space) buf->resize(static_cast<size_t>(space));
        s.next_out = buf->data();
        s.avail_out = static_cast<uint32_t>(space);
        auto call = [&](const uint8_t* in, size_t len, int flush) {
            const uint64_t before = s.total_out;
            s.next_in = in;
            s.avail_in = static_cast<uint32_t>(len);
            const int r = tuned_deflate(&s, flush, c.min_match);
            going = cmp.take(buf->data() + before, static_cast<size_t>(s.total_out - before)) && going;
            if (r == kTunedStreamEnd) ended = true;
            else if (r != kTunedOk || s.avail_in != 0) going = false;
        };
        size_t done = 0;
        size_t step = n;
        if (c.feed_step) {
            step = std::min<size_t>(c.feed_step, n);
            while (going && done + step < n) {
                call(data.data() + done, step, c.flush);
                done += step;
                step = std::min<size_t>(n - done, c.feed_step);
            }
        }
        if (going) call(data.data() + done, step, c.flush);
        if (going && !ended) call(data.data() + n, 0, kTunedFinish);
    }
    counters->encoded += s.total_in;
    if (ended && going) {
        o.finished = true;
        o.out_len = s.total_out;
        o.exact = !cmp.differs && s.total_out == expected.size();
    }
    o.matched = cmp.differs ? cmp.matched : std::min<uint64_t>(cmp.seen, expected.size());
    tuned_deflate_end(&s);
    return o;
}

bool same_candidate(const Candidate& a, const Candidate& b) {
    return a.level == b.level && a.window_bits == b.window_bits && a.mem_level == b.mem_level &&
           a.truncate == b.truncate && a.end_match_distance == b.end_match_distance && a.min_match == b.min_match &&
           a.feed_step == b.feed_step && a.flush == b.flush;
}

Candidate raw_candidate(uint8_t flags, uint32_t end_match_distance) {
    Candidate c;
    c.level = descriptor_level(flags);
    c.mem_level = descriptor_mem_level(flags);
    c.truncate = descriptor_truncate(flags);
    c.end_match_distance = end_match_distance;
    return c;
}

void fill_raw(const Candidate& c, RawParameters* found) {
    found->flags = descriptor_flags(c.level, c.mem_level, c.truncate);
    found->end_match_distance = c.end_match_distance;
}

// Levels ordered by how often writers use them.
constexpr int LEVEL_ORDER[] = {6, 9, 1, 5, 3, 2, 4, 7, 8, 0};

} // namespace

int zlib_header_level_bits(int level) {
    // zlib 1.2.1, for the default strategy.
    if (level < 2) return 0;
    if (level < 6) return 1;
    return level == 6 ? 2 : 3;
}

bool find_zlib_parameters(std::span<const uint8_t> stream, std::span<const uint8_t> data, const ZlibEntry* hint,
                          ZlibEntry* entry, SearchCounters* counters, bool filtered_first) {
    const ThreadPhaseScope timed("deflate parameter search");
    const uint64_t n = stream.size();
    if (n < 6 || !zlib_header_valid(stream[0], stream[1]) || data.size() > UINT32_MAX - ZLIB_OUTPUT_SLACK) return false;
    const uint64_t capacity = data.size() + ZLIB_OUTPUT_SLACK;
    if (n > capacity) return false;
    const int window_bits = (stream[0] >> 4) + 8;
    const int level_bits = stream[1] >> 6;
    const uint64_t tolerate_from = n >= 14 ? n - 14 : n;
    std::vector<uint8_t> buf;

    std::vector<Candidate> tried;
    Candidate patch_candidate;
    Outcome patch_outcome;
    bool have_patch = false;
    // True when c gives the stream; remembers the first run a tail patch could fix.
    auto attempt = [&](const Candidate& c) {
        if (zlib_header_level_bits(c.level) != level_bits) return false;
        for (const Candidate& t : tried)
            if (same_candidate(t, c)) return false;
        tried.push_back(c);
        const Outcome o = run_candidate(c, data, stream, capacity, tolerate_from, &buf, counters);
        if (o.exact) return true;
        if (!have_patch && o.finished && n >= 14 && o.matched >= n - 14 && o.out_len <= capacity &&
            static_cast<int64_t>(o.out_len) - static_cast<int64_t>(n) >= -128 &&
            static_cast<int64_t>(o.out_len) - static_cast<int64_t>(n) <= 127) {
            have_patch = true;
            patch_candidate = c;
            patch_outcome = o;
        }
        return false;
    };
    auto fill = [&](const Candidate& c) {
        *entry = ZlibEntry{};
        entry->data_len = static_cast<uint32_t>(data.size());
        entry->min_match = c.min_match == 3 ? 0 : c.min_match;
        entry->feed_step = c.feed_step;
        entry->params = zlib_params(c.level, c.window_bits, c.mem_level, c.truncate, c.flush);
    };

    if (hint) {
        Candidate c;
        c.level = zlib_params_level(hint->params);
        c.window_bits = window_bits;
        c.mem_level = zlib_params_mem_level(hint->params);
        c.truncate = zlib_params_truncate(hint->params);
        c.flush = zlib_params_flush(hint->params);
        c.feed_step = hint->feed_step;
        c.min_match = hint->min_match ? hint->min_match : 3;
        if (attempt(c)) {
            fill(c);
            return true;
        }
    }

    // Flush patterns: none first; the stream's empty blocks say which others to try.
    struct Feed {
        uint32_t step;
        int flush;
    };
    std::vector<Feed> feeds = {{0, kTunedNoFlush}};
    DeflateTrace trace;
    bool traced = false;
    struct Tier {
        uint32_t min_match;
        uint8_t truncate;
        std::vector<int> mem_levels;
    };
    // zlib's filtered strategy (the one PNG writers use) drops matches shorter than 6 at
    // the levels with lazy matching: a minimum match of 6 imitates it.
    const Tier filtered[] = {{FILTERED_MIN_MATCH, 0, {8, 9}}, {FILTERED_MIN_MATCH, 1, {8, 9}}};
    const Tier tiers[] = {
        {3, 0, {8, 9}}, {3, 1, {8, 9}}, {3, 0, {7, 6, 5, 4, 3, 2, 1}}, {4, 0, {8, 9}}, {4, 1, {8, 9}},
    };
    std::vector<Tier> order;
    if (filtered_first) order.insert(order.end(), std::begin(filtered), std::end(filtered));
    order.insert(order.end(), std::begin(tiers), std::end(tiers));
    if (!filtered_first) order.insert(order.end(), std::begin(filtered), std::end(filtered));
    for (const Tier& tier : order) {
        for (int mem : tier.mem_levels) {
            for (int level : LEVEL_ORDER) {
                if (zlib_header_level_bits(level) != level_bits) continue;
                // The fast levels do not look at the strategy.
                if (tier.min_match == FILTERED_MIN_MATCH && level < 4) continue;
                if (!traced) {
                    traced = true;
                    if (trace_deflate(stream.subspan(2), &trace)) {
                        FlushPattern f = flush_pattern(trace, data.size());
                        for (int mode : f.flush_modes) feeds.push_back({f.feed_step, mode});
                    }
                }
                for (const Feed& feed : feeds) {
                    Candidate c;
                    c.level = level;
                    c.window_bits = window_bits;
                    c.mem_level = mem;
                    c.truncate = tier.truncate;
                    c.min_match = tier.min_match;
                    c.feed_step = feed.step;
                    c.flush = feed.flush;
                    if (attempt(c)) {
                        fill(c);
                        return true;
                    }
                }
            }
        }
    }
    if (!have_patch) return false;
    fill(patch_candidate);
    entry->has_tail_patch = 1;
    entry->tail_cut = static_cast<int8_t>(static_cast<int64_t>(patch_outcome.out_len) - static_cast<int64_t>(n));
    memcpy(entry->tail_bytes, stream.data() + n - 14, ZLIB_TAIL_BYTES);
    return true;
}

bool find_raw_parameters(std::span<const uint8_t> stream, std::span<const uint8_t> data, const RawParameters* hint,
                         int level_hint, RawParameters* found, SearchCounters* counters) {
    const ThreadPhaseScope timed("deflate parameter search");
    if (stream.size() > INT32_MAX || data.size() > UINT32_MAX) return false;
    std::vector<uint8_t> buf;
    std::vector<Candidate> tried;
    Candidate best;
    uint64_t best_matched = 0;
    auto attempt = [&](const Candidate& c) {
        for (const Candidate& t : tried)
            if (same_candidate(t, c)) return false;
        tried.push_back(c);
        const Outcome o = run_candidate(c, data, stream, UINT64_MAX, stream.size(), &buf, counters);
        if (o.exact) return true;
        if (o.matched > best_matched) {
            best_matched = o.matched;
            best = c;
        }
        return false;
    };
    auto fill = [&](const Candidate& c) { fill_raw(c, found); };
    if (hint && attempt(raw_candidate(hint->flags, hint->end_match_distance))) {
        fill(raw_candidate(hint->flags, hint->end_match_distance));
        return true;
    }
    // Memory level and truncation pairs: zlib's defaults, then the ones that imitate
    // encoders of the Info-ZIP family (zlib's 32 Ki-symbol buffer with a 15-bit hash, and
    // a block check every 4096 symbols).
    struct Combo {
        int mem_level;
        uint8_t truncate;
    };
    constexpr Combo combos[] = {{8, 0}, {9, 0}, {25, 1}, {25, 0}, {24, 1}, {24, 0}, {9, 1}, {8, 1}};
    std::vector<int> levels;
    if (level_hint >= 0 && level_hint <= 9) levels.push_back(level_hint);
    for (int l : LEVEL_ORDER)
        if (l != level_hint) levels.push_back(l);
    for (const Combo& combo : combos) {
        for (int level : levels) {
            Candidate c;
            c.level = level;
            c.mem_level = combo.mem_level;
            c.truncate = combo.truncate;
            if (attempt(c)) {
                fill(c);
                return true;
            }
        }
    }
    // A writer that sends the last match, when it runs to the end of the data, with a
    // distance of its own: the closest candidate again, with that distance.
    DeflateTrace trace;
    if (best_matched > 0 && trace_deflate(stream, &trace) && trace.ends_with_match) {
        Candidate c = best;
        c.end_match_distance = trace.last_distance;
        if (attempt(c)) {
            fill(c);
            return true;
        }
    }
    return false;
}

bool raw_parameters_hint_fits(std::span<const uint8_t> stream, std::span<const uint8_t> data, const RawParameters& hint,
                              RawParameters* found, SearchCounters* counters) {
    const ThreadPhaseScope timed("deflate parameter search");
    if (stream.size() > INT32_MAX || data.size() > UINT32_MAX) return false;
    std::vector<uint8_t> buf;
    const Candidate c = raw_candidate(hint.flags, hint.end_match_distance);
    if (!run_candidate(c, data, stream, UINT64_MAX, stream.size(), &buf, counters).exact) return false;
    fill_raw(c, found);
    return true;
}
