// One stage type's rebuild on hostile records and inputs, through the same memory
// StageIo the builder verifies its pieces with.  The stage type comes from the
// environment (TROV_FUZZ_STAGE=NAME, a stage-table row's name with '-' for spaces), so every row, those
// added later included, is its own target with no new code; TROV_FUZZ_STAGE=list
// prints the rows that have a rebuild.
//
// Input: a 16-bit little-endian record length, the record, then the stage's input.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "builder/analysers/core/memory_io.h"
#include "builder/analysers/core/stage_trial.h"
#include "common/bytes.h"
#include "package/format.h"
#include "platform/platform.h"
#include "stages/core/stage_io.h"
#include "fuzz_support.h"

namespace {

const StageTypeRow* g_row;

// The builder's trial has no side files, no help storage and no record lookup, so the
// stages that need them (InstallShield cabinets, compiled help, and cabinets, which name
// their record in their input) stopped at their first check there.  Their target runs the
// rebuild on the builder's memory StageIo with what they need added: side files in
// memory, a help storage that accepts every node and leaves an empty file, and the
// input's record for whatever instance is asked for.
struct Memory : MemoryIo {
    const uint8_t* record = nullptr;
    uint32_t record_size = 0;
    MemorySideFiles side;
};

StageIo memory_io(Memory* m) {
    StageIo io = memory_stage_io(m);
    io.copy_into = memory_copy_into;
    // Scratch in store files, as in the stub: a stage that sizes its store from what a
    // hostile record states would otherwise allocate that much here.
    io.scratch_in_memory = false;
    io.record_opaque = m;
    io.find_record = [](void* o, uint32_t, const uint8_t** data, uint32_t* size) {
        *data = static_cast<Memory*>(o)->record;
        *size = static_cast<Memory*>(o)->record_size;
        return true;
    };
    memory_side_files(&io, &m->side);
    io.help_storage_new = [] {
        static PlatHelpStorage storage = {
            nullptr,
            [](PlatHelpStorage*, const char* path) -> void* {
                fuzz_write_file(path, nullptr, 0);
                return &storage;
            },
            [](PlatHelpStorage*, void*, const char*) -> void* { return &storage; },
            [](PlatHelpStorage*, void*, const char*) -> void* { return &storage; },
            [](PlatHelpStorage*, void*, const uint8_t*, uint32_t) { return true; },
            [](PlatHelpStorage*, void*) {},
            [](PlatHelpStorage*) {},
        };
        return &storage;
    };
    io.temp_file_path = [](char* dst) { snprintf(dst, 260, "%s", fuzz_scratch_path("help").c_str()); };
    return io;
}

bool needs_own_io(uint32_t type) {
    return type == STAGE_CHM || type == STAGE_ISCAB5 || type == STAGE_ISCAB6 || type == STAGE_CABINET;
}
constexpr uint32_t COMPOUND_IN_MEMORY_LIMIT = 64u << 20;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* want = getenv("TROV_FUZZ_STAGE");
    size_t count = 0;
    const StageTypeRow* rows = stage_type_rows(&count);
    if (want && strcmp(want, "list") == 0) {
        for (size_t i = 0; i < count; i++)
            if (rows[i].rebuild) printf("%s\n", stage_target_name(rows[i].name).c_str());
        exit(0);
    }
    for (size_t i = 0; i < count && want; i++)
        if (rows[i].rebuild && stage_target_name(rows[i].name) == want) g_row = &rows[i];
    if (!g_row) {
        fprintf(stderr, "TROV_FUZZ_STAGE must name a stage with a rebuild (TROV_FUZZ_STAGE=list)\n");
        exit(2);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t record_size = data[0] | data[1] << 8;
    if (record_size > size - 2) return 0;
    // In memory (the builder's trial, never the stub) the compound-file stage sizes its
    // store from the file size the record states: trov-pack only states real sizes, and a
    // hostile one cost up to 2 GiB and seconds under the sanitizer for every input.
    if (g_row->type == STAGE_COMPOUND && record_size >= 8 &&
        get_le32(data + 2 + record_size - 8) > COMPOUND_IN_MEMORY_LIMIT)
        return 0;
    const TrialStage stage = {g_row->type, std::span<const uint8_t>(data + 2, record_size)};
    const std::span<const uint8_t> input(data + 2 + record_size, size - 2 - record_size);
    if (needs_own_io(g_row->type)) {
        static Memory m;
        m = Memory{};
        memory_io_input(&m, input);
        m.record = data + 2;
        m.record_size = static_cast<uint32_t>(record_size);
        const StageIo io = memory_io(&m);
        // A row that reads its record from its input is given none in the run.
        const bool named = g_row->record == StageRecordRule::FROM_INPUT;
        const StageRun run = {static_cast<uint32_t>(input.size()), record_size && !named ? data + 2 : nullptr,
                              named ? 0 : static_cast<uint32_t>(record_size), 0};
        fuzz_fails([&] { (void)g_row->rebuild(&io, &run); });
        m.side = {};
        return 0;
    }
    fuzz_fails([&] { (void)run_stage_trial(std::span<const TrialStage>(&stage, 1), input); });
    return 0;
}
