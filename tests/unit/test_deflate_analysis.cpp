// The builder's deflate analysis: finding zlib streams and ZIP members, the block
// structure and flush pattern of a stream, the encoder settings that rebuild it, and the
// plans that lay a file out as plain bytes and verified stages.
#include "builder/analysers/core/deflate_pieces.h"
#include "builder/deflate/inflate.h"
#include "builder/deflate/parameter_search.h"
#include "builder/deflate/trace.h"
#include "builder/analysers/deflate/zip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>

#include "builder/host/build_pool.h"
#include "builder/engine/optimize.h"
#include "builder/package/folder_scan.h"
#include "common/bytes.h"
#include "package/format.h"
#include "stages/deflate/tuned_deflate.h"
#include "support/deflate_fixtures.h"
#include "support/e2e_support.h"

namespace {

// A zlib stream of stored blocks of 1000 bytes: valid, but no zlib level writes it.
Bytes hand_stored_stream(const Bytes& data) {
    // The two header bytes name deflate with a 32 KiB window and pass the header check: 0x7801 is
    // 30721, or 31 * 991. A search that trusts headers therefore has to take this stream up and
    // fail on its blocks.
    Bytes out = {0x78, 0x01};
    append_bytes(&out, stored_blocks(data, 1000));
    const uint32_t a = static_cast<uint32_t>(adler32(1, data.data(), static_cast<uInt>(data.size())));
    // The Adler-32 checksum ends a zlib stream with its highest byte first, unlike the
    // little-endian fields of ZIP.
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(a >> s));
    return out;
}

// The archive with ZIP64 end records in front of its end record, and all ones where the
// classic end record's counts and offset were.
Bytes to_zip64(Bytes zip) {
    // The end record has 22 bytes only when the archive has no comment, so the input must be one
    // without.
    const size_t end = zip.size() - 22;
    const uint64_t entries = get_le16(&zip[end + 10]);
    const uint64_t size = get_le32(&zip[end + 12]), offset = get_le32(&zip[end + 16]);
    // A ZIP64 end record of 56 bytes and its locator of 20, both zeroed so that the disk numbers
    // need no writing.
    Bytes rec(56, 0), loc(20, 0);
    put_le32(&rec[0], 0x06064B50);
    // The size field does not count itself or the signature before it: 56 - 12 = 44.
    put_le64(&rec[4], 44);
    // The entry count is stored twice, for this disk and for the whole archive; with one disk they
    // are equal.
    put_le64(&rec[24], entries);
    put_le64(&rec[32], entries);
    put_le64(&rec[40], size);
    put_le64(&rec[48], offset);
    put_le32(&loc[0], 0x07064B50);
    // The locator points at the ZIP64 record, which starts where the old end record stood.
    put_le64(&loc[8], end);
    put_le32(&loc[16], 1);
    Bytes eocd(zip.begin() + static_cast<long>(end), zip.end());
    // All ones in a classic field send the reader to the ZIP64 record for the value. The directory
    // size at offset 12 keeps its classic value.
    put_le16(&eocd[8], 0xFFFF);
    put_le16(&eocd[10], 0xFFFF);
    put_le32(&eocd[16], 0xFFFFFFFF);
    // The old end record is cut off and put back last. The order matters: a reader finds the end
    // record first, looks for the locator directly in front of it, and gets from there to the
    // ZIP64 record.
    zip.resize(end);
    append_bytes(&zip, rec);
    append_bytes(&zip, loc);
    append_bytes(&zip, eocd);
    return zip;
}

TEST(DeflateAnalysis, HeaderLevelBitsAreTheEncoders) {
    for (int level = 0; level <= 9; level++) {
        const Bytes s = tuned_bytes(bytes_of("abc"), {.level = level});
        // The top two bits of the second header byte hold the level class. Level 6, for example,
        // writes 0x9C, and 0x9C >> 6 is 2.
        EXPECT_EQ(s[1] >> 6, zlib_header_level_bits(level)) << level;
        EXPECT_TRUE(zlib_header_valid(s[0], s[1]));
    }
    // Each pair breaks one rule only. 0x789C is a multiple of 31, so 0x789D leaves 1; 0x8898 and
    // 0x78BB are both multiples of 31 and so have to be refused for their window and their
    // dictionary bit.
    EXPECT_FALSE(zlib_header_valid(0x78, 0x9D)); // check bits
    EXPECT_FALSE(zlib_header_valid(0x88, 0x98)); // window 64 KiB
    EXPECT_FALSE(zlib_header_valid(0x78, 0xBB)); // preset dictionary
}

TEST(DeflateAnalysis, FindsZlibStreamsAnywhere) {
    const Bytes a = text_bytes(20000, 1), b = text_bytes(3000, 2), c = text_bytes(9000, 3);
    // The second stream has a window of 10 bits, so it starts with 0x28 and not 0x78; the search
    // must not look for the common first byte alone.
    const Bytes za = zlib_deflate(a, 6), zb = zlib_deflate(b, 9, 10, 9), zc = zlib_deflate(c, 1);
    // The text opens with 0x78 0x9C, a valid zlib header, so the search has to try inflating here
    // and drop the place when that fails.
    Bytes file = bytes_of("x\x9c not a stream ");
    const size_t at_a = file.size();
    append_bytes(&file, za);
    const size_t at_b = file.size();
    append_bytes(&file, zb); // right after the first
    append_bytes(&file, random_bytes(3000, 4));
    append_bytes(&file, zlib_deflate(bytes_of("tiny"), 6)); // below the minimum length
    const size_t at_c = file.size();
    append_bytes(&file, zc);
    // Half a stream has a good header and good first blocks but never reaches its end, so it must
    // not be reported.
    append_bytes(&file, std::span<const uint8_t>(za).first(za.size() / 2)); // cut short
    const std::vector<FoundStream> found = find_zlib_streams(file, {});
    // ASSERT, because the loop below indexes three entries.
    ASSERT_EQ(found.size(), 3u);
    const size_t at[] = {at_a, at_b, at_c};
    const Bytes* data[] = {&a, &b, &c};
    const size_t len[] = {za.size(), zb.size(), zc.size()};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(found[i].offset, at[i]);
        EXPECT_EQ(found[i].length, len[i]);
        EXPECT_TRUE(found[i].data == *data[i]);
    }
}

TEST(DeflateAnalysis, ParsesZipArchives) {
    // Deflated and stored members are mixed, and the directory entry has no data, so the offsets
    // checked below also pass over a member of length zero.
    const std::vector<TestZipMember> members = {
        {"a.txt", text_bytes(5000, 1)}, {"d/", {}, 0}, {"s.bin", random_bytes(700, 2), 0}, {"b.txt", text_bytes(90, 3)}};
    struct Case {
        const char* name;
        TestZipOptions options;
        bool zip64 = false;
        // What has to be added to the archive's own offsets to get positions in the file: 0 if
        // they already count from the start of the file, 333 if they count from behind the stub.
        uint64_t base = 0;
    };
    const Bytes sfx = random_bytes(333, 9);
    const Case cases[] = {
        {"plain", {}},
        {"streaming, directory reordered", {.streaming = true, .directory_order = {2, 0, 3, 1}}},
        {"stub in front, offsets from the file", {.prefix = sfx}},
        {"stub in front, offsets from the archive", {.prefix = sfx, .offsets_from_archive = true}, false, 333},
        {"comment", {.comment = "a comment"}},
        {"ZIP64 end records", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file = make_test_zip(members, c.options);
        if (c.zip64) file = to_zip64(file);
        ZipArchive zip;
        std::string why;
        ASSERT_TRUE(parse_zip(file, &zip, &why)) << why;
        EXPECT_EQ(zip.zip64, c.zip64);
        EXPECT_EQ(zip.base, c.base);
        EXPECT_EQ(zip.end, file.size());
        ASSERT_EQ(zip.members.size(), members.size());
        // Header offsets are expected as positions in the file, so the first member stands right
        // behind the stub in both stub cases, whatever the archive's own offsets count from.
        uint64_t expect_offset = c.options.prefix.size();
        for (size_t i = 0; i < members.size(); i++) {
            const ZipMember& m = zip.members[i];
            EXPECT_EQ(m.header_offset, expect_offset);
            // A local header has 30 fixed bytes, then the name; "a.txt" makes 35.
            EXPECT_EQ(m.header_len, 30 + members[i].name.size());
            EXPECT_EQ(m.method, members[i].method);
            EXPECT_EQ(m.uncompressed_size, members[i].data.size());
            // zip.members is expected in file order, with the place in the directory kept apart.
            // With the order {2, 0, 3, 1}, member 0 is named second and so has position 1.
            const size_t pos = c.options.directory_order.empty()
                                   ? i
                                   : std::find(c.options.directory_order.begin(), c.options.directory_order.end(), i) -
                                         c.options.directory_order.begin();
            EXPECT_EQ(m.directory_position, pos);
            // Flag bit 3 marks a member whose checksum and sizes follow its data, here in a
            // descriptor of 16 bytes: four fields of 4 bytes, the signature among them. The next
            // local header must start right after it.
            expect_offset = m.data_offset() + m.compressed_size + ((m.flags & 8) ? 16 : 0);
        }
        // After the last member the running offset has to meet the directory, so the members leave
        // no gap.
        EXPECT_EQ(expect_offset, zip.directory_offset);
    }
    // Damaged archives are refused with a reason.
    const Bytes good = make_test_zip(members);
    // Places are counted from the file's end, where the end record takes the last 22 bytes: size -
    // 6 is its offset 16, the directory offset, and size - 12 its offset 10, the entry count, set
    // to 3 although there are four members.
    const std::function<void(Bytes*)> damage[] = {
        [](Bytes* f) { f->resize(f->size() - 1); },                         // end record cut
        [](Bytes* f) { put_le32(&(*f)[f->size() - 6], 0x7FFFFFFF); },       // directory offset
        [](Bytes* f) { (*f)[0] = 'X'; },                                   // first local header
        [](Bytes* f) { put_le16(&(*f)[f->size() - 12], 3); },              // entry count
    };
    for (const auto& d : damage) {
        // Each kind of damage gets a fresh copy, so a refusal has one cause only.
        Bytes f = good;
        d(&f);
        ZipArchive zip;
        std::string why;
        EXPECT_FALSE(parse_zip(f, &zip, &why));
        EXPECT_FALSE(why.empty());
    }
}

TEST(DeflateAnalysis, FlushPatterns) {
    const Bytes data = text_bytes(30000, 5);
    // What the encoder is given, then what can be read back from the stream. Sync flush (2) and
    // full flush (3) leave the same mark, so both come back as possible modes, while partial flush
    // (1) has its own. With a step of 30000, the length of the data, the only flush comes at the
    // end, so no step is reported.
    struct Case {
        uint32_t feed_step;
        int flush;
        uint32_t want_step;
        std::vector<int> want_modes;
    };
    const Case cases[] = {
        {0, 0, 0, {}},          {4096, 2, 4096, {2, 3}}, {4096, 3, 4096, {2, 3}}, {5000, 1, 5000, {1}},
        {30000, 2, 0, {2, 3}},  {0, 1, 0, {1}},
    };
    for (const Case& c : cases) {
        // One number for both settings: a step of 4096 with flush 2 shows as 40962.
        SCOPED_TRACE(c.feed_step * 10 + c.flush);
        const Bytes s = tuned_bytes(data, {.feed_step = c.feed_step, .flush = c.flush});
        DeflateTrace t;
        // The trace reads raw deflate, so the two bytes of the zlib header are skipped.
        ASSERT_TRUE(trace_deflate(std::span<const uint8_t>(s).subspan(2), &t));
        // The 6 bytes are the header's 2 and the checksum's 4; the trace has to stop right before
        // the checksum.
        EXPECT_EQ(t.consumed, s.size() - 6);
        EXPECT_TRUE(t.blocks.back().final);
        EXPECT_EQ(t.blocks.back().data_end, data.size());
        const FlushPattern f = flush_pattern(t, data.size());
        EXPECT_EQ(f.feed_step, c.want_step);
        EXPECT_EQ(f.flush_modes, c.want_modes);
    }
    DeflateTrace t;
    // Bits are read from the lowest up: in 0x07 the first is the final flag and the next two give
    // type 3, which deflate does not define.
    const Bytes broken = {0x07, 0x00}; // block type 3
    EXPECT_FALSE(trace_deflate(broken, &t));
}

// The symbol trace of streams the system zlib made: replayed, the symbols give the data
// back, each at the position it claims, in its block; a short stream's symbols are
// exactly the ones its matches must be.
TEST(DeflateAnalysis, TracesSymbols) {
    const Bytes abc = bytes_of("abcabcabcabcabcabcabcabcabcabc"); // 30 bytes
    struct Case {
        const char* name;
        Bytes data;
        int level, strategy;
        bool all_literals;  // no match at all (Huffman only, stored)
        bool distance_one;  // matches of distance 1 only (run-length)
    };
    const Case cases[] = {
        {"text, level 1", text_bytes(50000, 1), 1, 0, false, false},
        {"text, level 6", text_bytes(50000, 2), 6, 0, false, false},
        {"text, level 9, several blocks", text_bytes(300000, 3), 9, 0, false, false},
        {"fixed codes", text_bytes(20000, 4), 6, 4, false, false},
        {"Huffman only", text_bytes(20000, 5), 6, 2, true, false},
        {"run lengths", bytes_of(std::string(5000, 'x') + std::string(3000, 'y')), 6, 3, false, true},
        {"stored", text_bytes(20000, 6), 0, 0, true, false},
        {"literals only", random_bytes(3000, 7), 6, 0, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes s = zlib_deflate(c.data, c.level, -15, 8, c.strategy);
        DeflateTrace t;
        // The last argument asks for the symbols. The stream is raw, so the whole of it has to be
        // consumed.
        ASSERT_TRUE(trace_deflate(s, &t, true));
        EXPECT_EQ(t.consumed, s.size());
        // Replayed block by block: a stored block's bytes come as they are.
        Bytes replay;
        // The symbols of all blocks stand in one list, each with its block's index, so next runs
        // on from block to block and is not reset.
        size_t next = 0;
        for (size_t i = 0; i < t.blocks.size(); i++) {
            const DeflateBlock& b = t.blocks[i];
            ASSERT_EQ(b.data_start, replay.size());
            // A stored block has no symbols, so its bytes are taken from the original data. For
            // such a block the replay checks only the range it claims, not its contents.
            if (b.type == 0) {
                replay.insert(replay.end(), c.data.begin() + b.data_start, c.data.begin() + b.data_end);
                continue;
            }
            uint32_t in_block = 0;
            // Stops at the first symbol of another block. One with a wrong block index would end
            // the loop early and show in the count below or in the symbols left over at the end.
            for (; next < t.symbols.size() && t.symbols[next].block == i; next++, in_block++) {
                const DeflateSymbol& y = t.symbols[next];
                ASSERT_EQ(y.position, replay.size());
                // Distance 0 marks a literal; a match has a distance of at least 1.
                if (y.distance == 0) {
                    EXPECT_EQ(y.length, 1);
                    replay.push_back(y.literal);
                    continue;
                }
                EXPECT_FALSE(c.all_literals);
                if (c.distance_one) {
                    EXPECT_EQ(y.distance, 1);
                }
                // Deflate has no match shorter than 3 bytes.
                ASSERT_GE(y.length, 3);
                // A match may not reach back before the start of the data; the index in the copy
                // below would wrap around.
                ASSERT_LE(y.distance, replay.size());
                // Copied byte by byte, because a match may be longer than its distance and read
                // bytes it has just written: distance 3 and length 26 go on repeating the same
                // three letters. The size grows with each byte, so the source moves along.
                for (int k = 0; k < y.length; k++) replay.push_back(replay[replay.size() - y.distance]);
            }
            EXPECT_EQ(in_block, b.symbols) << "block " << i;
            EXPECT_EQ(replay.size(), b.data_end) << "block " << i;
        }
        // Every symbol must have been claimed by some block.
        EXPECT_EQ(next, t.symbols.size());
        EXPECT_TRUE(replay == c.data);
        if (c.level == 0) {
            EXPECT_TRUE(t.symbols.empty());
        }
    }

    DeflateTrace t;
    ASSERT_TRUE(trace_deflate(zlib_deflate(abc, 6, -15), &t, true));
    // zlib's lazy matching emits the fourth byte as a literal too, then one match to the
    // end.
    ASSERT_EQ(t.symbols.size(), 5u);
    const char letters[] = "abca";
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(t.symbols[i].position, static_cast<uint64_t>(i));
        EXPECT_EQ(t.symbols[i].literal, letters[i]);
        EXPECT_EQ(t.symbols[i].distance, 0);
    }
    // Four literals and a match of 26 make up the 30 bytes. The match starts at position 4, so it
    // copies from position 1, three bytes back.
    EXPECT_EQ(t.symbols[4].position, 4u);
    EXPECT_EQ(t.symbols[4].length, 26);
    EXPECT_EQ(t.symbols[4].distance, 3);
    // Without asking, no symbols.
    ASSERT_TRUE(trace_deflate(zlib_deflate(abc, 6, -15), &t));
    EXPECT_TRUE(t.symbols.empty());
    EXPECT_EQ(t.blocks.size(), 1u);
}

TEST(DeflateAnalysis, FindsZlibSettings) {
    const Bytes text = text_bytes(60000, 7);
    struct Case {
        const char* name;
        std::function<Bytes(const Bytes&)> make;
        // Whether any settings are expected to give the stream back, and whether they do so only
        // with its last bytes stored as a patch.
        bool found = true;
        bool tail_patch = false;
    };
    // Settings are captured by copy, because the maker is called long after the call that built it
    // has returned.
    auto tuned = [](TunedCall c) { return [c](const Bytes& d) { return tuned_bytes(d, c); }; };
    auto system = [](int level, int wbits = 15, int mem = 8) {
        return [=](const Bytes& d) { return zlib_deflate(d, level, wbits, mem); };
    };
    const Case cases[] = {
        {"system level 1", system(1)},
        {"system level 2", system(2)},
        {"system level 3", system(3)},
        {"system level 4", system(4)},
        {"system level 5", system(5)},
        {"system level 6", system(6)},
        {"system level 7", system(7)},
        {"system level 8", system(8)},
        {"system level 9, window 9, memory 9", system(9, 9, 9)},
        {"system level 6, memory 2", system(6, 15, 2)},
        {"block truncation", tuned({.level = 6, .truncate = 1})},
        {"minimum match 4", tuned({.level = 9, .min_match = 4})},
        {"sync flush every 4 KiB", tuned({.feed_step = 4096, .flush = 2})},
        {"full flush every 10000 bytes", tuned({.level = 1, .feed_step = 10000, .flush = 3})},
        {"partial flush every 8 KiB", tuned({.level = 4, .feed_step = 8192, .flush = 1})},
        {"another ending",
         [](const Bytes& d) {
             // Two bytes longer, with ten other bytes before the trailer.
             Bytes s = tuned_bytes(d, {});
             // The last 4 bytes are the checksum. Cutting 12 takes them and 8 bytes of deflate
             // data; ten others and the checksum go back on, so the length changes by -12 + 10 + 4
             // = 2.
             Bytes end(s.end() - 4, s.end());
             s.resize(s.size() - 12);
             append_bytes(&s, bytes_of("0123456789"));
             append_bytes(&s, end);
             return s;
         },
         true, true},
        {"stored blocks of 1000 bytes", hand_stored_stream, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes stream = c.make(text);
        ZlibEntry e;
        SearchCounters counters;
        // The null pointer means there are no earlier settings to start from, so the search has to
        // find them from the stream and its data alone.
        ASSERT_EQ(find_zlib_parameters(stream, text, nullptr, &e, &counters), c.found);
        if (!c.found) continue;
        EXPECT_EQ(e.has_tail_patch != 0, c.tail_patch);
        EXPECT_EQ(e.data_len, text.size());
        // Encoded into a buffer larger than the data and cut to the returned length afterwards;
        // the comparison covers the length as well as the bytes.
        Bytes out(text.size() + ZLIB_OUTPUT_SLACK);
        uint32_t len = 0;
        // The settings found are put through the encoder that works from a ZlibEntry, so the entry
        // itself is tested and not just the search's own verdict. A line of 0 means no error.
        ASSERT_EQ(zlib_entry_encode(&e, text.data(), out.data(), &len).line, 0u);
        out.resize(len);
        EXPECT_TRUE(out == stream);
        if (c.tail_patch) continue;
        // Found again at once from its own settings.
        ZlibEntry again;
        SearchCounters c2;
        // With the entry passed in as the starting point, its settings must be tried first and
        // match, so exactly one candidate is counted.
        ASSERT_TRUE(find_zlib_parameters(stream, text, &e, &again, &c2));
        EXPECT_EQ(c2.candidates, 1u);
    }
}

TEST(DeflateAnalysis, FindsRawSettings) {
    // The data ends with a repeat of 400 bytes that also stands 5000 and 7777 bytes back,
    // so its last match runs to the end and either distance decodes right.
    // Text with random stretches: enough symbols for several blocks, so that memory
    // levels differ in where blocks end.
    Bytes text;
    // Each round uses its own seed, so the stretches differ. The loop stops with the first round
    // that brings the text to 90000 bytes or more.
    for (uint32_t i = 0; text.size() < 90000; i++) {
        append_bytes(&text, text_bytes(1000, i));
        append_bytes(&text, random_bytes(100, i));
    }
    const Bytes repeat = random_bytes(400, 9);
    // Both copies are placed before the repeat is appended, so their distances count from where
    // the final repeat will begin. They do not overlap: the first ends 7377 bytes before that
    // point, the second starts 5000 before it.
    std::copy(repeat.begin(), repeat.end(), text.end() - 7777);
    std::copy(repeat.begin(), repeat.end(), text.end() - 5000);
    append_bytes(&text, repeat);
    struct Case {
        const char* name;
        std::function<Bytes(const Bytes&)> make;
        // Used only to name the case in the trace. The flags found are not compared with these,
        // since other settings may give the same bytes.
        uint8_t flags;
        // 0 leaves the last match as the encoder finds it; any other value is the distance the
        // writer used for it.
        uint32_t end_match_distance = 0;
    };
    std::vector<Case> cases;
    // Six cases, each level with both memory levels.
    for (int level : {1, 6, 9})
        for (int mem : {8, 9})
            cases.push_back({"system", [=](const Bytes& d) { return zlib_deflate(d, level, -15, mem); },
                             descriptor_flags(level, mem, false)});
    cases.push_back({"Info-ZIP's buffers and block check",
                     [](const Bytes& d) { return tuned_bytes(d, {.level = 9, .window_bits = -15, .mem_level = 25, .truncate = 1}); },
                     descriptor_flags(9, 25, true)});
    cases.push_back({"hash of 16 bits",
                     [](const Bytes& d) { return tuned_bytes(d, {.level = 5, .window_bits = -15, .mem_level = 24}); },
                     descriptor_flags(5, 24, false)});
    cases.push_back({"own distance for the last match",
                     [](const Bytes& d) { return tuned_bytes(d, {.window_bits = -15, .end_match_distance = 7777}); },
                     descriptor_flags(6, 8, false), 7777});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.flags));
        const Bytes stream = c.make(text);
        RawParameters p;
        SearchCounters counters;
        ASSERT_TRUE(find_raw_parameters(stream, text, nullptr, -1, &p, &counters));
        // Encoded again from nothing but the result: level, memory level and truncation are
        // unpacked from the flags, and the distance of the last match is passed on as found.
        const Bytes again = tuned_bytes(text, {.level = descriptor_level(p.flags), .window_bits = -15,
                                               .mem_level = descriptor_mem_level(p.flags),
                                               .truncate = descriptor_truncate(p.flags),
                                               .end_match_distance = p.end_match_distance});
        EXPECT_TRUE(again == stream);
        // Settings that give the same bytes are as good as the writer's own.
        EXPECT_EQ(p.end_match_distance, c.end_match_distance);
    }
    RawParameters p;
    SearchCounters counters;
    // A shorter piece of the text is enough for a search that is expected to fail.
    const Bytes small(text.begin(), text.begin() + 20000);
    const Bytes stored = hand_stored_stream(small);
    // The 2 header bytes and 4 checksum bytes are taken off, which leaves the raw stored blocks.
    EXPECT_FALSE(find_raw_parameters(std::span<const uint8_t>(stored).subspan(2, stored.size() - 6), small, nullptr, -1,
                                     &p, &counters));
}

// The file's bytes as the plan's pieces give them back, each stage through the stub's
// rebuild code.
void expect_plan_rebuilds(const FilePlan& plan, const Bytes& file) {
    // The pieces have to cover the file in order, without gap or overlap: each begins where the
    // one before ended, and the last ends with the file.
    uint64_t at = 0;
    for (const FilePiece& p : plan.pieces) {
        EXPECT_EQ(p.begin, at);
        EXPECT_LE(p.begin, p.end);
        // Type 0 is a plain piece, whose bytes go in as they are, so there is nothing to rebuild.
        if (p.type) {
            EXPECT_TRUE(rebuild_matches(p.type, p.input, p.record,
                                        std::span<const uint8_t>(file).subspan(p.begin, p.end - p.begin)));
        }
        at = p.end;
    }
    EXPECT_EQ(at, file.size());
}

TEST(DeflateAnalysis, PlansFiles) {
    // Three of these are deflated: a.txt, the empty e.txt and b.txt. The directory and s.bin are
    // stored, which is why the cases below find 3 streams.
    const std::vector<TestZipMember> members = {{"a.txt", text_bytes(70000, 1)},
                                                {"d/", {}, 0},
                                                {"s.bin", random_bytes(2000, 2), 0},
                                                {"e.txt", {}},
                                                {"b.txt", text_bytes(5000, 3), 8, 9, 9}};
    std::vector<TestZipMember> with_stored_deflate = members;
    // A member marked as deflated whose data are stored blocks of 1000 bytes. It counts as found
    // but not as rebuilt, hence 4 and 3 below.
    const Bytes odd = random_bytes(30000, 4);
    with_stored_deflate.push_back({"odd.bin", odd, 8, 6, 8, stored_blocks(odd, 1000)});
    // Streams at levels 6, 2 and 9; the last with the header of level 6, as some writers
    // put it whatever their level: only the stream list rebuilds that one.
    Bytes zlib_file = random_bytes(100, 5);
    for (int level : {6, 2, 9}) {
        // The level also serves as the seed, so the three streams hold different texts.
        Bytes s = zlib_deflate(text_bytes(20000, level), level);
        // 0x78 0x9C is still a valid header and the checksum covers only the data, so the stream
        // inflates as before; only the level its header claims is wrong.
        if (level == 9) s[1] = 0x9C;
        append_bytes(&zlib_file, s);
        append_bytes(&zlib_file, random_bytes(37, level));
    }
    struct Case {
        const char* name;
        Bytes file;
        const char* form;
        uint32_t found, rebuilt;
        // Pieces that are not plain. One stage can cover several streams, so the number is not
        // that of the streams rebuilt.
        uint32_t stages;
    };
    const Case cases[] = {
        {"streaming archive", make_test_zip(members, {.streaming = true}), "ZIP", 3, 3, 1},
        {"streaming archive behind a stub",
         make_test_zip(members, {.streaming = true, .prefix = random_bytes(500, 6), .offsets_from_archive = true}), "ZIP",
         3, 3, 1},
        {"streaming archive, offsets from the file", make_test_zip(members, {.streaming = true, .prefix = random_bytes(500, 6)}),
         "ZIP streams", 3, 3, 1},
        {"classic archive", make_test_zip(members), "ZIP streams", 3, 3, 1},
        {"member no setting rebuilds", make_test_zip(with_stored_deflate, {.streaming = true}), "ZIP streams", 4, 3, 1},
        {"zlib streams, one with a header of another level", zlib_file, "zlib streams", 3, 3, 2},
        {"nothing deflated", random_bytes(5000, 7), "", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SearchCounters counters;
        const FilePlan plan = plan_file(c.file, {}, &counters);
        EXPECT_EQ(plan.report.form, c.form) << plan.report.note;
        EXPECT_EQ(plan.report.streams_found, c.found);
        EXPECT_EQ(plan.report.streams_rebuilt, c.rebuilt);
        // No stage may have been planned and then dropped because its trial rebuild gave other
        // bytes.
        EXPECT_EQ(plan.report.verify_failures, 0u);
        uint32_t stages = 0;
        for (const FilePiece& p : plan.pieces) stages += p.type != 0;
        EXPECT_EQ(stages, c.stages);
        expect_plan_rebuilds(plan, c.file);
    }
}

// The members of one archive are searched side by side, but each still starts from the
// settings of the last member rebuilt before it, as a search member by member does: an
// archive whose writer changes its settings more often than the tries ahead follow, with
// small members that several settings rebuild alike, gets the plan of the search in
// order, on one thread and on eight.
TEST(DeflateAnalysis, ArchiveSearchedSideBySideGivesTheSearchInOrder) {
    std::vector<TestZipMember> members;
    // Ten levels, used twice over the twenty rounds. Neighbours always differ, so the settings of
    // the last member rebuilt are seldom right for the next large one.
    const int levels[] = {6, 1, 9, 1, 2, 6, 1, 9, 2, 1};
    for (size_t i = 0; i < 20; i++) {
        members.push_back({"m" + std::to_string(i), text_bytes(3000 + 211 * i, static_cast<uint32_t>(i)), 8,
                           levels[i % 10]});
        // Only 40 bytes long, so several settings give the same stream and the one chosen depends
        // on the search's starting point. A wrong starting point shows here, in the record,
        // although the bytes still come out right.
        members.push_back({"s" + std::to_string(i), text_bytes(40, static_cast<uint32_t>(100 + i)), 8, 9});
    }
    const Bytes odd = random_bytes(20000, 99);
    // Put in the middle, as eighth member, a stream that cannot be rebuilt: the member after it
    // has to start from the settings found before it.
    members.insert(members.begin() + 7, {"odd.bin", odd, 8, 6, 8, stored_blocks(odd, 1000)});
    const Bytes zip = make_test_zip(members);

    // The search in order, by hand.
    ZipArchive archive;
    std::string why;
    ASSERT_TRUE(parse_zip(zip, &archive, &why)) << why;
    // Sized once before the loop, because the items keep pointers into it and growing it would
    // leave them dangling.
    std::vector<Bytes> data(archive.members.size());
    std::vector<RebuiltStream> items;
    RawParameters hint;
    bool have_hint = false;
    for (size_t i = 0; i < archive.members.size(); i++) {
        const ZipMember& m = archive.members[i];
        size_t consumed = 0;
        const std::span<const uint8_t> region = std::span<const uint8_t>(zip).subspan(m.data_offset());
        // The region runs on to the end of the archive; inflating finds where the stream really
        // ends, and only that part is searched.
        ASSERT_TRUE(inflate_stream(region, false, 1u << 20, &data[i], &consumed));
        RebuiltStream r;
        SearchCounters counters;
        // A failed search leaves the hint alone and adds no item, so the next member starts from
        // the last success. Before the first success there is no hint.
        if (!find_raw_parameters(region.first(consumed), data[i], have_hint ? &hint : nullptr, -1, &r.raw, &counters))
            continue;
        hint = r.raw;
        have_hint = true;
        r.start = m.data_offset();
        r.length = consumed;
        r.data = &data[i];
        items.push_back(r);
    }
    // Twenty rounds of two members; the inserted one is left out.
    ASSERT_EQ(items.size(), 40u);
    const FilePiece want = stream_list_piece(zip, items);

    for (unsigned threads : {1u, 8u}) {
        SCOPED_TRACE(threads);
        build_pool_set_threads(threads);
        SearchCounters counters;
        const FilePlan plan = plan_file(zip, {}, &counters);
        // Put back before the checks, so that a failing ASSERT cannot leave this thread count to
        // later tests.
        build_pool_set_threads(0);
        EXPECT_EQ(plan.report.streams_found, 41u);
        EXPECT_EQ(plan.report.streams_rebuilt, 40u);
        const FilePiece* got = nullptr;
        for (const FilePiece& p : plan.pieces)
            if (p.type) got = &p;
        ASSERT_NE(got, nullptr);
        // Record and input are compared, not just the rebuilt file: settings chosen from another
        // starting point could give the same file with a different record.
        EXPECT_TRUE(got->record == want.record);
        EXPECT_TRUE(got->input == want.input);
        expect_plan_rebuilds(plan, zip);
    }
}

// A verified stage that would not pack smaller than the bytes it gives back stays plain.
TEST(DeflateAnalysis, KeepsPlainWhatDoesNotPay) {
    // Random bytes do not shrink, so the data behind this stream pack no smaller than the stream
    // itself. The 500 bytes in front make the stream start inside the file.
    Bytes random_level1 = random_bytes(500, 1);
    append_bytes(&random_level1, zlib_deflate(random_bytes(100000, 2), 1));
    struct Case {
        const char* name;
        Bytes file;
        bool only_paying;
        uint32_t rebuilt, not_paying;
    };
    const Case cases[] = {
        {"text at level 9: pays", zlib_deflate(text_bytes(200000, 3), 9), true, 1, 0},
        {"random bytes at level 1: does not", random_level1, true, 0, 1},
        {"random bytes at level 1, estimate off", random_level1, false, 1, 0},
        {"random bytes, small: not estimated", zlib_deflate(random_bytes(9000, 4), 1), true, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // only_paying turns the size estimate on or off. With it off, the same file that was kept
        // plain has its stream rebuilt.
        OptimizeOptions options;
        options.only_paying = c.only_paying;
        SearchCounters counters;
        const FilePlan plan = plan_file(c.file, options, &counters);
        EXPECT_EQ(plan.report.streams_found, 1u);
        EXPECT_EQ(plan.report.streams_rebuilt, c.rebuilt);
        EXPECT_EQ(plan.report.not_paying, c.not_paying);
        // A file whose only stream stays plain reports no form at all.
        EXPECT_EQ(plan.report.form, c.rebuilt ? "zlib streams" : "");
        // Holds for the plain plans too, where it checks that the pieces still cover the whole
        // file.
        expect_plan_rebuilds(plan, c.file);
        // Built by hand from the one file: the totals are separate fields and do not follow from
        // the file list by themselves.
        OptimizeReport report;
        report.files.push_back(plan.report);
        report.streams_found = 1;
        report.not_paying = plan.report.not_paying;
        const std::string text = format_optimize_report(report, true);
        // The line about pieces kept plain must appear when there is one and be absent otherwise.
        EXPECT_EQ(text.find("1 rebuilt pieces kept plain") != std::string::npos, c.not_paying == 1) << text;
    }
}

TEST(DeflateAnalysis, TrialRebuildCatchesWrongRecords) {
    const Bytes data = text_bytes(10000, 3);
    const Bytes stream = zlib_deflate(data, 6);
    // Cleared first, so the fields not set here, such as the tail patch, are zero.
    ZlibEntry e = {};
    e.data_len = static_cast<uint32_t>(data.size());
    e.params = zlib_params(6, 15, 8, false, 0);
    Bytes record(ZLIB_ENTRY_SIZE);
    put_zlib_entry(&e, record.data());
    EXPECT_TRUE(rebuild_matches(5, data, record, stream));
    // One level off: the record can be read and the encoder runs, so only comparing the bytes can
    // tell that it is wrong.
    e.params = zlib_params(5, 15, 8, false, 0);
    put_zlib_entry(&e, record.data());
    EXPECT_FALSE(rebuild_matches(5, data, record, stream));              // other bytes
    // The right level is put back first, so the length is the only fault left: it claims one byte
    // more than the input holds.
    e.params = zlib_params(6, 15, 8, false, 0);
    e.data_len += 1;
    put_zlib_entry(&e, record.data());
    EXPECT_FALSE(rebuild_matches(5, data, record, stream));              // reads past its input
    EXPECT_FALSE(rebuild_matches(13, data, {}, stream));                 // no terminator
}

TEST(DeflateAnalysis, OptimizesASpec) {
    TempDir t;
    make_dirs(t / "in/sub");
    // The folder holds 33 streams: one each in a.zip, b.bin and c.zip, and thirty in stored.bin
    // that no setting rebuilds. The text file has none, and the empty file has no bytes to
    // analyse.
    write_file(t / "in/a.zip", make_test_zip({{"x.txt", text_bytes(30000, 1)}}, {.streaming = true}));
    write_file(t / "in/sub/b.bin", zlib_deflate(text_bytes(30000, 2), 9));
    write_file(t / "in/sub/c.zip", make_test_zip({{"y.txt", text_bytes(30000, 3)}}));
    write_file(t / "in/sub/plain.txt", text_bytes(1000, 4));
    write_file(t / "in/sub/empty", {});
    Bytes many;
    // Each stream has its own seed, so the thirty are different data.
    for (int i = 0; i < 30; i++) append_bytes(&many, hand_stored_stream(text_bytes(3000, 10 + i)));
    write_file(t / "in/stored.bin", many);

    PackagePlan plan;
    std::string error;
    ASSERT_TRUE(scan_folder(t / "in", &plan.entries, &error)) << error;
    // optimize_deflate takes only a plan whose files still come from their sources; the last check
    // of this test leaves the flag out and is refused.
    plan.files_from_sources = true;
    OptimizeOptions options;
    // Limits what stored.bin costs: its streams all count as found, but after three failed
    // searches the rest are not tried.
    options.give_up_after = 3;
    options.threads = 3;
    // Progress comes one call at a time from the analysing threads: from 0 up to all the
    // data files' bytes, once per file after the first call.
    struct ProgressLog {
        std::vector<std::pair<uint64_t, uint64_t>> calls;
    } log;
    options.progress = [](void* opaque, uint64_t done, uint64_t total) {
        // Appends without a lock, which relies on the calls coming one at a time.
        static_cast<ProgressLog*>(opaque)->calls.push_back({done, total});
    };
    options.progress_opaque = &log;
    // Summed before the run, since optimize_deflate changes the plan.
    uint64_t data_bytes = 0;
    for (const PackEntry& e : plan.entries) data_bytes += e.size;
    OptimizeReport report;
    ASSERT_TRUE(optimize_deflate(&plan, options, &report, &error)) << error;
    // One call at the start and one for each of the five files with data; the empty file gets
    // none.
    ASSERT_EQ(log.calls.size(), 6u);
    EXPECT_EQ(log.calls.front().first, 0u);
    for (size_t i = 0; i < log.calls.size(); i++) {
        EXPECT_EQ(log.calls[i].second, data_bytes);
        // Strictly greater, as every call after the first adds the bytes of a file that has some.
        if (i) {
            EXPECT_GT(log.calls[i].first, log.calls[i - 1].first);
        }
    }
    EXPECT_EQ(log.calls.back().first, data_bytes);
    // The run clears the flag, so the plan no longer counts as reading its files from their
    // sources.
    EXPECT_FALSE(plan.files_from_sources);
    EXPECT_EQ(report.files.size(), 5u);
    EXPECT_EQ(report.streams_found, 33u);
    EXPECT_EQ(report.streams_rebuilt, 3u);
    EXPECT_EQ(report.stages, 3u);
    // Numbered per tag in stream order; the segment table last.
    std::vector<std::pair<uint32_t, uint32_t>> records;
    // Instances are counted for each tag on its own: the second ZIP record is number 1, although a
    // ZLIB record with number 0 stands between the two.
    for (const PackRecord& r : plan.records) records.push_back({r.tag, r.instance});
    const std::vector<std::pair<uint32_t, uint32_t>> want = {{TAG_ZIP, 0}, {TAG_ZLIB, 0}, {TAG_ZIP, 1}, {TAG_APOS, 0}};
    EXPECT_EQ(records, want);
    const std::string text = format_optimize_report(report, true);
    EXPECT_NE(text.find("sub/b.bin: zlib streams, 1 of 1"), std::string::npos) << text;
    EXPECT_NE(text.find("3 of 33 streams rebuilt"), std::string::npos) << text;
    // Searching stopped after three failures in stored.bin.
    EXPECT_LT(report.counters.candidates, 3u * 200);

    PackagePlan again;
    // Only the entries are copied; files_from_sources keeps its default, so the call must fail
    // before it does any work on them.
    again.entries = plan.entries;
    EXPECT_FALSE(optimize_deflate(&again, options, &report, &error)); // not from sources
}

} // namespace
