// The 0.93-era deflate behind InstallShield cabinet chunks: lazy matching with the
// level-8 parameters, blocks cut by the symbol-count heuristic, and the choice among
// stored, fixed and dynamic blocks made as that release made it.  The rules that differ
// from later zlib releases are listed in the header.
#include "stages/deflate/chunk_deflate.h"

#include <cstdlib>
#include <cstring>

#include "common/memory.h"
#include "stages/core/deflate_trees.h"

namespace {

constexpr uint32_t WINDOW_BITS = 15;
constexpr uint32_t WSIZE = 1u << WINDOW_BITS;
constexpr uint32_t WMASK = WSIZE - 1;
constexpr uint32_t HASH_BITS = 8 + 7;  // memory level 8
constexpr uint32_t HASH_SIZE = 1u << HASH_BITS;
constexpr uint32_t HASH_MASK = HASH_SIZE - 1;
constexpr uint32_t HASH_SHIFT = (HASH_BITS + 3 - 1) / 3;
constexpr uint32_t LIT_BUFSIZE = 1u << (8 + 6);

constexpr uint32_t MIN_MATCH = 3;
constexpr uint32_t MAX_MATCH = 258;
constexpr uint32_t MIN_LOOKAHEAD = MAX_MATCH + MIN_MATCH + 1;
constexpr uint32_t MAX_DIST = WSIZE - MIN_LOOKAHEAD;
// A match of the minimum length this far back costs more than its three literals.
constexpr uint32_t TOO_FAR = 4096;

// Level 8 of the level table.
constexpr uint32_t GOOD_MATCH = 32;
constexpr uint32_t MAX_LAZY = 128;
constexpr uint32_t NICE_MATCH = 258;
constexpr uint32_t MAX_CHAIN = 1024;

}  // namespace

struct ChunkDeflater {
    // Twice the window, as 0.93 keeps it; a chunk lies at its start and the bytes after it
    // are what earlier chunks left there.
    uint8_t window[2 * WSIZE];
    uint16_t prev[WSIZE];
    uint16_t head[HASH_SIZE];

    uint32_t ins_h;
    uint32_t strstart;
    uint32_t block_start;
    uint32_t lookahead;
    uint32_t match_length;
    uint32_t prev_length;
    uint32_t prev_match;
    uint32_t match_start;
    bool match_available;

    DeflateTrees trees;

    uint8_t l_buf[LIT_BUFSIZE];
    uint16_t d_buf[LIT_BUFSIZE];
    uint32_t last_lit;
    uint32_t matches;

    uint32_t bi_buf;
    int bi_valid;
    uint8_t* out;
    uint32_t out_len;  // counts on past space, so that a full buffer is seen
    uint32_t space;
};

namespace {

inline void put_byte(ChunkDeflater* s, uint8_t b) {
    if (s->out_len < s->space) s->out[s->out_len] = b;
    s->out_len++;
}

inline void send_bits(ChunkDeflater* s, unsigned value, int length) {
    s->bi_buf |= value << s->bi_valid;
    s->bi_valid += length;
    while (s->bi_valid >= 16) {
        put_byte(s, static_cast<uint8_t>(s->bi_buf));
        put_byte(s, static_cast<uint8_t>(s->bi_buf >> 8));
        s->bi_buf >>= 16;
        s->bi_valid -= 16;
    }
}

void bi_windup(ChunkDeflater* s) {
    if (s->bi_valid > 8) {
        put_byte(s, static_cast<uint8_t>(s->bi_buf));
        put_byte(s, static_cast<uint8_t>(s->bi_buf >> 8));
    } else if (s->bi_valid > 0) {
        put_byte(s, static_cast<uint8_t>(s->bi_buf));
    }
    s->bi_buf = 0;
    s->bi_valid = 0;
}

void init_block(ChunkDeflater* s) {
    deflate_trees_reset(&s->trees);
    s->last_lit = s->matches = 0;
}

void stored_block(ChunkDeflater* s, const uint8_t* buf, uint32_t len, bool eof) {
    send_bits(s, (DEFLATE_STORED_BLOCK << 1) + (eof ? 1 : 0), 3);
    bi_windup(s);
    put_byte(s, static_cast<uint8_t>(len));
    put_byte(s, static_cast<uint8_t>(len >> 8));
    put_byte(s, static_cast<uint8_t>(~len));
    put_byte(s, static_cast<uint8_t>(~len >> 8));
    for (uint32_t i = 0; i < len; i++) put_byte(s, buf[i]);
}

// Ends the current block with the cheapest of the three forms; a tie between fixed and
// dynamic codes goes to the fixed ones, and stored wins only when strictly cheaper than
// both by the length words.
void flush_block(ChunkDeflater* s, bool eof) {
    const uint8_t* buf = s->window + s->block_start;
    uint32_t stored_len = s->strstart - s->block_start;

    DeflateTrees& t = s->trees;
    int max_blindex = deflate_build_trees(&t);

    uint32_t opt_lenb = (t.opt_len + 3 + 7) >> 3;
    uint32_t static_lenb = (t.static_len + 3 + 7) >> 3;
    if (static_lenb <= opt_lenb) opt_lenb = static_lenb;

    auto send = [s](unsigned value, int length) { send_bits(s, value, length); };
    if (stored_len + 4 <= opt_lenb) {
        stored_block(s, buf, stored_len, eof);
    } else if (static_lenb == opt_lenb) {
        send_bits(s, (DEFLATE_STATIC_TREES << 1) + (eof ? 1 : 0), 3);
        deflate_send_symbols(send, s->l_buf, s->d_buf, s->last_lit, DEFLATE_TABLES.static_ltree,
                             DEFLATE_TABLES.static_dtree);
    } else {
        send_bits(s, (DEFLATE_DYN_TREES << 1) + (eof ? 1 : 0), 3);
        deflate_send_trees(send, t, max_blindex);
        deflate_send_symbols(send, s->l_buf, s->d_buf, s->last_lit, t.dyn_ltree, t.dyn_dtree);
    }
    init_block(s);
    if (eof) bi_windup(s);
    s->block_start = s->strstart;
}

// Records one literal (dist 0) or match; true when the block should end here.
bool tally(ChunkDeflater* s, unsigned dist, unsigned lc) {
    s->d_buf[s->last_lit] = static_cast<uint16_t>(dist);
    s->l_buf[s->last_lit++] = static_cast<uint8_t>(lc);
    if (dist == 0) {
        deflate_count_literal(&s->trees, lc);
    } else {
        s->matches++;
        deflate_count_match(&s->trees, lc, dist - 1);
    }
    // Every 4096 symbols: end the block early when few matches and a cheap estimate say
    // the data has changed character.
    if ((s->last_lit & 0xfff) == 0) {
        uint32_t out_length = s->last_lit * 8;
        uint32_t in_length = s->strstart - s->block_start;
        for (int dcode = 0; dcode < DEFLATE_D_CODES; dcode++)
            out_length += s->trees.dyn_dtree[dcode].fc * (5u + DEFLATE_EXTRA_DBITS[dcode]);
        out_length >>= 3;
        if (s->matches < s->last_lit / 2 && out_length < in_length / 2) return true;
    }
    return s->last_lit == LIT_BUFSIZE - 1;
}

inline void update_hash(uint32_t* h, uint8_t c) { *h = ((*h << HASH_SHIFT) ^ c) & HASH_MASK; }

inline uint32_t insert_string(ChunkDeflater* s, uint32_t str) {
    update_hash(&s->ins_h, s->window[str + MIN_MATCH - 1]);
    uint32_t match_head = s->head[s->ins_h];
    s->prev[str & WMASK] = static_cast<uint16_t>(match_head);
    s->head[s->ins_h] = static_cast<uint16_t>(str);
    return match_head;
}

// The longest match along the hash chain, at least prev_length + 1 long, or prev_length.
// Lengths are not cut to the bytes left: bytes past the input take part.
uint32_t longest_match(ChunkDeflater* s, uint32_t cur_match) {
    uint32_t chain_length = MAX_CHAIN;
    const uint8_t* scan = s->window + s->strstart;
    uint32_t best_len = s->prev_length;
    uint32_t limit = s->strstart > MAX_DIST ? s->strstart - MAX_DIST : 0;
    uint8_t scan_end1 = scan[best_len - 1];
    uint8_t scan_end = scan[best_len];
    if (s->prev_length >= GOOD_MATCH) chain_length >>= 2;

    do {
        const uint8_t* match = s->window + cur_match;
        if (match[best_len] != scan_end || match[best_len - 1] != scan_end1 || match[0] != scan[0] ||
            match[1] != scan[1])
            continue;
        // Bytes 2 are equal by the hash; comparing goes on from 3 up to 258 inclusive,
        // and a difference first seen at 258 still counts as a full-length match.
        uint32_t len = 3;
        while (len < MAX_MATCH && scan[len] == match[len]) len++;
        if (len > best_len) {
            s->match_start = cur_match;
            best_len = len;
            if (len >= NICE_MATCH) break;
            scan_end1 = scan[best_len - 1];
            scan_end = scan[best_len];
        }
    } while ((cur_match = s->prev[cur_match & WMASK]) > limit && --chain_length != 0);
    return best_len;
}

// Lazy matching over the whole lookahead: a match is taken only when the next position
// does not start a longer one.
void deflate_lazy(ChunkDeflater* s) {
    while (s->lookahead != 0) {
        uint32_t hash_head = insert_string(s, s->strstart);
        s->prev_length = s->match_length;
        s->prev_match = s->match_start;
        s->match_length = MIN_MATCH - 1;

        if (hash_head != 0 && s->prev_length < MAX_LAZY && s->strstart - hash_head <= MAX_DIST) {
            s->match_length = longest_match(s, hash_head);
            if (s->match_length > s->lookahead) s->match_length = s->lookahead;
            if (s->match_length == MIN_MATCH && s->strstart - s->match_start > TOO_FAR) s->match_length = MIN_MATCH - 1;
        }

        if (s->prev_length >= MIN_MATCH && s->match_length <= s->prev_length) {
            bool bflush = tally(s, s->strstart - 1 - s->prev_match, s->prev_length - MIN_MATCH);
            s->lookahead -= s->prev_length - 1;
            s->prev_length -= 2;
            do {
                s->strstart++;
                insert_string(s, s->strstart);
            } while (--s->prev_length != 0);
            s->match_available = false;
            s->match_length = MIN_MATCH - 1;
            s->strstart++;
            if (bflush) flush_block(s, false);
        } else if (s->match_available) {
            if (tally(s, 0, s->window[s->strstart - 1])) flush_block(s, false);
            s->strstart++;
            s->lookahead--;
        } else {
            s->match_available = true;
            s->strstart++;
            s->lookahead--;
        }
    }
    if (s->match_available) {
        tally(s, 0, s->window[s->strstart - 1]);
        s->match_available = false;
    }
    flush_block(s, true);
}

}  // namespace

ChunkDeflater* chunk_deflater_new() {
    auto* d = static_cast<ChunkDeflater*>(mem_alloc(sizeof(ChunkDeflater)));
    if (d == nullptr) return nullptr;
    std::memset(d, 0, sizeof(*d));
    return d;
}

void chunk_deflater_free(ChunkDeflater* d) { std::free(d); }

bool chunk_deflate_piece(ChunkDeflater* s, const uint8_t* in, uint32_t n, uint8_t* out, uint32_t space,
                         uint32_t* out_len) {
    // The reset: hash heads, positions and block state start over; the window, the
    // chain links and the last match position stay as they were.
    std::memset(s->head, 0, sizeof(s->head));
    s->strstart = 0;
    s->block_start = 0;
    s->match_length = MIN_MATCH - 1;
    s->match_available = false;
    s->ins_h = 0;
    s->bi_buf = 0;
    s->bi_valid = 0;
    init_block(s);
    s->out = out;
    s->out_len = 0;
    s->space = space;

    if (n > ISCAB_CHUNK_SIZE) n = ISCAB_CHUNK_SIZE;
    std::memcpy(s->window, in, n);
    s->lookahead = n;
    if (n >= MIN_MATCH - 1) {
        update_hash(&s->ins_h, s->window[0]);
        update_hash(&s->ins_h, s->window[1]);
    }
    deflate_lazy(s);
    *out_len = s->out_len;
    return s->out_len < space;
}

int chunk_deflate(ChunkReadFn read, ChunkWriteFn write, void* user) {
    ChunkDeflater* d = chunk_deflater_new();
    auto* in = static_cast<uint8_t*>(mem_alloc(ISCAB_CHUNK_SIZE));
    auto* chunk = static_cast<uint8_t*>(mem_alloc(ISCAB_CHUNK_SIZE));
    int result = CHUNK_OK;
    if (d == nullptr || in == nullptr || chunk == nullptr) result = CHUNK_NO_MEMORY;
    while (result == CHUNK_OK) {
        int got = read(user, in, ISCAB_CHUNK_SIZE);
        if (got == 0) break;
        if (got < 0) {
            result = CHUNK_CALLBACK;
            break;
        }
        uint32_t len = 0;
        if (!chunk_deflate_piece(d, in, static_cast<uint32_t>(got), chunk + 2, ISCAB_CHUNK_SPACE, &len)) {
            result = CHUNK_FAILED;
            break;
        }
        chunk[0] = static_cast<uint8_t>(len);
        chunk[1] = static_cast<uint8_t>(len >> 8);
        if (write(user, chunk, len + 2) != 0) result = CHUNK_CALLBACK;
    }
    std::free(chunk);
    std::free(in);
    chunk_deflater_free(d);
    return result;
}
