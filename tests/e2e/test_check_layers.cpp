// tools/check-layers on small trees made here: each case is one include in one file.
#include <gtest/gtest.h>

#include "support/e2e_support.h"

namespace {

// Each case gets a tree with one source file in it, so the tool's exit status and output can only
// come from that file's includes.
TEST(CheckLayers, RefusesUpwardIncludesOnly) {
    struct Case {
        // Path below src/; its folders decide the layer the include is judged from.
        const char* file;
        // Only the text of the include is written. The header itself is never created, so the
        // allowed cases pass only if the tool judges by path and does not need the file to exist.
        const char* include;
        bool allowed;
    } cases[] = {
        {"app/flow.cpp", "common/error.h", true},
        {"common/error.cpp", "platform/platform.h", true},
        {"stages/deflate/zip_stage.h", "stages/core/stage_table.h", true},
        {"stages/core/stage_table.cpp", "stages/deflate/zip_stage.h", true},
        {"builder/cli/main_pack.cpp", "ui/requirements.h", true},
        {"common/grow_array.cpp", "app/error.h", false},
        {"package/byte_stream.cpp", "pipeline/pipeline_entry.h", false},
        {"pipeline/scheduler.cpp", "stages/core/stage_table.h", false},
        {"ui/messages.cpp", "app/run_state.h", false},
        {"stages/deflate/png_stage.cpp", "stages/archive/cab_stage.h", false},
        {"stages/core/stage_thread.cpp", "stages/deflate/zip_stage.h", false},
        {"platform/posix/files_posix.cpp", "platform/win32/win32_internal.h", false},
        {"builder/cli/main_stage.cpp", "app/flow.h", false},
        {"app/flow.cpp", "builder/package/package_writer.h", false},
        {"tools/extra.cpp", "common/error.h", false}, // a folder that is no layer
        // The builder's own layers: cli > engine > analysers > deflate > package > host > lzma.
        {"builder/cli/main_pack.cpp", "builder/engine/optimize.h", true},
        {"builder/engine/optimize.cpp", "builder/analysers/core/analyser.h", true},
        {"builder/analysers/deflate/zip.cpp", "builder/host/build_pool.h", true},
        {"builder/analysers/archive/cabinet.cpp", "builder/analysers/core/deflate_pieces.h", true},
        {"builder/analysers/core/analyser_table.cpp", "builder/analysers/archive/cabinet.h", true},
        {"builder/package/package_writer.cpp", "builder/engine/optimize.h", false},
        {"builder/deflate/inflate.cpp", "builder/analysers/core/analyser.h", false},
        {"builder/host/host_posix.cpp", "builder/cli/run_options.h", false},
        {"builder/lzma/threaded_match_finder.cpp", "builder/host/build_times.h", false},
        {"builder/analysers/deflate/zip.cpp", "builder/analysers/archive/cabinet.h", false},
        {"builder/analysers/core/stage_trial.cpp", "builder/analysers/image/bitmap.h", false},
        {"builder/pack.cpp", "common/error.h", false}, // in none of the builder's folders
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " -> " + c.include);
        // Made anew for each case: a refused file left over from an earlier case would make a
        // later allowed one fail.
        TempDir t;
        const std::string file = t / ("src/" + std::string(c.file));
        // Cuts the file name off, so app/flow.cpp needs the folder src/app below the temporary
        // one.
        make_dirs(file.substr(0, file.rfind('/')));
        // The first two includes name no layer folder and stand in every case; the tool has to let
        // both pass, or no allowed case could end with 0.
        write_text(file, std::string("#include <cstdint>\n#include \"LzmaDec.h\"\n#include \"") + c.include + "\"\n");
        RunResult r = run_process({std::string(TROV_SOURCE_DIR) + "/tools/check-layers", t.path}, t.path);
        // Refusal is exactly 1, so a tool that ends with some other status does not count as
        // having refused.
        EXPECT_EQ(r.status, c.allowed ? 0 : 1) << r.output;
        // Status 1 could have another cause, so the output must also name the offending file.
        if (!c.allowed) {
            EXPECT_NE(r.output.find(c.file), std::string::npos) << r.output;
        }
    }
}

// Runs the tool without a tree argument, on the project's own sources: a forbidden include added
// there fails this test, with the tool's output as the message.
TEST(CheckLayers, ThisTreePasses) {
    RunResult r = run_process({std::string(TROV_SOURCE_DIR) + "/tools/check-layers"}, TROV_SOURCE_DIR);
    EXPECT_EQ(r.status, 0) << r.output;
}

} // namespace
