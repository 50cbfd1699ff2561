#include "package/package_tables.h"

#include <cstdlib>
#include <cstring>

#include "LzmaDec.h"
#include "common/error.h"
#include "common/bytes.h"
#include "common/memory.h"
#include "package/byte_stream.h"
#include "package/entry_tables.h"
#include "package/find_pattern.h"
#include "package/format.h"
#include "package/records.h"
#include "package/sections.h"
#include "platform/platform.h"

namespace {

void* sdk_alloc(void*, size_t size) { return mem_alloc(size); }
void sdk_free(void*, void* p) { free(p); }
ISzAlloc g_sdk_alloc = {sdk_alloc, sdk_free};

uint32_t g_section_base;
ByteStream* g_header_blocks[HEADER_BLOCK_COUNT];
unsigned g_next_block;

uint8_t read_byte(ByteStream* r) {
    uint8_t b = 0;
    stream_read_full(r, &b, 1);
    return b;
}
uint32_t read_u32(ByteStream* r) {
    uint8_t b[4] = {};
    stream_read_full(r, b, 4);
    return get_le32(b);
}

// A table's source: its bytes follow in the package stream (selector 0) or are the
// whole content of the next header block no table has taken yet.
ByteStream* table_source(ByteStream* package) {
    if (read_byte(package) == 0) return package;
    if (g_next_block < HEADER_BLOCK_COUNT && g_header_blocks[g_next_block]) return g_header_blocks[g_next_block++];
    // Every block taken already: the table reads as empty.
    static ByteStream empty;
    memset(&empty, 0, sizeof empty);
    return &empty;
}

void read_header_blocks(ByteStream* package) {
    for (unsigned i = 0; i < HEADER_BLOCK_COUNT; i++) {
        uint32_t size = read_u32(package);
        auto* block = static_cast<ByteStream*>(mem_alloc(sizeof(ByteStream)));
        if (!block) fatal_error(1, 487, nullptr, 0);
        uint8_t* data = static_cast<uint8_t*>(mem_alloc(size));
        if (!data) fatal_error(1, 487, nullptr, 0);
        memory_stream_init(block, data, size);
        if (size && !lzma_decode_from_reader(package, data, size, 20)) fatal_error(1, 487, nullptr, CODE_BAD_DATA);
        g_header_blocks[i] = block;
    }
}

void read_section_table(ByteStream* package) {
    for (;;) {
        uint8_t kind = read_byte(package);
        if (kind == SECTION_ITEM_END) return;
        if (kind == SECTION_ITEM_PACKED) {
            for (auto& s : g_sections) s.packed_size = read_u32(package);
        } else if (kind == SECTION_ITEM_UNPACKED) {
            for (unsigned i = 0; i < 3; i++) g_sections[i].dict_exponent = read_byte(package);
            for (auto& s : g_sections) s.unpacked_size = read_u32(package);
        }
        // Other kinds carry no fields.  The package stream cannot end inside the table
        // area of a package that passed the digest, but a zero byte ends the loop anyway.
    }
}

void read_record_block(ByteStream* src) {
    const uint32_t total = read_u32(src);
    uint32_t used = 0;
    while (used < total) {
        auto* r = static_cast<TaggedRecord*>(mem_alloc(sizeof(TaggedRecord)));
        if (!r) fatal_error(1, 781, nullptr, 0);
        memset(r, 0, sizeof *r);
        add_record(&g_records, r);
        // Data that ends before the block's stated total: read on, each missing header
        // would make a record of no bytes, until memory ran out.
        uint8_t head[12];
        if (stream_read_full(src, head, sizeof head) != sizeof head) fatal_error(1, 828, nullptr, CODE_BAD_DATA);
        const uint32_t stored = get_le32(head);
        r->tag = get_le32(head + 4);
        r->instance = get_le32(head + 8);
        // No cabinet stage can name such a record: the builder that wrote it numbered on
        // past the 16 bits, and the cabinets that should have had it would get another's.
        if (r->tag == TAG_CAB && r->instance >= INPUT_RECORD_INSTANCES) fatal_error(1, 827, nullptr, CODE_BAD_DATA);
        // A stored size below 8 cannot come from a builder; such a record has no data.
        r->size = stored >= 8 ? stored - 8 : 0;
        if (r->size > total - used) fatal_error(1, 826, nullptr, CODE_BAD_DATA);
        r->data = static_cast<uint8_t*>(mem_alloc(r->size));
        if (!r->data) fatal_error(1, r->tag == TAG_DLLS ? 804 : 826, nullptr, 0);
        if (stream_read_full(src, r->data, r->size) != r->size) fatal_error(1, 826, nullptr, CODE_BAD_DATA);
        used += 8 + r->size;
    }
}

// Entry names are single path components and parents are directories listed before
// their entries.  Anything else could climb out of the extraction folder or loop while
// composing a path, so the package is refused before anything is written.
void check_entry_tables() {
    const uint32_t n = entry_count();
    for (uint32_t i = 0; i < n; i++) {
        const char* name = entry_name(i);
        bool bad = name[0] == 0 || strcmp(name, ".") == 0 || strcmp(name, "..") == 0 ||
                   strpbrk(name, "/\\:") != nullptr;
        if (bad) fatal_error(1, 590, nullptr, CODE_BAD_DATA);
        uint32_t parent = entry_parent(i);
        if (parent != 0 && (parent > i || !entry_is_directory(parent - 1))) fatal_error(1, 591, nullptr, CODE_BAD_DATA);
    }
}

} // namespace

// One step of decoding from a package reader.  The decoder always gets at least
// LZMA_REQUIRED_INPUT_MAX bytes where the file has them: with fewer it keeps the rest in
// a look-ahead buffer of its own, and the SDK's handling of that buffer can lose track of
// its position on damaged data.  False when the data has ended or is broken.
bool lzma_feed(CLzmaDec* dec, ByteStream* input, size_t limit) {
    if (input->count - input->position < LZMA_REQUIRED_INPUT_MAX) {
        reader_seek(input, 0, 1); // refills from the logical position, unread bytes first
        if (input->count == 0) return false; // the data ended early: the digest let it through
    }
    const SizeT avail = input->count - input->position;
    SizeT in_len = avail;
    ELzmaStatus status;
    SRes res = LzmaDec_DecodeToDic(dec, limit, input->buffer + input->position, &in_len, LZMA_FINISH_ANY, &status);
    if (res != SZ_OK || in_len > avail) return false;
    input->position += static_cast<uint32_t>(in_len);
    return !(in_len == 0 && status != LZMA_STATUS_NEEDS_MORE_INPUT);
}

bool lzma_decode_from_reader(ByteStream* reader, uint8_t* out, uint32_t size, uint8_t dict_exponent) {
    uint8_t props[LZMA_PROPS_SIZE] = {LZMA_PROPERTIES_BYTE};
    uint32_t dict = dict_exponent >= 32 ? 0xFFFFFFFFu : (1u << dict_exponent);
    for (int i = 0; i < 4; i++) props[1 + i] = static_cast<uint8_t>(dict >> (8 * i));
    CLzmaDec dec;
    LzmaDec_Construct(&dec);
    if (LzmaDec_AllocateProbs(&dec, props, LZMA_PROPS_SIZE, &g_sdk_alloc) != SZ_OK) fatal_error(5, 323, nullptr, 0);
    dec.dic = out;
    dec.dicBufSize = size;
    LzmaDec_Init(&dec);
    bool ok = true;
    while (dec.dicPos < size) {
        if (!lzma_feed(&dec, reader, size)) {
            ok = false;
            break;
        }
    }
    LzmaDec_FreeProbs(&dec, &g_sdk_alloc);
    return ok;
}

void read_package_tables(ByteStream* reader, const char* package_path) {
    ByteStream* r = reader;
    const PackageMarkers& m = package_markers();
    PatternResult s = find_pattern(package_path, m.package_marker, PACKAGE_MARKER_SIZE, 0, true, false);
    if (!s.found) {
        plat_set_last_error(PLAT_ERROR_INVALID_DATATYPE);
        fatal_error(1, 908, nullptr, 0);
    }
    reader_seek(r, s.offset + PACKAGE_MARKER_SIZE, 0);
    uint8_t head[12];
    stream_read_full(r, head, 4);
    stream_read_full(r, head + 4, 8);
    const uint32_t d = get_le32(head + 4);
    g_section_base = s.offset + static_cast<uint32_t>(PACKAGE_HEADER_SIZE);
    reader_seek(r, d, 1);

    read_byte(r); // not used
    uint8_t code = read_byte(r);
    g_next_block = 0;
    if (code == TABLE_CODE_HEADER_BLOCKS) {
        read_header_blocks(r);
        code = read_byte(r);
    }
    if (code == TABLE_CODE_SECTIONS) {
        read_section_table(r);
        code = read_byte(r);
    }
    if (code != TABLE_CODE_NONE) {
        const uint32_t n = read_u32(r);
        read_entry_names(table_source(r), n);
        read_entry_attributes(table_source(r), n);
        read_entry_data_sizes(table_source(r), n);
        read_entry_times(table_source(r), n);
        read_entry_parents(table_source(r), n);
        if (read_byte(r) == TABLE_CODE_RECORDS) {
            read_record_block(table_source(r));
            read_byte(r); // the trailing byte
        }
        check_entry_tables();
    }
    place_sections(g_section_base);
    if (find_record(&g_records, TAG_CHNH)) fatal_error(1, 876, nullptr, CODE_BAD_DATA);
    // The blocks' bytes are no longer needed; their descriptors stay until the end.
    for (ByteStream* b : g_header_blocks) {
        if (!b) continue;
        free(b->buffer);
        b->buffer = nullptr;
        b->count = b->capacity = b->position = 0;
    }
}

uint32_t section_data_start() { return g_section_base; }

void release_header_blocks() {
    for (unsigned i = HEADER_BLOCK_COUNT; i-- > 0;) {
        if (!g_header_blocks[i]) continue;
        free(g_header_blocks[i]->buffer);
        free(g_header_blocks[i]);
        g_header_blocks[i] = nullptr;
    }
}
