#include "stages/archive/mszip_encoder.h"

#include <cstring>

namespace {

constexpr uint32_t WSIZE = 32768;
constexpr uint32_t WMASK = WSIZE - 1;
constexpr uint32_t MAX_MATCH = 258;
constexpr uint32_t MIN_LOOKAHEAD = 262;
constexpr uint32_t WINDOW_END = 65536;
// A slide happens once P reaches this; it keeps MAX_MATCH bytes of lookahead in reach.
constexpr uint32_t SLIDE_AT = WINDOW_END - MAX_MATCH - 4;
// Matches may not reach further back than this, nor start a search at a chain head
// further away: the tool's window kept MIN_LOOKAHEAD bytes of its 32 KiB free.
constexpr uint32_t MATCH_DIST_LIMIT = 32506;
// A match of three bytes this far back costs more than three literals.
constexpr uint32_t FAR_MATCH_LIMIT = 4096;

// --- bit output --------------------------------------------------------------------------

void put_byte(MszipEncoder* e, uint8_t b) {
    if (e->out_len < e->out_capacity)
        e->out[e->out_len++] = b;
    else
        e->out_overflow = true;
}
void put_short(MszipEncoder* e, uint16_t w) {
    put_byte(e, static_cast<uint8_t>(w));
    put_byte(e, static_cast<uint8_t>(w >> 8));
}

// The tool's 16-bit bit buffer: bits that do not fit go out as a little-endian word.
void put_bits(MszipEncoder* e, unsigned value, int n) {
    if (e->bit_count > 16 - n) {
        e->bit_buf = static_cast<uint16_t>(e->bit_buf | (value << e->bit_count));
        put_short(e, e->bit_buf);
        e->bit_buf = static_cast<uint16_t>(value >> (16 - e->bit_count));
        e->bit_count += n - 16;
    } else {
        e->bit_buf = static_cast<uint16_t>(e->bit_buf | (value << e->bit_count));
        e->bit_count += n;
    }
}

void flush_bits(MszipEncoder* e) {
    if (e->bit_count > 8)
        put_short(e, e->bit_buf);
    else if (e->bit_count > 0)
        put_byte(e, static_cast<uint8_t>(e->bit_buf));
    e->bit_buf = 0;
    e->bit_count = 0;
}

// --- blocks ------------------------------------------------------------------------------

void reset_block_stats(MszipEncoder* e) {
    deflate_trees_reset(&e->trees);
    e->nsym = e->nmatch = e->nflags = 0;
    e->flag_byte = 0;
    e->flag_bit = 1;
    e->fixup_index_saved = e->fixup_index;
}

void send_block_symbols(MszipEncoder* e, const HuffmanNode* ltree, const HuffmanNode* dtree) {
    auto send = [e](unsigned value, int length) { put_bits(e, value, length); };
    unsigned flag = 0;
    uint32_t fx = 0, dx = 0;
    for (uint32_t i = 0; i < e->nsym; i++) {
        if ((i & 7) == 0) flag = e->flag_buf[fx++];
        const unsigned value = e->lit[i];
        if ((flag & 1) == 0)
            deflate_send_code(send, static_cast<int>(value), ltree);
        else
            deflate_send_match(send, value, e->dist[dx++], ltree, dtree);
        flag >>= 1;
    }
    deflate_send_code(send, DEFLATE_END_BLOCK, ltree);
}

void end_deflate_block(MszipEncoder* e, uint32_t data, uint32_t stored_len, bool final) {
    e->flag_buf[e->nflags] = e->flag_byte;

    DeflateTrees& t = e->trees;
    const int last = deflate_build_trees(&t);

    int64_t dyn_bytes = (t.opt_len + 10) >> 3;
    const int64_t fix_bytes = (t.static_len + 10) >> 3;
    if (fix_bytes <= dyn_bytes) dyn_bytes = fix_bytes;

    // The stored bytes must lie inside the window; they always do unless the block is
    // empty, and an empty block is never cheaper stored.
    if (stored_len + 4 <= dyn_bytes && data + stored_len <= sizeof e->window) {
        e->fixup_index = e->fixup_index_saved;
        put_bits(e, final ? 1 : 0, 3);
        flush_bits(e);
        put_short(e, static_cast<uint16_t>(stored_len));
        put_short(e, static_cast<uint16_t>(~stored_len));
        for (uint32_t i = 0; i < stored_len; i++) put_byte(e, e->window[data + i]);
    } else if (fix_bytes == dyn_bytes) {
        put_bits(e, 2 + (final ? 1 : 0), 3);
        send_block_symbols(e, DEFLATE_TABLES.static_ltree, DEFLATE_TABLES.static_dtree);
    } else {
        put_bits(e, 4 + (final ? 1 : 0), 3);
        auto send = [e](unsigned value, int length) { put_bits(e, value, length); };
        deflate_send_trees(send, t, last);
        send_block_symbols(e, t.dyn_ltree, t.dyn_dtree);
    }
    reset_block_stats(e);
    if (final) flush_bits(e);
}

// Adds a literal (distance 0) or a match; true when the deflate block must end here.
bool record_symbol(MszipEncoder* e, unsigned distance, unsigned value) {
    e->lit[e->nsym++] = static_cast<uint8_t>(value);
    if (distance == 0) {
        deflate_count_literal(&e->trees, value);
    } else {
        distance--;
        deflate_count_match(&e->trees, value, distance);
        e->dist[e->nmatch++] = static_cast<uint16_t>(distance);
        e->flag_byte = static_cast<uint8_t>(e->flag_byte | e->flag_bit);
    }
    e->flag_bit <<= 1;
    if ((e->nsym & 7) == 0) {
        e->flag_buf[e->nflags++] = e->flag_byte;
        e->flag_byte = 0;
        e->flag_bit = 1;
    }
    if ((e->nsym & 0xFFF) == 0) {
        uint32_t out = e->nsym * 8;
        for (int dc = 0; dc < DEFLATE_D_CODES; dc++) out += e->trees.dyn_dtree[dc].fc * (5u + DEFLATE_EXTRA_DBITS[dc]);
        const uint32_t in = e->pos - e->block;
        if (e->nmatch < e->nsym / 2 && (out >> 3) * 2 < (in & 0x7FFE)) return true;
    }
    return e->nsym == 32767 || e->nmatch == 32768;
}

// --- matching ------------------------------------------------------------------------------

void update_hash(MszipEncoder* e, uint8_t c) { e->hash = ((e->hash & 0x3FF) << 5) ^ c; }

void insert_position(MszipEncoder* e, uint32_t p) {
    e->chain_head = e->head[e->hash];
    e->chain[p & WMASK] = static_cast<uint16_t>(e->chain_head);
    e->head[e->hash] = static_cast<uint16_t>(p);
}

void refill_window(MszipEncoder* e) {
    int64_t more = static_cast<int64_t>(WINDOW_END) - e->pos - e->lookahead;
    if (more == -1) {
        more = -2;
    } else if (e->pos >= SLIDE_AT) {
        memcpy(e->window, e->window + WSIZE, WSIZE);
        memset(e->window + WSIZE, 0, MAX_MATCH);
        e->match -= WSIZE;
        e->pos -= WSIZE;
        e->block -= WSIZE;
        for (uint32_t i = 0; i < WSIZE; i++) {
            e->head[i] = static_cast<uint16_t>(e->head[i] >= WSIZE ? e->head[i] - WSIZE : 0);
            e->chain[i] = static_cast<uint16_t>(e->chain[i] >= WSIZE ? e->chain[i] - WSIZE : 0);
        }
        more += WSIZE;
    }
    if (e->input_done) return;
    uint32_t n = more > 0 ? static_cast<uint32_t>(more) : 0;
    if (n > e->waiting) n = e->waiting;
    if (n == 0) {
        e->input_done = true;
        return;
    }
    memcpy(e->window + e->pos + e->lookahead, e->input, n);
    memmove(e->input, e->input + n, e->waiting - n);
    e->waiting -= n;
    e->lookahead += n;
}

uint32_t find_longest_match(MszipEncoder* e, uint32_t c, uint32_t plen) {
    const uint8_t* w = e->window;
    const uint32_t p = e->pos;
    uint32_t budget = e->chain_limit;
    uint32_t best = plen;
    const uint32_t limit = p > MATCH_DIST_LIMIT ? p - (MATCH_DIST_LIMIT - 1) : 0;
    for (;;) {
        if (w[c + best - 1] == w[p + best - 1] && w[c + best] == w[p + best] && w[c] == w[p] &&
            w[c + 1] == w[p + 1]) {
            uint32_t len = 3;
            while (len < MAX_MATCH && w[c + len] == w[p + len]) len++;
            if (len > best) {
                e->match = c;
                best = len;
                if (best >= MAX_MATCH) break;
                if (p < WSIZE && p + best >= WSIZE) break;
            }
        }
        if (c == 0) break;
        c = e->chain[c & WMASK];
        if (c < limit) break;
        if (--budget == 0) break;
    }
    return best;
}

void main_loop(MszipEncoder* e) {
    uint32_t len = 2;
    bool pending = false;
    while (e->lookahead > 0) {
        const uint32_t p_in_half = e->pos & WMASK;
        if (p_in_half == 0 && e->hash_resume > 0 && e->hash_resume < WMASK) {
            do {
                e->hash_resume++;
                update_hash(e, e->window[e->hash_resume + 2]);
            } while (e->hash_resume != WMASK);
        }
        if (p_in_half < WSIZE - 2) {
            update_hash(e, e->window[e->pos + 2]);
            insert_position(e, e->pos);
        }
        const uint32_t h0 = e->chain_head;
        const uint32_t plen = len;
        uint32_t pmatch = e->match;
        len = 2;

        // An empty chain head (0) is searched as position 0, except at half starts.
        if ((h0 != 0 || p_in_half != 0) && plen < e->lazy_limit && e->pos - h0 <= MATCH_DIST_LIMIT) {
            if (p_in_half < WSIZE - 3) len = find_longest_match(e, h0, plen);
            if (len > e->lookahead) len = e->lookahead;
            if (p_in_half + len > WSIZE) len = WSIZE - p_in_half;
            if (len == 3 && e->pos - e->match > FAR_MATCH_LIMIT) len = 2;
        }
        if (((e->pos + len - 2) & WMASK) < WSIZE - 3) e->hash_resume = p_in_half;

        if (plen >= 3 && len <= plen) {
            // A match that ends exactly at the end of a full data block: the tool chose
            // its distance with data this encoder does not see; the package names it.
            // Without any fix-up the encoder keeps its own match.
            if (e->pos - 1 + plen == WSIZE && e->fixup_count > 0) {
                const uint32_t d = e->fixups[e->fixup_index];
                if (d == 0 || d > WSIZE) {
                    e->bad_fixup = true;
                    return;
                }
                pmatch = e->pos - 1 - d;
                if (e->fixup_index + 1 < e->fixup_count) e->fixup_index++;
            }
            const bool flush = record_symbol(e, e->pos - 1 - pmatch, plen - 3);
            e->lookahead -= plen - 1;
            const uint32_t end = e->pos - 1 + plen;
            const bool insert_inner = ((end - 1) & WMASK) < WSIZE - 3 && (end & WMASK) != 0;
            for (uint32_t k = 0; k < plen - 2; k++) {
                e->pos++;
                if (insert_inner) {
                    update_hash(e, e->window[e->pos + 2]);
                    insert_position(e, e->pos);
                }
            }
            pending = false;
            len = 2;
            e->pos++;
            if (flush) {
                end_deflate_block(e, e->block, ((e->pos - e->block - 1) & WMASK) + 1, false);
                e->block = e->pos;
            }
        } else if (pending) {
            if (record_symbol(e, 0, e->window[e->pos - 1])) {
                end_deflate_block(e, e->block, ((e->pos - e->block - 1) & WMASK) + 1, false);
                e->block = e->pos;
            }
            e->pos++;
            e->lookahead--;
        } else {
            pending = true;
            e->pos++;
            e->lookahead--;
        }
        while (e->lookahead < MIN_LOOKAHEAD && !e->input_done) refill_window(e);
    }
    if (pending) record_symbol(e, 0, e->window[e->pos - 1]);
    end_deflate_block(e, e->block, ((e->pos - e->block - 1) & WMASK) + 1, true);
}

} // namespace

void mszip_init(MszipEncoder* e, const uint16_t* fixups, uint32_t count) {
    memset(e, 0, sizeof *e);
    e->fixups = fixups;
    e->fixup_count = count;
    reset_block_stats(e);
}

void mszip_start_folder(MszipEncoder* e) {
    e->waiting = 0;
    e->started = false;
    e->hash_resume = 0;
}

uint32_t mszip_encode_block(MszipEncoder* e, uint8_t* out, uint32_t capacity) {
    e->out = out;
    e->out_len = 0;
    e->out_capacity = capacity;
    e->out_overflow = false;
    if (!e->started) {
        memset(e->head, 0, sizeof e->head);
        e->chain_limit = 4096;
        e->lazy_limit = 32;
        e->pos = 0;
        e->block = 0;
        memcpy(e->window, e->input, e->waiting);
        e->lookahead = e->waiting;
        e->waiting = 0;
        memset(e->window + e->lookahead, 0, MAX_MATCH);
        if (e->lookahead == 0) {
            e->input_done = true;
        } else {
            e->input_done = false;
            while (e->lookahead < MIN_LOOKAHEAD && !e->input_done) refill_window(e);
            e->hash = 0;
            update_hash(e, e->window[0]);
            update_hash(e, e->window[1]);
        }
        e->started = true;
    } else {
        e->input_done = false;
        refill_window(e);
        e->block = e->pos;
    }
    main_loop(e);
    e->waiting = 0;
    if (e->bad_fixup || e->out_overflow) return 0;
    return e->out_len;
}
