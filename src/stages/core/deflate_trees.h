// The Huffman half of a deflate encoder: the fixed codes, the dynamic trees of a block
// built from its symbol counts, their cost in bits, and the sending of the trees and of
// the symbols.
//
// The encoders that rebuild streams bit for bit (the zlib 1.2.1 imitation, the 0.93
// chunk encoder, the MSZIP encoder) differ in their matching, in when a block ends and
// in how bits reach their output, but they all make a block's codes the way zlib's
// trees.c makes them; every tie-break of that construction decides which of several
// equally short trees comes out, so it is written once, here.
//
// Bits go out through the caller's own bit writer: the send functions take a callable
// send(value, length) that writes the low `length` bits of value, least significant
// first, with length at most 16.
#pragma once

#include <cstdint>

constexpr int DEFLATE_LITERALS = 256;
constexpr int DEFLATE_END_BLOCK = 256;
constexpr int DEFLATE_LENGTH_CODES = 29;
constexpr int DEFLATE_L_CODES = DEFLATE_LITERALS + 1 + DEFLATE_LENGTH_CODES;
constexpr int DEFLATE_D_CODES = 30;
constexpr int DEFLATE_BL_CODES = 19;
constexpr int DEFLATE_HEAP_SIZE = 2 * DEFLATE_L_CODES + 1;
constexpr int DEFLATE_MAX_BITS = 15;
constexpr int DEFLATE_MAX_BL_BITS = 7;

// The block types of the 3-bit block header (shifted left by one, the final-block bit
// below them).
constexpr int DEFLATE_STORED_BLOCK = 0;
constexpr int DEFLATE_STATIC_TREES = 1;
constexpr int DEFLATE_DYN_TREES = 2;

// The run codes of the bit-length alphabet.
constexpr int DEFLATE_REP_3_6 = 16;
constexpr int DEFLATE_REPZ_3_10 = 17;
constexpr int DEFLATE_REPZ_11_138 = 18;

inline constexpr uint8_t DEFLATE_EXTRA_LBITS[DEFLATE_LENGTH_CODES] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
inline constexpr uint8_t DEFLATE_EXTRA_DBITS[DEFLATE_D_CODES] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                                 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
inline constexpr uint8_t DEFLATE_EXTRA_BLBITS[DEFLATE_BL_CODES] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                                   0, 0, 0, 0, 0, 0, 2, 3, 7};
// Bit-length code lengths go out most-likely-used first, so that a tail of unused ones
// can be left off.
inline constexpr uint8_t DEFLATE_BL_ORDER[DEFLATE_BL_CODES] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                               11, 4,  12, 3, 13, 2, 14, 1, 15};

// One Huffman tree node.  As in zlib, each field has two lives: `fc` is the frequency
// while symbols are counted and the bit-reversed code once codes are assigned; `dl` is
// the parent's index while the tree is built and the code length afterwards.  The
// construction relies on that sharing.
struct HuffmanNode {
    uint16_t fc;
    uint16_t dl;
};

constexpr unsigned deflate_reverse_bits(unsigned code, int len) {
    unsigned res = 0;
    do {
        res |= code & 1;
        code >>= 1;
        res <<= 1;
    } while (--len > 0);
    return res >> 1;
}

// Canonical, bit-reversed codes for tree[0..max_code] from the lengths in dl and the
// count of codes of each length.
constexpr void deflate_assign_codes(HuffmanNode* tree, int max_code, const uint16_t* bl_count) {
    uint16_t next_code[DEFLATE_MAX_BITS + 1] = {};
    uint16_t code = 0;
    for (int bits = 1; bits <= DEFLATE_MAX_BITS; bits++) {
        code = static_cast<uint16_t>((code + bl_count[bits - 1]) << 1);
        next_code[bits] = code;
    }
    for (int n = 0; n <= max_code; n++) {
        const int len = tree[n].dl;
        if (len == 0) continue;
        tree[n].fc = static_cast<uint16_t>(deflate_reverse_bits(next_code[len]++, len));
    }
}

struct DeflateCodeTables {
    uint8_t length_code[256];  // match length - 3 -> length code
    uint8_t dist_code[512];    // see deflate_dist_code
    uint16_t base_length[DEFLATE_LENGTH_CODES];
    uint16_t base_dist[DEFLATE_D_CODES];
    HuffmanNode static_ltree[DEFLATE_L_CODES + 2];
    HuffmanNode static_dtree[DEFLATE_D_CODES];
};

constexpr DeflateCodeTables make_deflate_code_tables() {
    DeflateCodeTables t{};
    int length = 0;
    int code = 0;
    for (code = 0; code < DEFLATE_LENGTH_CODES - 1; code++) {
        t.base_length[code] = static_cast<uint16_t>(length);
        for (int n = 0; n < (1 << DEFLATE_EXTRA_LBITS[code]); n++) t.length_code[length++] = static_cast<uint8_t>(code);
    }
    // Length 258 could also be code 284 with all extra bits set; the dedicated code 285
    // is shorter.
    t.length_code[255] = static_cast<uint8_t>(code);
    int dist = 0;
    for (code = 0; code < 16; code++) {
        t.base_dist[code] = static_cast<uint16_t>(dist);
        for (int n = 0; n < (1 << DEFLATE_EXTRA_DBITS[code]); n++) t.dist_code[dist++] = static_cast<uint8_t>(code);
    }
    dist >>= 7;  // the upper half is indexed by distance / 128
    for (; code < DEFLATE_D_CODES; code++) {
        t.base_dist[code] = static_cast<uint16_t>(dist << 7);
        for (int n = 0; n < (1 << (DEFLATE_EXTRA_DBITS[code] - 7)); n++)
            t.dist_code[256 + dist++] = static_cast<uint8_t>(code);
    }
    uint16_t bl_count[DEFLATE_MAX_BITS + 1] = {};
    int n = 0;
    for (; n <= 143; n++) t.static_ltree[n].dl = 8, bl_count[8]++;
    for (; n <= 255; n++) t.static_ltree[n].dl = 9, bl_count[9]++;
    for (; n <= 279; n++) t.static_ltree[n].dl = 7, bl_count[7]++;
    for (; n <= 287; n++) t.static_ltree[n].dl = 8, bl_count[8]++;
    // 286 and 287 never occur but belong to the canonical fixed code.
    deflate_assign_codes(t.static_ltree, DEFLATE_L_CODES + 1, bl_count);
    for (n = 0; n < DEFLATE_D_CODES; n++) {
        t.static_dtree[n].dl = 5;
        t.static_dtree[n].fc = static_cast<uint16_t>(deflate_reverse_bits(static_cast<unsigned>(n), 5));
    }
    return t;
}

inline constexpr DeflateCodeTables DEFLATE_TABLES = make_deflate_code_tables();

// The distance code of dist (the match distance - 1).  The mask only matters for a
// distance beyond the window, which gives no valid stream anyway; it keeps the lookup
// inside the table.
inline unsigned deflate_dist_code(unsigned dist) {
    return dist < 256 ? DEFLATE_TABLES.dist_code[dist] : DEFLATE_TABLES.dist_code[256 + ((dist >> 7) & 0xff)];
}

// What a tree's construction needs to know of its alphabet.
struct HuffmanTreeInfo {
    const HuffmanNode* static_tree;  // the fixed codes of the alphabet, or null
    const uint8_t* extra_bits;
    int extra_base;  // first symbol with extra bits
    int elems;       // symbols
    int max_length;  // longest code allowed
};

inline constexpr HuffmanTreeInfo DEFLATE_L_INFO = {DEFLATE_TABLES.static_ltree, DEFLATE_EXTRA_LBITS,
                                                   DEFLATE_LITERALS + 1, DEFLATE_L_CODES, DEFLATE_MAX_BITS};
inline constexpr HuffmanTreeInfo DEFLATE_D_INFO = {DEFLATE_TABLES.static_dtree, DEFLATE_EXTRA_DBITS, 0,
                                                   DEFLATE_D_CODES, DEFLATE_MAX_BITS};
inline constexpr HuffmanTreeInfo DEFLATE_BL_INFO = {nullptr, DEFLATE_EXTRA_BLBITS, 0, DEFLATE_BL_CODES,
                                                    DEFLATE_MAX_BL_BITS};

// The trees of the block under way and the scratch their construction needs.  Part of
// the encoder's state, which owns it.
struct DeflateTrees {
    HuffmanNode dyn_ltree[DEFLATE_HEAP_SIZE];
    HuffmanNode dyn_dtree[2 * DEFLATE_D_CODES + 1];
    HuffmanNode bl_tree[2 * DEFLATE_BL_CODES + 1];
    int l_max_code, d_max_code, bl_max_code;  // largest code in use, once built

    uint16_t bl_count[DEFLATE_MAX_BITS + 1];
    int heap[DEFLATE_HEAP_SIZE];
    int heap_len, heap_max;
    uint8_t depth[DEFLATE_HEAP_SIZE];

    // Bits the block takes with the dynamic and with the fixed codes (block header
    // left out).  Modular, as zlib's: forcing a second code lowers them for a moment,
    // before the codes are counted.
    uint32_t opt_len, static_len;
};

// A new block: no symbols counted but the end-of-block code, no cost.
void deflate_trees_reset(DeflateTrees* t);

inline void deflate_count_literal(DeflateTrees* t, unsigned c) { t->dyn_ltree[c].fc++; }
// lc: the match length - 3; dist: the match distance - 1.
inline void deflate_count_match(DeflateTrees* t, unsigned lc, unsigned dist) {
    t->dyn_ltree[DEFLATE_TABLES.length_code[lc & 0xff] + DEFLATE_LITERALS + 1].fc++;
    t->dyn_dtree[deflate_dist_code(dist)].fc++;
}

// Builds the tree of one alphabet from the counts in tree[].fc, leaving code lengths in
// dl and codes in fc, and adds the symbols' cost to opt_len (and to static_len when the
// alphabet has fixed codes).  Returns the largest code in use.
int deflate_build_tree(DeflateTrees* t, HuffmanNode* tree, const HuffmanTreeInfo& info);

// Builds the literal/length, distance and bit-length trees of the block (setting the
// max codes) and adds the cost of sending the trees to opt_len.  Returns the index in
// DEFLATE_BL_ORDER of the last bit-length code length to send (at least 3).
int deflate_build_trees(DeflateTrees* t);

template <class Send>
inline void deflate_send_code(Send& send, int c, const HuffmanNode* tree) {
    send(tree[c].fc, tree[c].dl);
}

// The runs in which tree[0..max_code]'s code lengths go out, in order: for each,
// emit(length, count, previous length, min_count); a run shorter than min_count goes out
// as single lengths.  Reads the guard after max_code (see deflate_build_trees).
template <class Emit>
void deflate_walk_length_runs(const HuffmanNode* tree, int max_code, Emit&& emit) {
    int prevlen = -1;
    int nextlen = tree[0].dl;
    int count = 0;
    int max_count = 7, min_count = 4;
    if (nextlen == 0) max_count = 138, min_count = 3;
    for (int n = 0; n <= max_code; n++) {
        const int curlen = nextlen;
        nextlen = tree[n + 1].dl;
        if (++count < max_count && curlen == nextlen) continue;
        emit(curlen, count, prevlen, min_count);
        count = 0;
        prevlen = curlen;
        if (nextlen == 0) {
            max_count = 138, min_count = 3;
        } else if (curlen == nextlen) {
            max_count = 6, min_count = 3;
        } else {
            max_count = 7, min_count = 4;
        }
    }
}

// Sends tree[0..max_code]'s lengths in the bit-length code, in the runs
// deflate_build_trees counted.
template <class Send>
void deflate_send_tree_lengths(Send& send, const HuffmanNode* tree, int max_code, const HuffmanNode* bl_tree) {
    deflate_walk_length_runs(tree, max_code, [&](int curlen, int count, int prevlen, int min_count) {
        if (count < min_count) {
            do deflate_send_code(send, curlen, bl_tree);
            while (--count != 0);
        } else if (curlen != 0) {
            if (curlen != prevlen) {
                deflate_send_code(send, curlen, bl_tree);
                count--;
            }
            deflate_send_code(send, DEFLATE_REP_3_6, bl_tree);
            send(static_cast<unsigned>(count - 3), 2);
        } else if (count <= 10) {
            deflate_send_code(send, DEFLATE_REPZ_3_10, bl_tree);
            send(static_cast<unsigned>(count - 3), 3);
        } else {
            deflate_send_code(send, DEFLATE_REPZ_11_138, bl_tree);
            send(static_cast<unsigned>(count - 11), 7);
        }
    });
}

// The header of a dynamic block after its 3 type bits: the code counts, the bit-length
// code and both trees.  max_blindex is what deflate_build_trees returned.
template <class Send>
void deflate_send_trees(Send& send, const DeflateTrees& t, int max_blindex) {
    const int lcodes = t.l_max_code + 1, dcodes = t.d_max_code + 1, blcodes = max_blindex + 1;
    send(static_cast<unsigned>(lcodes - 257), 5);
    send(static_cast<unsigned>(dcodes - 1), 5);
    send(static_cast<unsigned>(blcodes - 4), 4);
    for (int rank = 0; rank < blcodes; rank++) send(t.bl_tree[DEFLATE_BL_ORDER[rank]].dl, 3);
    deflate_send_tree_lengths(send, t.dyn_ltree, lcodes - 1, t.bl_tree);
    deflate_send_tree_lengths(send, t.dyn_dtree, dcodes - 1, t.bl_tree);
}

// One match: lc is its length - 3, dist its distance - 1.
template <class Send>
inline void deflate_send_match(Send& send, unsigned lc, unsigned dist, const HuffmanNode* ltree,
                               const HuffmanNode* dtree) {
    unsigned code = DEFLATE_TABLES.length_code[lc];
    deflate_send_code(send, static_cast<int>(code + DEFLATE_LITERALS + 1), ltree);
    int extra = DEFLATE_EXTRA_LBITS[code];
    if (extra != 0) send(lc - DEFLATE_TABLES.base_length[code], extra);
    code = deflate_dist_code(dist);
    deflate_send_code(send, static_cast<int>(code), dtree);
    extra = DEFLATE_EXTRA_DBITS[code];
    if (extra != 0) send(dist - DEFLATE_TABLES.base_dist[code], extra);
}

// The symbols of a block kept as zlib keeps them (l_buf: literal or length - 3; d_buf:
// distance, 0 for a literal), then the end-of-block code.
template <class Send>
void deflate_send_symbols(Send& send, const uint8_t* l_buf, const uint16_t* d_buf, uint32_t count,
                          const HuffmanNode* ltree, const HuffmanNode* dtree) {
    for (uint32_t i = 0; i < count; i++) {
        const unsigned dist = d_buf[i];
        if (dist == 0)
            deflate_send_code(send, l_buf[i], ltree);
        else
            deflate_send_match(send, l_buf[i], dist - 1, ltree, dtree);
    }
    deflate_send_code(send, DEFLATE_END_BLOCK, ltree);
}
