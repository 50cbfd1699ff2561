#include "stages/core/deflate_trees.h"

namespace {

constexpr int SMALLEST = 1;  // the heap's top

// Equal frequencies are ordered by subtree depth; the exact tie rule decides which of
// several optimal trees comes out, so it must stay as it is.
inline bool smaller(const HuffmanNode* tree, int n, int m, const uint8_t* depth) {
    return tree[n].fc < tree[m].fc || (tree[n].fc == tree[m].fc && depth[n] <= depth[m]);
}

void heap_down(DeflateTrees* t, const HuffmanNode* tree, int k) {
    const int v = t->heap[k];
    int j = k << 1;
    while (j <= t->heap_len) {
        if (j < t->heap_len && smaller(tree, t->heap[j + 1], t->heap[j], t->depth)) j++;
        if (smaller(tree, v, t->heap[j], t->depth)) break;
        t->heap[k] = t->heap[j];
        k = j;
        j <<= 1;
    }
    t->heap[k] = v;
}

// Turns the parent links left by the construction into code lengths limited to
// info.max_length, and adds the block's cost under this tree (and under the fixed one,
// if there is one).  Too-long codes are moved up the way zlib does it, which decides
// which symbols get which lengths.
void assign_lengths(DeflateTrees* t, HuffmanNode* tree, int max_code, const HuffmanTreeInfo& info) {
    const HuffmanNode* stree = info.static_tree;
    int overflow = 0;
    for (int bits = 0; bits <= DEFLATE_MAX_BITS; bits++) t->bl_count[bits] = 0;

    tree[t->heap[t->heap_max]].dl = 0;  // the root
    int h;
    for (h = t->heap_max + 1; h < DEFLATE_HEAP_SIZE; h++) {
        const int n = t->heap[h];
        int bits = tree[tree[n].dl].dl + 1;  // the parent is already a length
        if (bits > info.max_length) {
            bits = info.max_length;
            overflow++;
        }
        tree[n].dl = static_cast<uint16_t>(bits);
        if (n > max_code) continue;  // an inner node

        t->bl_count[bits]++;
        const int xbits = n >= info.extra_base ? info.extra_bits[n - info.extra_base] : 0;
        const uint32_t f = tree[n].fc;
        t->opt_len += f * static_cast<uint32_t>(bits + xbits);
        if (stree) t->static_len += f * static_cast<uint32_t>(stree[n].dl + xbits);
    }
    if (overflow == 0) return;

    // Move leaves down from the longest length, two at a time, until the counts form a
    // valid code.
    do {
        int bits = info.max_length - 1;
        while (t->bl_count[bits] == 0) bits--;
        t->bl_count[bits]--;
        t->bl_count[bits + 1] += 2;
        t->bl_count[info.max_length]--;
        overflow -= 2;
    } while (overflow > 0);

    // Hand the corrected lengths out again in order of increasing frequency.
    for (int bits = info.max_length; bits != 0; bits--) {
        int n = t->bl_count[bits];
        while (n != 0) {
            const int m = t->heap[--h];
            if (m > max_code) continue;
            if (tree[m].dl != bits) {
                const int64_t delta = (static_cast<int64_t>(bits) - tree[m].dl) * tree[m].fc;
                t->opt_len += static_cast<uint32_t>(delta);
                tree[m].dl = static_cast<uint16_t>(bits);
            }
            n--;
        }
    }
}

// Counts the bit-length symbols that send tree[0..max_code]'s lengths.
void count_tree_lengths(DeflateTrees* t, HuffmanNode* tree, int max_code) {
    tree[max_code + 1].dl = 0xffff;  // guard: ends the last run; sending reads it again
    deflate_walk_length_runs(tree, max_code, [t](int curlen, int count, int prevlen, int min_count) {
        if (count < min_count) {
            t->bl_tree[curlen].fc = static_cast<uint16_t>(t->bl_tree[curlen].fc + count);
        } else if (curlen != 0) {
            if (curlen != prevlen) t->bl_tree[curlen].fc++;
            t->bl_tree[DEFLATE_REP_3_6].fc++;
        } else if (count <= 10) {
            t->bl_tree[DEFLATE_REPZ_3_10].fc++;
        } else {
            t->bl_tree[DEFLATE_REPZ_11_138].fc++;
        }
    });
}

} // namespace

void deflate_trees_reset(DeflateTrees* t) {
    for (int n = 0; n < DEFLATE_L_CODES; n++) t->dyn_ltree[n].fc = 0;
    for (int n = 0; n < DEFLATE_D_CODES; n++) t->dyn_dtree[n].fc = 0;
    for (int n = 0; n < DEFLATE_BL_CODES; n++) t->bl_tree[n].fc = 0;
    t->dyn_ltree[DEFLATE_END_BLOCK].fc = 1;
    t->opt_len = t->static_len = 0;
}

int deflate_build_tree(DeflateTrees* t, HuffmanNode* tree, const HuffmanTreeInfo& info) {
    const HuffmanNode* stree = info.static_tree;
    const int elems = info.elems;
    int max_code = -1;

    t->heap_len = 0;
    t->heap_max = DEFLATE_HEAP_SIZE;
    for (int n = 0; n < elems; n++) {
        if (tree[n].fc != 0) {
            t->heap[++t->heap_len] = max_code = n;
            t->depth[n] = 0;
        } else {
            tree[n].dl = 0;
        }
    }

    // The format needs at least one distance code and every code at least one bit long,
    // so two symbols are forced in use (their cost is taken back).
    while (t->heap_len < 2) {
        const int node = t->heap[++t->heap_len] = (max_code < 2 ? ++max_code : 0);
        tree[node].fc = 1;
        t->depth[node] = 0;
        t->opt_len--;
        if (stree) t->static_len -= stree[node].dl;
    }

    for (int n = t->heap_len / 2; n >= 1; n--) heap_down(t, tree, n);

    int node = elems;
    do {
        const int n = t->heap[SMALLEST];
        t->heap[SMALLEST] = t->heap[t->heap_len--];
        heap_down(t, tree, SMALLEST);
        const int m = t->heap[SMALLEST];

        t->heap[--t->heap_max] = n;
        t->heap[--t->heap_max] = m;

        tree[node].fc = static_cast<uint16_t>(tree[n].fc + tree[m].fc);
        t->depth[node] = static_cast<uint8_t>((t->depth[n] >= t->depth[m] ? t->depth[n] : t->depth[m]) + 1);
        tree[n].dl = tree[m].dl = static_cast<uint16_t>(node);

        t->heap[SMALLEST] = node++;
        heap_down(t, tree, SMALLEST);
    } while (t->heap_len >= 2);

    t->heap[--t->heap_max] = t->heap[SMALLEST];

    assign_lengths(t, tree, max_code, info);
    deflate_assign_codes(tree, max_code, t->bl_count);
    return max_code;
}

int deflate_build_trees(DeflateTrees* t) {
    t->l_max_code = deflate_build_tree(t, t->dyn_ltree, DEFLATE_L_INFO);
    t->d_max_code = deflate_build_tree(t, t->dyn_dtree, DEFLATE_D_INFO);
    count_tree_lengths(t, t->dyn_ltree, t->l_max_code);
    count_tree_lengths(t, t->dyn_dtree, t->d_max_code);
    t->bl_max_code = deflate_build_tree(t, t->bl_tree, DEFLATE_BL_INFO);

    int max_blindex;
    for (max_blindex = DEFLATE_BL_CODES - 1; max_blindex >= 3; max_blindex--)
        if (t->bl_tree[DEFLATE_BL_ORDER[max_blindex]].dl != 0) break;
    // 3 bits for each bit-length code length sent, and the three counts.
    t->opt_len += 3 * static_cast<uint32_t>(max_blindex + 1) + 5 + 5 + 4;
    return max_blindex;
}
