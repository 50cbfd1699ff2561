#include "pipeline/segment_table.h"

#include "common/bytes.h"
#include "common/error.h"
#include "common/grow_array.h"
#include "package/entry_tables.h"

SegmentTable g_segments;

SegmentEntry segment_entry(uint32_t i) {
    const uint8_t* p = g_segments.data + 8 * static_cast<size_t>(i);
    return {get_le32(p), get_le32(p + 4)};
}

void set_segment_table(const uint8_t* data, uint32_t size) {
    g_segments.data = data;
    g_segments.count = size / 8;
    bool resume_owed = false;
    uint32_t depth = 0; // stages opened and not yet closed, as the scheduler counts them
    for (uint32_t i = 0; i < g_segments.count; i++) {
        const SegmentEntry e = segment_entry(i);
        if (i > 0 && e.offset < segment_entry(i - 1).offset) fatal_error(20, 118, nullptr, CODE_BAD_DATA);
        if (e.type == SEG_RESUME) {
            resume_owed = false;
            if (depth) depth--;
        } else if (e.type != SEG_FILE_START) {
            resume_owed = true;
            depth++;
        } else if (depth) {
            // A file that starts inside a stage's input: its bytes would go to the file
            // plainly while the stage waits for them.
            fatal_error(20, 121, nullptr, CODE_BAD_DATA);
        }
    }
    if (resume_owed) fatal_error(20, 118, nullptr, CODE_BAD_DATA);
}

namespace {

// The scheduler asks for a file and a stage end at every chunk and every new stage; a
// package with thousands of small staged files has tens of thousands of segment
// entries, so both answers come from an index built once per segment table and walked
// forward, never from a scan of the whole table each time.
struct SegmentIndex {
    const uint8_t* table = nullptr; // the table the index was built for
    uint32_t count = 0;
    uint32_t entries = 0;
    GrowValueArray next_resume;     // per entry: offset of the first SEG_RESUME after it, or 0
    // file_index_for_offset's walk, resumed where the last call stopped
    uint32_t last_offset = 0;
    uint32_t seg_pos = 0;           // segment entries with offset <= last_offset counted so far
    int64_t file_starts = 0;        // SEG_FILE_START entries among them
    uint32_t entry_pos = 0;         // entries walked
    int64_t data_files = 0, empty_files = 0;
};
SegmentIndex g_index;

void reset_walk(SegmentIndex* x) {
    x->last_offset = 0;
    x->seg_pos = 0;
    x->file_starts = 0;
    x->entry_pos = 0;
    x->data_files = x->empty_files = 0;
}

SegmentIndex* segment_index() {
    SegmentIndex* x = &g_index;
    if (x->table == g_segments.data && x->count == g_segments.count && x->entries == entry_count()) return x;
    grow_values_clear(&x->next_resume);
    for (uint32_t i = 0; i < g_segments.count; i++) grow_values_push(&x->next_resume, 0);
    uint32_t resume = 0;
    for (uint32_t i = g_segments.count; i-- > 0;) {
        x->next_resume.items[i] = resume;
        if (segment_entry(i).type == SEG_RESUME) resume = segment_entry(i).offset;
    }
    x->table = g_segments.data;
    x->count = g_segments.count;
    x->entries = entry_count();
    reset_walk(x);
    return x;
}

} // namespace

void segment_index_prepare() {
    g_index.table = nullptr;
    segment_index();
}

uint32_t find_stage_end(uint32_t offset) {
    SegmentIndex* x = segment_index();
    // The last stage entry at this offset; entries are in ascending offset order.
    uint32_t lo = 0, hi = g_segments.count;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (segment_entry(mid).offset <= offset)
            lo = mid + 1;
        else
            hi = mid;
    }
    for (uint32_t i = lo; i-- > 0;) {
        SegmentEntry e = segment_entry(i);
        if (e.offset != offset) break;
        if (is_stage_type(e.type)) return x->next_resume.items[i];
    }
    // No such stage entry: the first SEG_RESUME at all, as a walk from the end finds it.
    for (uint32_t i = 0; i < g_segments.count; i++)
        if (segment_entry(i).type == SEG_RESUME) return segment_entry(i).offset;
    return 0;
}

int32_t file_index_for_offset(uint32_t offset) {
    const uint32_t n = entry_count();
    if (n == 0) return -1;
    SegmentIndex* x = segment_index();
    if (offset < x->last_offset) reset_walk(x);
    x->last_offset = offset;
    // c: the SEG_FILE_START entries at or before the offset.
    while (x->seg_pos < g_segments.count && segment_entry(x->seg_pos).offset <= offset) {
        if (segment_entry(x->seg_pos).type == SEG_FILE_START) x->file_starts++;
        x->seg_pos++;
    }
    // Walk the entries until as many data files were passed as file starts remain once
    // the empty files' own starts are taken off.
    while (x->entry_pos < n && x->data_files != x->file_starts - x->empty_files) {
        uint32_t i = x->entry_pos++;
        if (entry_is_empty_file(i))
            x->empty_files++;
        else if (entry_is_data_file(i))
            x->data_files++;
    }
    return static_cast<int32_t>(x->data_files - 1);
}

void file_size_at_least(int32_t file, uint32_t count) {
    if (file < 0 || static_cast<uint32_t>(file) >= g_entries.data_sizes.count) return;
    uint32_t& size = g_entries.data_sizes.items[file];
    if (size <= count) size = count + 1;
}

void file_size_set(int32_t file, uint32_t count) {
    if (file < 0 || static_cast<uint32_t>(file) >= g_entries.data_sizes.count) return;
    g_entries.data_sizes.items[file] = count;
}
