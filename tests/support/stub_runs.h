// Packages built, run by a stub and checked, as the end-to-end tests of the stages and of
// the builder's analysers do it: one file made by a chain of stages, or a folder through
// the optimizer, extracted into work/out and compared with what went in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "builder/engine/optimize.h"
#include "builder/engine/stream_layout.h"
#include "support/e2e_support.h"
#include "support/stub_target.h"

// The stream of one file: prefix as plain bytes, then the stages of `types` (outermost
// first) around input, each ended by its SEG_RESUME.
StreamLayout stage_chain(const std::vector<uint32_t>& types, const std::vector<uint8_t>& input,
                         const std::vector<uint8_t>& prefix = {});

// A package of one data file: `name` with the archive attribute, a fixed time and `size`
// bytes, the stream of l, `records`, then l's APOS record.
PackagePlan one_file_plan(const std::string& name, uint32_t size, const StreamLayout& l,
                          const std::vector<PackRecord>& records);

struct StubRun {
    std::string package; // where the package was built (its error log lies beside it)
    RunResult result;
};
// Builds plan with t's stub into folder work and runs it there, extracting into work/out.
StubRun pack_and_run(Target t, const PackagePlan& plan, const std::string& work);

// The run must have failed, with a log holding `error` (a part of the full error code).
void expect_failed_with(const StubRun& run, const char* error);

// Builds and runs plan.  error null: the run must succeed and work/out/file hold want.
// Otherwise it must fail with error in its log and leave no work/out/file.
void expect_file_rebuilt(Target t, const PackagePlan& plan, const std::string& file, const std::vector<uint8_t>& want,
                         const char* error);

// Builds and runs plan; the run must succeed and work/out hold the files and folders of
// root with their contents (not their times).
void expect_folder_extracted(Target t, const PackagePlan& plan, const std::string& root);

// The plan trov-pack makes of folder root through the optimizer.  Fails the test and
// returns false when the folder cannot be read or optimized.
bool optimize_folder(const std::string& root, PackagePlan* plan, OptimizeReport* report,
                     const OptimizeOptions& options = {});

// The report of the file at path (relative to the folder, with /), or null.
const FileOptimizeReport* file_report(const OptimizeReport& report, const std::string& path);

// A folder through the optimizer as the analysers' end-to-end tests take it: the plan,
// the report and the report's text with a line per file (for failure messages).
struct OptimizedFolder {
    PackagePlan plan;
    OptimizeReport report;
    std::string text;
};
// optimize_folder into f; also expects every trial rebuild to have given back its bytes
// (no verify failures).  False (the test failed) when the folder cannot be optimized.
bool optimize_verified(const std::string& root, OptimizedFolder* f, const OptimizeOptions& options = {});
// Expects each (path, form) of forms (a map, or a vector of pairs) to have a report with
// that form.
template <class Forms>
void expect_forms(const OptimizedFolder& f, const Forms& forms) {
    for (const auto& [path, form] : forms) {
        const FileOptimizeReport* r = file_report(f.report, path);
        ASSERT_NE(r, nullptr) << path;
        EXPECT_EQ(r->form, form) << path << "\n" << f.text;
    }
}
