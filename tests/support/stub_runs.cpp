#include "support/stub_runs.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "builder/package/folder_scan.h"

StreamLayout stage_chain(const std::vector<uint32_t>& types, const std::vector<uint8_t>& input,
                         const std::vector<uint8_t>& prefix) {
    StreamLayout l;
    l.file_start();
    if (!prefix.empty()) l.bytes(prefix);
    for (uint32_t type : types) l.stage(type);
    l.bytes(input);
    for (size_t i = 0; i < types.size(); i++) l.resume();
    return l;
}

PackagePlan one_file_plan(const std::string& name, uint32_t size, const StreamLayout& l,
                          const std::vector<PackRecord>& records) {
    PackagePlan plan;
    PackEntry e;
    e.name = name;
    e.attributes = 0x20;
    e.size = size;
    e.time = 130000000000000000ull;
    plan.entries.push_back(e);
    plan.stream = l.stream;
    plan.records = records;
    plan.records.push_back(l.apos_record());
    return plan;
}

StubRun pack_and_run(Target t, const PackagePlan& plan, const std::string& work) {
    StubRun run;
    run.package = work + "/" + package_name(t);
    pack_plan(plan, stub_for(t), run.package);
    run.result = run_package(run.package, {"/kvt_oout"}, work);
    return run;
}

void expect_failed_with(const StubRun& run, const char* error) {
    EXPECT_NE(run.result.status, 0);
    const std::string log = error_log_text(run.package);
    EXPECT_NE(log.find(error), std::string::npos) << run.result.output << log;
}

void expect_file_rebuilt(Target t, const PackagePlan& plan, const std::string& file, const std::vector<uint8_t>& want,
                         const char* error) {
    TempDir work;
    const StubRun run = pack_and_run(t, plan, work.path);
    if (error) {
        expect_failed_with(run, error);
        EXPECT_FALSE(exists(work / ("out/" + file)));
        return;
    }
    ASSERT_EQ(run.result.status, 0) << run.result.output << error_log_text(run.package);
    const std::vector<uint8_t> got = read_file(work / ("out/" + file));
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
}

void expect_folder_extracted(Target t, const PackagePlan& plan, const std::string& root) {
    TempDir work;
    const StubRun run = pack_and_run(t, plan, work.path);
    ASSERT_EQ(run.result.status, 0) << run.result.output << error_log_text(run.package);
    EXPECT_EQ(tree_differences(describe_tree(root, false), describe_tree(work / "out", false)), "");
}

bool optimize_folder(const std::string& root, PackagePlan* plan, OptimizeReport* report, const OptimizeOptions& options) {
    std::string error;
    if (!scan_folder(root, &plan->entries, &error)) {
        ADD_FAILURE() << error;
        return false;
    }
    plan->files_from_sources = true;
    if (!optimize_deflate(plan, options, report, &error)) {
        ADD_FAILURE() << error;
        return false;
    }
    return true;
}

const FileOptimizeReport* file_report(const OptimizeReport& report, const std::string& path) {
    auto f = std::find_if(report.files.begin(), report.files.end(),
                          [&](const FileOptimizeReport& r) { return r.path == path; });
    return f == report.files.end() ? nullptr : &*f;
}

bool optimize_verified(const std::string& root, OptimizedFolder* f, const OptimizeOptions& options) {
    if (!optimize_folder(root, &f->plan, &f->report, options)) return false;
    f->text = format_optimize_report(f->report, true);
    EXPECT_EQ(f->report.verify_failures, 0u) << f->text;
    return true;
}
