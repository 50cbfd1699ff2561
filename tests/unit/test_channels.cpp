// The channel operations as a stage sees them, against a scripted scheduler: each time
// the stage asks for input it gets the next scripted block; output blocks are collected.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/run_state.h"
#include "package/format.h"
#include "package/records.h"
#include "pipeline/channels.h"
#include "platform/platform.h"
#include "support/e2e_support.h"

namespace {

// Runs channel calls on a stage thread while the test's own thread plays the scheduler. A test
// gives Harness a first block, a total and a script; run() answers input requests from the script
// and collects output blocks until the stage finishes. The two threads share one StageContext and
// take turns on it through its events, so a block has to be in place before the event that
// announces it. In the scripts a chained block stands for the output of an inner stage, and an
// empty chained block for its end. The last two tests leave the harness and exercise record
// sources on the global record list.
struct Block {
    std::string bytes;
    bool chained;
};

// Owns the buffers and events that ctx points to, so it must outlive the stage thread; run() joins
// that thread before it returns.
struct Harness {
    StageContext ctx = {};
    std::vector<uint8_t> in, out;
    std::vector<Block> script; // blocks after the first
    std::vector<std::string> outputs;
    // Counts requests the script could not answer too, so a test can prove that a read did not ask
    // for more.
    int input_requests = 0;

    Harness(const Block& first, uint32_t in_total, std::vector<Block> rest) : in(CHANNEL_BLOCK_SIZE), out(CHANNEL_BLOCK_SIZE) {
        script = std::move(rest);
        ctx.in_base = ctx.in_pos = in.data();
        ctx.out_base = ctx.out_pos = out.data();
        ctx.out_size = CHANNEL_BLOCK_SIZE;
        ctx.in_total = in_total;
        place(first);
        PlatEvent** events[] = {&ctx.ev_input_wanted, &ctx.ev_input_ready, &ctx.ev_output_taken, &ctx.ev_output_ready,
                                &ctx.ev_finished};
        for (PlatEvent** e : events) *e = plat_event_create(false, false);
    }
    ~Harness() {
        for (PlatEvent* e : {ctx.ev_input_wanted, ctx.ev_input_ready, ctx.ev_output_taken, ctx.ev_output_ready,
                             ctx.ev_finished})
            plat_event_close(e);
    }
    // The block must fit in CHANNEL_BLOCK_SIZE, the size of the input buffer. in_pos is left as it
    // is.
    void place(const Block& b) {
        memcpy(ctx.in_base, b.bytes.data(), b.bytes.size());
        ctx.in_len = static_cast<uint32_t>(b.bytes.size());
        ctx.chained_input = b.chained;
    }
    // Runs the stage on its own thread and plays the scheduler until it finishes (or
    // until the script is used up and it asks again: then the run ends unfinished).
    bool run(const std::function<void(StageContext*)>& stage) {
        std::thread t([&] {
            stage(&ctx);
            channel_finish(&ctx, nullptr);
        });
        // The order matters: the branches below tell the events apart by their index here.
        PlatEvent* events[] = {ctx.ev_input_wanted, ctx.ev_output_ready, ctx.ev_finished};
        size_t next = 0;
        bool finished = false;
        for (;;) {
            uint32_t w = plat_event_wait_any(events, 3, 5000);
            if (w == 0) {
                input_requests++;
                if (next == script.size()) break; // it wants more than the script holds
                ctx.chained_input = 0;
                place(script[next++]);
                plat_event_set(ctx.ev_input_ready);
            } else if (w == 1) {
                // The block is copied before ev_output_taken is set, because the stage may refill
                // the same buffer from then on. out_size holds the length of the block handed
                // over, which may be short, so it is put back to the full capacity for the next
                // one.
                outputs.emplace_back(reinterpret_cast<char*>(ctx.out_base), ctx.out_size);
                ctx.out_size = CHANNEL_BLOCK_SIZE;
                plat_event_set(ctx.ev_output_taken);
            } else if (w == 2) {
                finished = true;
                break;
            } else {
                break;
            }
        }
        if (!finished) {
            // Release a stage stuck waiting for input with empty own-input blocks... it
            // would wait for ever; give it an end it can finish on.
            ctx.in_len = 0;
            // An empty chained block reads as the end of inner output. Without it the stage thread
            // might not end, and the join below would hang.
            ctx.chained_input = 1;
            plat_event_set(ctx.ev_input_ready);
            plat_event_wait(ctx.ev_finished, 5000);
        }
        t.join();
        return finished;
    }
    std::string all_output() const {
        std::string s;
        for (const std::string& o : outputs) s += o;
        return s;
    }
};

// Shrinks the string to the count channel_read returned, so a short read compares equal to just
// the bytes delivered. end may be null when the caller does not need the flag.
std::string read_str(StageContext* c, uint32_t n, bool stop, bool* end, bool short_at_end, uint32_t* got) {
    std::string s(n, '\0');
    *got = channel_read(c, s.data(), n, stop, end, short_at_end);
    s.resize(*got);
    return s;
}

TEST(ChannelRead, ExactReadOnOwnInputReturnsAtOnce) {
    Harness h({"abcd", false}, 4, {});
    std::string got;
    EXPECT_TRUE(h.run([&](StageContext* c) {
        uint32_t n;
        got = read_str(c, 4, false, nullptr, false, &n);
    }));
    EXPECT_EQ(got, "abcd");
    EXPECT_EQ(h.input_requests, 0);
}

// The four bytes are already there, but for inner output the read must also report whether the end
// follows. That takes one more request, which the empty chained block answers.
TEST(ChannelRead, ExactReadOnInnerOutputLooksAtTheNextBlock) {
    Harness h({"abcd", true}, 100, {{"", true}});
    std::string got;
    bool end = false;
    EXPECT_TRUE(h.run([&](StageContext* c) {
        uint32_t n;
        got = read_str(c, 4, false, &end, false, &n);
    }));
    EXPECT_EQ(got, "abcd");
    EXPECT_TRUE(end);
    EXPECT_EQ(h.input_requests, 1);
}

// 2 + 0 + 3 + 2 bytes make the 7: the empty block in the middle does not end the read, and the 'h'
// stays unread.
TEST(ChannelRead, ReadsAcrossBlocksAndSkipsEmptyOwnBlocks) {
    Harness h({"ab", false}, 100, {{"", false}, {"cde", false}, {"fgh", false}});
    std::string got;
    EXPECT_TRUE(h.run([&](StageContext* c) {
        uint32_t n;
        got = read_str(c, 7, false, nullptr, false, &n);
    }));
    EXPECT_EQ(got, "abcdefg");
}

TEST(ChannelRead, StopAtTotalDoesNotWaitOnceTheOwnInputIsConsumed) {
    Harness h({"abcdef", false}, 6, {});
    std::string first, second;
    // Starts at a value the read cannot return, so the 2 checked below must come from the call.
    uint32_t n2 = 99;
    EXPECT_TRUE(h.run([&](StageContext* c) {
        uint32_t n;
        first = read_str(c, 4, true, nullptr, false, &n);
        second = read_str(c, 10, true, nullptr, false, &n2);
    }));
    EXPECT_EQ(first, "abcd");
    EXPECT_EQ(second, "ef");
    EXPECT_EQ(n2, 2u);
    EXPECT_EQ(h.input_requests, 0);
}

// With stop set, chained_input stays 1 after the end, so the second read reports the end again
// without a request. The count of 1 belongs to the first read.
TEST(ChannelRead, InnerEndWithStopAtTotalKeepsReturningZero) {
    Harness h({"xy", true}, 100, {{"", true}});
    uint32_t a, b;
    bool end1 = false, end2 = false;
    uint8_t chained_after = 0;
    EXPECT_TRUE(h.run([&](StageContext* c) {
        read_str(c, 5, true, &end1, true, &a);
        read_str(c, 5, true, &end2, true, &b);
        chained_after = c->chained_input;
    }));
    EXPECT_EQ(a, 2u);
    EXPECT_TRUE(end1);
    EXPECT_EQ(b, 0u);
    EXPECT_TRUE(end2);
    EXPECT_EQ(chained_after, 1);
    EXPECT_EQ(h.input_requests, 1);
}

TEST(ChannelRead, InnerEndWithoutStopAtTotalThenOwnInputResumes) {
    // short_at_end clear: the read goes on past the end into the stage's own input.
    Harness h({"xy", true}, 100, {{"", true}, {"zw", false}});
    std::string got;
    bool end = false;
    EXPECT_TRUE(h.run([&](StageContext* c) {
        uint32_t n;
        got = read_str(c, 4, false, &end, false, &n);
    }));
    EXPECT_EQ(got, "xyzw");
    EXPECT_FALSE(end); // the inner call that finished the read cleared it again
}

// The short read stops at the end of the inner output and clears chained_input, so the following
// read takes "zw" as the stage's own input.
TEST(ChannelRead, ShortAtEndReturnsShortAndClearsChained) {
    Harness h({"xy", true}, 100, {{"", true}, {"zw", false}});
    std::string a, b;
    bool end = false;
    EXPECT_TRUE(h.run([&](StageContext* c) {
        uint32_t n;
        a = read_str(c, 4, false, &end, true, &n);
        EXPECT_EQ(c->chained_input, 0);
        b = read_str(c, 2, false, nullptr, false, &n);
    }));
    EXPECT_EQ(a, "xy");
    EXPECT_TRUE(end);
    EXPECT_EQ(b, "zw");
}

TEST(ChannelWrite, ExactFillHandsOverOnlyAtTheNextWriteOrFlush) {
    Harness h({"", false}, 0, {});
    std::vector<uint8_t> big(CHANNEL_BLOCK_SIZE, 'a');
    size_t blocks_after_fill = 99;
    EXPECT_TRUE(h.run([&](StageContext* c) {
        channel_write(c, big.data(), CHANNEL_BLOCK_SIZE);
        // Still 0 here: the first write filled the block exactly but did not hand it over. The
        // one-byte write needs room and sends it; the "b" goes out when run() calls
        // channel_finish.
        blocks_after_fill = h.outputs.size();
        channel_write(c, "b", 1);
    }));
    EXPECT_EQ(blocks_after_fill, 0u);
    ASSERT_EQ(h.outputs.size(), 2u);
    EXPECT_EQ(h.outputs[0].size(), CHANNEL_BLOCK_SIZE);
    EXPECT_EQ(h.outputs[1], "b");
}

TEST(ChannelWrite, LargerThanTwoBlocks) {
    Harness h({"", false}, 0, {});
    std::string data(2 * CHANNEL_BLOCK_SIZE + 10, 'q');
    // The values repeat after 256 bytes, so a lost or doubled stretch of another length shows up.
    // The two bytes of "hd" shift the data against the block borders, leaving 12 bytes after two
    // full blocks.
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7);
    EXPECT_TRUE(h.run([&](StageContext* c) {
        channel_write(c, "hd", 2);
        channel_write(c, data.data(), static_cast<uint32_t>(data.size()));
    }));
    EXPECT_EQ(h.all_output(), "hd" + data);
}

TEST(ChannelFlush, NothingPendingSignalsNothing) {
    Harness h({"", false}, 0, {});
    EXPECT_TRUE(h.run([&](StageContext* c) { channel_flush(c); }));
    EXPECT_TRUE(h.outputs.empty());
}

// Unlike channel_read, which skips an empty own block, the copy stops there and returns 3 + 2 = 5
// of the 10 bytes asked for.
TEST(ChannelCopy, EmptyBlockEndsItEarly) {
    Harness h({"abc", false}, 100, {{"de", false}, {"", false}});
    uint32_t copied = 0;
    EXPECT_TRUE(h.run([&](StageContext* c) { copied = channel_copy(c, 10); }));
    EXPECT_EQ(copied, 5u);
    EXPECT_EQ(h.all_output(), "abcde");
}

// 3 + 4 = 7 bytes use up the one scripted block. A further request would find the script empty and
// make run() return false.
TEST(ChannelCopy, NeverWaitsAfterTheLastByte) {
    Harness h({"abc", false}, 100, {{"defg", false}});
    EXPECT_TRUE(h.run([&](StageContext* c) { channel_copy(c, 7); }));
    EXPECT_EQ(h.all_output(), "abcdefg");
    EXPECT_EQ(h.input_requests, 1);
}

// On inner output the length does not limit the copy: 2 is asked for, yet 3 + 5 = 8 bytes move
// before the end.
TEST(ChannelCopyBuffered, OwnInputMovesExactlyLenInnerOutputUpToItsEnd) {
    Harness own({"abcdef", false}, 100, {});
    EXPECT_TRUE(own.run([&](StageContext* c) { EXPECT_EQ(channel_copy_buffered(c, 4), 4u); }));
    EXPECT_EQ(own.all_output(), "abcd");
    Harness inner({"abc", true}, 100, {{"defgh", true}, {"", true}});
    EXPECT_TRUE(inner.run([&](StageContext* c) { EXPECT_EQ(channel_copy_buffered(c, 2), 8u); }));
    EXPECT_EQ(inner.all_output(), "abcdefgh");
}

// Opening takes the record out of g_records, so a second lookup fails. Of its 5 bytes the first
// take uses 2. A take of 4 then gets null, as it wants the whole run or nothing, while a read of 8
// settles for the 3 that are left.
TEST(RecordSource, TakeAndReadAtTheEnd) {
    auto* r = static_cast<TaggedRecord*>(malloc(sizeof(TaggedRecord)));
    r->tag = TAG_ZLIB;
    r->instance = 3;
    r->size = 5;
    r->data = static_cast<uint8_t*>(malloc(5));
    memcpy(r->data, "hello", 5);
    add_record(&g_records, r);
    RecordSource src = {};
    record_source_open(&src, TAG_ZLIB, 3);
    EXPECT_FALSE(find_record_instance(&g_records, TAG_ZLIB, 3)); // consumed
    const uint8_t* p = record_source_take(&src, 2);
    ASSERT_TRUE(p);
    EXPECT_EQ(memcmp(p, "he", 2), 0);
    EXPECT_EQ(record_source_take(&src, 4), nullptr); // only 3 left: position unchanged
    char buf[8];
    EXPECT_EQ(record_source_read(&src, buf, 8), 3u);
    EXPECT_EQ(memcmp(buf, "llo", 3), 0);
    EXPECT_EQ(record_source_read(&src, buf, 8), 0u);
    record_source_close(&src);
    EXPECT_EQ(src.data, nullptr);
}

TEST(RecordSourceDeathTest, SecondOpenOfTheSameRecordFails) {
    auto* r = static_cast<TaggedRecord*>(malloc(sizeof(TaggedRecord)));
    *r = {TAG_PNG, 1, 0, static_cast<uint8_t*>(malloc(1))};
    add_record(&g_records, r);
    TempDir t;
    char pkg[300];
    snprintf(pkg, sizeof pkg, "%s/pkg", t.path.c_str());
    g_run.package_path = pkg; // the log goes beside it, not into the current folder
    g_run.quiet_mode = 1;
    auto open_twice = [] {
        RecordSource a = {}, b = {};
        record_source_open(&a, TAG_PNG, 1);
        record_source_open(&b, TAG_PNG, 1);
    };
    // The body runs in a child process, and an exit status keeps the low eight bits: 6702 & 0xFF
    // is 46. The log file is how the full code reaches this process.
    EXPECT_EXIT(open_twice(), ::testing::ExitedWithCode(6702 & 0xFF), "");
    EXPECT_NE(error_log_text(pkg).find(".6702.32.67.2.25021"), std::string::npos);
    // pkg is a local array, so the global pointer must be cleared before the test returns.
    g_run.package_path = nullptr;
    g_run.quiet_mode = 0;
    // The child's opens did not touch this process's list, so the record is still there; opening
    // and closing it keeps it from later tests.
    RecordSource a = {};
    record_source_open(&a, TAG_PNG, 1);
    record_source_close(&a);
}

} // namespace
