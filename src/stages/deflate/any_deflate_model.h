// The model shared by the any-deflate stage (stub) and its analyser (builder): a
// deterministic match search over the expanded data, and the adaptive binary contexts
// in which the departures of a real deflate stream from that search are coded.
//
// The stream's structure is coded as a sequence of decisions, each through one adaptive
// probability: for a block, whether it is the last, its type, its token count (or a
// stored block's length and padding) and its Huffman tree (the one zlib would build for
// the block's symbols, or each code length against zlib's, then the runs the header
// sends them in and the bit-length code against zlib's for those runs); for each token, whether it is a match,
// its length (the longest match the search finds, or how far from it), and its distance
// (the rank among the nearer positions that match at least as long, or the plain value).
// A literal's value is the data's byte.  Encoder and decoder run the very same code
// (ad_code_stream below) with a coder that either writes the decision it is given or
// reads one, so that both see the same contexts in the same order.
//
// A coder has: static constexpr bool encoding; unsigned bit(uint16_t& prob, unsigned b);
// unsigned direct(unsigned b) (a bit of probability one half).  While encoding, both
// write b and return it; while decoding, both ignore b and return the bit read.
#pragma once

#include <cstdint>
#include <cstring>

#include "common/error.h"
#include "stages/core/deflate_trees.h"
#include "stages/core/stage_io.h"

constexpr int AD_PROB_BITS = 12;
constexpr uint16_t AD_PROB_HALF = 1u << (AD_PROB_BITS - 1);
// A probability's state: the probability of a 0 in the low 12 bits, how often it has
// been used (up to 15) in the high 4.  It moves fast while it is young and slower as it
// settles.
inline constexpr uint8_t AD_PROB_MOVE[16] = {2, 2, 3, 3, 3, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 5};
inline unsigned ad_prob(uint16_t s) { return s & 0xFFF; }
inline void ad_adapt(uint16_t& s, unsigned bit) {
    unsigned p = s & 0xFFF;
    const unsigned n = s >> 12;
    if (bit)
        p -= p >> AD_PROB_MOVE[n];
    else
        p += ((1u << AD_PROB_BITS) - p) >> AD_PROB_MOVE[n];
    s = static_cast<uint16_t>((n < 15 ? n + 1 : 15) << 12 | p);
}
constexpr uint32_t AD_RANGE_TOP = 1u << 24;

constexpr uint32_t AD_WINDOW = 32768;
constexpr uint32_t AD_HASH_SIZE = 1u << 16;
constexpr uint32_t AD_MIN_MATCH = 3;
constexpr uint32_t AD_MAX_MATCH = 258;
constexpr uint32_t AD_RANK_STEPS = 1024;
// The longest dynamic-block header (after the three type bits) zlib's form of it may take.
constexpr uint32_t AD_MAX_HEADER_BITS = 8192;
constexpr uint32_t AD_L_LENGTHS = 286, AD_D_LENGTHS = 30, AD_LENGTHS = AD_L_LENGTHS + AD_D_LENGTHS;
constexpr uint32_t AD_BL_CODES = 19;

// Block types as the 2-bit BTYPE field gives them.
constexpr unsigned AD_STORED = 0, AD_FIXED = 1, AD_DYNAMIC = 2;

// Failure sites of the any-deflate stage's module (see any_deflate_stage.h).
constexpr unsigned AD_FAIL_PAST_DATA = 440;   // a correction points past the data
constexpr unsigned AD_FAIL_TREE = 450;        // a tree that does not decode or lacks a code
constexpr unsigned AD_FAIL_STREAM_END = 460;  // the stream does not end where the record says

struct AdToken {
    uint16_t len;  // 0: a literal (the data's byte)
    uint16_t dist;
};

// A dynamic block's header as its fields: the counts, the bit-length code's lengths, the
// code lengths, and the runs (symbols of the bit-length alphabet) they go out in.
struct AdTreeHeader {
    uint32_t nlen, ndist, ncode;
    uint8_t cl[AD_BL_CODES];      // by symbol
    uint8_t lengths[AD_LENGTHS];  // literal/length lengths 0..nlen-1, then distance lengths
    uint32_t nops;
    uint8_t op_sym[AD_LENGTHS];   // 0-15 a length, 16-18 a run
    uint8_t op_extra[AD_LENGTHS]; // a run's extra bits (its count less the least)
};

// One deflate block as the coder sees it.  While encoding, the analyser fills it from
// the real stream; while decoding, the stage gets it back.
struct AdBlock {
    unsigned last;
    unsigned type;
    uint32_t stored_len;     // stored blocks
    uint32_t pad;            // stored blocks: the bits before LEN (at most 7)
    uint32_t count;          // fixed and dynamic blocks: tokens before the end code
    unsigned zlib_tree;      // dynamic: 1 when the header is the one zlib builds
    AdTreeHeader tree;       // dynamic with zlib_tree 0
};

// Length buckets of the context: none, 3, 4-5, 6-8, 9-16, 17-64, longer.
constexpr int AD_BUCKETS = 7;
inline int ad_bucket(unsigned m) {
    return m < 3 ? 0 : m == 3 ? 1 : m <= 5 ? 2 : m <= 8 ? 3 : m <= 16 ? 4 : m <= 64 ? 5 : 6;
}

struct AdModel {
    uint16_t is_match[AD_BUCKETS][2][2];  // longest here, longer one at the next byte, last token a match
    uint16_t len_is_longest[AD_BUCKETS];
    uint16_t len_shorter[AD_BUCKETS];
    uint16_t len_below[AD_BUCKETS][512];  // longest - length - 1
    uint16_t len_above[512];              // length - longest - 1
    uint16_t dist_found[2];
    uint16_t rank[2][34];
    uint16_t far[34];                     // a distance the rank walk does not reach
    uint16_t last_block;
    uint16_t block_type[4];
    uint16_t count[34];
    uint16_t stored_len[34];
    uint16_t pad_zero;
    uint16_t tree_zlib;
    uint16_t tl_len[16][2][16];   // a code length by zlib's length, the last one zlib's or not
    uint16_t tl_count_min[2];     // nlen, ndist the least they can be
    uint16_t tl_count_extra[34];
    uint16_t tl_single[2][2][5];  // a run op or a single length: length zero, repeat possible, run
    uint16_t tl_is16[5];
    uint16_t tl_is18[5];
    uint16_t tl_full[3][5];       // a run as long as it can be
    uint16_t tl_run[3][128];
    uint16_t tl_cl[8][8];         // a bit-length code length by zlib's
    uint16_t tl_ncode_min;
    uint16_t tl_ncode_extra[34];
};

inline void ad_model_reset(AdModel* m) {
    uint16_t* p = reinterpret_cast<uint16_t*>(m);
    for (size_t i = 0; i < sizeof(AdModel) / sizeof(uint16_t); i++) p[i] = AD_PROB_HALF;
}

// The match search: hash chains over 3-byte strings, every position inserted, positions
// stored + 1 (0: none).
struct AdMatcher {
    const uint8_t* data;
    uint32_t size;
    uint32_t chain;     // candidates the longest-match search looks at
    uint32_t inserted;  // positions below this are in the chains
    uint32_t hash_shift;// 32 less the hash's bits: fewer for a small stream, whose table is then cleared quickly
    uint32_t* head;     // up to AD_HASH_SIZE entries
    uint32_t* prev;     // AD_WINDOW entries, by position modulo the window
};

inline uint32_t ad_hash(const AdMatcher* m, const uint8_t* p) {
    return ((static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2]) * 2654435761u) >> m->hash_shift;
}

// Puts every position below pos into the chains.
inline void ad_insert_to(AdMatcher* m, uint32_t pos) {
    const uint32_t last = m->size >= 3 ? m->size - 2 : 0;  // positions with three bytes
    const uint32_t end = pos < last ? pos : last;
    for (uint32_t p = m->inserted; p < end; p++) {
        const uint32_t h = ad_hash(m, m->data + p);
        m->prev[p & (AD_WINDOW - 1)] = m->head[h];
        m->head[h] = p + 1;
    }
    if (pos > m->inserted) m->inserted = pos;
}

// How many bytes a and b have in common, at most limit; eight at a time while they can.
inline uint32_t ad_match_length(const uint8_t* a, const uint8_t* b, uint32_t limit) {
    uint32_t n = 0;
    while (n + 8 <= limit) {
        uint64_t x, y;
        memcpy(&x, a + n, 8);
        memcpy(&y, b + n, 8);
        if (x != y) return n + static_cast<uint32_t>(__builtin_ctzll(x ^ y) >> 3);
        n += 8;
    }
    while (n < limit && a[n] == b[n]) n++;
    return n;
}

inline uint32_t ad_limit(const AdMatcher* m, uint32_t i) {
    const uint32_t left = m->size - i;
    return left < AD_MAX_MATCH ? left : AD_MAX_MATCH;
}

// The longest match at i among the first `chain` candidates (0 when below 3), and in
// *dist the distance of the first candidate that long (the one of rank 0 for that length).
// The positions below i must be inserted.
inline uint32_t ad_longest(const AdMatcher* m, uint32_t i, uint32_t* dist) {
    const uint32_t limit = ad_limit(m, i);
    *dist = 0;
    if (limit < AD_MIN_MATCH) return 0;
    const uint8_t* here = m->data + i;
    uint32_t best = 0;
    uint32_t cand = m->head[ad_hash(m, here)];
    for (uint32_t n = m->chain; cand != 0 && n != 0; n--) {
        const uint32_t p = cand - 1;
        if (p >= i) {  // inserted ahead of i by an earlier look further on
            cand = m->prev[p & (AD_WINDOW - 1)];
            n++;
            continue;
        }
        if (i - p > AD_WINDOW) break;
        if (m->data[p + best] == here[best]) {
            const uint32_t len = ad_match_length(m->data + p, here, limit);
            if (len > best) {
                best = len;
                *dist = i - p;
                if (best == limit) break;
            }
        }
        cand = m->prev[p & (AD_WINDOW - 1)];
    }
    return best >= AD_MIN_MATCH ? best : 0;
}

// The walk behind a distance's rank: the chain at i from the nearest position before it
// on (positions from i on are in the chain once a search further on has run), every
// candidate within the window matching at least len bytes counted, for at most
// AD_RANK_STEPS positions of the chain (a distance further down goes as its value).  ad_rank_of gives the
// rank of the match at dist (-1 when the walk does not meet it); ad_dist_of the distance
// of rank r (0 when there is none).
inline int64_t ad_rank_of(const AdMatcher* m, uint32_t i, uint32_t len, uint32_t dist) {
    const uint8_t* here = m->data + i;
    int64_t rank = 0;
    uint32_t steps = AD_RANK_STEPS;
    for (uint32_t cand = m->head[ad_hash(m, here)]; cand != 0 && steps != 0; steps--) {
        const uint32_t p = cand - 1;
        if (p < i && (i - p > AD_WINDOW || i - p > dist)) break;
        if (p < i && m->data[p + len - 1] == here[len - 1] && ad_match_length(m->data + p, here, len) == len) {
            if (i - p == dist) return rank;
            rank++;
        }
        cand = m->prev[p & (AD_WINDOW - 1)];
    }
    return -1;
}
inline uint32_t ad_dist_of(const AdMatcher* m, uint32_t i, uint32_t len, uint32_t rank) {
    const uint8_t* here = m->data + i;
    uint32_t steps = AD_RANK_STEPS;
    for (uint32_t cand = m->head[ad_hash(m, here)]; cand != 0 && steps != 0; steps--) {
        const uint32_t p = cand - 1;
        if (p < i && i - p > AD_WINDOW) break;
        if (p < i && m->data[p + len - 1] == here[len - 1] && ad_match_length(m->data + p, here, len) == len) {
            if (rank == 0) return i - p;
            rank--;
        }
        cand = m->prev[p & (AD_WINDOW - 1)];
    }
    return 0;
}

// ---------------------------------------------------------------------------------
// Coding helpers: a value of n bits, most significant first, through a tree of
// probabilities (probs has 2^n entries); a 32-bit value in an adaptive Elias-gamma form
// (probs has 34 entries); n bits of probability one half.

template <class C>
unsigned ad_code_tree(C& c, uint16_t* probs, int nbits, unsigned v) {
    unsigned m = 1;
    for (int b = nbits - 1; b >= 0; b--) m = (m << 1) | c.bit(probs[m], (v >> b) & 1);
    return m - (1u << nbits);
}

template <class C>
uint32_t ad_code_uint(C& c, uint16_t* probs, uint32_t v) {
    const uint64_t want = static_cast<uint64_t>(v) + 1;
    int k_want = 0;
    while ((want >> k_want) > 1) k_want++;
    int k = 0;
    while (k < 32 && c.bit(probs[k + 1], k < k_want)) k++;
    uint64_t r = 1;
    for (int b = k - 1; b >= 0; b--) r = (r << 1) | c.direct(static_cast<unsigned>((want >> b) & 1));
    r -= 1;
    return r > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(r);
}

template <class C>
uint32_t ad_code_direct(C& c, int nbits, uint32_t v) {
    uint32_t r = 0;
    for (int b = nbits - 1; b >= 0; b--) r = (r << 1) | c.direct((v >> b) & 1);
    return r;
}

// The state of one stream's coding.
struct AdCoding {
    AdModel model;
    AdMatcher matcher;
    uint32_t pos;          // data bytes the blocks so far cover
    unsigned last_match;   // the last token was a match
    // The longest matches found so far at the positions just ahead, by position modulo
    // AD_AHEAD (UINT32_MAX: none).
    uint32_t ahead_pos[512];
    uint16_t ahead_len[512];
    uint16_t ahead_dist[512];
};
constexpr uint32_t AD_AHEAD = 512;

// The longest match at j (ad_longest), each position searched once.
inline uint32_t ad_longest_at(AdCoding* s, uint32_t j, uint32_t* dist) {
    const uint32_t k = j & (AD_AHEAD - 1);
    if (s->ahead_pos[k] != j) {
        ad_insert_to(&s->matcher, j);
        uint32_t d = 0;
        s->ahead_len[k] = static_cast<uint16_t>(ad_longest(&s->matcher, j, &d));
        s->ahead_dist[k] = static_cast<uint16_t>(d);
        s->ahead_pos[k] = j;
    }
    *dist = s->ahead_dist[k];
    return s->ahead_len[k];
}

inline void ad_coding_begin(AdCoding* s, const uint8_t* data, uint32_t size, uint32_t chain, uint32_t* head,
                            uint32_t* prev) {
    ad_model_reset(&s->model);
    uint32_t bits = 10;
    while (bits < 16 && (1u << bits) < size) bits++;
    memset(head, 0, (static_cast<size_t>(1) << bits) * sizeof(uint32_t));
    s->matcher = {data, size, chain, 0, 32 - bits, head, prev};
    s->pos = 0;
    s->last_match = 0;
    memset(s->ahead_pos, 0xFF, sizeof s->ahead_pos);
}

// The tokens of one block: count tokens from s->pos on.  While encoding tokens holds the
// real ones; while decoding it receives them.
template <class C>
StageFailure ad_code_tokens(C& c, AdCoding* s, AdToken* tokens, uint32_t count) {
    AdModel& md = s->model;
    AdMatcher* mt = &s->matcher;
    const uint32_t size = mt->size;
    uint32_t i = s->pos;
    for (uint32_t k = 0; k < count; k++) {
        if (i >= size) return {AD_FAIL_PAST_DATA, CODE_BAD_DATA};
        const AdToken t = tokens[k];
        uint32_t nearest = 0, unused = 0;
        const uint32_t longest = ad_longest_at(s, i, &nearest);
        // A match as long as it can be leaves no reason to look at the next byte.
        const uint32_t next = i + 1 < size && longest < ad_limit(mt, i) ? ad_longest_at(s, i + 1, &unused) : 0;
        const int b = ad_bucket(longest);
        if (!c.bit(md.is_match[b][next > longest][s->last_match], t.len != 0)) {
            tokens[k] = {0, 0};
            s->last_match = 0;
            i++;
            continue;
        }
        uint32_t len;
        if (longest >= AD_MIN_MATCH && c.bit(md.len_is_longest[b], t.len == longest)) {
            len = longest;
        } else if (longest >= AD_MIN_MATCH && c.bit(md.len_shorter[b], t.len < longest)) {
            len = longest - 1 - ad_code_tree(c, md.len_below[b], 9, longest - 1 - t.len);
        } else {
            len = longest + 1 + ad_code_tree(c, md.len_above, 9, t.len - longest - 1);
        }
        if (len < AD_MIN_MATCH || len > ad_limit(mt, i)) return {AD_FAIL_PAST_DATA, CODE_BAD_DATA};
        int64_t rank = 0;
        if constexpr (C::encoding) rank = len == longest && t.dist == nearest ? 0 : ad_rank_of(mt, i, len, t.dist);
        uint32_t dist;
        if (c.bit(md.dist_found[len == longest], rank >= 0)) {
            const uint32_t r = ad_code_uint(c, md.rank[len == longest], static_cast<uint32_t>(rank));
            if constexpr (C::encoding)
                dist = t.dist;
            else
                dist = len == longest && r == 0 ? nearest : ad_dist_of(mt, i, len, r);
            if (dist == 0) return {AD_FAIL_PAST_DATA, CODE_BAD_DATA};
        } else {
            dist = 1 + ad_code_uint(c, md.far, t.dist - 1u);
            if (dist > i || dist > AD_WINDOW) return {AD_FAIL_PAST_DATA, CODE_BAD_DATA};
        }
        tokens[k] = {static_cast<uint16_t>(len), static_cast<uint16_t>(dist)};
        s->last_match = 1;
        i += len;
    }
    s->pos = i;
    return STAGE_OK;
}

// A block's header decisions (everything but its tokens and its tree).  The caller checks what
// depends on the data (a stored length against what is left).
template <class C>
StageFailure ad_code_block_header(C& c, AdCoding* s, AdBlock* b) {
    AdModel& md = s->model;
    b->last = c.bit(md.last_block, b->last);
    b->type = ad_code_tree(c, md.block_type, 2, b->type);
    if (b->type == AD_STORED) {
        b->stored_len = ad_code_uint(c, md.stored_len, b->stored_len);
        b->pad = c.bit(md.pad_zero, b->pad != 0) ? ad_code_direct(c, 7, b->pad) : 0;
        if (b->stored_len > 0xFFFF || b->stored_len > s->matcher.size - s->pos)
            return {AD_FAIL_PAST_DATA, CODE_BAD_DATA};
        return STAGE_OK;
    }
    if (b->type != AD_FIXED && b->type != AD_DYNAMIC) return {AD_FAIL_TREE, CODE_BAD_DATA};
    b->count = ad_code_uint(c, md.count, b->count);
    if (b->count > s->matcher.size - s->pos) return {AD_FAIL_PAST_DATA, CODE_BAD_DATA};
    if (b->type == AD_DYNAMIC) b->zlib_tree = c.bit(md.tree_zlib, b->zlib_tree);
    return STAGE_OK;
}

// The padding after the last block (bits up to the byte's end).
template <class C>
uint32_t ad_code_final_pad(C& c, AdCoding* s, uint32_t pad) {
    return c.bit(s->model.pad_zero, pad != 0) ? ad_code_direct(c, 7, pad) : 0;
}

// Runs of the bit-length alphabet: how many of the same length follow (capped at 138),
// and its context bucket.
inline int ad_run_bucket(uint32_t r) { return r < 3 ? 0 : r <= 6 ? 1 : r <= 10 ? 2 : r <= 30 ? 3 : 4; }

// The least nlen (ndist) can be for the lengths: one past the last length in use.
inline uint32_t ad_least_count(const uint8_t* lengths, uint32_t n, uint32_t least) {
    uint32_t k = n;
    while (k > least && lengths[k - 1] == 0) k--;
    return k;
}

// A dynamic block's tree that is not zlib's, after its tokens: every code length against
// zlib's for the block (predicted, AD_LENGTHS of them), nlen and ndist against their
// least, the runs, then the bit-length code's lengths against what zlib builds for those
// runs (build_cl fills 19 lengths from 19 counts).  The stage checks what the fields
// must be for a header that decodes.
template <class C, class BuildCl>
StageFailure ad_code_tree_header(C& c, AdCoding* s, AdTreeHeader* h, const uint8_t* predicted, BuildCl&& build_cl) {
    AdModel& md = s->model;
    // Both alphabets' lengths, each as long as its alphabet.
    uint8_t all[AD_LENGTHS];
    if constexpr (C::encoding) {
        // (A header damaged on purpose may state more than either alphabet has.)
        const uint32_t nlen = h->nlen < AD_L_LENGTHS ? h->nlen : AD_L_LENGTHS;
        const uint32_t ndist = h->ndist < AD_D_LENGTHS ? h->ndist : AD_D_LENGTHS;
        memset(all, 0, sizeof all);
        memcpy(all, h->lengths, nlen);
        memcpy(all + AD_L_LENGTHS, h->lengths + nlen, ndist);
    }
    unsigned right = 1;
    for (uint32_t k = 0; k < AD_LENGTHS; k++) {
        const unsigned p = predicted[k] & 15;
        all[k] = static_cast<uint8_t>(ad_code_tree(c, md.tl_len[p][right], 4, all[k]));
        right = all[k] == p;
    }
    const uint32_t least[2] = {ad_least_count(all, AD_L_LENGTHS, 257),
                               ad_least_count(all + AD_L_LENGTHS, AD_D_LENGTHS, 1)};
    uint32_t counts[2] = {h->nlen, h->ndist};
    for (int a = 0; a < 2; a++)
        if (!c.bit(md.tl_count_min[a], counts[a] != least[a]))
            counts[a] = least[a];
        else
            counts[a] = least[a] + 1 + ad_code_uint(c, md.tl_count_extra, counts[a] - least[a] - 1);
    if (counts[0] > AD_L_LENGTHS || counts[1] > AD_D_LENGTHS) return {AD_FAIL_TREE, CODE_BAD_DATA};
    h->nlen = counts[0];
    h->ndist = counts[1];
    uint8_t seq[AD_LENGTHS];
    memcpy(seq, all, h->nlen);
    memcpy(seq + h->nlen, all + AD_L_LENGTHS, h->ndist);
    memcpy(h->lengths, seq, h->nlen + h->ndist);
    const uint32_t total = h->nlen + h->ndist;
    uint32_t freq[AD_BL_CODES] = {};
    uint32_t n = 0;
    for (uint32_t i = 0; i < total; n++) {
        if (n >= AD_LENGTHS) return {AD_FAIL_TREE, CODE_BAD_DATA};
        const unsigned v = seq[i];
        uint32_t r = 1;
        while (i + r < total && r < 138 && seq[i + r] == v) r++;
        const int rb = ad_run_bucket(r);
        const bool can16 = i > 0 && seq[i - 1] == v && r >= 3, can17 = v == 0 && r >= 3, can18 = v == 0 && r >= 11;
        unsigned op = v;
        if constexpr (C::encoding) op = h->op_sym[n];
        if (can16 || can17) {
            if (!c.bit(md.tl_single[v == 0][can16][rb], op >= 16)) {
                op = v;
            } else if (can16 && can17) {
                op = c.bit(md.tl_is16[rb], op == 16) ? 16 : can18 && c.bit(md.tl_is18[rb], op == 18) ? 18 : 17;
            } else if (can17) {
                op = can18 && c.bit(md.tl_is18[rb], op == 18) ? 18 : 17;
            } else {
                op = 16;
            }
        } else {
            op = v;
        }
        uint32_t used = 1;
        unsigned extra = 0;
        if (op >= 16) {
            static constexpr uint32_t LEAST[3] = {3, 3, 11}, MOST[3] = {6, 10, 138};
            static constexpr int BITS[3] = {2, 3, 7};
            const unsigned k = op - 16;
            const uint32_t most = r < MOST[k] ? r : MOST[k];
            if constexpr (C::encoding) extra = h->op_extra[n];
            if (c.bit(md.tl_full[k][rb], extra + LEAST[k] != most))
                extra = ad_code_tree(c, md.tl_run[k], BITS[k], extra);
            else
                extra = most - LEAST[k];
            used = extra + LEAST[k];
            if (used > most) return {AD_FAIL_TREE, CODE_BAD_DATA};
        }
        h->op_sym[n] = static_cast<uint8_t>(op);
        h->op_extra[n] = static_cast<uint8_t>(extra);
        freq[op]++;
        i += used;
    }
    h->nops = n;
    uint8_t cl_predicted[AD_BL_CODES];
    build_cl(freq, cl_predicted);
    for (uint32_t k = 0; k < AD_BL_CODES; k++) {
        const unsigned sym = DEFLATE_BL_ORDER[k];
        h->cl[sym] = static_cast<uint8_t>(ad_code_tree(c, md.tl_cl[cl_predicted[sym] & 7], 3, h->cl[sym]));
    }
    uint32_t ncode_least = AD_BL_CODES;
    while (ncode_least > 4 && h->cl[DEFLATE_BL_ORDER[ncode_least - 1]] == 0) ncode_least--;
    if (!c.bit(md.tl_ncode_min, h->ncode != ncode_least))
        h->ncode = ncode_least;
    else
        h->ncode = ncode_least + 1 + ad_code_uint(c, md.tl_ncode_extra, h->ncode - ncode_least - 1);
    if (h->ncode > AD_BL_CODES) return {AD_FAIL_TREE, CODE_BAD_DATA};
    return STAGE_OK;
}
