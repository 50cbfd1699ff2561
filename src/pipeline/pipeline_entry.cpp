#include "pipeline/pipeline_entry.h"

#include "common/error.h"
#include "common/progress.h"
#include "package/entry_tables.h"
#include "pipeline/output_writer.h"
#include "pipeline/scheduler.h"
#include "platform/platform.h"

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
    if (!scheduler_running()) scheduler_start(stream);
    scheduler_feed(stream);
    // The scheduler has its copy of the block; none of it may reach the writer as plain
    // bytes again when the stream ends.
    stream->pending = 0;
}

void pipeline_close() {
    if (!scheduler_running() || g_segments.count == 0) return;
    scheduler_close();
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
    // Every entry is made: the folders are let go for the directory times, the setup
    // program and the clean-up.
    plat_release_held_folders();
}

void pipeline_finish(OutputStream* stream) {
    // A running scheduler's writer has the output files until the scheduler has ended.
    pipeline_close();
    write_output(stream);
    complete_output_tree(stream);
}
