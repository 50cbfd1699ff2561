// trov-pack's analysis of a hostile data file: every analyser row, the deflate search
// below them and the verification of every planned piece, as trov-pack runs them on a
// folder's file.  A broken archive must end as plain bytes or a refusal, never a crash.
#include <cstdio>
#include <string>

#include "builder/engine/optimize.h"
#include "builder/package/package_writer.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = fuzz_scratch_path("builder");
    fuzz_write_file(path, data, size);
    PackagePlan plan;
    PackEntry e;
    e.name = "input.bin";
    e.attributes = 0x20;
    e.size = static_cast<uint32_t>(size);
    e.source = path;
    plan.entries.push_back(e);
    plan.files_from_sources = true;
    OptimizeOptions options;
    options.threads = 1;
    // Every verified piece goes in, whether it pays or not: more of the plan is reached.
    options.only_paying = false;
    OptimizeReport report;
    std::string error;
    optimize_deflate(&plan, options, &report, &error);
    remove(path.c_str());
    return 0;
}
