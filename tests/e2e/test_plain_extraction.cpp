// Packages of plain files, built by the builder library and extracted by the real stub:
// on Linux, and with the Windows stub under Wine.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "builder/package/folder_scan.h"
#include "package/format.h"
#include "support/e2e_support.h"
#include "support/stub_target.h"

namespace {

// Exit statuses carry the code's low 8 bits on Linux (and through Wine's process).
int status_of(uint32_t code) { return (code & 0xFF) ? static_cast<int>(code & 0xFF) : 1; }

// A linear congruential generator whose 32-bit state wraps, so a seed gives the same bytes on each
// run. Each byte is bits 16 to 23 of the new state: seed 5 becomes 1222621274, which shifted right
// by 16 is 18655, so the first byte is 0xDF. The result is noise that hardly compresses, the
// counterpart of text_like.
std::vector<uint8_t> pseudo_random(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
    return v;
}
// Text that compresses well but not to nothing.
std::vector<uint8_t> text_like(size_t n, uint32_t seed) {
    // Eight words, so that the mask with 7 below cannot index past the table; a change in their
    // number needs another way to pick.
    static const char* words[] = {"package ", "stub ", "deflate ", "the ", "of ", "window ", "folder\n", "setup "};
    std::vector<uint8_t> v;
    while (v.size() < n) {
        seed = seed * 1103515245 + 12345;
        const char* w = words[(seed >> 16) & 7];
        v.insert(v.end(), w, w + strlen(w));
    }
    // The last word may run past n, by up to 7 bytes for the eight-letter ones, and is cut here so
    // that the size is exact.
    v.resize(n);
    return v;
}
// x86 code with many calls and jumps: a real program where one is at hand.
std::vector<uint8_t> x86_code() {
    // The first path that yields any bytes wins. An empty read counts as "not installed", and the
    // stub itself then serves as the program.
    for (const char* p : {"/usr/lib/i386-linux-gnu/libc.so.6", "/usr/lib/x86_64-linux-gnu/libc.so.6"}) {
        std::vector<uint8_t> v = read_file(p);
        if (!v.empty()) return v;
    }
    return read_file(linux_stub());
}

// One folder to be packed: make fills an existing empty folder, and the name appears in the trace
// of a failure.
struct Tree {
    const char* name;
    std::function<void(const std::string& root)> make;
    int main_dict_exponent; // 0: chosen by the builder
};

// Each tree is built, packed, extracted and compared by TreesRoundTrip, so a new case needs
// nothing but an entry here.
const Tree TREES[] = {
    {"nested_with_trailing_empties",
     [](const std::string& r) {
         make_dirs(r + "/a/b/c");
         write_text(r + "/a/b/c/deep.txt", "deep\n");
         write_text(r + "/a/one.txt", "one");
         // In name order this empty folder and the empty file below come after everything that has
         // contents, so the tree ends in entries without data.
         make_dirs(r + "/z_empty_dir/inner_empty");
         write_text(r + "/zz_empty_file", "");
     },
     0},
    {"read_only_and_odd_names",
     [](const std::string& r) {
         make_dirs(r + "/with space");
         write_text(r + "/with space/file name.txt", "spaces\n");
         // Both accented letters exist in code page 1252, to which the names are converted for the
         // Windows stub; a letter outside it could not be used in this shared tree.
         write_text(r + "/caf\xc3\xa9 na\xc3\xafve.txt", "non-ASCII name\n");
         write_text(r + "/locked.txt", "read only\n");
         // The mode is set after the text is written, since a read-only file could not be opened
         // for writing by an ordinary user.
         chmod((r + "/locked.txt").c_str(), 0444);
     },
     0},
    {"file_larger_than_every_dictionary",
     [](const std::string& r) {
         // 3145728 bytes of text followed by 300000 of noise, 3445728 in one file, so both kinds
         // of data meet in the middle of a file.
         std::vector<uint8_t> big = text_like(3 << 20, 7);
         std::vector<uint8_t> noise = pseudo_random(300000, 9);
         big.insert(big.end(), noise.begin(), noise.end());
         write_file(r + "/big.bin", big);
     },
     16},
    {"x86_code",
     [](const std::string& r) {
         write_file(r + "/code.so", x86_code());
         write_file(r + "/after.txt", text_like(5000, 3));
     },
     0},
    {"short_stream",
     [](const std::string& r) { write_file(r + "/small.bin", pseudo_random(1000, 5)); },
     0},
    {"several_mib_across_many_files",
     [](const std::string& r) {
         for (int i = 0; i < 40; i++) {
             // The 40 files are spread over four folders, d0 to d3, with ten files in each.
             make_dirs(r + "/d" + std::to_string(i % 4));
             // Multiples of three get noise and the rest get text that grows with i: 14 files of
             // 90000 bytes and 26 of 151000 to 188000, together 5667000 bytes.
             write_file(r + "/d" + std::to_string(i % 4) + "/f" + std::to_string(i),
                        i % 3 ? text_like(150000 + i * 1000, i) : pseudo_random(90000, i));
         }
     },
     0},
    {"only_directories",
     [](const std::string& r) {
         // No entry has contents, so the package has names to restore but not a single file byte.
         make_dirs(r + "/x/y");
         make_dirs(r + "/w");
     },
     0},
};

// Last-write times with sub-second parts, set after the tree is complete (writing into a
// folder changes its time).
void stamp_times(const std::string& root) {
    // Each entry gets its own time, 3601 seconds after the one before: 1300003601, then 1300007202
    // and so on. Two entries whose times were swapped would therefore show up in the comparison.
    int64_t t = 1300000000;
    std::map<std::string, std::string> tree = describe_tree(root, false);
    // The map is sorted by path, and a folder's path is a prefix of those below it, so going
    // backwards reaches the contents before their folder. The sub-second part is a multiple of 100
    // ns, the tick of a Windows file time, so that it survives there unrounded.
    for (auto it = tree.rbegin(); it != tree.rend(); ++it) set_mtime(root + "/" + it->first, t += 3601, 123456700);
}

// The parameter is the stub under test; the instantiation at the end of the file supplies the
// values.
class Extraction : public StubTest<Target> {};

// Packs each tree, runs the package and compares the extracted folder with the source. A failed
// ASSERT ends the whole test, so the trees after it are not tried in that run.
TEST_P(Extraction, TreesRoundTrip) {
    const Target target = GetParam();
    for (const Tree& tree : TREES) {
        SCOPED_TRACE(tree.name);
        TempDir src, work;
        tree.make(src.path);
        // The times have to be in place before the scan, which takes the entries from the folder
        // as it then is.
        stamp_times(src.path);
        PackagePlan plan;
        std::string error;
        ASSERT_TRUE(scan_folder(src.path, &plan.entries, &error)) << error;
        // The Windows stub gets its names in code page 1252, while the Linux stub gets the bytes
        // as the file system gave them.
        if (target == Target::windows_stub) {
            ASSERT_TRUE(convert_entry_names(&plan.entries, "1252", &error)) << error;
        }
        // The contents come from the scanned files here; the tests below that build their entries
        // by hand fill plan.stream instead.
        plan.files_from_sources = true;
        plan.layout.main_dict_exponent = tree.main_dict_exponent;
        const std::string pkg = work / package_name(target);
        pack_plan(plan, stub_for(target), pkg);
        // The folder is glued to its switch: "/kvt_o" with the value "out", relative to the work
        // folder the package runs in.
        RunResult r = run_package(pkg, {"/kvt_oout"}, work.path);
        ASSERT_EQ(r.status, 0) << r.output << error_log_text(pkg);
        // tree_differences returns text, and an empty one means equal trees, so a failure prints
        // what differs.
        EXPECT_EQ(tree_differences(describe_tree(src.path), describe_tree(work / "out")), "");
    }
}

// A package that fails its checks creates nothing and says why in its log.
void expect_refused(Target target, const std::string& pkg, const std::string& work, uint32_t code,
                    const std::string& log_fragment, const std::string& log_path = "") {
    // The package is told to extract to new_folder, whose absence afterwards shows that the
    // refusal came before anything was created.
    RunResult r = run_package(pkg, {"/kvt_onew_folder"}, work);
    // Just the low byte of the code can be compared: 6800 is seen as 144, 6801 as 145, 6717 as 61
    // and 6735 as 79.
    EXPECT_EQ(r.status, status_of(code)) << r.output;
    EXPECT_FALSE(exists(work + "/new_folder"));
    std::vector<uint8_t> log_bytes = read_file(log_path);
    // Without a path the log is the one that belongs to the package; SecondInstanceIsRefused gives
    // a path because its log lies elsewhere.
    std::string log = log_path.empty() ? error_log_text(pkg) : std::string(log_bytes.begin(), log_bytes.end());
    EXPECT_NE(log.find(log_fragment), std::string::npos) << log;
    EXPECT_NE(log.find("\r\n"), std::string::npos) << "the log has CR LF line ends";
    (void)target;
}

// Changes one byte at a time in a good package and expects each copy to be refused with the same
// code and text.
TEST_P(Extraction, DamagedBodyIsCorrupt) {
    const Target target = GetParam();
    TempDir src, work;
    make_dirs(src / "d");
    write_file(src / "d/data.bin", text_like(200000, 1));
    const std::string good = work / ("good_" + package_name(target));
    pack_folder(src.path, stub_for(target), good);
    std::vector<uint8_t> bytes = read_file(good);
    // The package begins with the stub's own bytes, so the stub's size is the offset at which the
    // packaged part starts.
    const size_t stub_size = read_file(stub_for(target)).size();
    const size_t body_end = bytes.size() - DIGEST_TRAILER_SIZE;
    // The start marker, the header, the sections, the tables' end and the trailer's
    // marker.  (A damaged digest A alone passes: digest B still matches.)
    const size_t places[] = {stub_size, stub_size + 3, stub_size + 18, (stub_size + body_end) / 2, body_end - 1,
                             body_end + 2};
    for (size_t at : places) {
        SCOPED_TRACE(at);
        std::vector<uint8_t> damaged = bytes;
        // Flipping a bit changes the byte whatever its value, which storing a fixed value would
        // not guarantee.
        damaged[at] ^= 0x20;
        const std::string pkg = work / package_name(target);
        write_file(pkg, damaged);
        chmod(pkg.c_str(), 0755);
        expect_refused(target, pkg, work.path, 6800, "corrupt file (checksum error)");
    }
}

// The packaged part is intact in both passes, and the fault lies in the record about the stub. The
// code is therefore 6801, not the 6800 of a damaged body, although the text is the same.
TEST_P(Extraction, StubDigestMismatchOrMissing) {
    const Target target = GetParam();
    TempDir work;
    PackagePlan plan;
    PackEntry e;
    e.name = "d";
    e.attributes = 0x10;
    plan.entries.push_back(e);
    // A stub digest of other bytes, and no stub digest at all.
    for (bool with_record : {true, false}) {
        // Keeps the builder from adding a correct digest, so the plan has the false record of the
        // first pass or none at all.
        plan.layout.add_stub_digest = false;
        plan.records.clear();
        if (with_record) plan.records.push_back({TAG_SFX5, 0, std::vector<uint8_t>(16, 0xAB)});
        // The record is 20 bytes: 16 of digest and 4 for the stub's length, which is filled in
        // below.
        if (with_record) plan.records[0].data.resize(20, 0);
        if (with_record) {
            // The length is the true one, so the digest bytes are the single thing wrong with the
            // record.
            uint32_t l = static_cast<uint32_t>(read_file(stub_for(target)).size());
            memcpy(plan.records[0].data.data() + 16, &l, 4);
        }
        const std::string pkg = work / package_name(target);
        pack_plan(plan, stub_for(target), pkg);
        expect_refused(target, pkg, work.path, 6801, "corrupt file (checksum error)");
    }
}

// A name that could lead out of the extraction folder, or is no name at all, has to stop the run
// before the first write, even though a good entry stands before it.
TEST_P(Extraction, HostileNamesAreRefusedBeforeWriting) {
    const Target target = GetParam();
    TempDir work;
    // Both kinds of separator and the colon are refused by both stubs, whichever of them the
    // system itself gives a meaning to.
    const char* bad_names[] = {"..", ".", "", "a/b", "a\\b", "c:x"};
    for (const char* bad : bad_names) {
        SCOPED_TRACE(bad);
        PackagePlan plan;
        PackEntry dir;
        dir.name = "fine";
        dir.attributes = 0x10;
        plan.entries.push_back(dir);
        PackEntry file;
        file.name = bad;
        // Parents are counted from 1, so this is the folder "fine" added just above.
        file.parent = 1;
        file.attributes = 0x20;
        file.size = 4;
        plan.entries.push_back(file);
        // Four bytes, matching the file's size, so the name is the entry's one fault.
        plan.stream = {'e', 'v', 'i', 'l'};
        const std::string pkg = work / package_name(target);
        pack_plan(plan, stub_for(target), pkg);
        expect_refused(target, pkg, work.path, 6717, ".6717.590.01.2.25021");
    }
    // A parent that is not a directory.
    PackagePlan plan;
    PackEntry a;
    a.name = "a";
    a.attributes = 0x20;
    a.size = 1;
    plan.entries.push_back(a);
    // The copy takes over the attributes and the size, and b then differs in its name and in its
    // parent, which is the file a. The two stream bytes are one for each file.
    PackEntry b = a;
    b.name = "b";
    b.parent = 1;
    plan.entries.push_back(b);
    plan.stream = {'x', 'y'};
    const std::string pkg = work / package_name(target);
    pack_plan(plan, stub_for(target), pkg);
    expect_refused(target, pkg, work.path, 6717, ".6717.591.01.2.25021");
}

// A stub with nothing appended is reported like a damaged package, with 6800 and the checksum
// text.
TEST_P(Extraction, BareStubIsCorrupt) {
    const Target target = GetParam();
    TempDir work;
    const std::string bare = work / package_name(target);
    write_file(bare, read_file(stub_for(target)));
    chmod(bare.c_str(), 0755);
    expect_refused(target, bare, work.path, 6800, "corrupt file (checksum error)");
}

TEST_P(Extraction, SecondInstanceIsRefused) {
    const Target target = GetParam();
    TempDir work;
    const std::string release = work / "release";
    std::vector<std::string> holder = {target == Target::linux_stub ? TROV_HOLD_MUTEX_LINUX : win32_hold_mutex(),
                                       release};
    // The Windows holder is started through wine, which therefore has to be the first word of the
    // command.
    if (target == Target::windows_stub) holder.insert(holder.begin(), "wine");
    // The holder keeps the mutex until the release file exists.
    pid_t pid = fork();
    if (pid == 0) {
        RunResult r = run_process(holder, work.path, target == Target::windows_stub ? wine_env() : linux_run_env(work.path), 120);
        // _exit leaves without running destructors; an ordinary return would let the child's copy
        // of work delete the folder the parent still uses.
        _exit(r.status == 0 ? 0 : 1);
    }
    // The holder creates the ".held" file once it has the mutex. The wait is up to 600 times 0.1
    // s, a minute, and starting the package earlier would make the result a matter of timing.
    for (int i = 0; i < 600 && !exists(release + ".held"); i++) usleep(100000);
    ASSERT_TRUE(exists(release + ".held")) << "the mutex holder did not start";
    TempDir src;
    write_text(src / "f.txt", "x");
    const std::string pkg = work / package_name(target);
    pack_folder(src.path, stub_for(target), pkg);
    // The check comes before the package's path is known: the log is in the current folder.
    expect_refused(target, pkg, work.path, 6735, "Another instance of this program is already running.",
                   work / "TROV_error.log");
    // Lets the holder end, which has to wait until the package has run. The child is then
    // collected before its work folder is deleted.
    write_text(release, "");
    int status = 0;
    waitpid(pid, &status, 0);
}

// A mutex of that name that the user may not open, as another user's in the same session
// would be (one of another session lies in that session's own names): CreateMutexA is
// refused, and the run goes on rather than taking it for another instance of its own.
TEST(WineStub, AMutexOfAnotherUserIsNotAnotherInstance) {
    if (!wine_available()) GTEST_SKIP() << "no Windows build or no wine";
    TempDir work;
    const std::string release = work / "release";
    pid_t pid = fork();
    if (pid == 0) {
        // The extra word "foreign" is what sets this holder apart from the one in
        // SecondInstanceIsRefused.
        RunResult r = run_process({"wine", win32_hold_mutex(), release, "foreign"}, work.path, wine_env(), 120);
        _exit(r.status == 0 ? 0 : 1);
    }
    for (int i = 0; i < 600 && !exists(release + ".held"); i++) usleep(100000);
    ASSERT_TRUE(exists(release + ".held")) << "the mutex holder did not start";
    TempDir src;
    write_text(src / "f.txt", "x");
    const std::string pkg = work / "pkg.exe";
    // The record names the folder "out", with its closing zero, so the package can be run without
    // any switch.
    pack_folder(src.path, win32_stub(), pkg, {PackRecord{TAG_DIR0, 0, {'o', 'u', 't', 0}}});
    RunResult r = run_package(pkg, {}, work.path);
    write_text(release, "");
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(exists(work / "out/f.txt"));
}

// The stub's file resource carries the project's version, as Windows reads it, and a
// package made from the stub shows the same.
TEST(WineStub, VersionResourceNamesTheProjectVersion) {
    if (!wine_available()) GTEST_SKIP() << "no Windows build or no wine";
    TempDir work;
    make_dirs(work / "in");
    write_text(work / "in/f.txt", "x");
    pack_folder(work / "in", win32_stub(), work / "pkg.exe");
    const std::string v = TROV_PROJECT_VERSION;
    // The stub and a package made from it go through the same checks, so packing must leave the
    // resource readable.
    for (const std::string& file : {win32_stub(), work / "pkg.exe"}) {
        SCOPED_TRACE(file);
        RunResult r = run_process({"wine", std::string(TROV_WIN32_DIR) + "/version_info.exe", file}, work.path,
                                  wine_env());
        ASSERT_EQ(r.status, 0) << r.output;
        // Whole lines in a set: their order does not matter, and a longer value that merely begins
        // with the expected one does not match.
        std::set<std::string> lines;
        std::istringstream in(r.output);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.insert(line);
        }
        for (const std::string& line :
             {"fixed=" + v + ".0," + v + ".0", std::string("ProductName=trov"),
              std::string("FileDescription=trov self-extracting installer"), "FileVersion=" + v,
              "ProductVersion=" + v, std::string("OriginalFilename=trov-stub.exe")})
            EXPECT_TRUE(lines.count(line)) << line << "\n" << r.output;
    }
}

INSTANTIATE_ON_EVERY_STUB(Extraction);

} // namespace
