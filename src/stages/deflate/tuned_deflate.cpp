// Tuned deflate encoder: zlib 1.2.1's deflate rules, rewritten, with the
// extra controls described in tuned_deflate.h.
//
// Every decision that affects the output (hash insertion order, chain search
// order and cut-offs, lazy evaluation, block boundaries, tree construction and
// its tie-breaking, block-type choice, flush markers) follows release 1.2.1
// exactly; only the mechanics that cannot be observed in the output (word-wise
// byte comparison, a wider bit accumulator, separate symbol buffers) differ.
#include "stages/deflate/tuned_deflate.h"

#include "stages/core/deflate_trees.h"

#include <zlib.h>

#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace {

constexpr uint32_t kMinMatch = 3;
constexpr uint32_t kMaxMatch = 258;
constexpr uint32_t kMinLookahead = kMaxMatch + kMinMatch + 1;
constexpr uint32_t kTooFar = 4096;
constexpr uint32_t kNil = 0;

constexpr int kInitState = 42;
constexpr int kBusyState = 113;
constexpr int kFinishState = 666;

// Slack behind the pending buffer: a maximal stored block after a partial
// flush can need a byte or two more than 4 * lit_bufsize.
constexpr uint32_t kPendingSlack = 64;

enum class BlockState { need_more, block_done, finish_started, finish_done };

enum class BlockFunc { stored, fast, slow };

struct LevelConfig {
    uint16_t good_length;
    uint16_t max_lazy;
    uint16_t nice_length;
    uint16_t max_chain;
    BlockFunc func;
};

constexpr std::array<LevelConfig, 10> kConfig = {{
    {0, 0, 0, 0, BlockFunc::stored},
    {4, 4, 8, 4, BlockFunc::fast},
    {4, 5, 16, 8, BlockFunc::fast},
    {4, 6, 32, 32, BlockFunc::fast},
    {4, 4, 16, 16, BlockFunc::slow},
    {8, 16, 32, 32, BlockFunc::slow},
    {8, 16, 128, 128, BlockFunc::slow},
    {8, 32, 128, 256, BlockFunc::slow},
    {32, 128, 258, 1024, BlockFunc::slow},
    {32, 258, 258, 4096, BlockFunc::slow},
}};

inline uint32_t max_dist(const TunedState& s) { return s.w_size - kMinLookahead; }

// ---------------------------------------------------------------------------
// Bit output.
//
// zlib keeps at most 16 bits back and writes a 16-bit unit whenever more
// would accumulate.  Holding up to 48 bits here is faster; bits_to_units()
// brings the buffer back to exactly zlib's state (1..16 bits held) before
// anything looks at `pending`, so each call hands out the same bytes zlib
// would.

inline void put_byte(TunedState& s, uint8_t c) { s.pending_buf[s.pending++] = c; }

inline void put_short_lsb(TunedState& s, uint32_t w) {
    put_byte(s, static_cast<uint8_t>(w & 0xff));
    put_byte(s, static_cast<uint8_t>((w >> 8) & 0xff));
}

inline void put_short_msb(TunedState& s, uint32_t b) {
    put_byte(s, static_cast<uint8_t>(b >> 8));
    put_byte(s, static_cast<uint8_t>(b & 0xff));
}

// value must fit in length bits; length <= 16.
inline void send_bits(TunedState& s, uint32_t value, int length) {
    s.bi_buf |= static_cast<uint64_t>(value) << s.bi_valid;
    s.bi_valid += length;
    if (s.bi_valid > 48) {
        uint8_t* p = s.pending_buf + s.pending;
        uint64_t b = s.bi_buf;
        p[0] = static_cast<uint8_t>(b);
        p[1] = static_cast<uint8_t>(b >> 8);
        p[2] = static_cast<uint8_t>(b >> 16);
        p[3] = static_cast<uint8_t>(b >> 24);
        s.pending += 4;
        s.bi_buf = b >> 32;
        s.bi_valid -= 32;
    }
}

void bits_to_units(TunedState& s) {
    while (s.bi_valid > 16) {
        put_short_lsb(s, static_cast<uint32_t>(s.bi_buf & 0xffff));
        s.bi_buf >>= 16;
        s.bi_valid -= 16;
    }
}

// Leaves at most 7 bits held (zlib's bi_flush).
void bits_flush(TunedState& s) {
    bits_to_units(s);
    if (s.bi_valid == 16) {
        put_short_lsb(s, static_cast<uint32_t>(s.bi_buf));
        s.bi_buf = 0;
        s.bi_valid = 0;
    } else if (s.bi_valid >= 8) {
        put_byte(s, static_cast<uint8_t>(s.bi_buf));
        s.bi_buf >>= 8;
        s.bi_valid -= 8;
    }
}

// Pads to a byte boundary and writes everything held.
void bits_windup(TunedState& s) {
    bits_to_units(s);
    if (s.bi_valid > 8) {
        put_short_lsb(s, static_cast<uint32_t>(s.bi_buf));
    } else if (s.bi_valid > 0) {
        put_byte(s, static_cast<uint8_t>(s.bi_buf));
    }
    s.bi_buf = 0;
    s.bi_valid = 0;
}

// ---------------------------------------------------------------------------
// Huffman trees.

void init_block(TunedState& s) {
    deflate_trees_reset(&s.trees);
    s.last_lit = s.matches = 0;
}

void trees_init(TunedState& s) {
    s.bi_buf = 0;
    s.bi_valid = 0;
    s.last_eob_len = 8;
    init_block(s);
}

void compress_block(TunedState& s, const HuffmanNode* ltree, const HuffmanNode* dtree) {
    auto send = [&s](uint32_t value, int length) { send_bits(s, value, length); };
    deflate_send_symbols(send, s.l_buf, s.d_buf, s.last_lit, ltree, dtree);
    s.last_eob_len = ltree[DEFLATE_END_BLOCK].dl;
}

// buf may be null only for an empty block.
void copy_block(TunedState& s, const uint8_t* buf, uint32_t len) {
    bits_windup(s);
    s.last_eob_len = 8;
    put_short_lsb(s, len & 0xffff);
    put_short_lsb(s, ~len & 0xffff);
    if (len != 0) {
        std::memcpy(s.pending_buf + s.pending, buf, len);
        s.pending += len;
    }
}

void stored_block(TunedState& s, const uint8_t* buf, uint32_t stored_len, int eof) {
    send_bits(s, static_cast<uint32_t>((DEFLATE_STORED_BLOCK << 1) + eof), 3);
    copy_block(s, buf, stored_len);
}

// An empty fixed block after a partial flush.  An old inflate needed 9 bits of
// lookahead past the last code, so a second one follows when the previous
// block's end-of-block code was short.
void align_partial(TunedState& s) {
    auto send = [&s](uint32_t value, int length) { send_bits(s, value, length); };
    send_bits(s, DEFLATE_STATIC_TREES << 1, 3);
    deflate_send_code(send, DEFLATE_END_BLOCK, DEFLATE_TABLES.static_ltree);
    bits_flush(s);
    if (1 + s.last_eob_len + 10 - s.bi_valid < 9) {
        send_bits(s, DEFLATE_STATIC_TREES << 1, 3);
        deflate_send_code(send, DEFLATE_END_BLOCK, DEFLATE_TABLES.static_ltree);
        bits_flush(s);
    }
    s.last_eob_len = 7;
}

// Ends the current block with the cheapest of stored, fixed and dynamic
// coding.  buf is null when the block's input has left the window, which
// rules out storing it.
void flush_block_out(TunedState& s, const uint8_t* buf, uint32_t stored_len, int eof) {
    uint32_t opt_lenb, static_lenb;
    int max_blindex = 0;

    if (s.level > 0) {
        max_blindex = deflate_build_trees(&s.trees);

        opt_lenb = (s.trees.opt_len + 3 + 7) >> 3;
        static_lenb = (s.trees.static_len + 3 + 7) >> 3;
        if (static_lenb <= opt_lenb) opt_lenb = static_lenb;
    } else {
        opt_lenb = static_lenb = stored_len + 5;
    }

    if (stored_len + 4 <= opt_lenb && buf != nullptr) {
        stored_block(s, buf, stored_len, eof);
    } else if (static_lenb == opt_lenb) {
        send_bits(s, static_cast<uint32_t>((DEFLATE_STATIC_TREES << 1) + eof), 3);
        compress_block(s, DEFLATE_TABLES.static_ltree, DEFLATE_TABLES.static_dtree);
    } else {
        send_bits(s, static_cast<uint32_t>((DEFLATE_DYN_TREES << 1) + eof), 3);
        auto send = [&s](uint32_t value, int length) { send_bits(s, value, length); };
        deflate_send_trees(send, s.trees, max_blindex);
        compress_block(s, s.trees.dyn_ltree, s.trees.dyn_dtree);
    }
    init_block(s);
    if (eof) {
        bits_windup(s);
    } else {
        bits_to_units(s);
    }
}

// The early block end of truncate_blocks, checked every 4096 symbols: a
// cheap upper bound on the coded size against the input covered.
bool worth_ending_block(const TunedState& s) {
    uint32_t out_length = s.last_lit * 8;
    uint32_t in_length = static_cast<uint32_t>(static_cast<int32_t>(s.strstart) - s.block_start);
    for (int dcode = 0; dcode < DEFLATE_D_CODES; dcode++) {
        out_length += s.trees.dyn_dtree[dcode].fc * (5u + DEFLATE_EXTRA_DBITS[dcode]);
    }
    out_length >>= 3;
    return s.matches < s.last_lit / 2 && out_length < in_length / 2;
}

// Both tallies return true when the block has to end here.
inline bool block_full(const TunedState& s) {
    if (s.truncate_blocks && (s.last_lit & 0xfff) == 0 && worth_ending_block(s)) return true;
    // One short of the buffer size: stored blocks stay below 64K and the
    // count never wraps.
    return s.last_lit == s.lit_bufsize - 1;
}

inline bool tally_literal(TunedState& s, uint8_t c) {
    s.d_buf[s.last_lit] = 0;
    s.l_buf[s.last_lit++] = c;
    deflate_count_literal(&s.trees, c);
    return block_full(s);
}

// dist: match distance; lc: match length - 3.
inline bool tally_match(TunedState& s, uint32_t dist, uint32_t lc) {
    s.d_buf[s.last_lit] = static_cast<uint16_t>(dist);
    s.l_buf[s.last_lit++] = static_cast<uint8_t>(lc);
    s.matches++;
    dist--;
    deflate_count_match(&s.trees, lc, dist & 0xffff);
    return block_full(s);
}

// ---------------------------------------------------------------------------
// Stream plumbing.

void flush_pending(TunedStream& strm) {
    TunedState& s = *strm.state;
    uint32_t len = s.pending;
    if (len > strm.avail_out) len = strm.avail_out;
    if (len == 0) return;
    std::memcpy(strm.next_out, s.pending_out, len);
    strm.next_out += len;
    s.pending_out += len;
    strm.total_out += len;
    strm.avail_out -= len;
    s.pending -= len;
    if (s.pending == 0) s.pending_out = s.pending_buf;
}

uint32_t read_input(TunedStream& strm, uint8_t* buf, uint32_t size) {
    uint32_t len = strm.avail_in;
    if (len > size) len = size;
    if (len == 0) return 0;
    strm.avail_in -= len;
    if (strm.state->wrap == 1) strm.adler = static_cast<uint32_t>(adler32(strm.adler, strm.next_in, len));
    std::memcpy(buf, strm.next_in, len);
    strm.next_in += len;
    strm.total_in += len;
    return len;
}

inline void update_hash(const TunedState& s, uint32_t& h, uint8_t c) { h = ((h << s.hash_shift) ^ c) & s.hash_mask; }

// Enters the string at str into the hash chains; returns the previous head
// of its chain.
inline uint32_t insert_string(TunedState& s, uint32_t str) {
    update_hash(s, s.ins_h, s.window[str + (kMinMatch - 1)]);
    uint32_t head = s.head[s.ins_h];
    s.prev[str & s.w_mask] = static_cast<uint16_t>(head);
    s.head[s.ins_h] = static_cast<uint16_t>(str);
    return head;
}

void clear_hash(TunedState& s) { std::memset(s.head, 0, s.hash_size * sizeof(uint16_t)); }

void match_init(TunedState& s) {
    s.window_size = 2 * s.w_size;
    clear_hash(s);
    const LevelConfig& c = kConfig[static_cast<size_t>(s.level)];
    s.max_lazy_match = c.max_lazy;
    s.good_match = c.good_length;
    s.nice_match = c.nice_length;
    s.max_chain_length = c.max_chain;
    s.strstart = 0;
    s.block_start = 0;
    s.lookahead = 0;
    s.match_length = s.prev_length = kMinMatch - 1;
    s.match_available = 0;
    s.ins_h = 0;
}

// Length of the common prefix of a and b, at most 255; reads 256 bytes of
// each at most.
inline uint32_t common_prefix_255(const uint8_t* a, const uint8_t* b) {
    if constexpr (std::endian::native == std::endian::little) {
        for (uint32_t i = 0; i < 256; i += 8) {
            uint64_t x, y;
            std::memcpy(&x, a + i, 8);
            std::memcpy(&y, b + i, 8);
            uint64_t d = x ^ y;
            if (d != 0) {
                uint32_t n = i + static_cast<uint32_t>(std::countr_zero(d)) / 8;
                return n < 255 ? n : 255;
            }
        }
        return 255;
    } else {
        uint32_t n = 0;
        while (n < 255 && a[n] == b[n]) n++;
        return n;
    }
}

// The end-of-search rules shared by both match finders' callers: too-short
// matches are dropped, and a match that reaches the end of the buffered
// input is cut to it (and may be redirected to end_match_distance).
inline uint32_t finish_match(TunedState& s, uint32_t best_len) {
    uint32_t mm = s.min_match;
    if (best_len < mm) best_len = kMinMatch - 1;
    if (best_len < s.lookahead) return best_len;
    if (s.end_match_distance != 0) s.match_start = s.strstart - s.end_match_distance;
    if (s.lookahead < best_len) return s.lookahead >= mm ? s.lookahead : kMinMatch - 1;
    return best_len;
}

inline uint16_t load16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// Searches the hash chain from cur_match for the longest match at strstart
// that beats prev_length; sets match_start and returns its length (2 for
// none).  Needs cur_match < strstart within max_dist and strstart + 258
// inside the window.
uint32_t longest_match(TunedState& s, uint32_t cur_match) {
    // Everything the loop touches lives in locals: the state is written only
    // once at the end, so the compiler need not reload it after each store.
    uint32_t chain_length = s.max_chain_length;
    const uint8_t* const window = s.window;
    const uint8_t* const scan = window + s.strstart;
    const uint16_t* const prev = s.prev;
    const uint32_t wmask = s.w_mask;
    const uint32_t limit = s.strstart > max_dist(s) ? s.strstart - max_dist(s) : kNil;
    uint32_t best_len = s.prev_length;
    uint32_t best_start = s.match_start;
    uint32_t nice_match = static_cast<uint32_t>(s.nice_match);

    const uint16_t scan_start = load16(scan);
    uint16_t scan_end = load16(scan + best_len - 1);

    if (s.prev_length >= s.good_match) chain_length >>= 2;
    if (nice_match > s.lookahead) nice_match = s.lookahead;

    do {
        const uint8_t* match = window + cur_match;
        if (load16(match + best_len - 1) != scan_end || load16(match) != scan_start) continue;

        // Byte 2 is taken as equal, as zlib does: the hash makes it so.
        uint32_t len = 3 + common_prefix_255(scan + 3, match + 3);
        if (len > best_len) {
            best_start = cur_match;
            best_len = len;
            if (len >= nice_match) break;
            scan_end = load16(scan + best_len - 1);
        }
    } while ((cur_match = prev[cur_match & wmask]) > limit && --chain_length != 0);

    s.match_start = best_start;
    return finish_match(s, best_len);
}

// The run-length strategy's finder: only the candidate at distance 1 is
// tried, without a chain search or end_match_distance.
uint32_t longest_run(TunedState& s, uint32_t cur_match) {
    const uint8_t* scan = s.window + s.strstart;
    const uint8_t* match = s.window + cur_match;
    if (match[0] != scan[0] || match[1] != scan[1]) return kMinMatch - 1;
    uint32_t len = 3 + common_prefix_255(scan + 3, match + 3);
    s.match_start = cur_match;
    uint32_t mm = s.min_match;
    if (len < mm) return kMinMatch - 1;
    if (len <= s.lookahead) return len;
    return s.lookahead >= mm ? s.lookahead : kMinMatch - 1;
}

// Reads input until the lookahead is sufficient or the input is exhausted,
// sliding the window down by w_size when strstart gets too close to its end.
void fill_window(TunedState& s) {
    uint32_t wsize = s.w_size;
    TunedStream& strm = *s.strm;
    do {
        uint32_t more = s.window_size - s.lookahead - s.strstart;

        if (s.strstart >= wsize + max_dist(s)) {
            std::memcpy(s.window, s.window + wsize, wsize);
            s.match_start -= wsize;
            s.strstart -= wsize;
            s.block_start -= static_cast<int32_t>(wsize);

            // Slid even at level 0 so the tables stay consistent.
            for (uint32_t n = 0; n < s.hash_size; n++) {
                uint32_t m = s.head[n];
                s.head[n] = static_cast<uint16_t>(m >= wsize ? m - wsize : kNil);
            }
            for (uint32_t n = 0; n < wsize; n++) {
                uint32_t m = s.prev[n];
                s.prev[n] = static_cast<uint16_t>(m >= wsize ? m - wsize : kNil);
            }
            more += wsize;
        }
        if (strm.avail_in == 0) return;

        uint32_t n = read_input(strm, s.window + s.strstart + s.lookahead, more);
        s.lookahead += n;

        if (s.lookahead >= kMinMatch) {
            s.ins_h = s.window[s.strstart];
            update_hash(s, s.ins_h, s.window[s.strstart + 1]);
        }
    } while (s.lookahead < kMinLookahead && strm.avail_in != 0);
}

void flush_block_only(TunedState& s, int eof) {
    const uint8_t* buf = s.block_start >= 0 ? s.window + s.block_start : nullptr;
    flush_block_out(s, buf, static_cast<uint32_t>(static_cast<int32_t>(s.strstart) - s.block_start), eof);
    s.block_start = static_cast<int32_t>(s.strstart);
    flush_pending(*s.strm);
}

// The input is used up as far as this call may go: the last block of the call is
// written, and the state says whether it all fit.
BlockState end_input_block(TunedState& s, int flush) {
    flush_block_only(s, flush == kTunedFinish);
    if (s.strm->avail_out == 0) return flush == kTunedFinish ? BlockState::finish_started : BlockState::need_more;
    return flush == kTunedFinish ? BlockState::finish_done : BlockState::block_done;
}

// Level 0: stored blocks only, no hashing.
BlockState deflate_stored(TunedState& s, int flush) {
    uint32_t max_block_size = 0xffff;
    if (max_block_size > s.pending_buf_size - 5) max_block_size = s.pending_buf_size - 5;

    for (;;) {
        if (s.lookahead <= 1) {
            fill_window(s);
            if (s.lookahead == 0 && flush == kTunedNoFlush) return BlockState::need_more;
            if (s.lookahead == 0) break;
        }
        s.strstart += s.lookahead;
        s.lookahead = 0;

        uint32_t max_start = static_cast<uint32_t>(s.block_start) + max_block_size;
        if (s.strstart == 0 || s.strstart >= max_start) {
            s.lookahead = s.strstart - max_start;
            s.strstart = max_start;
            flush_block_only(s, 0);
            if (s.strm->avail_out == 0) return BlockState::need_more;
        }
        // The block's data must not be slid out of the window.
        if (s.strstart - static_cast<uint32_t>(s.block_start) >= max_dist(s)) {
            flush_block_only(s, 0);
            if (s.strm->avail_out == 0) return BlockState::need_more;
        }
    }
    return end_input_block(s, flush);
}

// Levels 1-3: greedy matching; strings inside a match are hashed only for
// short matches.
BlockState deflate_fast(TunedState& s, int flush) {
    uint32_t hash_head = kNil;
    bool bflush;

    for (;;) {
        if (s.lookahead < kMinLookahead) {
            fill_window(s);
            if (s.lookahead < kMinLookahead && flush == kTunedNoFlush) return BlockState::need_more;
            if (s.lookahead == 0) break;
        }

        if (s.lookahead >= kMinMatch) hash_head = insert_string(s, s.strstart);

        // Position 0 is never a match candidate, which also keeps the first
        // string from matching itself.
        if (hash_head != kNil && s.strstart - hash_head <= max_dist(s)) {
            if (s.strategy < kTunedHuffmanOnly) {
                s.match_length = longest_match(s, hash_head);
            } else if (s.strategy == kTunedRle && s.strstart - hash_head == 1) {
                s.match_length = longest_run(s, hash_head);
            }
        }
        if (s.match_length >= kMinMatch) {
            bflush = tally_match(s, s.strstart - s.match_start, s.match_length - kMinMatch);
            s.lookahead -= s.match_length;

            if (s.match_length <= s.max_lazy_match && s.lookahead >= kMinMatch) {
                s.match_length--;
                do {
                    s.strstart++;
                    hash_head = insert_string(s, s.strstart);
                } while (--s.match_length != 0);
                s.strstart++;
            } else {
                s.strstart += s.match_length;
                s.match_length = 0;
                s.ins_h = s.window[s.strstart];
                update_hash(s, s.ins_h, s.window[s.strstart + 1]);
            }
        } else {
            bflush = tally_literal(s, s.window[s.strstart]);
            s.lookahead--;
            s.strstart++;
        }
        if (bflush) {
            flush_block_only(s, 0);
            if (s.strm->avail_out == 0) return BlockState::need_more;
        }
    }
    return end_input_block(s, flush);
}

// Levels 4-9: lazy matching; a match is taken only if the next position
// does not offer a longer one.
BlockState deflate_slow(TunedState& s, int flush) {
    uint32_t hash_head = kNil;
    bool bflush;

    for (;;) {
        if (s.lookahead < kMinLookahead) {
            fill_window(s);
            if (s.lookahead < kMinLookahead && flush == kTunedNoFlush) return BlockState::need_more;
            if (s.lookahead == 0) break;
        }

        if (s.lookahead >= kMinMatch) hash_head = insert_string(s, s.strstart);

        s.prev_length = s.match_length;
        s.prev_match = s.match_start;
        s.match_length = kMinMatch - 1;

        if (hash_head != kNil && s.prev_length < s.max_lazy_match && s.strstart - hash_head <= max_dist(s)) {
            if (s.strategy < kTunedHuffmanOnly) {
                s.match_length = longest_match(s, hash_head);
            } else if (s.strategy == kTunedRle && s.strstart - hash_head == 1) {
                s.match_length = longest_run(s, hash_head);
            }
            // Short matches are not worth it when filtering, and a far
            // 3-byte match costs more than three literals.
            if (s.match_length <= 5 &&
                (s.strategy == kTunedFiltered ||
                 (s.match_length == kMinMatch && s.strstart - s.match_start > kTooFar))) {
                s.match_length = kMinMatch - 1;
            }
        }

        if (s.prev_length >= kMinMatch && s.match_length <= s.prev_length) {
            uint32_t max_insert = s.strstart + s.lookahead - kMinMatch;
            bflush = tally_match(s, s.strstart - 1 - s.prev_match, s.prev_length - kMinMatch);

            // strstart-1 and strstart are already hashed; without enough
            // lookahead the last strings of the match are left out.
            s.lookahead -= s.prev_length - 1;
            s.prev_length -= 2;
            do {
                if (++s.strstart <= max_insert) hash_head = insert_string(s, s.strstart);
            } while (--s.prev_length != 0);
            s.match_available = 0;
            s.match_length = kMinMatch - 1;
            s.strstart++;

            if (bflush) {
                flush_block_only(s, 0);
                if (s.strm->avail_out == 0) return BlockState::need_more;
            }
        } else if (s.match_available) {
            bflush = tally_literal(s, s.window[s.strstart - 1]);
            if (bflush) flush_block_only(s, 0);
            s.strstart++;
            s.lookahead--;
            if (s.strm->avail_out == 0) return BlockState::need_more;
        } else {
            s.match_available = 1;
            s.strstart++;
            s.lookahead--;
        }
    }
    if (s.match_available) {
        tally_literal(s, s.window[s.strstart - 1]);
        s.match_available = 0;
    }
    return end_input_block(s, flush);
}

void release_state(TunedStream& strm) {
    TunedState* s = strm.state;
    if (s == nullptr) return;
    std::free(s->pending_buf);
    std::free(s->l_buf);
    std::free(s->d_buf);
    std::free(s->head);
    std::free(s->prev);
    std::free(s->window);
    std::free(s);
    strm.state = nullptr;
}

void reset_stream(TunedStream& strm) {
    TunedState& s = *strm.state;
    strm.total_in = strm.total_out = 0;
    s.pending = 0;
    s.pending_out = s.pending_buf;
    if (s.wrap < 0) s.wrap = -s.wrap;
    s.status = s.wrap ? kInitState : kBusyState;
    strm.adler = static_cast<uint32_t>(adler32(0L, Z_NULL, 0));
    s.last_flush = kTunedNoFlush;
    trees_init(s);
    match_init(s);
}

}  // namespace

int tuned_deflate_init(TunedStream* strm, int level, int method, int window_bits, int mem_level, int strategy,
                       uint8_t truncate_blocks, uint32_t end_match_distance) {
    (void)method;  // only 8 (deflate) exists
    if (strm == nullptr) return kTunedStreamError;

    if (level == -1) level = 6;
    if (level < 0) level = 0;
    if (level > 9) level = 9;

    int wrap = 1;
    if (window_bits < 0) {
        wrap = 0;
        window_bits = -window_bits;
    }
    // zlib 1.2.1 runs 8 as 9 (its 256-byte window was broken); smaller or
    // larger values would not leave a usable window for 16-bit positions.
    if (window_bits < 9) window_bits = 9;
    if (window_bits > 15) window_bits = 15;

    uint32_t m = static_cast<uint32_t>(mem_level < 0 ? 0 : mem_level);
    uint32_t low = m % 16;
    uint32_t hash_bits = m <= 16 ? low + 7 : (17 - low) + 7;

    // calloc, not new: the nothrow operator new brings the C++ runtime's exception
    // machinery into the Windows stub.  The state is plain data, all zero to start.
    static_assert(std::is_trivially_default_constructible_v<TunedState>);
    auto* s = static_cast<TunedState*>(std::calloc(1, sizeof(TunedState)));
    if (s == nullptr) return kTunedMemError;
    strm->state = s;
    s->strm = strm;

    s->wrap = wrap;
    s->w_bits = static_cast<uint32_t>(window_bits);
    s->w_size = 1u << s->w_bits;
    s->w_mask = s->w_size - 1;

    s->hash_bits = hash_bits;
    s->hash_size = 1u << hash_bits;
    s->hash_mask = s->hash_size - 1;
    s->hash_shift = (hash_bits + kMinMatch - 1) / kMinMatch;

    s->lit_bufsize = 1u << (low + 6);
    s->pending_buf_size = s->lit_bufsize * 4;

    // Zeroed like zlib's calloc'ed window: match comparisons may look past the
    // buffered input, and what they see there decides end-of-input matches.
    s->window = static_cast<uint8_t*>(std::calloc(s->w_size, 2));
    s->prev = static_cast<uint16_t*>(std::calloc(s->w_size, sizeof(uint16_t)));
    s->head = static_cast<uint16_t*>(std::calloc(s->hash_size, sizeof(uint16_t)));
    s->pending_buf = static_cast<uint8_t*>(std::calloc(s->pending_buf_size + kPendingSlack, 1));
    // zlib lays the symbols over the far part of the pending buffer; separate
    // buffers cost 3 bytes a symbol more and can never be overrun by output.
    s->d_buf = static_cast<uint16_t*>(std::calloc(s->lit_bufsize, sizeof(uint16_t)));
    s->l_buf = static_cast<uint8_t*>(std::calloc(s->lit_bufsize, 1));

    if (s->window == nullptr || s->prev == nullptr || s->head == nullptr || s->pending_buf == nullptr ||
        s->d_buf == nullptr || s->l_buf == nullptr) {
        release_state(*strm);
        return kTunedMemError;
    }

    s->level = level;
    s->strategy = strategy;
    s->truncate_blocks = truncate_blocks;
    s->end_match_distance = end_match_distance;
    s->min_match = kMinMatch;

    reset_stream(*strm);
    return kTunedOk;
}

int tuned_deflate(TunedStream* strm, int flush, uint32_t min_match) {
    if (strm == nullptr || strm->state == nullptr || flush > kTunedFinish || flush < 0) return kTunedStreamError;
    TunedState& s = *strm->state;

    if (strm->next_out == nullptr || (strm->next_in == nullptr && strm->avail_in != 0) ||
        (s.status == kFinishState && flush != kTunedFinish)) {
        return kTunedStreamError;
    }
    if (strm->avail_out == 0) return kTunedBufError;

    s.strm = strm;
    s.min_match = min_match;
    int old_flush = s.last_flush;
    s.last_flush = flush;

    if (s.status == kInitState) {
        uint32_t header = (8 + ((s.w_bits - 8) << 4)) << 8;
        uint32_t level_flags;
        if (s.strategy >= kTunedHuffmanOnly || s.level < 2) level_flags = 0;
        else if (s.level < 6) level_flags = 1;
        else if (s.level == 6) level_flags = 2;
        else level_flags = 3;
        header |= level_flags << 6;
        header += 31 - (header % 31);
        s.status = kBusyState;
        put_short_msb(s, header);
        strm->adler = static_cast<uint32_t>(adler32(0L, Z_NULL, 0));
    }

    if (s.pending != 0) {
        flush_pending(*strm);
        if (strm->avail_out == 0) {
            // More output space will come with the next call, possibly with
            // nothing else to do; that must not count as an error.
            s.last_flush = -1;
            return kTunedOk;
        }
    } else if (strm->avail_in == 0 && flush <= old_flush && flush != kTunedFinish) {
        return kTunedBufError;
    }

    if (s.status == kFinishState && strm->avail_in != 0) return kTunedBufError;

    if (strm->avail_in != 0 || s.lookahead != 0 || (flush != kTunedNoFlush && s.status != kFinishState)) {
        BlockState bstate;
        switch (kConfig[static_cast<size_t>(s.level)].func) {
            case BlockFunc::stored: bstate = deflate_stored(s, flush); break;
            case BlockFunc::fast: bstate = deflate_fast(s, flush); break;
            default: bstate = deflate_slow(s, flush); break;
        }

        if (bstate == BlockState::finish_started || bstate == BlockState::finish_done) s.status = kFinishState;
        if (bstate == BlockState::need_more || bstate == BlockState::finish_started) {
            if (strm->avail_out == 0) s.last_flush = -1;
            return kTunedOk;
        }
        if (bstate == BlockState::block_done) {
            if (flush == kTunedPartialFlush) {
                align_partial(s);
            } else {
                stored_block(s, nullptr, 0, 0);
                // A full flush also forgets the history, so the marker is a
                // restart point.
                if (flush == kTunedFullFlush) clear_hash(s);
            }
            flush_pending(*strm);
            if (strm->avail_out == 0) {
                s.last_flush = -1;
                return kTunedOk;
            }
        }
    }

    if (flush != kTunedFinish) return kTunedOk;
    if (s.wrap <= 0) return kTunedStreamEnd;

    put_short_msb(s, strm->adler >> 16);
    put_short_msb(s, strm->adler & 0xffff);
    flush_pending(*strm);
    s.wrap = -s.wrap;  // the trailer goes out once
    return s.pending != 0 ? kTunedOk : kTunedStreamEnd;
}

int tuned_deflate_end(TunedStream* strm) {
    if (strm == nullptr || strm->state == nullptr) return kTunedStreamError;
    int status = strm->state->status;
    if (status != kInitState && status != kBusyState && status != kFinishState) return kTunedStreamError;
    release_state(*strm);
    return status == kBusyState ? kTunedDataError : kTunedOk;
}
