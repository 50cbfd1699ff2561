// One stage type's rebuild on hostile records and inputs, through the same memory
// StageIo the builder verifies its pieces with.  The stage type comes from the
// environment (TROV_FUZZ_STAGE=NAME, a stage-table row's name with '-' for spaces), so every row, those
// added later included, is its own target with no new code; TROV_FUZZ_STAGE=list
// prints the rows that have a rebuild.
//
// Input: a 16-bit little-endian record length, the record, then the stage's input.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "builder/stage_trial.h"
#include "common/bytes.h"
#include "package/format.h"
#include "fuzz_support.h"

namespace {

const StageTypeRow* g_row;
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
    fuzz_fails([&] { (void)run_stage_trial(std::span<const TrialStage>(&stage, 1), input); });
    return 0;
}
