/*
 * Ties the stage type numbers a package names to thread procedures, through a constant table that
 * is searched row by row.
 */
#include "pipeline/stage_table.h"

#include "stages/deflate/pass_through.h"
#include "stages/deflate/zip_stage.h"
#include "stages/deflate/zlib_stage.h"

namespace {

// The cast checks nothing: ctx must point to a StageContext, here and in the two adapters below.
unsigned run_pass_through(void* ctx) { return stage_pass_through(static_cast<StageContext*>(ctx)); }
unsigned run_zlib_streams(void* ctx) { return stage_zlib_streams(static_cast<StageContext*>(ctx)); }
unsigned run_zip_rebuild(void* ctx) { return stage_zip_rebuild(static_cast<StageContext*>(ctx)); }

// Every type a package may name.  A type whose stage is not built in yet ends the run
// like an unknown one.
constexpr StageTypeInfo STAGE_TYPES[] = {
    {1, nullptr, 21, "compiled help file"},
    {2, nullptr, 22, "cabinet"},
    {3, nullptr, 23, "compound file"},
    {5, run_zlib_streams, 25, "zlib streams"},
    {7, nullptr, 27, "PNG"},
    {8, run_pass_through, 28, "pass-through"},
    {9, nullptr, 9, "bitmap from JPEG"},
    {11, nullptr, 31, "InstallShield cabinet 6"},
    {12, nullptr, 32, "InstallShield cabinet 5"},
    {13, run_zip_rebuild, 33, "ZIP archive or deflate streams"},
    {14, nullptr, 34, "GIF"},
    {16, nullptr, 36, "encrypted string table"},
    {26, nullptr, 46, "SZDD file"},
};

} // namespace

// A found row may still not be runnable: type 2 gives a row with a null entry, type 5 one with
// run_zlib_streams, so test entry before starting a thread.
const StageTypeInfo* find_stage_type(uint32_t type) {
    for (const StageTypeInfo& t : STAGE_TYPES)
        if (t.type == type) return &t;
    // Numbers the table skips, such as 4 or 6, end here.
    return nullptr;
}
