// The stub's one stage thread procedure: whatever the type, a stage's thread runs the
// row's rebuild on the channels with the record the scheduler took for it, and ends the
// stage the same way.
#include <atomic>

#include "common/error.h"
#include "package/records.h"
#include "pipeline/channels.h"
#include "pipeline/stage_launch.h"
#include "stages/core/stage_table.h"

namespace {

// Per-type instance counters, by row.  The scheduler takes them as it meets the stage
// entries, in stream order, so a stage's number does not depend on when its thread runs.
std::atomic<uint32_t> g_next_instance[MAX_STAGE_TYPES];

struct RecordLookup {
    uint32_t tag;
};

bool lookup_record(void* opaque, uint32_t instance, const uint8_t** data, uint32_t* size) {
    const TaggedRecord* r = find_record_instance(&g_records, static_cast<RecordLookup*>(opaque)->tag, instance);
    if (!r) return false;
    *data = r->data;
    *size = r->size;
    return true;
}

TaggedRecord* find_claimed_record(const StageTypeRow* row, uint32_t instance) {
    switch (row->record) {
    case StageRecordRule::BY_START:
        return find_record_instance(&g_records, row->tag, instance);
    case StageRecordRule::FIRST:
        return find_record(&g_records, row->tag);
    case StageRecordRule::INSTANCE_ZERO:
        return find_record_instance(&g_records, row->tag, 0);
    case StageRecordRule::NONE:
    case StageRecordRule::FROM_INPUT:
        break;
    }
    return nullptr;
}

bool takes_record(const StageTypeRow* row) {
    return row->record != StageRecordRule::NONE && row->record != StageRecordRule::FROM_INPUT;
}

unsigned stage_thread(void* arg) {
    StageContext* ctx = static_cast<StageContext*>(arg);
    const StageTypeRow* row = find_stage_type(ctx->stage_type);
    StageRun run = {ctx->in_total, nullptr, 0, ctx->instance};
    TaggedRecord* record = ctx->record;
    if (record) {
        run.record = record->data;
        run.record_size = record->size;
    } else if (takes_record(row) && row->missing.line) {
        stage_failed(ctx, row->missing.module, row->missing.line, nullptr, row->missing.code);
    }
    StageIo io = channel_stage_io(ctx);
    RecordLookup lookup = {row->tag};
    io.record_opaque = &lookup;
    io.find_record = lookup_record;
    const StageFailure f = row->rebuild(&io, &run);
    if (f.line) stage_failed(ctx, f.module ? f.module : row->module, f.line, f.path, f.code);
    // Freed only now: the rebuild read the record in place.
    ctx->record = nullptr;
    free_detached_record(record);
    channel_finish(ctx, nullptr);
    return row->module;
}

} // namespace

StageClaim stage_claim(uint32_t type) {
    const StageTypeRow* row = find_stage_type(type);
    if (!row || !row->rebuild) return {0, nullptr};
    const uint32_t instance = g_next_instance[stage_type_index(row)].fetch_add(1);
    TaggedRecord* record = takes_record(row) ? find_claimed_record(row, instance) : nullptr;
    if (record) detach_record(&g_records, record);
    return {instance, record};
}

PlatThreadProc stage_launch(uint32_t type, StageContext* ctx) {
    const StageTypeRow* row = find_stage_type(type);
    if (!row || !row->rebuild) return nullptr;
    ctx->stage_type = type;
    return stage_thread;
}

bool stage_runs_alone(uint32_t type) {
    const StageTypeRow* row = find_stage_type(type);
    return row && row->runs_alone;
}
