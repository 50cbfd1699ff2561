#include "pipeline/pipeline_entry.h"

#include "app/error.h"
#include "common/bytes.h"
#include "pipeline/output_writer.h"

SegmentTable g_segments;

SegmentEntry segment_entry(uint32_t i) {
    const uint8_t* p = g_segments.data + 8 * static_cast<size_t>(i);
    return {get_le32(p), get_le32(p + 4)};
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
    // No reconstruction stage is built into this program yet: a package that needs one
    // cannot be extracted.
    fatal_error(20, 332, nullptr, CODE_BAD_DATA);
}

void pipeline_close() {}
