/*
 * Rebuilds deflate streams from their expanded data and a record of range-coded decisions. The
 * decoder drives the shared model block by block: header decisions, then tokens, then the tree
 * when it is not zlib's, and only then are the block's bits written. The tree comes after the
 * tokens because it is predicted from their symbol counts. One state serves all entries of a
 * record; its coder and bit counters are reset for each stream, while the output callback has to
 * be set beforehand.
 */
#include "stages/deflate/any_deflate_stage.h"

#include <cstdlib>
#include <cstring>

#include "common/bytes.h"
#include "common/error.h"
#include "common/memory.h"

namespace {

constexpr StageFailure failure(unsigned line, uint32_t code = CODE_BAD_DATA) { return {line, code}; }

constexpr unsigned FAIL_ENTRY = 410, FAIL_DATA_MEMORY = 420, FAIL_DATA_SHORT = 421, FAIL_STATE_MEMORY = 430;


// The decoding side of the range coder (the builder's analyser has the encoding side).
// Past the end of its bytes it reads zeros and counts them: a record whose decisions
// run out is caught when the stream is done.
struct RangeDecoder {
    static constexpr bool encoding = false;
    const uint8_t* p;
    const uint8_t* end;
    uint32_t range;
    uint32_t code;
    uint32_t over;

    uint8_t next() {
        if (p < end) return *p++;
        over++;
        return 0;
    }
    void begin(const uint8_t* data, uint32_t n) {
        p = data;
        end = data + n;
        over = 0;
        range = 0xFFFFFFFFu;
        code = 0;
        // Five bytes pass through a 32-bit code, so the first is shifted out and has no effect.
        // Fewer than five bytes of input already leave over above 0.
        for (int i = 0; i < 5; i++) code = (code << 8) | next();
    }
    void normalize() {
        while (range < AD_RANGE_TOP) {
            range <<= 8;
            code = (code << 8) | next();
        }
    }
    // A 0 takes the lower part of the range, in proportion to its probability, and a 1 the rest.
    // With a range of 0xFFFFFFFF and a fresh probability of 2048, bound is 1048575 * 2048 =
    // 2147481600, and a code below that reads as 0. ad_adapt keeps the probability strictly
    // between 0 and 4096, so neither part is ever empty.
    unsigned bit(uint16_t& prob, unsigned) {
        const uint32_t bound = (range >> AD_PROB_BITS) * ad_prob(prob);
        unsigned b;
        if (code < bound) {
            range = bound;
            ad_adapt(prob, 0);
            b = 0;
        } else {
            code -= bound;
            range -= bound;
            ad_adapt(prob, 1);
            b = 1;
        }
        normalize();
        return b;
    }
    unsigned direct(unsigned) {
        range >>= 1;
        unsigned b = 0;
        if (code >= range) {
            code -= range;
            b = 1;
        }
        normalize();
        return b;
    }
};

// Bits out, least significant first, in blocks to the writer; counts what goes out.
struct BitWriter {
    void (*write)(void* opaque, const uint8_t* p, uint32_t n);
    void* opaque;
    uint64_t acc;
    int nacc;
    uint32_t used;
    uint64_t total;
    uint8_t buf[1u << 15];

    void put_byte(uint8_t b) {
        buf[used++] = b;
        if (used == sizeof buf) flush_bytes();
    }
    void flush_bytes() {
        if (used) write(opaque, buf, used);
        total += used;
        used = 0;
    }
    // Fewer than 8 bits stay pending between calls. With 3 pending, a 16-bit value makes 19: two
    // bytes go out and 3 bits stay. The mask drops value bits above len, which must be below 32; a
    // len of 0 adds nothing.
    void operator()(unsigned value, int len) {
        acc |= static_cast<uint64_t>(value & ((1u << len) - 1)) << nacc;
        nacc += len;
        while (nacc >= 8) {
            put_byte(static_cast<uint8_t>(acc));
            acc >>= 8;
            nacc -= 8;
        }
    }
    int pad_bits() const { return nacc ? 8 - nacc : 0; }
    uint64_t bytes_so_far() const { return total + used + (nacc ? 1 : 0); }
};

// Everything one stage needs for its streams, allocated once.
struct AnyState {
    AdCoding coding;
    uint32_t head[AD_HASH_SIZE];
    uint32_t prev[AD_WINDOW];
    DeflateTrees trees;
    HuffmanNode ltree[DEFLATE_L_CODES + 2];
    HuffmanNode dtree[DEFLATE_D_CODES + 2];
    AdBlock block;
    uint8_t zheader[AD_MAX_HEADER_BITS / 8];
    BitWriter out;
    AdToken* tokens;
    uint32_t token_capacity;
};

// A canonical code's decoding table: codes counted per length, symbols by code.
struct Decoding {
    uint16_t count[DEFLATE_MAX_BITS + 1];
    uint16_t symbol[AD_L_LENGTHS + AD_D_LENGTHS];
};

// < 0 over-subscribed, 0 complete, > 0 incomplete.
int build_decoding(Decoding* h, const uint8_t* length, int n) {
    memset(h->count, 0, sizeof h->count);
    for (int s = 0; s < n; s++) h->count[length[s]]++;
    // With no codes at all this returns 0, as for a complete code, and leaves symbol unset;
    // decode_symbol then finds no match and returns -1. Callers that need a certain symbol have to
    // check its length themselves.
    if (h->count[0] == n) return 0;
    int left = 1;
    for (int len = 1; len <= DEFLATE_MAX_BITS; len++) {
        // left is the number of codes of this length still free. Lengths 2, 1, 2 give 2 - 1 = 1 at
        // length one, then 2 * 1 - 2 = 0 at length two: a complete code.
        left <<= 1;
        left -= h->count[len];
        if (left < 0) return left;
    }
    uint16_t offs[DEFLATE_MAX_BITS + 2];
    offs[1] = 0;
    for (int len = 1; len < DEFLATE_MAX_BITS; len++) offs[len + 1] = static_cast<uint16_t>(offs[len] + h->count[len]);
    for (int s = 0; s < n; s++)
        if (length[s]) h->symbol[offs[length[s]]++] = static_cast<uint16_t>(s);
    return left;
}

// Takes the code's highest bit first and compares with the codes of each length in turn: first is
// the lowest of them, index the place of its symbol. For the lengths 2, 1, 2 (symbols sorted as 1,
// 0, 2) the bits 1, 1 find nothing at length one, then give code 3 against first 2 and index 1,
// hence symbol[2], which is 2. Returns -1 when no length matches.
int decode_symbol(AdHeaderBits* in, const Decoding* h) {
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= DEFLATE_MAX_BITS; len++) {
        code |= static_cast<int>(in->bit());
        const int count = h->count[len];
        if (code - count < first) return h->symbol[index + (code - first)];
        index += count;
        first += count;
        first <<= 1;
        code <<= 1;
    }
    return -1;
}

// A complete code, or a single code of length one (which inflaters accept).
bool usable(int err, const Decoding& h, int n) { return err == 0 || (err > 0 && h.count[1] == 1 && h.count[0] == n - 1); }

// Code lengths to canonical codes in tree[0..n-1].
void assign_codes(HuffmanNode* tree, const uint8_t* lengths, int n, int total) {
    uint16_t bl_count[DEFLATE_MAX_BITS + 1] = {};
    // Runs over total entries, not n, so that lengths left from an earlier block are cleared
    // beyond the alphabet sent.
    for (int s = 0; s < total; s++) {
        tree[s].dl = s < n ? lengths[s] : 0;
        tree[s].fc = 0;
        if (tree[s].dl) bl_count[tree[s].dl]++;
    }
    deflate_assign_codes(tree, total - 1, bl_count);
}

// Every symbol the block uses has a code.
bool codes_cover(const AdToken* tokens, uint32_t count, const uint8_t* data, uint32_t start, const HuffmanNode* lt,
                 const HuffmanNode* dt) {
    if (lt[DEFLATE_END_BLOCK].dl == 0) return false;
    uint32_t pos = start;
    for (uint32_t k = 0; k < count; k++) {
        const AdToken t = tokens[k];
        if (t.len == 0) {
            if (lt[data[pos]].dl == 0) return false;
            pos++;
            continue;
        }
        const unsigned lc = DEFLATE_TABLES.length_code[t.len - 3];
        if (lt[lc + DEFLATE_LITERALS + 1].dl == 0 || dt[deflate_dist_code(t.dist - 1u)].dl == 0) return false;
        pos += t.len;
    }
    return true;
}

template <class Send>
void send_tokens(Send& send, const AdToken* tokens, uint32_t count, const uint8_t* data, uint32_t start,
                 const HuffmanNode* lt, const HuffmanNode* dt) {
    uint32_t pos = start;
    for (uint32_t k = 0; k < count; k++) {
        const AdToken t = tokens[k];
        if (t.len == 0) {
            deflate_send_code(send, data[pos++], lt);
        } else {
            deflate_send_match(send, t.len - 3u, t.dist - 1u, lt, dt);
            pos += t.len;
        }
    }
    deflate_send_code(send, DEFLATE_END_BLOCK, lt);
}

// A small bit sink for the header zlib would write.
struct HeaderSink {
    uint8_t* p;
    uint32_t bits;
    bool over;
    void operator()(unsigned value, int len) {
        // Each bit is set or cleared outright, so the buffer need not be zeroed first. Bits past
        // AD_MAX_HEADER_BITS are dropped and over stays set, which keeps the writes inside a
        // buffer of 1024 bytes.
        for (int i = 0; i < len; i++) {
            if (bits >= AD_MAX_HEADER_BITS) {
                over = true;
                return;
            }
            const unsigned b = (value >> i) & 1;
            if (b)
                p[bits >> 3] |= static_cast<uint8_t>(1u << (bits & 7));
            else
                p[bits >> 3] &= static_cast<uint8_t>(~(1u << (bits & 7)));
            bits++;
        }
    }
};

// A header from its fields, once they are shown to make one that decodes; the block's
// codes into s->ltree and s->dtree.
bool write_tree_header(AnyState* s, const AdTreeHeader& h) {
    Decoding d;
    // The fields are checked before the first of them goes out. ad_code_tree_header bounds the
    // counts from above, but the decoded lengths need not form a code; the bit-length code has to
    // be complete.
    if (h.nlen < 257 || h.nlen > AD_L_LENGTHS || h.ndist < 1 || h.ndist > AD_D_LENGTHS || h.ncode < 4 ||
        h.ncode > AD_BL_CODES || build_decoding(&d, h.cl, AD_BL_CODES) != 0)
        return false;
    // Lengths beyond ncode are not sent and a reader takes them as 0, so a non-zero one would give
    // the reader a different code from the one used here.
    for (uint32_t k = h.ncode; k < AD_BL_CODES; k++)
        if (h.cl[DEFLATE_BL_ORDER[k]]) return false;
    for (uint32_t n = 0; n < h.nops; n++)
        if (h.op_sym[n] >= AD_BL_CODES || h.cl[h.op_sym[n]] == 0) return false;
    if (h.lengths[DEFLATE_END_BLOCK] == 0 ||
        !usable(build_decoding(&d, h.lengths, static_cast<int>(h.nlen)), d, static_cast<int>(h.nlen)))
        return false;
    const int derr = build_decoding(&d, h.lengths + h.nlen, static_cast<int>(h.ndist));
    if (!usable(derr, d, static_cast<int>(h.ndist)) && d.count[0] != h.ndist) return false;
    HuffmanNode bl[AD_BL_CODES + 1];
    assign_codes(bl, h.cl, AD_BL_CODES, AD_BL_CODES + 1);
    assign_codes(s->ltree, h.lengths, static_cast<int>(h.nlen), DEFLATE_L_CODES + 2);
    assign_codes(s->dtree, h.lengths + h.nlen, static_cast<int>(h.ndist), DEFLATE_D_CODES + 2);
    BitWriter& out = s->out;
    out(h.nlen - 257, 5);
    out(h.ndist - 1, 5);
    out(h.ncode - 4, 4);
    for (uint32_t k = 0; k < h.ncode; k++) out(h.cl[DEFLATE_BL_ORDER[k]], 3);
    for (uint32_t n = 0; n < h.nops; n++) {
        const unsigned op = h.op_sym[n];
        deflate_send_code(out, static_cast<int>(op), bl);
        if (op >= 16) out(h.op_extra[n], DEFLATE_EXTRA_BLBITS[op]);
    }
    return true;
}

// One block of tokens written: header, symbols, end code.
StageFailure write_block(AnyState* s, const AdBlock& b, uint32_t start, const uint8_t* data) {
    BitWriter& out = s->out;
    out(b.last, 1);
    out(b.type, 2);
    if (b.type == AD_FIXED) {
        send_tokens(out, s->tokens, b.count, data, start, DEFLATE_TABLES.static_ltree, DEFLATE_TABLES.static_dtree);
        return STAGE_OK;
    }
    const HuffmanNode* lt;
    const HuffmanNode* dt;
    if (b.zlib_tree) {
        uint32_t bits = 0;
        if (!ad_zlib_header(data, start, s->tokens, b.count, &s->trees, s->zheader, &bits))
            return failure(AD_FAIL_TREE);
        for (uint32_t i = 0; i < bits; i++) out((s->zheader[i >> 3] >> (i & 7)) & 1, 1);
        lt = s->trees.dyn_ltree;
        dt = s->trees.dyn_dtree;
    } else {
        if (!write_tree_header(s, b.tree)) return failure(AD_FAIL_TREE);
        lt = s->ltree;
        dt = s->dtree;
    }
    if (!codes_cover(s->tokens, b.count, data, start, lt, dt)) return failure(AD_FAIL_TREE);
    send_tokens(out, s->tokens, b.count, data, start, lt, dt);
    return STAGE_OK;
}

// zlib's bit-length code lengths for the runs' counts.
void zlib_cl_lengths(DeflateTrees* t, const uint32_t* freq, uint8_t* out) {
    for (uint32_t k = 0; k < AD_BL_CODES; k++) {
        t->bl_tree[k].fc = static_cast<uint16_t>(freq[k] > 0xFFFF ? 0xFFFF : freq[k]);
        t->bl_tree[k].dl = 0;
    }
    deflate_build_tree(t, t->bl_tree, DEFLATE_BL_INFO);
    for (uint32_t k = 0; k < AD_BL_CODES; k++) out[k] = static_cast<uint8_t>(t->bl_tree[k].dl);
}

StageFailure code_tree(RangeDecoder& rc, AnyState* s, AdTreeHeader* h, const uint8_t* data, uint32_t start,
                       uint32_t count) {
    uint8_t predicted[AD_LENGTHS];
    // The tokens of the block must already be decoded. predicted is a copy, so the callback may
    // use s->trees again for the bit-length code.
    ad_zlib_lengths(data, start, s->tokens, count, &s->trees, predicted);
    return ad_code_tree_header(rc, &s->coding, h, predicted,
                               [&](const uint32_t* freq, uint8_t* out) { zlib_cl_lengths(&s->trees, freq, out); });
}

StageFailure code_and_write(AnyState* s, const AnyDeflateEntry* e, const uint8_t* data, RangeDecoder& rc) {
    AdCoding* c = &s->coding;
    // The head table is cleared but prev is not: ad_insert_to writes a position's prev entry
    // before head leads to it.
    ad_coding_begin(c, data, e->data_len, e->chain, s->head, s->prev);
    BitWriter& out = s->out;
    out.acc = 0;
    out.nacc = 0;
    out.used = 0;
    out.total = 0;
    AdBlock& b = s->block;
    for (;;) {
        const uint32_t start = c->pos;
        StageFailure f = ad_code_block_header(rc, c, &b);
        if (f.line) return f;
        if (b.type == AD_STORED) {
            out(b.last, 1);
            out(0, 2);
            // Padding goes out as decoded, not as assumed zeros. If 3 bits are pending after the
            // block's type, 5 padding bits follow; from here on the writer is byte-aligned, which
            // put_byte below needs because it goes round the bit accumulator.
            out(b.pad, out.pad_bits());
            out(b.stored_len & 0xFFFF, 16);
            out(~b.stored_len & 0xFFFF, 16);
            for (uint32_t i = 0; i < b.stored_len; i++) out.put_byte(data[start + i]);
            // No search runs over stored bytes; ad_insert_to puts them into the chains when a
            // later block searches beyond them.
            c->pos += b.stored_len;
            c->last_match = 0;
        } else {
            // count is no more than the data left, as ad_code_block_header checks, which bounds
            // this allocation. s->tokens is replaced only on success, so free_state still has the
            // old pointer after a failure.
            if (b.count > s->token_capacity) {
                AdToken* t = static_cast<AdToken*>(mem_realloc(s->tokens, b.count * sizeof(AdToken)));
                if (!t) return failure(FAIL_STATE_MEMORY, 0);
                s->tokens = t;
                s->token_capacity = b.count;
            }
            f = ad_code_tokens(rc, c, s->tokens, b.count);
            if (f.line) return f;
            // zlib_tree is decoded for dynamic blocks alone, so in a fixed block it is a leftover
            // and the type must be tested too.
            if (b.type == AD_DYNAMIC && !b.zlib_tree) {
                f = code_tree(rc, s, &b.tree, data, start, b.count);
                if (f.line) return f;
            }
            f = write_block(s, b, start, data);
            if (f.line) return f;
        }
        if (rc.over > 0) return failure(AD_FAIL_PAST_DATA);
        // Every block writes at least its three header bits, so this bound also ends a run of
        // empty blocks that would never move pos.
        if (out.bytes_so_far() > e->compressed_len) return failure(AD_FAIL_STREAM_END);
        if (b.last) break;
    }
    const uint32_t pad = ad_code_final_pad(rc, c, 0);
    if (out.nacc) out(pad, out.pad_bits());
    // total counts flushed bytes only, so this has to come before the comparison with
    // compressed_len.
    out.flush_bytes();
    if (rc.over > 0) return failure(AD_FAIL_PAST_DATA);
    if (c->pos != e->data_len || out.total != e->compressed_len) return failure(AD_FAIL_STREAM_END);
    return STAGE_OK;
}

// Whatever goes wrong once the decisions have run out is their running out.
StageFailure rebuild_stream(AnyState* s, const AnyDeflateEntry* e, const uint8_t* data) {
    RangeDecoder rc;
    rc.begin(e->corrections, e->corrections_len);
    const StageFailure f = code_and_write(s, e, data, rc);
    return f.line && rc.over > 0 ? failure(AD_FAIL_PAST_DATA) : f;
}

void write_to_io(void* opaque, const uint8_t* p, uint32_t n) {
    const StageIo* io = static_cast<const StageIo*>(opaque);
    io->write(io->opaque, p, n);
}

AnyState* new_state() {
    // Only the token buffer's fields are set here; ad_coding_begin and code_and_write prepare the
    // coder and the bit counters for each stream.
    AnyState* s = static_cast<AnyState*>(mem_alloc(sizeof(AnyState)));
    if (!s) return nullptr;
    s->tokens = nullptr;
    s->token_capacity = 0;
    return s;
}

void free_state(AnyState* s) {
    if (!s) return;
    free(s->tokens);
    free(s);
}

} // namespace

// Steps over one entry: a fixed head, then its corrections. e and position change only on success,
// so a failed call leaves the caller where it was. e->corrections points into record, which must
// outlive it.
bool next_any_deflate_entry(const uint8_t* record, uint32_t size, uint32_t* position, AnyDeflateEntry* e) {
    const uint32_t pos = *position;
    if (pos > size || size - pos < ANY_DEFLATE_ENTRY_SIZE) return false;
    const uint8_t* p = record + pos;
    AnyDeflateEntry r;
    r.prefix_len = get_le32(p);
    r.data_len = get_le32(p + 4);
    r.compressed_len = get_le32(p + 8);
    r.chain = get_le16(p + 12);
    r.corrections_len = get_le32(p + 16);
    if (r.corrections_len > size - pos - ANY_DEFLATE_ENTRY_SIZE) return false;
    r.corrections = p + ANY_DEFLATE_ENTRY_SIZE;
    *e = r;
    *position = pos + ANY_DEFLATE_ENTRY_SIZE + r.corrections_len;
    return true;
}

// Writes the layout next_any_deflate_entry reads, without the corrections, which have to follow it
// directly. Bytes 14 and 15 are written as 0 and not read back.
void put_any_deflate_head(const AnyDeflateEntry* e, uint8_t* out) {
    put_le32(out, e->prefix_len);
    put_le32(out + 4, e->data_len);
    put_le32(out + 8, e->compressed_len);
    put_le16(out + 12, e->chain);
    put_le16(out + 14, 0);
    put_le32(out + 16, e->corrections_len);
}

// Counts the block's symbols, builds zlib's trees from them and sends the result into header,
// which must hold 1024 bytes. The trees stay in t for the caller. False means that the header ran
// past AD_MAX_HEADER_BITS; header_bits leaves out the three type bits.
bool ad_zlib_header(const uint8_t* data, uint32_t start, const AdToken* tokens, uint32_t count, DeflateTrees* t,
                    uint8_t* header, uint32_t* header_bits) {
    deflate_trees_reset(t);
    uint32_t pos = start;
    for (uint32_t k = 0; k < count; k++) {
        if (tokens[k].len == 0) {
            deflate_count_literal(t, data[pos++]);
        } else {
            deflate_count_match(t, tokens[k].len - 3u, tokens[k].dist - 1u);
            pos += tokens[k].len;
        }
    }
    const int max_blindex = deflate_build_trees(t);
    HeaderSink sink = {header, 0, false};
    deflate_send_trees(sink, *t, max_blindex);
    *header_bits = sink.bits;
    return !sink.over;
}

// Starts after the three type bits. Besides the lengths it keeps the runs exactly as they were
// sent, since the same lengths can be cut into runs in many ways and a rebuilt header has to
// repeat the choice.
bool ad_read_dynamic_header(AdHeaderBits* in, AdTreeHeader* h) {
    auto bits = [&](int n) {
        unsigned v = 0;
        for (int i = 0; i < n; i++) v |= in->bit() << i;
        return v;
    };
    memset(h, 0, sizeof *h);
    h->nlen = bits(5) + 257;
    h->ndist = bits(5) + 1;
    h->ncode = bits(4) + 4;
    // Five bits can state up to 288 and 32, more than the alphabets have. ncode cannot exceed 15 +
    // 4 = 19, the size of cl.
    if (h->nlen > AD_L_LENGTHS || h->ndist > AD_D_LENGTHS) return false;
    for (unsigned i = 0; i < h->ncode; i++) h->cl[DEFLATE_BL_ORDER[i]] = static_cast<uint8_t>(bits(3));
    Decoding d;
    if (build_decoding(&d, h->cl, AD_BL_CODES) != 0) return false;
    const uint32_t total = h->nlen + h->ndist;
    uint32_t index = 0;
    while (index < total) {
        const int sym = decode_symbol(in, &d);
        if (sym < 0 || in->over) return false;
        // Each op adds at least one length and total is at most 316, so op_sym cannot overflow.
        h->op_sym[h->nops] = static_cast<uint8_t>(sym);
        if (sym < 16) {
            h->lengths[index++] = static_cast<uint8_t>(sym);
            h->nops++;
            continue;
        }
        uint8_t len = 0;
        unsigned rep;
        if (sym == 16) {
            if (index == 0) return false;
            len = h->lengths[index - 1];
            rep = bits(2);
            h->op_extra[h->nops] = static_cast<uint8_t>(rep);
            rep += 3;
        } else if (sym == 17) {
            rep = bits(3);
            h->op_extra[h->nops] = static_cast<uint8_t>(rep);
            rep += 3;
        } else {
            rep = bits(7);
            h->op_extra[h->nops] = static_cast<uint8_t>(rep);
            rep += 11;
        }
        h->nops++;
        // A run may cross from the literal lengths into the distance lengths but not past the end:
        // with total 258 and index 250, symbol 17 may add 8 at most.
        if (index + rep > total) return false;
        while (rep--) h->lengths[index++] = len;
    }
    if (in->over || h->lengths[DEFLATE_END_BLOCK] == 0) return false;
    Decoding lit, dist;
    if (!usable(build_decoding(&lit, h->lengths, static_cast<int>(h->nlen)), lit, static_cast<int>(h->nlen)))
        return false;
    const int derr = build_decoding(&dist, h->lengths + h->nlen, static_cast<int>(h->ndist));
    // A block without matches may give no distance code at all.
    if (!usable(derr, dist, static_cast<int>(h->ndist)) && dist.count[0] != h->ndist) return false;
    return true;
}

void ad_zlib_lengths(const uint8_t* data, uint32_t start, const AdToken* tokens, uint32_t count, DeflateTrees* t,
                     uint8_t* lengths) {
    uint8_t header[AD_MAX_HEADER_BITS / 8];
    uint32_t bits = 0;
    // The header itself is scratch here. The trees are built before it is sent, so the lengths are
    // there even if it runs over, and the result is not needed.
    ad_zlib_header(data, start, tokens, count, t, header, &bits);
    for (uint32_t k = 0; k < AD_L_LENGTHS; k++) lengths[k] = static_cast<uint8_t>(t->dyn_ltree[k].dl);
    for (uint32_t k = 0; k < AD_D_LENGTHS; k++) lengths[AD_L_LENGTHS + k] = static_cast<uint8_t>(t->dyn_dtree[k].dl);
}

void ad_zlib_cl_lengths(DeflateTrees* t, const uint32_t* freq, uint8_t* out) { zlib_cl_lengths(t, freq, out); }

// Rebuilds a single stream with a state of its own; data must hold e->data_len bytes. Output goes
// to write in pieces before the final length checks, so after a failure the caller may already
// have received part of it.
StageFailure any_deflate_stream(const AnyDeflateEntry* e, const uint8_t* data,
                                void (*write)(void* opaque, const uint8_t* p, uint32_t n), void* opaque) {
    if (e->chain == 0) return failure(FAIL_ENTRY);
    AnyState* s = new_state();
    if (!s) return failure(FAIL_STATE_MEMORY, 0);
    s->out.write = write;
    s->out.opaque = opaque;
    const StageFailure f = rebuild_stream(s, e, data);
    free_state(s);
    return f;
}

StageFailure any_deflate_rebuild(const StageIo* io, const StageRun* run) {
    const uint8_t* record = run->record;
    // Without a record the loop does not run and the input is copied through.
    const uint32_t record_size = record ? run->record_size : 0;
    uint32_t position = 0;
    uint64_t consumed = 0;
    AnyState* s = nullptr;
    uint8_t* data = nullptr;
    uint32_t capacity = 0;
    StageFailure f = STAGE_OK;
    AnyDeflateEntry e;
    while (!f.line && position < record_size) {
        if (!next_any_deflate_entry(record, record_size, &position, &e) || e.chain == 0) {
            f = failure(FAIL_ENTRY);
            break;
        }
        if (e.prefix_len) io->copy(io->opaque, e.prefix_len);
        // Summed in 64 bits, as two 32-bit lengths can add up to more than 32 bits hold.
        consumed += static_cast<uint64_t>(e.prefix_len) + e.data_len;
        const GrownRead got = read_grown(io, &data, &capacity, e.data_len);
        if (got != GrownRead::ok) {
            f = got == GrownRead::no_memory ? failure(FAIL_DATA_MEMORY, 0) : failure(FAIL_DATA_SHORT);
            break;
        }
        // Made for the first entry and reused by the later ones, since its two hash tables alone
        // take 384 KiB.
        if (!s && !(s = new_state())) {
            f = failure(FAIL_STATE_MEMORY, 0);
            break;
        }
        s->out.write = write_to_io;
        s->out.opaque = const_cast<StageIo*>(io);
        f = rebuild_stream(s, &e, data);
    }
    free(data);
    free_state(s);
    if (f.line) return f;
    if (consumed < run->in_total) io->copy(io->opaque, static_cast<uint32_t>(run->in_total - consumed));
    return STAGE_OK;
}
