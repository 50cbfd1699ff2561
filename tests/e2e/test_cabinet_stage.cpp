// Stage type 2 (cabinets) run by the real stubs: each case is one file holding one
// cabinet stage (after optional plain bytes), with the stage's CAB\0 record; the file
// must come out as the cabinet the test wrote, or the run must end with the expected code.
#include <gtest/gtest.h>

#include <functional>

#include "builder/analysers/archive/cabinet.h"
#include "builder/engine/stream_layout.h"
#include "common/bytes.h"
#include "package/format.h"
#include "stages/archive/cabinet_stage.h"
#include "support/cabinet_fixtures.h"
#include "support/e2e_support.h"
#include "support/stub_runs.h"

namespace {

struct Built {
    Bytes prefix; // plain bytes in front of the stage, in the same file
    Bytes input;
    Bytes record;
    bool with_record = true;
    uint32_t second_instance = 0; // not 0: the record again under this instance
    Bytes want;
};

struct CabCase {
    const char* name;
    std::function<Built()> build;
    const char* error = nullptr; // the tail of the expected error code; null: success
};

Bytes record_of(int32_t type_override, const std::vector<uint16_t>& fixups = {}) {
    Bytes r(cab_record_size(static_cast<uint32_t>(fixups.size())));
    put_cab_record(type_override, fixups.data(), static_cast<uint32_t>(fixups.size()), r.data());
    return r;
}

// The stage input the builder makes for cab (instance 0, no trailing bytes).
Bytes input_of(const Bytes& cab) {
    CabinetInfo info;
    std::string why;
    EXPECT_TRUE(parse_cabinet(cab, 0, &info, &why)) << why;
    return cabinet_stage_input(cab, info, 0);
}

// Offset of the header block inside the stage input.
constexpr size_t H = 2;

std::vector<TestCabFile> three_files() {
    return {{"a.txt", text_bytes(70000, 1), 0}, {"b.bin", random_bytes(5000, 2), 0}, {"dir\\c.txt", text_bytes(40000, 3), 1}};
}

// A block whose last match ends at the block's end: it takes a fix-up.
Bytes ends_in_match() {
    Bytes b = random_bytes(100, 13);
    b.resize(CAB_BLOCK_SIZE, 0);
    append_bytes(&b, text_bytes(1000, 4));
    return b;
}

Built plain_case(const std::vector<TestCabFile>& files, const TestCabOptions& o) {
    Built b;
    b.want = make_test_cabinet(files, o);
    b.input = input_of(b.want);
    b.record = record_of(-1, o.fixups);
    return b;
}

// The override cases: the stored header says type 0, the record says MSZIP.
Built override_case(const Bytes& trailing, const Bytes& prefix) {
    Built b;
    TestCabOptions stored;
    stored.folder_types = {0, 0};
    TestCabOptions mszip;
    mszip.folder_types = {1, 1};
    b.prefix = prefix;
    b.input = input_of(make_test_cabinet(three_files(), stored));
    put_le32(&b.input[H + CFH_RESERVED3], static_cast<uint32_t>(trailing.size()));
    append_bytes(&b.input, trailing);
    b.record = record_of(1);
    b.want = prefix;
    append_bytes(&b.want, make_test_cabinet(three_files(), mszip));
    append_bytes(&b.want, trailing);
    return b;
}

const CabCase CASES[] = {
    {"MszipAndStoredFolders", [] { return plain_case(three_files(), {.folder_types = {1, 0}}); }},
    {"MszipFolderBehindAStoredFirstFolder", [] { return plain_case(three_files(), {.folder_types = {0, 1}}); }},
    {"NoFilesIsTheHeaderAlone", [] { return plain_case({}, {.folder_types = {}}); }},
    {"ReserveAreasAndBlockReserves",
     [] {
         return plain_case(three_files(), {.folder_types = {1, 1}, .reserve = true, .header_reserve = 6,
                                           .folder_reserve = 2, .block_reserve = 4});
     }},
    {"FixupsInListOrder",
     [] {
         return plain_case({{"m", ends_in_match(), 0}, {"n", ends_in_match(), 0}}, {.folder_types = {1}, .fixups = {7, 3}});
     }},
    {"TrailingBytesFollowTheCabinet",
     [] {
         Built b = plain_case(three_files(), {.folder_types = {1, 0}});
         const Bytes tail = bytes_of("the bytes after the cabinet");
         put_le32(&b.input[H + CFH_RESERVED3], static_cast<uint32_t>(tail.size()));
         append_bytes(&b.input, tail);
         append_bytes(&b.want, tail);
         return b;
     }},
    {"TypeOverrideRewritesTheHeaderAndKeepsTheTrailingBytes", [] { return override_case(bytes_of("TAIL"), {}); }},
    {"TypeOverrideLeavesTheBytesBeforeAnEmbeddedCabinet",
     [] { return override_case({}, bytes_of("bytes of the file in front of the cabinet")); }},
    {"HeaderShorterThanItsFixedPart",
     [] {
         Built b = plain_case(three_files(), {.folder_types = {1, 1}});
         put_le32(&b.input[H + CFH_RESERVED2], 20);
         return b;
     },
     ".6717.390.22.2.25021"},
    // 2.5 GiB: more than a 32-bit process can have at once, so a stub that took the
    // stated length at its word failed for want of memory instead of for the damage
    // (the stage's input ends while it still waits for header bytes).
    {"HeaderBlockStatedFarPastTheInput",
     [] {
         Built b = plain_case(three_files(), {.folder_types = {1, 1}});
         put_le32(&b.input[H + CFH_RESERVED2], 0xA0000000u);
         return b;
     },
     ".6717.660.20.2."},
    {"FileEntriesPastTheHeaderBlock",
     [] {
         Built b = plain_case(three_files(), {.folder_types = {1, 1}});
         put_le16(&b.input[H + CFH_FILE_COUNT], 40);
         return b;
     },
     ".6717.391.22.2.25021"},
    {"FolderIndexNamesNoFolder",
     [] {
         Built b = plain_case(three_files(), {.folder_types = {1, 0}});
         const uint32_t files_at = get_le32(&b.input[H + CFH_FILES_OFFSET]);
         put_le16(&b.input[H + files_at + CFFILE_FOLDER], 2);
         return b;
     },
     ".6717.392.22.2.25021"},
    // The file entry starts one byte before the folder entries, so its folder index is
    // folder 0's type's high byte and folder 1's first byte: valid as stored (0), but the
    // type override written into folder 0 makes it name folder 0xFF.
    {"FileEntryOverTheFolderEntriesNamesNoFolderOnceTheyAreWritten",
     [] {
         Built b = plain_case(three_files(), {.folder_types = {1, 0}});
         put_le32(&b.input[H + CFH_FILES_OFFSET], CAB_HEADER_FIXED - 1);
         put_le16(&b.input[H + CFH_FILE_COUNT], 1);
         b.input[H + CAB_HEADER_FIXED + CFFOLDER_SIZE] = 0;
         b.record = record_of(-2);
         return b;
     },
     ".6717.392.22.2.25021"},
    {"MoreFixupsThanTheListHolds",
     [] {
         Built b = plain_case(three_files(), {.folder_types = {1, 1}});
         b.record = record_of(-1, std::vector<uint16_t>(100, 1));
         put_le32(&b.record[4], CAB_MAX_FIXUPS + 1);
         b.record.resize(b.record.size() + 2 * CAB_MAX_FIXUPS);
         return b;
     },
     ".6717.2583.22.2.25021"},
    {"FixupListShorterThanItsCount",
     [] {
         Built b = plain_case(three_files(), {.folder_types = {1, 1}});
         b.record = record_of(-1, {1, 2, 3});
         b.record.resize(b.record.size() - 1);
         return b;
     },
     ".6717.2583.22.2.25021"},
    {"FixupDistanceZero",
     [] {
         Built b = plain_case({{"m", ends_in_match(), 0}}, {.folder_types = {1}, .fixups = {7}});
         b.record = record_of(-1, {0});
         return b;
     },
     ".6717.394.22.2.25021"},
    {"StoredHeaderThatTheBlocksDoNotFit",
     [] {
         Built b = plain_case(three_files(), {.folder_types = {1, 1}});
         put_le32(&b.input[H + CFH_CABINET_SIZE], get_le32(&b.input[H + CFH_CABINET_SIZE]) + 1);
         return b;
     },
     ".6717.395.22.2.25021"},
    {"NoRecordOfTheInstance",
     [] {
         Built b = plain_case(three_files(), {.folder_types = {1, 1}});
         b.with_record = false;
         return b;
     },
     ".6717.2582.22.2.25021"},
    // A builder that numbered on past 16 bits wrote instance 65536 as 0 into a cabinet's
    // input: that cabinet would take record 0, so the package is refused.
    {"RecordInstancePastSixteenBits",
     [] {
         Built b = plain_case(three_files(), {.folder_types = {1, 1}});
         b.second_instance = INPUT_RECORD_INSTANCES;
         return b;
     },
     ".6717.827.01.2."},
    {"RecordInstanceAtTheLastOfSixteenBits",
     [] {
         Built b = plain_case(three_files(), {.folder_types = {1, 1}});
         b.second_instance = INPUT_RECORD_INSTANCES - 1;
         return b;
     }},
    {"LzxWithoutTheCabinetLibrary",
     [] {
         Built b = plain_case(three_files(), {.folder_types = {1, 1}});
         b.record = record_of(0x1503);
         return b;
     },
     ".50.480.22.2.25021"},
};

class CabinetStage : public StubCaseTest {};

// A one-file package whose file is the case's cabinet stage; dlls, when given, is the
// package's DLLS record.
PackagePlan cabinet_plan(const Built& b, const Bytes* dlls) {
    std::vector<PackRecord> records;
    if (b.with_record) records.push_back({TAG_CAB, 0, b.record});
    if (b.second_instance) records.push_back({TAG_CAB, b.second_instance, b.record});
    if (dlls) records.push_back({TAG_DLLS, 0, *dlls});
    return one_file_plan("rebuilt.cab", static_cast<uint32_t>(b.want.size()), stage_chain({2}, b.input, b.prefix), records);
}

TEST_P(CabinetStage, Rebuilds) {
    const CabCase& c = CASES[std::get<1>(GetParam())];
    const Built b = c.build();
    expect_file_rebuilt(target(), cabinet_plan(b, nullptr), "rebuilt.cab", b.want, c.error);
}

INSTANTIATE_CASES_ON_EVERY_STUB(CabinetStage, CASES);

// --- the cabinet-library path (Windows) ------------------------------------------------

Bytes dlls_record(const Bytes& first, const Bytes& second = {}) {
    Bytes r(4);
    put_le32(r.data(), static_cast<uint32_t>(first.size()));
    append_bytes(&r, first);
    Bytes n(4);
    put_le32(n.data(), static_cast<uint32_t>(second.size()));
    append_bytes(&r, n);
    append_bytes(&r, second);
    return r;
}

Bytes win32_file(const std::string& name) { return read_file(std::string(TROV_WIN32_DIR) + "/" + name); }

struct LibraryBuilt {
    Built cab;
    Bytes dlls;
    bool with_dlls = true;
};

// An LZX cabinet as the package holds it: the record makes the first folder LZX with a
// 2^21 window.  Wine's cabinet library makes no LZX folders; the test build of the shim
// asks it for stored ones, so the cabinet that comes back is the stored cabinet of the
// same files, byte for byte.
LibraryBuilt lzx_case(const std::vector<TestCabFile>& files, const TestCabOptions& stored) {
    LibraryBuilt b;
    b.cab.want = make_test_cabinet(files, stored);
    b.cab.input = input_of(b.cab.want);
    b.cab.record = record_of(0x1503);
    b.dlls = dlls_record(win32_file("fci_test_shim.dll"));
    return b;
}

std::vector<TestCabFile> library_files() {
    return {{"one.txt", text_bytes(50000, 21), 0}, {"two.bin", random_bytes(3000, 22), 0}, {"three.txt", text_bytes(9000, 23), 1}};
}

uint32_t first_file_entry(const Built& b) { return static_cast<uint32_t>(H + get_le32(&b.input[H + CFH_FILES_OFFSET])); }

struct LibraryCase {
    const char* name;
    std::function<LibraryBuilt()> build;
    const char* error = nullptr;
};

const LibraryCase LIBRARY_CASES[] = {
    {"ShimHandsTheCabinetToTheSystemLibrary", [] { return lzx_case(library_files(), {.folder_types = {0, 0}}); }},
    {"SecondShimChosenByTheHeaderBit",
     [] {
         LibraryBuilt b = lzx_case(library_files(), {.folder_types = {0, 0}});
         b.cab.input[H + CFH_RESERVED1] |= 1;
         b.dlls = dlls_record(win32_file("hold_mutex.exe"), win32_file("fci_test_shim.dll"));
         return b;
     }},
    {"StoredHeaderReserveReplacesTheLibrarys",
     [] { return lzx_case(library_files(), {.folder_types = {0, 0}, .reserve = true, .header_reserve = 6}); }},
    {"NoShimInThePackage",
     [] {
         LibraryBuilt b = lzx_case(library_files(), {.folder_types = {0, 0}});
         b.with_dlls = false;
         return b;
     },
     ".50.480.22.2.25021"},
    {"ShimWithoutTheExports",
     [] {
         LibraryBuilt b = lzx_case(library_files(), {.folder_types = {0, 0}});
         b.dlls = dlls_record(win32_file("hold_mutex.exe"));
         return b;
     },
     ".489.22.2.25021"},
    {"ShimRecordLengthPastItsEnd",
     [] {
         LibraryBuilt b = lzx_case(library_files(), {.folder_types = {0, 0}});
         put_le32(b.dlls.data(), static_cast<uint32_t>(b.dlls.size()));
         return b;
     },
     ".6717.478.22.2.25021"},
    {"NameTooLongForTheLibrary",
     [] {
         return lzx_case({{std::string(300, 'n'), text_bytes(100, 24), 0}}, {.folder_types = {0}});
     },
     ".6717.642.22.2.25021"},
    {"FileContinuedBothWays",
     [] {
         LibraryBuilt b = lzx_case(library_files(), {.folder_types = {0, 0}});
         put_le16(&b.cab.input[first_file_entry(b.cab) + CFFILE_FOLDER], CAB_FOLDER_CONTINUED_BOTH);
         return b;
     },
     ".6717.643.22.2.25021"},
    {"QuantumFolderIsRefused",
     [] {
         LibraryBuilt b = lzx_case(library_files(), {.folder_types = {0, 0}});
         put_le16(&b.cab.input[H + CAB_HEADER_FIXED + CFFOLDER_SIZE + CFFOLDER_TYPE], CAB_TYPE_QUANTUM);
         return b;
     },
     ".6717.644.22.2.25021"},
};

class WineCabinetLibrary : public ::testing::TestWithParam<size_t> {
protected:
    void SetUp() override {
        if (!wine_available()) GTEST_SKIP() << "no Windows build or no wine";
    }
};

TEST_P(WineCabinetLibrary, Rebuilds) {
    const LibraryCase& c = LIBRARY_CASES[GetParam()];
    const LibraryBuilt b = c.build();
    expect_file_rebuilt(Target::windows_stub, cabinet_plan(b.cab, b.with_dlls ? &b.dlls : nullptr), "rebuilt.cab",
                        b.cab.want, c.error);
}

INSTANTIATE_TEST_SUITE_P(Wine, WineCabinetLibrary, ::testing::Range<size_t>(0, std::size(LIBRARY_CASES)),
                         [](const ::testing::TestParamInfo<size_t>& info) { return std::string(LIBRARY_CASES[info.param].name); });

} // namespace
