#include "pipeline/paged_store.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/error.h"
#include "common/memory.h"
#include "common/shared_lock.h"
#include "package/format.h"
#include "pipeline/temp_folder.h"
#include "platform/platform.h"

StoreFile* store_files;

namespace {

// Guards store_files: every thread that opens a store file appends to it, and the cancel
// path closes its entries from yet another thread.
constinit std::atomic<PlatLock*> g_store_files_lock{nullptr};
PlatLock* store_files_lock() { return shared_lock(g_store_files_lock); }

int64_t page_end(const StorePage& page) { return int64_t{page.position} + page.length; }

// The error path removes the work folder, which holds the store files; where an open
// file cannot be deleted (Windows) they must be closed first.  Added after the work
// folder's own clean-up (the folder is made before its first file), so it runs before it.
void close_store_files_on_error() { close_all_store_files(); }

void add_store_file(PlatFile* fd) {
    plat_lock_enter(store_files_lock());
    auto* entry = static_cast<StoreFile*>(mem_alloc(sizeof(StoreFile)));
    if (!entry) {
        // Left first: after a cancel a failing thread blocks in fatal_error, and the
        // cancel path still needs the list.
        const bool first = store_files == nullptr;
        plat_lock_leave(store_files_lock());
        if (first) fatal_error(12, 101, nullptr, 0);
        fatal_error(12, 114, nullptr, 0);
    }
    entry->fd = fd;
    entry->next = nullptr;
    StoreFile** tail = &store_files;
    while (*tail) tail = &(*tail)->next;
    *tail = entry;
    plat_lock_leave(store_files_lock());
    add_error_cleanup(close_store_files_on_error);
}

// Closes fd unless close_all_store_files has done so, and clears its entry.
void close_store_file(PlatFile* fd) {
    plat_lock_enter(store_files_lock());
    for (StoreFile* e = store_files; e; e = e->next) {
        if (e->fd == fd) {
            plat_file_close(fd);
            e->fd = nullptr;
            break;
        }
    }
    plat_lock_leave(store_files_lock());
}

void open_store_file(PagedStore* s) {
    char path[260];
    PlatFile* fd = make_temp_file(path);
    if (!fd) fatal_error(12, 429, path, 0);
    add_store_file(fd);
    s->fd = fd;
    memcpy(s->file_path, path, sizeof path);
    s->write_buffer = static_cast<uint8_t*>(mem_alloc(STORE_WRITE_BUFFER));
    if (!s->write_buffer) fatal_error(12, 436, nullptr, 0);
    s->write_pos = s->write_buffer;
    s->write_len = 0;
}

// A seek fails only with the descriptor gone, and then the read or write that follows
// fails too and says so.
void seek_file(PagedStore* s, int64_t position) { plat_file_seek(s->fd, position); }

void flush_write_buffer(PagedStore* s) {
    if (s->write_len == 0) return;
    size_t n = static_cast<size_t>(s->write_len);
    if (plat_file_write(s->fd, s->write_buffer, n) != n) fatal_error(12, 499, s->file_path, 0);
    s->write_pos = s->write_buffer;
    s->write_len = 0;
}

void write_direct(PagedStore* s, const uint8_t* data, int32_t length) {
    size_t n = static_cast<size_t>(length);
    if (plat_file_write(s->fd, data, n) != n) fatal_error(12, 519, s->file_path, 0);
}

// Appends scrambled bytes to the write buffer; a piece larger than that buffer goes to the
// file at once.
void append_to_file(PagedStore* s, const uint8_t* data, int32_t length) {
    if (length > STORE_WRITE_BUFFER) {
        flush_write_buffer(s);
        write_direct(s, data, length);
        return;
    }
    while (length > 0) {
        int32_t n = std::min(STORE_WRITE_BUFFER - s->write_len, length);
        memcpy(s->write_pos, data, static_cast<size_t>(n));
        s->write_pos += n;
        s->write_len += n;
        data += n;
        length -= n;
        if (s->write_len == STORE_WRITE_BUFFER) flush_write_buffer(s);
    }
}

// Read cache and pages share the buffer, never at the same time: pages are only ever
// added with the cache empty, and reads write the pages out first.
void drop_cache(PagedStore* s) {
    if (s->cache_end != s->buffer) s->cursor = s->cache_end = s->buffer;
}

// Writes the waiting pages to the file in one pass sorted by position.  Where pages
// overlap, each byte comes from the page written last (the one with the highest offset
// in the buffer), so the result is that of writing them in their order, whatever their
// positions.  A sweep along the sorted pages keeps the pages covering the current
// position in a heap, the page written last on top; between two page boundaries the top
// page is the one that counts.
void flush_pages(PagedStore* s) {
    if (!s->fd) open_store_file(s);
    StorePage* pages = s->pages;
    const int count = s->page_count;
    std::sort(pages, pages + count, [](const StorePage& a, const StorePage& b) {
        return a.position != b.position ? a.position < b.position : a.offset < b.offset;
    });
    int heap[STORE_MAX_PAGES];
    int heap_size = 0;
    auto earlier = [pages](int a, int b) { return pages[a].offset < pages[b].offset; };

    int64_t expected = -1; // where the file stands after the bytes handed on so far
    int64_t at = 0;
    int next = 0;
    while (next < count || heap_size > 0) {
        if (heap_size == 0) at = pages[next].position;
        while (next < count && pages[next].position <= at) {
            heap[heap_size++] = next++;
            std::push_heap(heap, heap + heap_size, earlier);
        }
        // Pages that ended no longer cover anything; those below the top go when they
        // come up, as they cannot be the one that counts before.
        while (heap_size > 0 && page_end(pages[heap[0]]) <= at) {
            std::pop_heap(heap, heap + heap_size, earlier);
            heap_size--;
        }
        if (heap_size == 0) continue;
        const StorePage& top = pages[heap[0]];
        int64_t stop = page_end(top);
        if (next < count && pages[next].position < stop) stop = pages[next].position;

        uint8_t* bytes = s->buffer + top.offset + (at - top.position);
        int32_t length = static_cast<int32_t>(stop - at);
        if (at != expected) {
            flush_write_buffer(s);
            seek_file(s, at);
            expected = at;
        }
        scramble_bytes(bytes, static_cast<size_t>(length));
        append_to_file(s, bytes, length);
        expected += length;
        at = stop;
    }
    flush_write_buffer(s);
    s->page_count = 0;
    s->cursor = s->cache_end = s->buffer;
}

void move_to_file_mode(PagedStore* s) {
    open_store_file(s);
    size_t n = static_cast<size_t>(std::min(s->size, s->capacity));
    if (n > 0) {
        scramble_bytes(s->buffer, n);
        seek_file(s, 0);
        if (plat_file_write(s->fd, s->buffer, n) != n) fatal_error(12, 565, s->file_path, 0);
    }
    s->cursor = s->cache_end = s->buffer;
    s->in_memory = 0;
}

int32_t read_from_memory(PagedStore* s, uint8_t* dst, int32_t length) {
    int32_t n = std::min(length, s->size - s->position);
    if (n <= 0) return 0;
    // Seeks may have taken the position past the buffer: nothing was written there.
    int32_t inside = std::clamp(s->capacity - s->position, 0, n);
    memcpy(dst, s->cursor, static_cast<size_t>(inside));
    memset(dst + inside, 0, static_cast<size_t>(n - inside));
    s->position += n;
    s->cursor = s->buffer + std::min(s->position, s->capacity);
    return n;
}

int32_t read_from_file(PagedStore* s, uint8_t* dst, int32_t length) {
    if (s->page_count > 0) flush_pages(s);
    int32_t wanted = length;
    bool sought = false;
    for (;;) {
        int32_t n = static_cast<int32_t>(std::min<int64_t>(s->cache_end - s->cursor, wanted));
        if (n > 0) {
            memcpy(dst, s->cursor, static_cast<size_t>(n));
            s->cursor += n;
            s->position += n;
            dst += n;
            wanted -= n;
        }
        if (wanted == 0) break;
        // The rest rounded up to the grain above it, in the free space after the cache,
        // or in the whole buffer again once the cache has reached its end.
        int64_t amount = (int64_t{wanted} / STORE_READ_GRAIN + 1) * STORE_READ_GRAIN;
        if (s->cursor == s->buffer_end) s->cursor = s->buffer;
        amount = std::min<int64_t>(amount, s->buffer_end - s->cursor);
        memset(s->cursor, 0, static_cast<size_t>(amount));
        if (!sought) {
            seek_file(s, s->position);
            sought = true;
        }
        size_t got = plat_file_read(s->fd, s->cursor, static_cast<size_t>(amount));
        unscramble_bytes(s->cursor, got);
        s->cache_end = s->cursor + got;
        if (got == 0) break; // the end of the file, or a failed read
    }
    return length - wanted;
}

} // namespace

void store_init(PagedStore* store, int32_t capacity) {
    memset(store, 0, sizeof *store);
    if (capacity <= 0) fatal_error(12, 160, nullptr, CODE_BAD_DATA);
    store->buffer = static_cast<uint8_t*>(mem_alloc(static_cast<size_t>(capacity)));
    if (!store->buffer) fatal_error(12, 164, nullptr, 0);
    memset(store->buffer, 0, static_cast<size_t>(capacity));
    store->capacity = capacity;
    store->cursor = store->cache_end = store->buffer;
    store->buffer_end = store->buffer + capacity;
    store->in_memory = 1;
}

void store_free(PagedStore* store) {
    free(store->buffer);
    if (store->fd) {
        close_store_file(store->fd);
        plat_file_free(store->fd);
        plat_delete_file(store->file_path);
        free(store->write_buffer);
    }
    memset(store, 0, sizeof *store);
}

int32_t store_seek(PagedStore* store, int32_t offset, int origin) {
    int64_t base = origin == 1 ? store->position : origin == 2 ? store->size : 0;
    int32_t target = static_cast<int32_t>(std::max<int64_t>(base + offset, 0));
    if (store->in_memory)
        store->cursor = store->buffer + std::min(target, store->capacity);
    else
        drop_cache(store);
    store->position = target;
    store->size = std::max(store->size, target);
    return target;
}

int32_t store_write(PagedStore* store, const void* src, int32_t length) {
    if (length <= 0) return 0;
    const auto* bytes = static_cast<const uint8_t*>(src);
    PagedStore* s = store;
    if (s->in_memory && s->position < s->capacity && length <= s->buffer_end - s->cursor) {
        memcpy(s->cursor, bytes, static_cast<size_t>(length));
        s->cursor += length;
        s->position += length;
        s->size = std::max(s->size, s->position);
        return length;
    }
    if (length > s->capacity) {
        // Larger than the buffer: straight to the file.  Waiting pages go first, so that
        // this later write is not overwritten by them afterwards.
        if (s->in_memory) move_to_file_mode(s);
        if (s->page_count > 0) flush_pages(s);
        drop_cache(s);
        auto* copy = static_cast<uint8_t*>(mem_alloc(static_cast<size_t>(length)));
        if (!copy) fatal_error(12, 277, nullptr, 0);
        memcpy(copy, bytes, static_cast<size_t>(length));
        scramble_bytes(copy, static_cast<size_t>(length));
        seek_file(s, s->position);
        write_direct(s, copy, length);
        free(copy);
    } else {
        if (s->in_memory) move_to_file_mode(s);
        drop_cache(s);
        if (length > s->buffer_end - s->cursor || s->page_count == STORE_MAX_PAGES) flush_pages(s);
        s->pages[s->page_count] = StorePage{s->position, static_cast<int32_t>(s->cursor - s->buffer), length};
        memcpy(s->cursor, bytes, static_cast<size_t>(length));
        s->cursor += length;
        s->page_count++;
    }
    s->position += length;
    s->size = std::max(s->size, s->position);
    return length;
}

int32_t store_read(PagedStore* store, void* dst, int32_t length) {
    if (length <= 0) return 0;
    auto* out = static_cast<uint8_t*>(dst);
    return store->in_memory ? read_from_memory(store, out, length) : read_from_file(store, out, length);
}

int32_t store_tell(const PagedStore* store) { return store->position; }

bool close_all_store_files() {
    bool all_closed = true;
    plat_lock_enter(store_files_lock());
    for (StoreFile* e = store_files; e; e = e->next) {
        if (!e->fd) continue;
        if (!plat_file_close(e->fd)) all_closed = false;
        e->fd = nullptr;
    }
    plat_lock_leave(store_files_lock());
    return all_closed;
}
