// The paged temporary store: a random-access scratch space for stages whose data may be
// far larger than memory.
//
// A store lives in a memory buffer of the size its owner chose until the data no longer
// fits, then moves for good to a temporary file in the run's temporary folder.  In file
// mode, writes are collected as pages in the same buffer and written out sorted by
// position when the buffer or the page table is full or a read comes; reads go through
// the buffer as a read cache, filled in multiples of STORE_READ_GRAIN.  Bytes in the file
// are scrambled (scramble_bytes).
//
// Order: whatever the pages and large writes, a byte reads back as the last write to it
// left it.
//
// A store belongs to one thread.  Positions and sizes are below 2 GiB: position + length
// of every write and seek stays below 2^31.  Bytes never written read as 0 in memory
// mode; in file mode their value is not defined.
#pragma once

#include <cstdint>

struct PlatFile;

constexpr int32_t STORE_MAX_PAGES = 1024;       // pages between two page flushes
constexpr int32_t STORE_WRITE_BUFFER = 0x10000; // the write-combining buffer of a file
constexpr int32_t STORE_READ_GRAIN = 0x4000;    // reads from the file are multiples of it

struct StorePage {
    int32_t position; // logical position of the page's first byte
    int32_t offset;   // where its bytes lie in the buffer
    int32_t length;
};

struct PagedStore {
    uint8_t* buffer;     // capacity bytes, zero-filled at creation
    int32_t capacity;    // fixed at creation
    uint8_t* cursor;     // memory mode: the byte at position (buffer_end past the buffer);
                         // file mode: the next free byte for pages, or the read position
                         // in the read cache
    uint8_t* buffer_end; // buffer + capacity
    int32_t position;    // current logical position
    int32_t size;        // the highest position written or sought so far
    uint8_t in_memory;   // true until the first move to file mode
    PlatFile* fd;        // the temporary file; null while there is none
    char file_path[260]; // its path
    uint8_t* cache_end;  // end of the valid read-cache bytes in the buffer
    StorePage pages[STORE_MAX_PAGES];
    int32_t page_count;
    uint8_t* write_buffer; // STORE_WRITE_BUFFER bytes, allocated with the file
    uint8_t* write_pos;    // next free byte in write_buffer
    int32_t write_len;     // bytes waiting in write_buffer
};

// The descriptors of every temporary file a store has opened, so that they can all be
// closed at once.  Entries stay for good; a closed one holds null.
struct StoreFile {
    PlatFile* fd;
    StoreFile* next;
};
extern StoreFile* store_files;

// Sets up an empty store in memory mode with a zero-filled buffer of capacity bytes.
// Failures: (12, 160, 6717) capacity 0 or less, (12, 164) no memory for the buffer.
void store_init(PagedStore* store, int32_t capacity);

// Frees the buffers; closes and deletes the temporary file if there is one.  The store is
// all zeros afterwards, so a second call does nothing.
void store_free(PagedStore* store);

// Moves the position to offset from the start (origin 0), the current position (1) or
// the size (2); a target before the start is taken as 0.  Moving past the size extends
// the size.  Returns the new position.
int32_t store_seek(PagedStore* store, int32_t offset, int origin);

// Writes length bytes from src at the position and moves it on.  Returns length (0 for
// length 0 or less).  Moves the store to file mode when the bytes do not fit the buffer.
// Failures: (12, 429, path) the temporary file cannot be made, (12, 101) or (12, 114) no
// memory for its entry in store_files, (12, 436) no memory for the write buffer, (12, 277)
// no memory for a write larger than the buffer, (12, 499, path), (12, 519, path) and
// (12, 565, path) the file takes fewer bytes than written (a full temporary disk: the
// system's code, and the report names the store's file).
int32_t store_write(PagedStore* store, const void* src, int32_t length);

// Reads up to length bytes at the position into dst and moves the position on.  Returns
// the count: in memory mode up to the size, in file mode up to the end of the file (0 for
// length 0 or less).  Failures: those of store_write (waiting pages are written first).
int32_t store_read(PagedStore* store, void* dst, int32_t length);

int32_t store_tell(const PagedStore* store);

// Closes every open descriptor in store_files and sets its entry to null; true when all
// closed without an error.  For the cancel path, which must close the files before the
// temporary folder can be removed.  The stores stay valid: their reads then return 0,
// their writes end the run, and store_free still deletes their files.
bool close_all_store_files();
