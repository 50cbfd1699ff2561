#include "pipeline/pipeline_entry.h"

#include "common/error.h"
#include "common/bytes.h"
#include "package/entry_tables.h"
#include "pipeline/output_writer.h"
#include "common/progress.h"
#include "pipeline/scheduler.h"
#include "platform/platform.h"

SegmentTable g_segments;
PlatEvent* pipeline_data_ready;
PlatEvent* pipeline_data_end;
PlatEvent* pipeline_block_done;

namespace {
PlatThread* g_scheduler;
}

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

bool pipeline_has_stages() {
    for (uint32_t i = 0; i < g_segments.count; i++)
        if (segment_entry(i).type != SEG_FILE_START) return true;
    return false;
}

void pipeline_feed(OutputStream* stream) {
    if (!pipeline_has_stages()) {
        write_output(stream);
        return;
    }
    if (!g_scheduler) {
        pipeline_data_ready = plat_event_create(false, false);
        pipeline_data_end = plat_event_create(false, false);
        pipeline_block_done = plat_event_create(false, false);
        if (!pipeline_data_ready || !pipeline_data_end || !pipeline_block_done) fatal_error(20, 124, nullptr, 0);
        g_scheduler = plat_thread_create(scheduler_thread, stream);
        if (!g_scheduler) fatal_error(20, 124, nullptr, 0);
    }
    plat_event_set(pipeline_data_ready);
    plat_event_wait(pipeline_block_done, PLAT_WAIT_INFINITE);
    // The scheduler has dispatched all of it; what it dropped (the unread rest of a stage's
    // input) must not reach the writer as plain bytes when the stream ends.
    stream->pending = 0;
}

void pipeline_close() {
    if (!g_scheduler || g_segments.count == 0) return;
    plat_event_set(pipeline_data_end);
    plat_event_wait(pipeline_block_done, PLAT_WAIT_INFINITE);
    plat_thread_join(g_scheduler);
    plat_thread_close(g_scheduler);
    g_scheduler = nullptr;
    PlatEvent** events[] = {&pipeline_data_ready, &pipeline_data_end, &pipeline_block_done};
    for (PlatEvent** e : events) {
        plat_event_close(*e);
        *e = nullptr;
    }
    // Its threads wait for ever and its output never reaches the file; the run must not
    // end as if the file were whole.
    if (scheduler_stages_unfinished()) fatal_error(20, 660, nullptr, CODE_BAD_DATA);
}

void complete_output_tree(OutputStream* s) {
    OutputWriting hold;
    const uint32_t n = entry_count();
    while (s->cursor.next_entry < n) {
        if (s->file) {
            // The scheduler has set the file's size to what it received: it is complete.
            close_output_file(s);
            s->cursor.data_file++;
            s->cursor.next_entry++;
            s->cursor.file_written = 0;
            progress_add(1);
            continue;
        }
        s->pending = 0;
        write_output(s);
        if (!s->file) break; // nothing was left to create
    }
}

void pipeline_finish(OutputStream* stream) {
    // A running scheduler's writer has the output files until the scheduler has ended.
    pipeline_close();
    write_output(stream);
    complete_output_tree(stream);
}
