// What the error path leaves behind: a run that fails while a paged store's file is open
// in the run's temporary folder must still remove that folder.  Windows refuses to
// delete an open file, so the store files have to be closed before the folder goes.
#include <gtest/gtest.h>

#include <sstream>

#include "builder/engine/stream_layout.h"
#include "package/format.h"
#include "stages/deflate/zlib_stage.h"
#include "support/deflate_fixtures.h"
#include "support/e2e_support.h"
#include "support/stub_runs.h"

namespace {

std::vector<std::string> output_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// A Windows path as the Linux side sees it, through Wine's own mapping.
std::string unix_path(const std::string& windows_path) {
    RunResult r = run_process({"wine", "winepath", "-u", windows_path}, "/", wine_env());
    const std::vector<std::string> lines = output_lines(r.output);
    return r.status == 0 && !lines.empty() ? lines.back() : "";
}

class ErrorCleanup : public StubTest<Target> {};

TEST_P(ErrorCleanup, FailureWithAnOpenStoreFileRemovesTheWorkFolder) {
    const bool windows = target() == Target::windows_stub;
    TempDir work;
    const std::string log_name = work / (windows ? "failing.exe" : "failing");
    RunResult r = windows ? run_process({"wine", std::string(TROV_WIN32_DIR) + "/store_failure.exe", log_name}, work.path,
                                        wine_env())
                          : run_process({TROV_STORE_FAILURE_LINUX, log_name}, work.path, linux_run_env(work.path));
    EXPECT_EQ(r.status, 6717 & 0xFF) << r.output;
    std::vector<std::string> lines;
    for (const std::string& l : output_lines(r.output))
        if (!l.empty()) lines.push_back(l);
    ASSERT_GE(lines.size(), 2u) << r.output;
    EXPECT_EQ(lines[1], "file") << "the store must have gone to its file for the test to mean anything";
    const std::string folder = windows ? unix_path(lines[0]) : lines[0];
    ASSERT_FALSE(folder.empty()) << lines[0];
    EXPECT_NE(folder.find("kvt"), std::string::npos) << folder;
    EXPECT_FALSE(exists(folder)) << folder << " is left behind";
    EXPECT_NE(error_log_text(log_name).find(".6717.1.12.2.25021"), std::string::npos) << error_log_text(log_name);
}

// Into a folder that was there before the run (ODES), so that no created directory
// takes the files with it: a file completed before the failure stays, the file being
// written when it came is incomplete and goes.
TEST_P(ErrorCleanup, FailureInTheMiddleOfAFileDeletesThatFileOnly) {
    TempDir work;
    make_dirs(work / "out");
    const Bytes first = text_bytes(5000, 1);
    // More than one channel block is copied out before the stream fails (level 0 with
    // memory level 1 needs more than data + 100 bytes), so the file is on disk by then.
    const Bytes prefix = random_bytes(3 * 1024 * 1024, 2), data = random_bytes(20000, 3);
    ZlibEntry e = {};
    e.prefix_len = static_cast<uint32_t>(prefix.size());
    e.data_len = static_cast<uint32_t>(data.size());
    e.params = zlib_params(0, 15, 1, false, 0);
    uint8_t entry[ZLIB_PATCHED_ENTRY_SIZE];
    const Bytes record(entry, entry + put_zlib_entry(&e, entry));

    StreamLayout l;
    l.file_start();
    l.bytes(first);
    l.file_start();
    l.stage(STAGE_ZLIB);
    l.bytes(prefix);
    l.bytes(data);
    l.resume();
    PackagePlan plan;
    for (const char* name : {"first.txt", "second.bin"}) {
        PackEntry p;
        p.name = name;
        p.attributes = 0x20;
        p.size = static_cast<uint32_t>(p.name == "first.txt" ? first.size() : prefix.size() + data.size());
        p.time = 130000000000000000ull;
        plan.entries.push_back(p);
    }
    plan.stream = l.stream;
    plan.records.push_back({TAG_ODES, 0, {}});
    plan.records.push_back({TAG_ZLIB, 0, record});
    plan.records.push_back(l.apos_record());
    const StubRun run = pack_and_run(target(), plan, work.path);
    EXPECT_EQ(run.result.status, 6717 & 0xFF) << run.result.output;
    EXPECT_NE(error_log_text(run.package).find(".6717.181.25.2.25021"), std::string::npos) << error_log_text(run.package);
    EXPECT_TRUE(read_file(work / "out/first.txt") == first);
    EXPECT_FALSE(exists(work / "out/second.bin"));
}

INSTANTIATE_ON_EVERY_STUB(ErrorCleanup);

} // namespace
