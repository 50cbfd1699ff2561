// The encrypted string table stage: SAFER K-64 against its published known answer, the
// cipher feedback around it, the file layout the stage writes, the builder's decryption
// and its choice of files, and the inputs the stage must refuse.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "builder/analysers/archive/string_table.h"
#include "package/format.h"
#include "stages/archive/safer.h"
#include "stages/archive/string_table_stage.h"
#include "support/deflate_fixtures.h"
#include "support/memory_io.h"
#include "support/string_table_fixtures.h"

namespace {

TEST(Safer, PublishedKnownAnswer) {
    // Massey's example for SAFER K-64, 6 rounds.
    const uint8_t key[8] = {8, 7, 6, 5, 4, 3, 2, 1};
    uint8_t block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const uint8_t want[8] = {0xC8, 0xF2, 0x9C, 0xDD, 0x87, 0x78, 0x3E, 0xD9};
    SaferKey k;
    safer_k64_expand(key, 6, &k);
    safer_encrypt_block(&k, block);
    EXPECT_EQ(memcmp(block, want, 8), 0);
    EXPECT_TRUE(safer_k64_known_answer_holds());
}

TEST(Safer, SlotsAreEncryptedInCipherFeedbackFromTheIv) {
    const Bytes plain = random_bytes(21, 1);
    Bytes c = plain;
    string_slot_crypt(c.data(), static_cast<uint32_t>(c.size()), true);
    // C1 = P1 ^ E(IV), C2 = P2 ^ E(C1), C3 = P3 ^ E(C2) (its first 5 bytes only).
    SaferKey k;
    safer_k64_expand(STRING_KEY, 6, &k);
    uint8_t feedback[8];
    memcpy(feedback, STRING_IV, 8);
    for (size_t pos = 0; pos < plain.size(); pos += 8) {
        safer_encrypt_block(&k, feedback);
        for (size_t i = pos; i < pos + 8 && i < plain.size(); i++) EXPECT_EQ(c[i], plain[i] ^ feedback[i - pos]) << i;
        if (pos + 8 <= plain.size()) memcpy(feedback, &c[pos], 8);
    }
    Bytes back = c;
    string_slot_crypt(back.data(), static_cast<uint32_t>(back.size()), false);
    EXPECT_EQ(back, plain);
}

struct Layout {
    const char* name;
    bool large;
    std::vector<TestSlot> slots;
};

std::vector<Layout> layouts() {
    const std::u16string hello = u"Hello, world: a text of more than one block\r\n";
    return {
        {"1280 slots", false, {{0, 1, hello}, {7, 0xBEEF, u""}, {8, 2, hello}, {1279, 3, u"end\u00e9\u4e2d"}}},
        {"1536 slots", true, {{3, 9, u"x"}, {1280, 4, hello}, {1535, 5, u"last one\t"}}},
        {"one slot", false, {{640, 0x0102, u"twelve bytes"}}},
    };
}

TEST(StringTableStage, WritesTheFileLayoutAndTheBuilderReadsItBack) {
    for (const Layout& l : layouts()) {
        SCOPED_TRACE(l.name);
        const Bytes tail = random_bytes(33, 2);
        const Bytes plain = plain_string_table(l.large, l.slots, tail);
        const Bytes file = encrypted_string_table(plain);
        // Everything up to the bitmap is carried; the tail length is not written.
        const size_t bitmap_end = STRING_FIELDS_SIZE + 2 + 1536 + 3 * 6 + STRING_Y_SIZE + (l.large ? 192 : 160);
        ASSERT_EQ(file.size(), plain.size() - 4);
        EXPECT_TRUE(std::equal(file.begin(), file.begin() + bitmap_end, plain.begin()));
        EXPECT_TRUE(std::equal(tail.begin(), tail.end(), file.end() - tail.size()));
        size_t pos = bitmap_end;
        std::vector<Bytes> ciphertexts;
        for (const TestSlot& s : l.slots) {
            // Length and second field, most significant byte first.
            EXPECT_EQ(file[pos], s.text.size() >> 8);
            EXPECT_EQ(file[pos + 1], s.text.size() & 0xFF);
            EXPECT_EQ(file[pos + 2], s.second >> 8);
            EXPECT_EQ(file[pos + 3], s.second & 0xFF);
            pos += 4;
            ciphertexts.emplace_back(file.begin() + pos, file.begin() + pos + 2 * s.text.size());
            pos += 2 * s.text.size();
        }
        // The feedback restarts for every slot: equal texts give equal ciphertexts.
        if (l.slots.size() > 2 && l.slots[0].text == l.slots[2].text) {
            EXPECT_EQ(ciphertexts[0], ciphertexts[2]);
        }
        Bytes input;
        ASSERT_TRUE(string_table_stage_input(file, &input));
        EXPECT_EQ(input, plain);
    }
}

TEST(StringTableStage, TheBuilderTakesOnlyTablesOfTheProgramsKey) {
    const Layout l = layouts()[0];
    const Bytes file = encrypted_string_table(plain_string_table(false, l.slots, {1, 2, 3}));
    Bytes input;
    struct Case {
        const char* name;
        Bytes file;
    };
    // Texts another key made: after decryption with the program's key, noise.
    Bytes other_key = file;
    const size_t first_text = STRING_FIELDS_SIZE + 2 + 1536 + 18 + STRING_Y_SIZE + 160 + 4;
    for (size_t i = first_text; i < other_key.size() - 3; i++) other_key[i] ^= random_bytes(1, static_cast<uint32_t>(i))[0];
    Bytes cut = file;
    cut.resize(first_text + 3); // inside the first text
    const Case cases[] = {
        {"another key", other_key},
        {"cut inside a slot", cut},
        {"no present slot", encrypted_string_table(plain_string_table(false, {}, {4, 5}))},
        {"too short for the blocks", Bytes(500, 0)},
        {"random bytes", random_bytes(20000, 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(string_table_stage_input(c.file, &input));
    }
}

TEST(StringTableStage, PlausibleText) {
    struct Case {
        std::u16string text;
        bool plausible;
    };
    const Case cases[] = {
        {u"plain text\r\n\tand more", true}, {std::u16string(u"ends in zero\0", 13), true},
        {u"\U0001F600 paired", true},        {u"bell \a", false},
        {std::u16string(u"zero\0inside", 11), false}, {u"lone \xD800 high", false},
        {u"\xFFFF", false},
    };
    for (const Case& c : cases) {
        const std::u16string& t = c.text;
        Bytes b;
        for (char16_t ch : t) b.insert(b.end(), {static_cast<uint8_t>(ch), static_cast<uint8_t>(ch >> 8)});
        EXPECT_EQ(plausible_utf16(b.data(), static_cast<uint32_t>(t.size())), c.plausible);
    }
}

// Allocation number fail_at (from 1) fails.
int calls = 0, fail_at = 0;
void* nth_fails(size_t n) { return ++calls == fail_at ? nullptr : malloc(n); }

TEST(StringTableStage, RefusedInputEndsWithItsSiteAndWritesNothing) {
    const Bytes plain = plain_string_table(false, layouts()[0].slots, {7, 7});
    const size_t bitmap_end = STRING_FIELDS_SIZE + 2 + 1536 + 18 + STRING_Y_SIZE + 160;
    struct Case {
        const char* name;
        size_t keep;      // bytes of the input kept
        int fail_at;      // allocation that fails, 0 none
        unsigned line;
        uint32_t code;
    };
    // Allocations in order: block X, the slot list, the texts of the four slots, the tail.
    const Case cases[] = {
        {"cut inside the fields", 10, 0, 410, 6717},
        {"cut inside block X", 100, 0, 410, 6717},
        {"cut inside the bitmap", bitmap_end - 1, 0, 410, 6717},
        {"cut inside a slot's fields", bitmap_end + 2, 0, 410, 6717},
        {"cut inside a text", bitmap_end + 9, 0, 410, 6717},
        {"cut inside the tail length", plain.size() - 4, 0, 410, 6717},
        {"cut inside the tail", plain.size() - 1, 0, 410, 6717},
        {"no memory for block X", plain.size(), 1, 262, 0},
        {"no memory for the slots", plain.size(), 2, 284, 0},
        {"no memory for a text", plain.size(), 4, 291, 0},
        {"no memory for the tail", plain.size(), 7, 337, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryStageIo m;
        m.in.assign(plain.begin(), plain.begin() + c.keep);
        const StageIo io = m.io();
        calls = 0;
        fail_at = c.fail_at;
        const StageFailure f = string_table_run(&io, static_cast<uint32_t>(m.in.size()), nth_fails);
        EXPECT_EQ(f.line, c.line);
        EXPECT_EQ(f.code, c.code);
        EXPECT_FALSE(m.overrun) << "read past the input";
        EXPECT_TRUE(m.out.empty());
    }
}

} // namespace
