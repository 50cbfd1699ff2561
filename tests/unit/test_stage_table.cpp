// The stage table as both sides read it: rows a package can rely on, and the builder's
// trial of a piece through the row's rebuild on memory.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "builder/engine/optimize.h"
#include "package/format.h"
#include "stages/core/stage_table.h"
#include "stages/deflate/zlib_stage.h"
#include "support/deflate_fixtures.h"

namespace {

TEST(StageTable, RowsAreUsable) {
    size_t n = 0;
    const StageTypeRow* rows = stage_type_rows(&n);
    ASSERT_LE(n, MAX_STAGE_TYPES);
    std::set<uint32_t> types, tags;
    for (size_t i = 0; i < n; i++) {
        const StageTypeRow& r = rows[i];
        SCOPED_TRACE(r.name);
        EXPECT_TRUE(types.insert(r.type).second) << "type twice";
        EXPECT_NE(r.type, SEG_FILE_START);
        EXPECT_NE(r.type, SEG_RESUME);
        EXPECT_EQ(find_stage_type(r.type), &r);
        EXPECT_EQ(stage_type_index(&r), i);
        // A row that finds its record needs a tag of its own, or two types would take
        // each other's records.
        if (r.record != StageRecordRule::NONE) {
            EXPECT_NE(r.tag, 0u);
            EXPECT_TRUE(tags.insert(r.tag).second) << "tag twice";
        }
        if (i) {
            EXPECT_LT(rows[i - 1].type, r.type) << "rows in type order";
        }
    }
    EXPECT_EQ(find_stage_type(99), nullptr);
    EXPECT_EQ(find_stage_type(SEG_RESUME), nullptr);
}

// The builder proves a piece with the stub's own rebuild: the row of the piece's type.
TEST(StageTable, BuilderTrialRunsTheRowsRebuild) {
    const Bytes data = text_bytes(5000, 3);
    const Bytes pre = bytes_of("PRE");
    Bytes input = pre;
    append_bytes(&input, data);
    ZlibEntry e = {};
    e.prefix_len = static_cast<uint32_t>(pre.size());
    e.data_len = static_cast<uint32_t>(data.size());
    e.params = zlib_params(9, 15, 8, false, 0);
    uint8_t b[ZLIB_PATCHED_ENTRY_SIZE];
    const Bytes record(b, b + put_zlib_entry(&e, b));
    Bytes want = pre;
    append_bytes(&want, tuned_bytes(data, {.level = 9}));
    Bytes other_level = pre;
    append_bytes(&other_level, tuned_bytes(data, {.level = 1}));
    Bytes cut = want;
    cut.pop_back();

    struct Case {
        const char* name;
        uint32_t type;
        const Bytes& want;
        bool matches;
    } cases[] = {
        {"the stream the record makes", STAGE_ZLIB, want, true},
        {"a stream of other settings", STAGE_ZLIB, other_level, false},
        {"a stream one byte short", STAGE_ZLIB, cut, false},
        {"a type that is no stage", 99, want, false},
        {"another type's rebuild", STAGE_ZIP, want, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rebuild_matches(c.type, input, record, c.want), c.matches);
    }
}

} // namespace
