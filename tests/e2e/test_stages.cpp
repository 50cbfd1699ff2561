// Packages whose files pass through reconstruction stages, laid out by the builder's
// StreamLayout and extracted by both stubs.
#include <gtest/gtest.h>

#include <functional>

#include "builder/engine/stream_layout.h"
#include "package/format.h"
#include "support/e2e_support.h"
#include "support/stub_runs.h"

namespace {

std::vector<uint8_t> pattern_bytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 24 ^ (i / 97));
    return v;
}

// What a test package holds: entries in table order, each data file with the bytes it
// must come out with and how its stream is laid out.
struct Item {
    enum Kind { dir, empty, file } kind;
    std::string name;
    uint32_t parent = 0;
    std::vector<uint8_t> data;
    std::function<void(StreamLayout*, const std::vector<uint8_t>&)> lay; // null: plain
};

void wrapped(StreamLayout* l, const std::vector<uint8_t>& d, unsigned depth) { wrap_pass_through(l, d, depth); }

PackagePlan plan_of(const std::vector<Item>& items) {
    PackagePlan plan;
    StreamLayout l;
    for (const Item& it : items) {
        PackEntry e;
        e.name = it.name;
        e.parent = it.parent;
        e.time = 130000000000000000ull + plan.entries.size() * 10000000ull;
        if (it.kind == Item::dir) {
            e.attributes = 0x10;
        } else if (it.kind == Item::empty) {
            e.attributes = 0x1000020;
            l.file_start();
        } else {
            e.attributes = 0x20;
            e.size = static_cast<uint32_t>(it.data.size());
            l.file_start();
            if (it.lay)
                it.lay(&l, it.data);
            else
                l.bytes(it.data);
        }
        plan.entries.push_back(e);
    }
    plan.stream = l.stream;
    plan.records.push_back(l.apos_record());
    return plan;
}

// The tree the items describe, written plainly, to compare with.
void write_items(const std::string& root, const std::vector<Item>& items) {
    make_dirs(root);
    std::vector<std::string> paths;
    for (const Item& it : items) {
        std::string p = (it.parent ? paths[it.parent - 1] + "/" : root + "/") + it.name;
        paths.push_back(p);
        if (it.kind == Item::dir)
            make_dirs(p);
        else
            write_file(p, it.kind == Item::file ? it.data : std::vector<uint8_t>{});
    }
}

class Stages : public StubTest<Target> {
protected:
    // Builds, runs and compares; returns the run's result for tests that expect a failure.
    RunResult run(const std::vector<Item>& items, bool expect_success = true) {
        TempDir work;
        const StubRun done = pack_and_run(target(), plan_of(items), work.path);
        RunResult r = done.result;
        if (expect_success) {
            EXPECT_EQ(r.status, 0) << r.output << error_log_text(done.package);
            write_items(work / "want", items);
            EXPECT_EQ(tree_differences(describe_tree(work / "want", false), describe_tree(work / "out", false)), "");
        } else {
            r.output += error_log_text(done.package);
            EXPECT_FALSE(exists(work / "out"));
        }
        return r;
    }
};

auto depth(unsigned n) {
    return [n](StreamLayout* l, const std::vector<uint8_t>& d) { wrapped(l, d, n); };
}

TEST_P(Stages, OneStagePerFileWithEntriesAround) {
    run({{Item::empty, "a_empty"},
         {Item::dir, "d"},
         {Item::file, "one", 2, pattern_bytes(5000, 1), depth(1)},
         {Item::empty, "between", 2},
         {Item::dir, "d2", 2},
         {Item::file, "two", 5, pattern_bytes(70000, 2), depth(1)},
         {Item::file, "plain", 0, pattern_bytes(300, 3)},
         {Item::dir, "after_dir"},
         {Item::empty, "after_empty", 8}});
}

TEST_P(Stages, StageSpanningBlocksAndFileBordersInsideBlocks) {
    // 2.5 MiB through one stage, then files whose borders fall inside decoded blocks.
    run({{Item::file, "big", 0, pattern_bytes(2621440 + 123, 4), depth(1)},
         {Item::file, "small1", 0, pattern_bytes(700001, 5), depth(1)},
         {Item::file, "small2", 0, pattern_bytes(17, 6), depth(2)},
         {Item::file, "small3", 0, pattern_bytes(1048570, 7), depth(1)}});
}

TEST_P(Stages, NestingDepths) {
    for (unsigned n : {2u, 3u, 21u}) {
        SCOPED_TRACE(n);
        run({{Item::file, "nested", 0, pattern_bytes(150000, n), depth(n)}, {Item::empty, "tail_empty"}});
    }
}

TEST_P(Stages, TwentySecondNestedStageIsRefused) {
    RunResult r = run({{Item::file, "nested", 0, pattern_bytes(1000, 9), depth(22)}}, false);
    EXPECT_NE(r.output.find(".831.20.2.25021"), std::string::npos) << r.output;
}

TEST_P(Stages, UnknownStageTypeIsRefused) {
    RunResult r = run({{Item::file, "f", 0, pattern_bytes(100, 9),
                        [](StreamLayout* l, const std::vector<uint8_t>& d) {
                            l->stage(99);
                            l->bytes(d);
                            l->resume();
                        }}},
                      false);
    EXPECT_NE(r.output.find(".1413.332.20.2.25021"), std::string::npos) << r.output;
}

// Tables a damaged package may carry: the scheduler would cut a segment of negative
// length, give a stage an input to the end of the address space, or end the run with a
// stage still waiting and its file cut short as if it were whole.
TEST_P(Stages, BrokenSegmentTablesAreRefused) {
    struct Case {
        const char* name;
        std::function<void(StreamLayout*, const std::vector<uint8_t>&)> lay;
        const char* code;
    };
    const Case cases[] = {
        {"offsets_out_of_order",
         [](StreamLayout* l, const std::vector<uint8_t>& d) {
             l->bytes(d);
             l->stage(STAGE_PASS_THROUGH);
             l->segments.push_back({l->offset() - 50, SEG_RESUME});
         },
         ".6717.118.20.2.25021"},
        {"stage_without_resume",
         [](StreamLayout* l, const std::vector<uint8_t>& d) {
             l->stage(STAGE_PASS_THROUGH);
             l->bytes(d);
         },
         ".6717.118.20.2.25021"},
        {"stage_input_past_the_data",
         [](StreamLayout* l, const std::vector<uint8_t>& d) {
             l->stage(STAGE_PASS_THROUGH);
             l->bytes(d);
             l->segments.push_back({l->offset() + 5000, SEG_RESUME});
         },
         ".6717.660.20.2.25021"},
        // The bytes after it went to the file plainly while the stage waited for them.
        {"file_start_inside_a_stage",
         [](StreamLayout* l, const std::vector<uint8_t>& d) {
             l->stage(STAGE_PASS_THROUGH);
             l->bytes(std::span(d).first(1000));
             l->file_start();
             l->bytes(std::span(d).subspan(1000));
             l->resume();
         },
         ".6717.121.20.2.25021"},
        {"file_start_inside_an_outer_stage",
         [](StreamLayout* l, const std::vector<uint8_t>& d) {
             l->stage(STAGE_PASS_THROUGH);
             l->stage(STAGE_PASS_THROUGH);
             l->bytes(std::span(d).first(1000));
             l->resume();
             l->file_start();
             l->bytes(std::span(d).subspan(1000));
             l->resume();
         },
         ".6717.121.20.2.25021"},
    };
    for (const Case& c : cases) {
        RunResult r = run({{Item::file, "f", 0, pattern_bytes(3000, 9), c.lay}}, false);
        EXPECT_NE(r.output.find(c.code), std::string::npos) << c.name << ": " << r.output;
    }
}

// The stage reads its header and data and leaves its tail, which lies in the next
// decoded block: those bytes are dropped, never the input of a new stage that would
// swallow what follows, nor plain bytes of the file when the stream ends there.
TEST_P(Stages, TailInTheNextBlockIsDropped) {
    for (bool last : {false, true}) {
        for (uint32_t past : {1u, 4u}) { // tail bytes beyond the border
            SCOPED_TRACE(std::to_string(past) + (last ? " at the end" : ""));
            const std::vector<uint8_t> data = pattern_bytes(DECODED_BLOCK - 8 + past, 12);
            const std::vector<uint8_t> after = pattern_bytes(3000, 13);
            std::vector<Item> items = {{Item::file, "f", 0, data, [](StreamLayout* l, const std::vector<uint8_t>& d) {
                                            l->stage(STAGE_PASS_THROUGH);
                                            l->bytes(std::vector<uint8_t>(4, 0xEE));
                                            l->bytes(d);
                                            l->bytes(std::vector<uint8_t>(4, 0xEE));
                                            l->resume();
                                        }}};
            if (!last) {
                items.push_back({Item::file, "g", 0, after, depth(1)});
                items.push_back({Item::file, "h", 0, after});
            }
            run(items);
        }
    }
}

TEST_P(Stages, ResumeBytesWithoutLiveStageArePlain) {
    std::vector<uint8_t> data = pattern_bytes(4000, 11);
    run({{Item::file, "mixed", 0, data, [](StreamLayout* l, const std::vector<uint8_t>& d) {
              // Half through a stage, the rest as plain bytes after its SEG_RESUME, then a
              // second stage and plain bytes again.
              std::vector<uint8_t> a(d.begin(), d.begin() + 1000), b(d.begin() + 1000, d.begin() + 2000),
                  c(d.begin() + 2000, d.begin() + 3000), e(d.begin() + 3000, d.end());
              wrap_pass_through(l, a, 1);
              l->bytes(b);
              wrap_pass_through(l, c, 3);
              l->bytes(e);
          }}});
}

TEST_P(Stages, EmptyStageOutput) {
    // A stage whose input is exactly its header and tail produces nothing.
    run({{Item::file, "nothing", 0, {}, depth(1)}, {Item::file, "next", 0, pattern_bytes(10, 1), depth(1)}});
}

INSTANTIATE_ON_EVERY_STUB(Stages);

} // namespace
