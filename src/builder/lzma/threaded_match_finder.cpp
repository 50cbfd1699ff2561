// The LZMA SDK's binary-tree match finder on a thread of its own (see LzFindMt.h).
//
// The finding thread owns a copy of the SDK's CMatchFinder (the same hash table, tree and
// window memory; the encoder no longer touches them) and calls the SDK's own GetMatches
// for every position in order, writing each position's pairs into the ring's blocks.  The
// encoder's side of the table reads them back.  What the encoder learns besides the pairs
// is where the position's bytes lie and how many follow it:
//
// - The bytes: each block records the finder's buffer pointer after its last position.
//   The SDK's finder moves its window (stream input) inside the GetMatches call that
//   reaches the end of the window; the thread begins a block with that call, and makes it
//   only once the encoder has released every block, so the encoder holds no pointer into
//   the old place and takes the new one with the block.
// - How many bytes follow: the single-thread finder answers streamPos - pos, which is the
//   exact count once the stream has been read to its end, and at least its look-ahead
//   (fast bytes + 273 + 1) before that.  The encoder uses the count only up to 2 x fast
//   bytes + 1, at most 547, so any answer with the same two properties gives it the same
//   bytes.  The block records streamPos - pos after its last position, and a position's
//   count is that plus its distance to the block's end: streamPos only grows.
#include "LzFindMt.h"

#include "LzHash.h"

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

namespace {

// A block holds at most this many positions, a few milliseconds of the finder's work, so
// that the lock is taken rarely; the ring lets the finder run ahead of the encoder by
// that many blocks, for the stretches where the encoder is the slower one.
constexpr UInt32 BLOCK_POSITIONS = 1u << 12;
constexpr UInt32 BLOCK_WORDS = 1u << 16;
constexpr unsigned RING_BLOCKS = 8;
// One position's record: its word count, then its (length, distance - 1) pairs, whose
// lengths grow strictly from 2 to at most LZMA_MATCH_LEN_MAX (273).
constexpr UInt32 MAX_RECORD_WORDS = 1 + 2 * 272;

struct Block {
    UInt32* words = nullptr;          // the records, one after the other
    UInt32 positions = 0;
    UInt32 avail_after = 0;           // streamPos - pos after the last position
    const Byte* buffer_after = nullptr; // the finder's current-position pointer then
};

struct Run {
    CMatchFinder* base = nullptr; // the encoder's (LzmaEnc.c's matchFinderBase)
    CMatchFinder mf{};            // the finding thread's copy
    IMatchFinder sdk{};           // the SDK's functions for it (bt2/bt3/bt4)
    bool own_bt4 = false;         // bt4: the step below instead of the SDK's
    Block ring[RING_BLOCKS];

    // Shared under lock.  Block k of the input is ring[k % RING_BLOCKS]; the encoder
    // reads block `released` while the finder writes block `produced`.
    std::mutex lock;
    std::condition_variable changed;
    uint64_t produced = 0;  // blocks handed to the encoder
    uint64_t released = 0;  // blocks the encoder is done with
    bool finished = false;  // the last block is among the produced ones
    bool stop = false;      // the encoder is done with this input
    SRes read_result = SZ_OK; // the copy's result once finished

    std::thread thread;
    bool threaded = false;  // else the encoder finds each block itself when it needs it

    // The encoder's side, its thread only.
    const Block* cur = nullptr; // the block of the current position, null before the first
    UInt32 at = 0;              // the current position's index in it
    const UInt32* record = nullptr;
    const Byte* view = nullptr; // the current position's byte
    bool at_end = false;
};

Run* run_of(void* object) { return static_cast<Run*>(static_cast<CMatchFinderMt*>(object)->run); }

// Whether the SDK's call for the current position moves the window: its MOVE_POS reaches
// posLimit, CheckLimits finds the look-ahead used up and the window's end too near
// (LzFind.c's MatchFinder_CheckLimits and MatchFinder_NeedMove).
bool call_moves_window(const CMatchFinder& m) {
    return !m.directInput && m.pos + 1 == m.posLimit && !m.streamEndWasReached &&
           m.streamPos - (m.pos + 1) == m.keepSizeAfter &&
           static_cast<size_t>(m.bufferBase + m.blockSize - (m.buffer + 1)) <= m.keepSizeAfter;
}

// Hints for the caches, which the tree's memory defeats: the hash bucket of a position a
// few ahead, and the first tree node and bytes of the one after next, whose bucket was
// hinted before.  Only loads and prefetches: what the finder finds does not depend on them.
inline void prefetch_ahead(const CMatchFinder* m) {
    constexpr UInt32 BUCKET_AHEAD = 8;
    constexpr UInt32 NODE_AHEAD = 2;
    if (m->numHashBytes != 4 || m->streamPos - m->pos <= BUCKET_AHEAD + 4) return;
    const auto bucket = [m](const Byte* c) {
        return kFix4HashSize + ((m->crc[c[0]] ^ c[1] ^ (static_cast<UInt32>(c[2]) << 8) ^ (m->crc[c[3]] << 5)) &
                                m->hashMask);
    };
    __builtin_prefetch(m->hash + bucket(m->buffer + BUCKET_AHEAD));
    const Byte* cur = m->buffer + NODE_AHEAD;
    const UInt32 delta = m->pos + NODE_AHEAD - m->hash[bucket(cur)];
    if (delta <= NODE_AHEAD || delta >= m->cyclicBufferSize) return;
    UInt32 at = m->cyclicBufferPos + NODE_AHEAD;
    if (at >= m->cyclicBufferSize) at -= m->cyclicBufferSize;
    const UInt32 node = at >= delta ? at - delta : at + m->cyclicBufferSize - delta;
    __builtin_prefetch(m->son + (static_cast<size_t>(node) << 1));
    __builtin_prefetch(cur - delta);
}

// ---------------------------------------------------------------------------------
// The bt4 step.  LzFind.c's Bt4_MatchFinder_GetMatches with its tree walk
// (the walkers behind its GetMatches and Skip) and position bookkeeping (MOVE_POS,
// MatchFinder_CheckLimits, MatchFinder_SetLimits), step for step, so that the tree, the
// window and the pairs are the SDK's own, with two changes that only make it faster:
// byte runs are compared a machine word at a time, and each tree node's two children
// are prefetched while the node is compared, so that the next step's cache miss overlaps
// this one's (the walk is a chain of misses through the tree's memory).  The window's
// moves and reads, and the normalisation, are the SDK's public functions.

constexpr UInt32 MAX_VALUE_FOR_NORMALIZE = 0xFFFFFFFF;
constexpr UInt32 NORMALIZE_MASK = ~static_cast<UInt32>((1 << 10) - 1);

void set_limits(CMatchFinder* p) {
    UInt32 limit = MAX_VALUE_FOR_NORMALIZE - p->pos;
    UInt32 limit2 = p->cyclicBufferSize - p->cyclicBufferPos;
    if (limit2 < limit) limit = limit2;
    limit2 = p->streamPos - p->pos;
    if (limit2 <= p->keepSizeAfter) {
        if (limit2 > 0) limit2 = 1;
    } else {
        limit2 -= p->keepSizeAfter;
    }
    if (limit2 < limit) limit = limit2;
    UInt32 len_limit = p->streamPos - p->pos;
    if (len_limit > p->matchMaxLen) len_limit = p->matchMaxLen;
    p->lenLimit = len_limit;
    p->posLimit = p->pos + limit;
}

void check_limits(CMatchFinder* p) {
    if (p->pos == MAX_VALUE_FOR_NORMALIZE) {
        const UInt32 sub = (p->pos - p->historySize - 1) & NORMALIZE_MASK;
        MatchFinder_Normalize3(sub, p->hash, p->hashSizeSum + p->numSons);
        MatchFinder_ReduceOffsets(p, sub);
    }
    if (!p->streamEndWasReached && p->keepSizeAfter == p->streamPos - p->pos) {
        if (MatchFinder_NeedMove(p)) MatchFinder_MoveBlock(p);
        MatchFinder_ReadIfRequired(p); // reads: the look-ahead is used up
    }
    if (p->cyclicBufferPos == p->cyclicBufferSize) p->cyclicBufferPos = 0;
    set_limits(p);
}

inline void move_pos(CMatchFinder* p) {
    ++p->cyclicBufferPos;
    p->buffer++;
    if (++p->pos == p->posLimit) check_limits(p);
}

// The first index from len on where a and b differ, or limit (len <= limit; both have
// limit bytes).
inline UInt32 common_length(const Byte* a, const Byte* b, UInt32 len, UInt32 limit) {
    while (limit - len >= 8) {
        uint64_t x, y;
        std::memcpy(&x, a + len, 8);
        std::memcpy(&y, b + len, 8);
        if (x != y) return len + static_cast<UInt32>(__builtin_ctzll(x ^ y)) / 8;
        len += 8;
    }
    while (len != limit && a[len] == b[len]) len++;
    return len;
}

inline void prefetch_node(const CLzRef* son, UInt32 match, UInt32 pos, const Byte* cur, UInt32 cyclic_pos,
                          UInt32 cyclic_size) {
    const UInt32 delta = pos - match;
    if (delta >= cyclic_size) return;
    __builtin_prefetch(son + (static_cast<size_t>(cyclic_pos - delta + (delta > cyclic_pos ? cyclic_size : 0)) << 1));
    __builtin_prefetch(cur - delta);
}

// LzFind.c's finding walk (FIND) or its skipping one: the same walk and the same tree; skipping
// writes no pairs.
template <bool FIND>
UInt32* tree_walk(UInt32 len_limit, UInt32 match, UInt32 pos, const Byte* cur, CLzRef* son, UInt32 cyclic_pos,
                  UInt32 cyclic_size, UInt32 cut, UInt32* distances, UInt32 max_len) {
    CLzRef* ptr0 = son + (static_cast<size_t>(cyclic_pos) << 1) + 1;
    CLzRef* ptr1 = son + (static_cast<size_t>(cyclic_pos) << 1);
    UInt32 len0 = 0, len1 = 0;
    for (;;) {
        const UInt32 delta = pos - match;
        if (cut-- == 0 || delta >= cyclic_size) {
            *ptr0 = *ptr1 = 0; // kEmptyHashValue
            return distances;
        }
        CLzRef* pair = son + (static_cast<size_t>(cyclic_pos - delta + (delta > cyclic_pos ? cyclic_size : 0)) << 1);
        const Byte* pb = cur - delta;
        prefetch_node(son, pair[0], pos, cur, cyclic_pos, cyclic_size);
        prefetch_node(son, pair[1], pos, cur, cyclic_pos, cyclic_size);
        UInt32 len = len0 < len1 ? len0 : len1;
        if (pb[len] == cur[len]) {
            len = common_length(pb, cur, len + 1, len_limit);
            if (!FIND || max_len < len) {
                if (FIND) {
                    *distances++ = max_len = len;
                    *distances++ = delta - 1;
                }
                if (len == len_limit) {
                    *ptr1 = pair[0];
                    *ptr0 = pair[1];
                    return distances;
                }
            }
        }
        if (pb[len] < cur[len]) {
            *ptr1 = match;
            ptr1 = pair + 1;
            match = *ptr1;
            len1 = len;
        } else {
            *ptr0 = match;
            ptr0 = pair;
            match = *ptr0;
            len0 = len;
        }
    }
}

// Bt4_MatchFinder_GetMatches: the pairs of the current position into distances (their
// count of words), then on to the next position.
UInt32 bt4_get_matches(CMatchFinder* p, UInt32* distances) {
    const UInt32 len_limit = p->lenLimit;
    if (len_limit < 4) {
        move_pos(p);
        return 0;
    }
    const Byte* cur = p->buffer;
    const UInt32 temp = p->crc[cur[0]] ^ cur[1];
    const UInt32 hash2 = temp & (kHash2Size - 1);
    const UInt32 hash3 = (temp ^ (static_cast<UInt32>(cur[2]) << 8)) & (kHash3Size - 1);
    const UInt32 hash4 = (temp ^ (static_cast<UInt32>(cur[2]) << 8) ^ (p->crc[cur[3]] << 5)) & p->hashMask;
    UInt32 delta2 = p->pos - p->hash[hash2];
    const UInt32 delta3 = p->pos - p->hash[kFix3HashSize + hash3];
    const UInt32 match = p->hash[kFix4HashSize + hash4];
    p->hash[hash2] = p->hash[kFix3HashSize + hash3] = p->hash[kFix4HashSize + hash4] = p->pos;
    UInt32 max_len = 1;
    UInt32 offset = 0;
    if (delta2 < p->cyclicBufferSize && *(cur - delta2) == *cur) {
        distances[0] = max_len = 2;
        distances[1] = delta2 - 1;
        offset = 2;
    }
    if (delta2 != delta3 && delta3 < p->cyclicBufferSize && *(cur - delta3) == *cur) {
        max_len = 3;
        distances[offset + 1] = delta3 - 1;
        offset += 2;
        delta2 = delta3;
    }
    if (offset != 0) {
        max_len = common_length(cur - delta2, cur, max_len, len_limit);
        distances[offset - 2] = max_len;
        if (max_len == len_limit) {
            tree_walk<false>(len_limit, match, p->pos, cur, p->son, p->cyclicBufferPos, p->cyclicBufferSize,
                             p->cutValue, nullptr, 0);
            move_pos(p);
            return offset;
        }
    }
    if (max_len < 3) max_len = 3;
    offset = static_cast<UInt32>(tree_walk<true>(len_limit, match, p->pos, cur, p->son, p->cyclicBufferPos,
                                                 p->cyclicBufferSize, p->cutValue, distances + offset, max_len) -
                                 distances);
    move_pos(p);
    return offset;
}

// The matches of the next positions into b: until the block is full, the input ends or
// the window's move is due (which begins the next block).  Returns true when no position
// is left after b.
bool find_block(Run* r, Block* b) {
    CMatchFinder* m = &r->mf;
    UInt32 n = 0;
    UInt32 used = 0;
    bool last = false;
    for (;;) {
        if (m->streamPos == m->pos) { // the end, or a read error left nothing more
            last = true;
            break;
        }
        if (n == BLOCK_POSITIONS || used + MAX_RECORD_WORDS > BLOCK_WORDS) break;
        if (n != 0 && call_moves_window(*m)) break;
        prefetch_ahead(m);
        UInt32* const pairs = b->words + used + 1;
        const UInt32 count = r->own_bt4 ? bt4_get_matches(m, pairs) : r->sdk.GetMatches(m, pairs);
        b->words[used] = count;
        used += 1 + count;
        n++;
    }
    b->positions = n;
    b->avail_after = m->streamPos - m->pos;
    b->buffer_after = m->buffer;
    return last;
}

void finding_thread(Run* r) {
    for (;;) {
        Block* b;
        {
            std::unique_lock<std::mutex> hold(r->lock);
            r->changed.wait(hold, [&] { return r->stop || r->produced - r->released < RING_BLOCKS; });
            // The move waits until the encoder holds no block: it then holds no pointer
            // into the window either.
            if (!r->stop && call_moves_window(r->mf))
                r->changed.wait(hold, [&] { return r->stop || r->released == r->produced; });
            if (r->stop) return;
            b = &r->ring[r->produced % RING_BLOCKS];
        }
        const bool last = find_block(r, b);
        {
            std::lock_guard<std::mutex> hold(r->lock);
            r->produced++;
            if (last) {
                r->finished = true;
                r->read_result = r->mf.result;
            }
        }
        r->changed.notify_all();
        if (last) return;
    }
}

void stop_thread(Run* r) {
    if (!r->threaded) return;
    {
        std::lock_guard<std::mutex> hold(r->lock);
        r->stop = true;
    }
    r->changed.notify_all();
    r->thread.join();
    r->threaded = false;
}

// The encoder is done with its block: the next one, or false at the end of the input.
bool next_block(Run* r) {
    for (;;) {
        if (r->at_end) return false;
        const Block* b = nullptr;
        if (r->threaded) {
            std::unique_lock<std::mutex> hold(r->lock);
            if (r->cur != nullptr) {
                r->released++;
                r->changed.notify_all();
            }
            r->changed.wait(hold, [&] { return r->produced > r->released || r->finished; });
            if (r->produced > r->released) b = &r->ring[r->released % RING_BLOCKS];
        } else if (!r->finished) {
            // No thread: this thread finds the block, at a moment when nobody holds one.
            r->finished = find_block(r, &r->ring[0]);
            r->read_result = r->mf.result;
            b = &r->ring[0];
        }
        r->cur = b;
        if (b == nullptr) {
            r->at_end = true;
            if (r->read_result != SZ_OK) r->base->result = r->read_result;
            return false;
        }
        r->at = 0;
        r->record = b->words;
        r->view = b->buffer_after - b->positions;
        if (b->positions != 0) return true;
    }
}

inline bool has_position(Run* r) { return (r->cur != nullptr && r->at < r->cur->positions) || next_block(r); }

inline void step(Run* r) {
    r->record += 1 + r->record[0];
    r->at++;
    r->view++;
}

void mt_init(void* object) {
    Run* r = run_of(object);
    stop_thread(r);
    // Clears the hash table and reads the first of the stream (or takes the memory input).
    MatchFinder_Init(r->base);
    r->mf = *r->base;
    r->produced = r->released = 0;
    r->finished = r->stop = false;
    r->read_result = SZ_OK;
    r->cur = nullptr;
    r->at = 0;
    r->record = nullptr;
    r->view = r->mf.buffer;
    r->at_end = false;
    try {
        r->thread = std::thread(finding_thread, r);
        r->threaded = true;
    } catch (...) { // no thread to be had: the same matches, found on this one
        r->threaded = false;
    }
}

Byte mt_get_index_byte(void* object, Int32 index) { return run_of(object)->view[index]; }

UInt32 mt_get_num_available_bytes(void* object) {
    Run* r = run_of(object);
    if (!has_position(r)) return 0;
    return r->cur->avail_after + (r->cur->positions - r->at);
}

const Byte* mt_get_pointer_to_current_pos(void* object) { return run_of(object)->view; }

UInt32 mt_get_matches(void* object, UInt32* distances) {
    Run* r = run_of(object);
    if (!has_position(r)) return 0;
    const UInt32 count = r->record[0];
    std::memcpy(distances, r->record + 1, count * sizeof(UInt32));
    step(r);
    return count;
}

void mt_skip(void* object, UInt32 num) {
    Run* r = run_of(object);
    while (num-- != 0 && has_position(r)) step(r);
}

void free_run(Run* r, ISzAlloc* alloc) {
    for (Block& b : r->ring) {
        if (b.words != nullptr) alloc->Free(alloc, b.words);
        b.words = nullptr;
    }
    delete r;
}

} // namespace

extern "C" {

void MatchFinderMt_Construct(CMatchFinderMt* p) { p->run = nullptr; }

void MatchFinderMt_Destruct(CMatchFinderMt* p, ISzAlloc* alloc) {
    Run* r = static_cast<Run*>(p->run);
    if (r == nullptr) return;
    stop_thread(r);
    free_run(r, alloc);
    p->run = nullptr;
}

SRes MatchFinderMt_Create(CMatchFinderMt* p, UInt32 historySize, UInt32 keepAddBufferBefore, UInt32 matchMaxLen,
                          UInt32 keepAddBufferAfter, ISzAlloc* alloc) {
    if (p->run == nullptr) {
        Run* r = nullptr;
        try {
            r = new Run;
        } catch (...) {
            return SZ_ERROR_MEM;
        }
        for (Block& b : r->ring) {
            b.words = static_cast<UInt32*>(alloc->Alloc(alloc, BLOCK_WORDS * sizeof(UInt32)));
            if (b.words == nullptr) {
                free_run(r, alloc);
                return SZ_ERROR_MEM;
            }
        }
        p->run = r;
    }
    Run* r = static_cast<Run*>(p->run);
    stop_thread(r);
    r->base = p->MatchFinder;
    if (!MatchFinder_Create(r->base, historySize, keepAddBufferBefore, matchMaxLen, keepAddBufferAfter, alloc))
        return SZ_ERROR_MEM;
    MatchFinder_CreateVTable(r->base, &r->sdk);
    r->own_bt4 = r->base->btMode && r->base->numHashBytes == 4;
    return SZ_OK;
}

void MatchFinderMt_CreateVTable(CMatchFinderMt*, IMatchFinder* vTable) {
    vTable->Init = mt_init;
    vTable->GetIndexByte = mt_get_index_byte;
    vTable->GetNumAvailableBytes = mt_get_num_available_bytes;
    vTable->GetPointerToCurrentPos = mt_get_pointer_to_current_pos;
    vTable->GetMatches = mt_get_matches;
    vTable->Skip = mt_skip;
}

void MatchFinderMt_ReleaseStream(CMatchFinderMt* p) {
    Run* r = static_cast<Run*>(p->run);
    if (r == nullptr) return;
    stop_thread(r);
    if (r->finished && r->read_result != SZ_OK) r->base->result = r->read_result;
}

} // extern "C"
