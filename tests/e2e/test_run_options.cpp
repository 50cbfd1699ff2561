// The run around the extraction, through the real stub: the setup program's parameters
// and exit code, the clean-up after it, the extraction folder's names, checks and
// macros, the system requirements and the message languages.  On Linux and with the
// Windows stub under Wine.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/run_state.h"
#include "builder/package/folder_scan.h"
#include "builder/cli/run_options.h"
#include "package/format.h"
#include "package/package_tables.h"
#include "package/records.h"
#include "support/e2e_support.h"
#include "support/package_state.h"
#include "support/stub_target.h"

namespace {

// The program the packages start in place of a real setup. It is steered through the environment:
// FAKE_SETUP_RECORD names the file it writes about its start, and FAKE_SETUP_EXIT gives its exit
// code.
std::string fake_setup_for(Target t) {
    return windows(t) ? std::string(TROV_WIN32_DIR) + "/fake_setup.exe" : TROV_FAKE_SETUP_LINUX;
}
std::string setup_name(Target t) { return windows(t) ? "setup.exe" : "setup"; }
// Exit statuses carry the code's low 8 bits (a non-zero code never becomes 0).
int status_of(uint32_t code) { return (code & 0xFF) ? static_cast<int>(code & 0xFF) : (code ? 1 : 0); }
// A Linux path as the Windows program sees it (Wine maps Z: to the root).
std::string seen_path(Target t, const std::string& path) {
    // For the Windows stub "/tmp/x/out" becomes "Z:\tmp\x\out"; for Linux the path stays as it is.
    if (!windows(t)) return path;
    std::string p = "Z:" + path;
    for (char& c : p)
        if (c == '/') c = '\\';
    return p;
}

// A text record's data includes the closing zero, so "/q" is stored as three bytes.
PackRecord text(uint32_t tag, const std::string& s) {
    PackRecord r{tag, 0, std::vector<uint8_t>(s.begin(), s.end())};
    r.data.push_back(0);
    return r;
}
// A record whose presence is its whole meaning; it carries no data.
PackRecord flag(uint32_t tag) { return PackRecord{tag, 0, {}}; }
PackRecord words(uint32_t tag, uint32_t a, uint32_t b) {
    // Two 32-bit values one after the other, a first. They are copied in the machine's own byte
    // order, which is little-endian on x86.
    PackRecord r{tag, 0, std::vector<uint8_t>(8)};
    memcpy(r.data.data(), &a, 4);
    memcpy(r.data.data() + 4, &b, 4);
    return r;
}

// Text in the code page the Windows stub shows it in; UTF-8 stays on Linux.
std::string shown(Target t, const std::string& utf8, const char* codepage) {
    if (!windows(t)) return utf8;
    iconv_t cd = iconv_open(codepage, "UTF-8");
    // A character takes at most two bytes in the code pages used here, so twice the input's length
    // is room enough.
    std::string in = utf8, out(utf8.size() * 2 + 4, 0);
    // iconv moves the pointers and lowers the counts as it goes, so it needs variables of its own
    // rather than the strings' members.
    char* ip = in.data();
    size_t il = in.size();
    char* op = out.data();
    size_t ol = out.size();
    iconv(cd, &ip, &il, &op, &ol);
    iconv_close(cd);
    // ol is now the room left over, and cutting it off leaves exactly the converted bytes.
    out.resize(out.size() - ol);
    return out;
}

// What the fake setup program wrote about its start.
struct SetupRecord {
    // Stays false when no record was written, which is how the tests tell that the setup program
    // was not started.
    bool ran = false;
    std::string cwd, line;
    std::vector<std::string> args;
};
// Reads the lines "cwd=", "line=" and "arg=", the last once for each argument and in their order.
// A missing or empty file gives the default record with ran false.
SetupRecord read_record(const std::string& path) {
    SetupRecord r;
    std::vector<uint8_t> bytes = read_file(path);
    if (bytes.empty()) return r;
    r.ran = true;
    std::string all(bytes.begin(), bytes.end());
    size_t pos = 0;
    while (pos < all.size()) {
        size_t end = all.find('\n', pos);
        // Without a final line feed end is npos, and substr then takes what is left; pos moves to
        // the end and the loop stops.
        std::string l = all.substr(pos, end - pos);
        pos = end == std::string::npos ? all.size() : end + 1;
        // rfind with position 0 tests for a prefix: it can match at the start of the line and
        // nowhere else.
        if (l.rfind("cwd=", 0) == 0) r.cwd = l.substr(4);
        if (l.rfind("line=", 0) == 0) r.line = l.substr(5);
        if (l.rfind("arg=", 0) == 0) r.args.push_back(l.substr(4));
    }
    return r;
}
// The parameter text of a Windows command line: what follows the quoted program.
std::string parameters_of(const std::string& line) {
    // For a quoted program end is the position just after the closing quote, where the separating
    // blank stands, and that blank is skipped in the result. A line that ends with the program
    // gives an empty text.
    size_t end = line[0] == '"' ? line.find('"', 1) + 1 : line.find(' ');
    if (end == std::string::npos || end >= line.size()) return "";
    return line.substr(end + 1);
}

// The usual path through a test is make_package, run, then read_record on record_. The package,
// the record and the extracted folders share work_, so tests that loop over cases remove what the
// case before left there.
class AroundExtraction : public StubTest<Target> {
protected:

    // A package of a folder holding the fake setup program (as setup_name, unless the
    // files are given) and a data file, with the records.
    std::string make_package(const std::vector<PackRecord>& records,
                             const std::function<void(const std::string&)>& files = nullptr) {
        const std::string src = work_ / "src";
        // A test may build several packages in turn, and files left from the one before would be
        // packed again.
        remove_tree(src);
        make_dirs(src + "/data");
        write_text(src + "/data/readme.txt", "packaged\n");
        // Given files take the place of the fake setup program, but data/readme.txt is in the
        // package either way; the clean-up tests look for it.
        if (files)
            files(src);
        else
            write_file(src + "/" + setup_name(target()), read_file(fake_setup_for(target())));
        const std::string pkg = work_ / package_name(target());
        // The code page is for the names in a Windows package. A null pointer, for Linux, leaves
        // them unconverted.
        pack_folder(src, stub_for(target()), pkg, records, windows(target()) ? "1252" : nullptr);
        return pkg;
    }
    // Runs the package in the work folder; the fake setup records into record_.
    RunResult run(const std::string& pkg, const std::vector<std::string>& args,
                  std::map<std::string, std::string> env = {}) {
        // An old record would make a run that starts nothing look as if it had started the setup
        // program.
        remove_tree(record_);
        env["FAKE_SETUP_RECORD"] = seen_path(target(), record_);
        // The C locale gives the English messages most tests compare with, unless the caller asks
        // for a language.
        if (!env.count("LC_ALL")) env["LC_ALL"] = "C";
        if (!windows(target())) {
            // Linux users set their language with LANG: the settings that come before it
            // are emptied, which counts as unset.
            env["LANG"] = env["LC_ALL"];
            // By now LANG has its copy of the locale; emptying LC_ALL before that copy would lose
            // it.
            env["LC_ALL"] = env["LC_MESSAGES"] = "";
        }
        return run_package(pkg, args, work_.path, env);
    }
    std::string log_of(const std::string& pkg) { return error_log_text(pkg); }

    TempDir work_;
    // Declared after work_, because members are initialised in order and this one needs the
    // folder's path.
    std::string record_ = work_ / "record.txt";
};

// ---------------------------------------------------------------------------------
// The setup program

struct ParameterCase {
    const char* name;
    std::vector<PackRecord> records; // EXE0 is added
    std::vector<std::string> user_args;
    std::vector<std::string> want_args; // what the setup program receives
    // How the arguments are quoted in one line. It is compared for the Windows stub alone, since a
    // Linux program receives separate arguments and no such line.
    const char* want_parameters;        // the parameter text (checked where the system shows it)
    // Seen through status_of: the 3010 of one case arrives as 194, its low 8 bits.
    uint32_t exit_code;                 // the setup program's, and so the stub's
};

// Checks the arguments word by word on both systems, and the exact command line on Windows. User
// arguments are passed on when there is no PRMS record or when WPRM stands beside it; with PRMS
// alone they are held back.
TEST_P(AroundExtraction, SetupProgramGetsExactlyItsParameters) {
    // In the quoted texts an inner quote gets a backslash before it, and a backslash before the
    // closing quote is doubled. An empty argument appears as a pair of quotes, since it would
    // otherwise vanish from the line.
    const ParameterCase cases[] = {
        {"user arguments, one with a space", {}, {"a", "b c"}, {"a", "b c"}, "a \"b c\"", 0},
        {"runs of spaces in PRMS", {text(TAG_PRMS, "  /q   /norestart")}, {}, {"/q", "/norestart"}, "/q /norestart",
         3010},
        {"quoted PRMS word keeps its spaces",
         {text(TAG_PRMS, "/x  \"C:\\Program Files\\a  b\"   /y")}, {}, {"/x", "C:\\Program Files\\a  b", "/y"},
         "/x \"C:\\Program Files\\a  b\" /y", 7},
        {"PRMS without WPRM keeps the user's arguments back", {text(TAG_PRMS, "/q")}, {"x", "y z"}, {"/q"}, "/q", 0},
        {"PRMS with WPRM adds them", {text(TAG_PRMS, "/q"), flag(TAG_WPRM)}, {"x y", "z"}, {"/q", "x y", "z"},
         "/q \"x y\" z", 1},
        {"quotes and backslashes survive", {}, {"q\"r", "d i r\\", "", "tab\there"},
         {"q\"r", "d i r\\", "", "tab\there"}, "\"q\\\"r\" \"d i r\\\\\" \"\" \"tab\there\"", 0},
        {"the quiet switch goes on too", {}, {"/s", "-x"}, {"/s", "-x"}, "/s -x", 0},
        {"own switches are not passed", {}, {"/kvt_nd", "/kvt_x"}, {"/kvt_x"}, "/kvt_x", 0},
        // The stub has no switches of its own beyond those: the version is in its file.
        {"--version and --help are the setup program's", {}, {"--version", "--help"}, {"--version", "--help"},
         "--version --help", 0},
    };
    for (const ParameterCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<PackRecord> records = c.records;
        records.push_back(text(TAG_EXE0, setup_name(target())));
        const std::string pkg = make_package(records);
        // The stub's own switch goes in front of the user's arguments and must not turn up in
        // want_args.
        std::vector<std::string> args = {"/kvt_oout"};
        args.insert(args.end(), c.user_args.begin(), c.user_args.end());
        // Without ODES an existing "out" would send the run to "out_", and the check of the
        // working folder would fail.
        remove_tree(work_ / "out");
        RunResult r = run(pkg, args, {{"FAKE_SETUP_EXIT", std::to_string(c.exit_code)}});
        EXPECT_EQ(r.status, status_of(c.exit_code)) << r.output << log_of(pkg);
        SetupRecord got = read_record(record_);
        // The checks below read the record's fields, which mean nothing if the program did not
        // run.
        ASSERT_TRUE(got.ran) << r.output << log_of(pkg);
        EXPECT_EQ(got.args, c.want_args);
        // The setup program is started with the extraction folder as its current folder.
        EXPECT_EQ(got.cwd, seen_path(target(), work_ / "out"));
        if (windows(target())) {
            EXPECT_EQ(parameters_of(got.line), c.want_parameters) << got.line;
            // The program is the extraction folder's, with "/" throughout.
            EXPECT_EQ(got.line.substr(0, got.line.find(".exe") + 5), "\"Z:" + work_.path + "/out/setup.exe\"");
        }
    }
}

// After the setup: DELD deletes what the run created unless the keep switch says no;
// the switch with n and e starts nothing and keeps everything.
TEST_P(AroundExtraction, DeleteAfterAndTheKeepSwitches) {
    struct Case {
        const char* name;
        bool deld;
        std::vector<std::string> switches;
        // ran: the setup program was started; kept: the extracted files are still there after the
        // run.
        bool ran, kept;
    };
    // The switch is accepted with "/" and with "-", and its letters n, d and e are combined as
    // needed. With e the files stay even where DELD would delete them.
    const Case cases[] = {
        {"DELD deletes", true, {}, true, false},
        {"DELD and the keep switch", true, {"/kvt_nd"}, true, true},
        {"DELD and no launch", true, {"-kvt_ne"}, false, true},
        {"no DELD keeps", false, {}, true, true},
        {"no launch without DELD", false, {"/kvt_ne"}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<PackRecord> records = {text(TAG_EXE0, setup_name(target()))};
        if (c.deld) records.push_back(flag(TAG_DELD));
        const std::string pkg = make_package(records);
        remove_tree(work_ / "new");
        // Two folder levels that do not exist yet, so the clean-up has to take away the outer one
        // as well.
        std::vector<std::string> args = {"/kvt_onew/deeper"};
        args.insert(args.end(), c.switches.begin(), c.switches.end());
        RunResult r = run(pkg, args, {{"FAKE_SETUP_EXIT", "9"}});
        // The setup program's 9 comes through when it ran. A run that starts nothing ends with 0,
        // so the two cannot be confused.
        EXPECT_EQ(r.status, c.ran ? 9 : 0) << r.output << log_of(pkg);
        EXPECT_EQ(read_record(record_).ran, c.ran);
        EXPECT_EQ(exists(work_ / "new/deeper/data/readme.txt"), c.kept);
        // Everything the run created goes, the folders above the extraction folder too.
        EXPECT_EQ(exists(work_ / "new"), c.kept);
    }
}

// A .msi file named by EXE0 is not started itself but handed to the system's installer program.
// The fake one records its arguments, so these can be compared without installing anything.
TEST_P(AroundExtraction, WindowsInstallerDatabaseThroughTheInstallerProgram) {
    // The installer program is the fake setup: on Linux a "msiexec" on PATH, under Wine
    // the program the registry names for .msi files.
    const std::string bin = work_ / "bin";
    make_dirs(bin);
    std::string installer;
    std::map<std::string, std::string> env;
    // Puts the registry value back when the test ends, also when an ASSERT leaves it early. For
    // Linux undo stays the empty function.
    struct Restore {
        std::function<void()> undo = [] {};
        ~Restore() { undo(); }
    } restore;
    if (windows(target())) {
        installer = bin + "/fake_msiexec.exe";
        write_file(installer, read_file(fake_setup_for(target())));
        const std::string key = "HKCR\\Msi.package\\DefaultIcon";
        RunResult old = run_process({"wine", "reg", "query", key, "/ve"}, work_.path, wine_env());
        // The value is needed for the later restoring, so the test stops before changing anything
        // if it cannot be read. An expandable value would stop it too, as "REG_EXPAND_SZ" does not
        // contain "REG_SZ".
        ASSERT_NE(old.output.find("REG_SZ"), std::string::npos) << old.output;
        // Skips the six letters of the type, then the blanks after it, and cuts at the line end,
        // which leaves the bare value.
        std::string value = old.output.substr(old.output.find("REG_SZ") + 6);
        value = value.substr(value.find_first_not_of(" \t"));
        value = value.substr(0, value.find_first_of("\r\n"));
        // As newer Windows versions store it: an expandable string with an icon index.
        env["FAKE_INSTALLER_DIR"] = seen_path(target(), bin);
        RunResult set = run_process(
            {"wine", "reg", "add", key, "/ve", "/t", "REG_EXPAND_SZ", "/d", "%FAKE_INSTALLER_DIR%\\fake_msiexec.exe,0", "/f"},
            work_.path, wine_env());
        ASSERT_EQ(set.status, 0) << set.output;
        // Captures copies: key and value belong to this block and are gone by the time restore is
        // destroyed at the end of the test.
        restore.undo = [=] { run_process({"wine", "reg", "add", key, "/ve", "/d", value, "/f"}, "", wine_env()); };
    } else {
        installer = bin + "/msiexec";
        write_file(installer, read_file(fake_setup_for(target())));
        chmod(installer.c_str(), 0755);
        // The test's folder comes first, so its msiexec is found before one that the system may
        // have.
        env["PATH"] = bin + ":/usr/bin:/bin";
    }
    struct Case {
        const char* name;
        std::vector<PackRecord> records;
        std::vector<std::string> user_args;
        std::vector<std::string> want; // "@" stands for the database's path
    };
    // "/i" and the database's path are appended unless user arguments are passed on, which then
    // replace both. With PRMS and no WPRM the user's "/x" is dropped, so "/i" is there again.
    const Case cases[] = {
        {"no arguments: /i and the quoted path", {}, {}, {"/i", "@"}},
        {"after the PRMS words", {text(TAG_PRMS, "/qn  /l*v log.txt")}, {}, {"/qn", "/l*v", "log.txt", "/i", "@"}},
        {"the user's arguments take the place of /i", {}, {"/x", "other.msi"}, {"/x", "other.msi"}},
        {"arguments that are not passed on do not", {text(TAG_PRMS, "/qn")}, {"/x"}, {"/qn", "/i", "@"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<PackRecord> records = c.records;
        // The extension is in capitals, so recognising a database must not depend on its case.
        records.push_back(text(TAG_EXE0, "sub/Setup.MSI"));
        const std::string pkg = make_package(records, [](const std::string& src) {
            make_dirs(src + "/sub");
            write_text(src + "/sub/Setup.MSI", "a database");
        });
        remove_tree(work_ / "out");
        std::vector<std::string> args = {"/kvt_oout"};
        args.insert(args.end(), c.user_args.begin(), c.user_args.end());
        RunResult r = run(pkg, args, env);
        EXPECT_EQ(r.status, 0) << r.output << log_of(pkg);
        // A copy, because the cases are constant and "@" has to be replaced by a path that differs
        // with the target.
        std::vector<std::string> want = c.want;
        // On Windows the path keeps its forward slashes after "Z:", unlike those from seen_path,
        // which turns them round.
        for (std::string& w : want)
            if (w == "@") w = windows(target()) ? "Z:" + work_.path + "/out/sub/Setup.MSI" : work_ / "out/sub/Setup.MSI";
        EXPECT_EQ(read_record(record_).args, want);
    }
    // What follows depends on PATH, by which the Linux stub finds the installer program.
    if (windows(target())) return;
    // No installer program on Linux: the start fails with the system's error.
    const std::string pkg = make_package({text(TAG_EXE0, "setup.msi")},
                                         [](const std::string& src) { write_text(src + "/setup.msi", "db"); });
    remove_tree(work_ / "out");
    RunResult r = run(pkg, {"/kvt_oout"}, {{"PATH", work_ / "nothing"}});
    // 2 is "file not found" in the Windows error codes, matching the text expected in the log.
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_NE(log_of(pkg).find("The system cannot find the file specified.\r\nPlease send error code pkg.2.2788.01."),
              std::string::npos)
        << log_of(pkg);
}

// A real database, made with msitools' wixl and installed by Wine's own installer
// program.  Skipped where wixl is missing.
class WindowsInstaller : public AroundExtraction {};

// The whole way with nothing faked: wixl builds a database, the package starts the installer with
// "/qn" and the database's path, and the installed file is looked for in the Wine prefix.
TEST_P(WindowsInstaller, RealDatabaseInstallsUnderWine) {
    if (run_process({"sh", "-c", "command -v wixl"}, "").status != 0) GTEST_SKIP() << "no wixl (Debian wixl)";
    // The process number keeps the product and its folder apart from those of another run in the
    // same prefix.
    const std::string product = "TrovTest" + std::to_string(getpid());
    const std::string wxs = work_ / "t.wxs";
    write_text(work_ / "readme.txt", "installed by msiexec\n");
    // The source file is named without a folder, so it is found relative to the current folder;
    // wixl is run in work_ for that reason.
    write_text(wxs, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                    "<Wix xmlns=\"http://schemas.microsoft.com/wix/2006/wi\">\n"
                    " <Product Id=\"*\" Name=\"" + product + "\" Language=\"1033\" Version=\"1.0.0\" "
                    "Manufacturer=\"trov tests\" UpgradeCode=\"4d1b7a3e-8f0e-4c55-9a55-1f2e3d4c5b6a\">\n"
                    "  <Package InstallerVersion=\"200\" Compressed=\"yes\" InstallScope=\"perMachine\"/>\n"
                    "  <Media Id=\"1\" Cabinet=\"t.cab\" EmbedCab=\"yes\"/>\n"
                    "  <Directory Id=\"TARGETDIR\" Name=\"SourceDir\"><Directory Id=\"ProgramFilesFolder\">\n"
                    "   <Directory Id=\"INSTALLDIR\" Name=\"" + product + "\">\n"
                    "    <Component Id=\"Main\" Guid=\"6a1c2b3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d\">\n"
                    "     <File Id=\"Readme\" Source=\"readme.txt\"/></Component>\n"
                    "   </Directory></Directory></Directory>\n"
                    "  <Feature Id=\"All\" Level=\"1\"><ComponentRef Id=\"Main\"/></Feature>\n"
                    " </Product>\n</Wix>\n");
    RunResult made = run_process({"wixl", "-o", work_ / "setup.msi", wxs}, work_.path);
    ASSERT_EQ(made.status, 0) << made.output;
    const std::string db = work_ / "setup.msi";
    // "/qn" makes msiexec install without any window to answer, and DELD has the extraction folder
    // deleted after it.
    const std::string pkg = make_package({text(TAG_EXE0, "setup.msi"), text(TAG_PRMS, "/qn"), flag(TAG_DELD)},
                                         [&](const std::string& src) { write_file(src + "/setup.msi", read_file(db)); });
    RunResult r = run(pkg, {"/kvt_oout"});
    EXPECT_EQ(r.status, 0) << r.output << log_of(pkg);
    const std::string installed = wine_env()["WINEPREFIX"] + "/drive_c/Program Files/" + product;
    EXPECT_TRUE(exists(installed + "/readme.txt")) << r.output;
    // The extracted database is gone while the installed file stays, so the deletion waited for
    // the installer and took just the extraction folder.
    EXPECT_FALSE(exists(work_ / "out"));
    // The product's folder lies in the Wine prefix, not in work_, so the temporary folder's
    // clean-up does not reach it.
    remove_tree(installed);
}

// ---------------------------------------------------------------------------------
// The extraction folder

TEST_P(AroundExtraction, ExistingFoldersGetUnderscoresUnlessAsGiven) {
    // Each pass runs one package three times. Without DELD the folder of a run remains, so the
    // next run finds its name taken.
    for (bool as_given : {false, true}) {
        SCOPED_TRACE(as_given ? "ODES" : "unique names");
        std::vector<PackRecord> records = {text(TAG_EXE0, setup_name(target()))};
        if (as_given) records.push_back(flag(TAG_ODES));
        const std::string pkg = make_package(records);
        // Starts each pass without leftovers: those of the pass before would shift the names by
        // the folders already there.
        for (const char* d : {"out", "out_", "out__", "out___"}) remove_tree(work_ / d);
        // One underscore is added for each name already taken: "out", then "out_", then "out__".
        // With ODES the three runs go into "out" itself.
        const char* want[] = {"out", "out_", "out__"};
        for (const char* w : want) {
            RunResult r = run(pkg, {"/kvt_oout/"}); // a trailing separator changes nothing
            ASSERT_EQ(r.status, 0) << r.output << log_of(pkg);
            EXPECT_EQ(read_record(record_).cwd, seen_path(target(), work_ / (as_given ? "out" : w)));
        }
        EXPECT_EQ(exists(work_ / "out_"), !as_given);
    }
}

// The folder comes from the switch if it is given, else from DIR0. The setup program's current
// folder shows what the stub made of the name, with its macros replaced and its separators turned
// to the system's.
TEST_P(AroundExtraction, FolderFromRecordOrSwitchWithChecksAndMacros) {
    const Target t = target();
    // Some cases extract outside work_, into folders shared with other programs, where the process
    // number keeps the names of parallel runs apart.
    const std::string unique = "trov-e2e-" + std::to_string(getpid());
    struct Case {
        const char* name;
        std::string dir0;   // "": none
        std::string folder; // the folder switch's value, "" for none
        bool valid;
        std::string want_cwd; // "" when refused; "%T" stands for the temporary path
        // Variables for this case alone; the default lets the other entries leave them out.
        std::map<std::string, std::string> env = {};
    };
    // Linux runs have their temporary folder inside work_, so the path is known beforehand. Under
    // Wine it is read from the result below.
    const std::string temp_path = windows(t) ? "%T" : work_ / ".tmp/";
    // Doubled separators are refused inside a plain name, as in "a//b", but skipped after a macro.
    // A single leading slash is a normal absolute path on Linux and is refused on Windows.
    const Case cases[] = {
        {"DIR0 relative", "from\\record", "", true, seen_path(t, work_ / "from/record")},
        {"switch before DIR0", "from\\record", "sub/dir", true, seen_path(t, work_ / "sub/dir")},
        {"empty name", "", "a//b", false, ""},
        {"colon not after a drive letter", "", "ab:c", false, ""},
        {"invalid character", "x|y", "", false, ""},
        {"macro", "%TEMPDIR%\\" + unique, "", true, temp_path + unique},
        {"macro, separators skipped", "", "%TEMPDIR%//" + unique + "/x", true,
         windows(t) ? "%T" + unique + "\\x" : temp_path + unique + "/x"},
        {"single leading slash", "", windows(t) ? "/" + unique : work_ / unique, !windows(t),
         windows(t) ? "" : work_ / unique},
        // Linux takes the two folders from the environment, where Windows has them anyway.
        {"Program Files", "%PROGRAMDIR%\\" + unique, "", true,
         windows(t) ? "C:\\Program Files\\" + unique : work_ / "programs/" + unique,
         windows(t) ? std::map<std::string, std::string>{} : std::map<std::string, std::string>{{"ProgramFiles", work_ / "programs"}}},
        {"Windows folder", "", "%WINDOWSDIR%/" + unique, true,
         windows(t) ? "C:\\windows\\" + unique : work_ / "win/" + unique,
         windows(t) ? std::map<std::string, std::string>{} : std::map<std::string, std::string>{{"SystemRoot", work_ / "win"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // DELD has the folders removed again, which matters for those that do not lie in work_.
        std::vector<PackRecord> records = {text(TAG_EXE0, setup_name(t)), flag(TAG_DELD)};
        if (!c.dir0.empty()) records.push_back(text(TAG_DIR0, c.dir0));
        const std::string pkg = make_package(records);
        // An empty switch value means that the switch is not given at all, so DIR0 decides.
        RunResult r = run(pkg, c.folder.empty() ? std::vector<std::string>{} : std::vector<std::string>{"/kvt_o" + c.folder},
                          c.env);
        SetupRecord got = read_record(record_);
        if (!c.valid) {
            // 123 is the Windows error code for an invalid name; it is below 256 and so arrives
            // unchanged.
            EXPECT_EQ(r.status, 123) << r.output;
            EXPECT_FALSE(got.ran);
            EXPECT_NE(log_of(pkg).find("\r\nFile: "), std::string::npos) << log_of(pkg);
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.output << log_of(pkg);
        std::string want = c.want_cwd;
        if (want.rfind("%T", 0) == 0) {
            // Under Wine the temporary path is the prefix's: the setup program's folder
            // must be directly below "...\Temp\".
            ASSERT_NE(got.cwd.find("\\Temp\\"), std::string::npos) << got.cwd;
            // The search text has six characters, so the cut falls just after "\Temp\". The rest
            // of want, without its "%T", is put behind it, and a further folder in between would
            // make the comparison fail.
            want = got.cwd.substr(0, got.cwd.find("\\Temp\\") + 6) + want.substr(2);
        }
        EXPECT_EQ(got.cwd, want);
    }
}

// A failing write test or disk check leaves nothing behind; with ODES a folder that was
// there stays as it was.
TEST_P(AroundExtraction, FailedChecksLeaveNothingBehind) {
    const Target t = target();
    // The disk check: far more room than any disk has.
    {
        // The first word of CHCH is the disk space in MB and the second the memory; 0 asks for
        // none, so the disk check is the one that refuses.
        const std::string pkg = make_package({text(TAG_EXE0, setup_name(t)), words(TAG_CHCH, 0x7FFFFFFF, 0)});
        // Neither "new" nor "new/out" exists, and the refusal must leave it so.
        RunResult r = run(pkg, {"/kvt_onew/out"});
        // 112 is the Windows error code for a full disk.
        EXPECT_EQ(r.status, 112) << r.output;
        EXPECT_NE(r.output.find("There is not enough free disk space on drive "), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("  (2147483647MB required)."), std::string::npos) << r.output;
        EXPECT_FALSE(exists(work_ / "new"));
        EXPECT_EQ(log_of(pkg), "") << "the disk refusal writes no log";
        EXPECT_FALSE(read_record(record_).ran);
    }
    // The write test: a folder the stub cannot write into.  Root writes everywhere, so
    // the Linux stub then runs as nobody; the Wine prefix is root's own.
    const bool root = geteuid() == 0;
    // Root could write into the folder in spite of its mode, and running wine as another user
    // would not fit root's prefix, so this part is left out.
    if (windows(t) && root) return;
    if (root && run_process({"sh", "-c", "command -v setpriv"}, "").status != 0) return;
    // The user nobody needs to write here for the log, the new folder and the temporary files, and
    // these folders belong to root.
    chmod(work_.path.c_str(), 0777);
    make_dirs(work_ / ".tmp");
    chmod((work_ / ".tmp").c_str(), 0777);
    struct Case {
        const char* name;
        bool as_given;
        const char* folder;
    };
    // The umask 0222 turns the usual 0777 of a new folder into 0555, so the stub cannot write into
    // the folder it has just made. With ODES it meets an existing folder with that same mode.
    for (const Case& c : {Case{"new folder, made read-only by the umask", false, "made"},
                          Case{"existing read-only folder with ODES", true, "locked"}}) {
        SCOPED_TRACE(c.name);
        std::vector<PackRecord> records = {text(TAG_EXE0, setup_name(t))};
        if (c.as_given) records.push_back(flag(TAG_ODES));
        const std::string pkg = make_package(records);
        chmod(pkg.c_str(), 0755);
        make_dirs(work_ / "locked");
        // The file is written before the folder loses its write permission. It stands for the
        // user's data, which a failed run must not touch.
        write_text(work_ / "locked/data", "mine");
        chmod((work_ / "locked").c_str(), 0555);
        std::vector<std::string> argv;
        if (root) argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        // "$0" is the package and "$@" its arguments. The umask survives exec, which puts the stub
        // in the shell's place, so the exit status is the stub's own.
        argv.insert(argv.end(), {"sh", "-c", windows(t) ? "umask 0222; exec wine \"$0\" \"$@\"" : "umask 0222; exec \"$0\" \"$@\"",
                                 pkg, std::string("/kvt_o") + c.folder});
        remove_tree(work_ / "pkg_TROV_error.log"); // the other user's log could not be replaced
        std::map<std::string, std::string> env = windows(t) ? wine_env() : linux_run_env(work_.path);
        env["LC_ALL"] = "C";
        RunResult r = run_process(argv, work_.path, env);
        // 5 is the Windows error code for denied access, given by the Linux stub as well.
        EXPECT_EQ(r.status, 5) << r.output << log_of(pkg);
        EXPECT_NE(log_of(pkg).find(std::string("\r\nFile: ") + c.folder), std::string::npos) << log_of(pkg);
        // The new folder was created before the test write failed, so it has to be deleted again.
        EXPECT_EQ(exists(work_ / "made"), false);
        EXPECT_EQ(read_file(work_ / "locked/data"), std::vector<uint8_t>({'m', 'i', 'n', 'e'}));
        // The write permission is needed by the next pass and for deleting the temporary folder at
        // the end.
        chmod((work_ / "locked").c_str(), 0755);
    }
}

// The write test tries the names f, f1, f2 and so on. With f taken by a file and f1 by a folder,
// the probe must move on to f2 and leave both alone.
TEST_P(AroundExtraction, WriteTestNeverTouchesAnExistingFile) {
    const std::string pkg = make_package({text(TAG_EXE0, setup_name(target())), flag(TAG_ODES)});
    make_dirs(work_ / "out/f1");
    write_text(work_ / "out/f", "keep me");
    RunResult r = run(pkg, {"/kvt_oout"});
    ASSERT_EQ(r.status, 0) << r.output << log_of(pkg);
    EXPECT_EQ(read_file(work_ / "out/f"), std::vector<uint8_t>({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
    EXPECT_TRUE(exists(work_ / "out/f1"));
    EXPECT_FALSE(exists(work_ / "out/f2")) << "the probe file is deleted again";
    EXPECT_TRUE(exists(work_ / "out/data/readme.txt"));
}

// A package started from a CD-ROM extracts below the temporary folder and always cleans
// up.  Linux knows no CD-ROM drives; the test setting names a folder that counts as one.
// (Wine's drive types come from its own configuration, which the tests leave alone.)
class RemovableMedia : public AroundExtraction {};

// The extraction folder is named after the package, below the temporary folder, so it is
// ".tmp/pkg" here. The fixture's run is not used because the temporary folder and the current one
// must be those of cd.
TEST_P(RemovableMedia, MovesToTheTemporaryFolder) {
    const std::string cd = work_ / "cd";
    make_dirs(cd);
    const std::string pkg = make_package({text(TAG_EXE0, setup_name(target()))});
    // Moves the package into the folder that counts as the removable drive; the stub is started
    // from there.
    rename(pkg.c_str(), (cd + "/pkg").c_str());
    std::map<std::string, std::string> env = linux_run_env(cd);
    env["TROV_REMOVABLE_TEST"] = cd;
    env["FAKE_SETUP_RECORD"] = record_;
    // The keep switch is given and must have no effect, as there is neither a DELD record nor a
    // folder switch to explain the deletion.
    RunResult r = run_process({cd + "/pkg", "/kvt_nd"}, cd, env);
    ASSERT_EQ(r.status, 0) << r.output << error_log_text(cd + "/pkg");
    EXPECT_EQ(read_record(record_).cwd, cd + "/.tmp/pkg");
    EXPECT_FALSE(exists(cd + "/.tmp/pkg")) << "removed although the command line asked to keep it";
}

// ---------------------------------------------------------------------------------
// Requirements and messages

TEST_P(AroundExtraction, WindowsVersionRefusals) {
    // Refused by Linux (reported as XP SP3) and by Wine 8 (Windows 7 SP1, which the codes
    // count as XP SP1); (4, 13) lets both through.
    struct Case {
        uint32_t min9x, minNT;
        const char* message; // null: the run goes on
    };
    // As the messages show, 4 and 16 have no version name. A part with such a code drops out of
    // the sentence, but when both are nameless the full sentence appears with two gaps. Where both
    // have names, the NT one comes first.
    const Case cases[] = {
        {4, 16, "You need  and up or  and up to run this program."},
        {4, 15, "You need Windows 2003 No Service Pack and up to run this program."},
        {1, 16, "You need Windows 98 First Edition and up to run this program."},
        {3, 15, "You need Windows 2003 No Service Pack and up or Windows ME No Service Pack and up to run this program."},
        {4, 13, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.min9x) + "," + std::to_string(c.minNT));
        const std::string pkg = make_package({text(TAG_EXE0, setup_name(target())), words(TAG_OS, c.min9x, c.minNT)});
        remove_tree(work_ / "out");
        RunResult r = run(pkg, {"/kvt_oout"});
        if (!c.message) {
            EXPECT_EQ(r.status, 0) << r.output << log_of(pkg);
            continue;
        }
        // 1150 is the Windows error code for a program that needs a newer system; its low 8 bits
        // are 126.
        EXPECT_EQ(r.status, status_of(1150)) << r.output;
        // The log is compared as a whole, so the message stands alone, without an error code line
        // after it.
        EXPECT_EQ(log_of(pkg), std::string(c.message) + "\r\n");
        EXPECT_FALSE(exists(work_ / "out"));
    }
}

// The message texts by language: the package's LANG record by the user's language code
// (the "??" entry for the rest), and the built-in translations of message 15.  The
// language is set by LANG on Linux and by LC_ALL under Wine, which makes it Wine's
// locale (Wine does not take LANG for a locale that Linux has not installed).
TEST_P(AroundExtraction, MessagesInTheUsersLanguage) {
    // One language's entry: its length in 4 bytes, the code padded with zeros to 4, then 19 texts
    // that each end in a zero. With only text 10 filled, "de" and "deutsch %SIZE%" make 8 + 19 +
    // 14 = 41 bytes.
    auto entry = [](const char* code, const std::string& ram_text) {
        std::vector<uint8_t> e(8, 0);
        memcpy(e.data() + 4, code, strlen(code));
        for (int id = 0; id < 19; id++) {
            if (id == 10) e.insert(e.end(), ram_text.begin(), ram_text.end());
            e.push_back(0);
        }
        // The length counts its own header too, so it can be stored only once the texts are in.
        const uint32_t length = static_cast<uint32_t>(e.size());
        memcpy(e.data(), &length, 4);
        return e;
    };
    PackRecord lang{TAG_LANG, 0, {}};
    // The fallback entry comes first, so a match on the user's code has to win over it wherever it
    // stands.
    for (auto [code, ram] : {std::pair{"??", "fallback %SIZE% for %PROGRAMTITLE%"}, {"de", "deutsch %SIZE%"},
                             {"cz", "cesky %SIZE%"}, {"fr", "francais %SIZE% et %SIZE%"}}) {
        std::vector<uint8_t> e = entry(code, ram);
        lang.data.insert(lang.data.end(), e.begin(), e.end());
    }
    // Asks for no disk space but for more memory than a machine is likely to have, so the run ends
    // with text 10. No setup program is named, as the run does not get that far.
    const std::string pkg = make_package({lang, words(TAG_CHCH, 0, 0x7FFFFFFF)});
    // Czech is "cs" in the locale but "cz" in the record, and fr_CA falls under "fr". Languages
    // without an entry take the fallback, in which the title macro becomes the package's name.
    const std::pair<const char*, const char*> record_cases[] = {
        {"de_DE.UTF-8", "deutsch 2147483647\n"},
        {"cs_CZ.UTF-8", "cesky 2147483647\n"},
        {"fr_CA.UTF-8", "francais 2147483647 et 2147483647\n"},
        {"zh_CN.UTF-8", "fallback 2147483647 for pkg\n"},
        {"C", "fallback 2147483647 for pkg\n"},
    };
    for (const auto& [locale, want] : record_cases) {
        SCOPED_TRACE(locale);
        // The locale is given as LC_ALL for both systems, and run moves it to LANG on Linux.
        RunResult r = run(pkg, {"/kvt_oout"}, {{"LC_ALL", locale}});
        // 8 is the Windows error code for too little memory.
        EXPECT_EQ(r.status, 8) << r.output;
        EXPECT_NE(r.output.find(want), std::string::npos) << r.output;
        EXPECT_EQ(log_of(pkg), "") << "the memory refusal writes no log";
    }

    // A damaged package shows the built-in message 15 in the user's language.
    std::vector<uint8_t> damaged = read_file(pkg);
    damaged[damaged.size() - DIGEST_TRAILER_SIZE - 10] ^= 0x55; // in the package, past the stub
    write_file(pkg, damaged);
    struct Translated {
        const char* locale;
        const char* codepage;
        const char* text; // UTF-8
    };
    // Each text is the beginning of the message, and the code page is the one the Windows stub
    // writes that language in. Indonesian has no translation, so English is expected for it.
    const Translated translated[] = {
        {"de_DE.UTF-8", "CP1252", "Ostrel hat festgestellt, daß die Datei beschädigt ist (Prüfsummen-Fehler)."},
        {"ru_RU.UTF-8", "CP1251", "Ostrel обнаружил повреждённый файл (ошибка контрольной суммы)."},
        {"ja_JP.UTF-8", "CP932", "Ostrel で破損したファイルが検出されました"},
        {"zh_TW.UTF-8", "CP950", "Ostrel 偵測到一個損毀的檔案"},
        {"pl_PL.UTF-8", "CP1250", "Wykryto uszkodzony plik (błąd sumy kontrolnej)."},
        {"id_ID.UTF-8", "CP1252", "Ostrel has detected a corrupt file (checksum error).  The program"},
    };
    for (const Translated& c : translated) {
        SCOPED_TRACE(c.locale);
        RunResult r = run(pkg, {"/kvt_oout"}, {{"LC_ALL", c.locale}});
        EXPECT_EQ(r.status, status_of(6800)) << r.output;
        // The log must start with the text, which is why the expected ones may stop in the middle
        // of the message.
        EXPECT_EQ(log_of(pkg).rfind(shown(target(), c.text, c.codepage), 0), 0u) << log_of(pkg);
    }
}

INSTANTIATE_ON_EVERY_STUB(AroundExtraction);
// This suite and the next have fixture classes of their own, because a suite is instantiated by
// its class: the tests of AroundExtraction run on each stub, these on one.
INSTANTIATE_TEST_SUITE_P(Wine, WindowsInstaller, ::testing::Values(Target::windows_stub));
INSTANTIATE_TEST_SUITE_P(Linux, RemovableMedia, ::testing::Values(Target::linux_stub));

// ---------------------------------------------------------------------------------
// trov-pack's run options

std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }
// Takes the text by value, so that the zero is added to a copy.
std::vector<uint8_t> with_zero(std::string s) {
    s.push_back(0);
    return bytes(s);
}
// Lowest byte first whatever the machine's order: 10 becomes 0A 00 00 00. The expected records
// thus follow the package format and not the test's own memory layout.
std::vector<uint8_t> le_words(std::initializer_list<uint32_t> values) {
    std::vector<uint8_t> out;
    for (uint32_t v : values)
        for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return out;
}

// A folder to pack, with the text files the options name.
void make_pack_input(const TempDir& t) {
    // The folder "in" is what gets packed; the text files lie beside it and reach the package
    // through options alone.
    make_dirs(t / "in/bin");
    write_text(t / "in/bin/setup.exe", "MZ");
    write_text(t / "in/data.txt", "data");
    write_text(t / "info.rtf", "{\\rtf1 Info}");
    // "OK" in UTF-16 little-endian with its mark, a form that goes into the record unchanged.
    write_file(t / "license.txt", {0xFF, 0xFE, 'O', 0, 'K', 0});
    // "O" and an a-umlaut in UTF-8 with its mark, which has to be converted to UTF-16.
    write_file(t / "license-utf8.txt", {0xEF, 0xBB, 0xBF, 'O', 0xC3, 0xA4});
    // Covers the file's syntax in one go: a comment, messages by number and by name, "\t" written
    // as two characters, blank lines, LF and CR LF line ends, and a text left empty.
    write_text(t / "lang.txt", "# the German texts\n[de]\n3 = W\xC3\xA4hlen:\nMSG_AGREE = Ja\\tgut\n\n[ru]\r\n"
                               "10=\xD0\x9F\xD0\xB0\xD0\xBC\xD1\x8F\xD1\x82\xD1\x8C %SIZE%\r\n[??]\n18 =\n");
}

std::vector<uint8_t> lang_entry_bytes(const char* code, const std::map<int, std::string>& texts) {
    std::vector<uint8_t> e(8, 0);
    memcpy(e.data() + 4, code, strlen(code));
    for (int id = 0; id < 19; id++) {
        if (auto it = texts.find(id); it != texts.end()) e.insert(e.end(), it->second.begin(), it->second.end());
        e.push_back(0);
    }
    const uint32_t length = static_cast<uint32_t>(e.size());
    memcpy(e.data(), &length, 4);
    return e;
}

// The package is not run but opened with the stub's own reading code, and each record is compared
// byte by byte.
TEST(TrovPackRunOptions, EachOptionStoresItsRecord) {
    TempDir t;
    make_pack_input(t);
    // A Windows package (the name ends in .exe), whose texts go into Windows code pages.
    const std::string out = t / "setup.exe";
    // The Linux stub serves here because the output's name, not the stub, makes this a Windows
    // package. The file is "setup.exe" on disk and is found in spite of "Setup.EXE"; the record
    // keeps the typed case but gets a forward slash.
    RunResult r = run_process({TROV_PACK, "-q", t / "in", "-o", out, "--stub", linux_stub(), "--run", "bin\\Setup.EXE",
                               "--args", "/q \"a b\"", "--pass-args", "--dir", "%TEMPDIR%\\pkg", "--ask-dir",
                               "--ask-dir-on-failure", "--exact-dir", "--delete-after", "--info", t / "info.rtf",
                               "--license", t / "license.txt", "--lang", t / "lang.txt", "--min-windows", "98SE,xp",
                               "--require-disk", "10", "--require-ram", "64", "--extra-progress", "5"},
                              t.path);
    ASSERT_EQ(r.status, 0) << r.output;
    // German goes into code page 1252 and Russian into 1251, so the umlaut is one byte, E4.
    // MSG_AGREE turns out as number 7, and its "\t" as a real tab.
    std::vector<uint8_t> lang = lang_entry_bytes("de", {{3, "W\xE4hlen:"}, {7, "Ja\tgut"}});
    for (const auto& e : {lang_entry_bytes("ru", {{10, "\xCF\xE0\xEC\xFF\xF2\xFC %SIZE%"}}), lang_entry_bytes("??", {})})
        lang.insert(lang.end(), e.begin(), e.end());
    // Of the versions, 98SE is stored as 2 and xp as 12. The UTF-16 licence ends in a two-byte
    // zero, the ANSI texts in a single one, and CHCH holds the disk space before the memory.
    const std::pair<uint32_t, std::vector<uint8_t>> want[] = {
        {TAG_EXE0, with_zero("bin/Setup.EXE")},
        {TAG_PRMS, with_zero("/q \"a b\"")},
        {TAG_WPRM, {}},
        {TAG_DIR0, with_zero("%TEMPDIR%\\pkg")},
        {TAG_ADES, {}},
        {TAG_ADEE, {}},
        {TAG_ODES, {}},
        {TAG_DELD, {}},
        {TAG_INFO, with_zero("{\\rtf1 Info}")},
        {TAG_LCNS, {0xFF, 0xFE, 'O', 0, 'K', 0, 0, 0}},
        {TAG_LANG, lang},
        {TAG_OS, le_words({2, 12})},
        {TAG_CHCH, le_words({10, 64})},
        {TAG_EXPR, le_words({5})},
    };
    open_package_for_reading(out);
    // Fills the global g_records from the package opened just before, so the two calls belong
    // together in this order.
    read_package_tables(&g_run.package_reader, g_run.package_path);
    for (const auto& [tag, data] : want) {
        SCOPED_TRACE(tag);
        const TaggedRecord* rec = find_record(&g_records, tag);
        ASSERT_TRUE(rec);
        // The data is copied out through the record's pointer, so the comparison has to come
        // before the package state is reset.
        EXPECT_EQ(std::vector<uint8_t>(rec->data, rec->data + rec->size), data);
    }
    // The package state is global; it is cleared before the same path is built anew and opened a
    // second time.
    reset_package_state();

    // Version names and codes alike; a UTF-8 text with its mark is stored as UTF-16.
    r = run_process({TROV_PACK, "-q", t / "in", "-o", out, "--stub", linux_stub(), "--min-windows", "4,16",
                     "--license", t / "license-utf8.txt"},
                    t.path);
    ASSERT_EQ(r.status, 0) << r.output;
    open_package_for_reading(out);
    read_package_tables(&g_run.package_reader, g_run.package_path);
    const TaggedRecord* os = find_record(&g_records, TAG_OS);
    ASSERT_TRUE(os);
    EXPECT_EQ(std::vector<uint8_t>(os->data, os->data + os->size), le_words({4, 16}));
    const TaggedRecord* lcns = find_record(&g_records, TAG_LCNS);
    ASSERT_TRUE(lcns);
    // The mark, "O", the a-umlaut as E4 00 and a two-byte zero: the same form as for a licence
    // that was UTF-16 from the start.
    EXPECT_EQ(std::vector<uint8_t>(lcns->data, lcns->data + lcns->size),
              std::vector<uint8_t>({0xFF, 0xFE, 'O', 0, 0xE4, 0, 0, 0}));
    reset_package_state();
}

// A package made by trov-pack, run: the language file's texts reach the user (a Linux
// package keeps them in UTF-8).
TEST(TrovPackRunOptions, LanguageFileReachesTheStub) {
    TempDir t;
    make_pack_input(t);
    // The memory demand makes the run end with message 10, the one the Russian part of the
    // language file gives.
    RunResult r = run_process({TROV_PACK, "-q", t / "in", "-o", t / "pkg", "--lang", t / "lang.txt", "--require-ram",
                               "2147483647"},
                              t.path);
    ASSERT_EQ(r.status, 0) << r.output;
    r = run_package(t / "pkg", {}, t.path, {{"LC_ALL", "ru_RU.UTF-8"}});
    EXPECT_EQ(r.status, 8) << r.output;
    // The same bytes as in the language file, since this package's name does not end in .exe, with
    // the size macro replaced.
    EXPECT_NE(r.output.find("\xD0\x9F\xD0\xB0\xD0\xBC\xD1\x8F\xD1\x82\xD1\x8C 2147483647"), std::string::npos) << r.output;
}

// Each case breaks one rule, and trov-pack must fail, say which and leave no output file.
TEST(TrovPackRunOptions, Refusals) {
    struct Case {
        const char* name;
        std::vector<std::string> args; // "@" stands for the temporary folder
        const char* output;
        const char* message;
    };
    // The output's name decides whose rules hold: "BIN/setup.exe" is refused for "out", while
    // names for an .exe may differ in case. The range cases sit just past the limit, such as
    // 2147483648 and the 9x code 5.
    const Case cases[] = {
        {"setup program not in the package", {"--run", "setup.exe"}, "out.exe", "not a file of the package"},
        {"setup program is a folder", {"--run", "bin"}, "out.exe", "not a file of the package"},
        {"setup program's case on Linux", {"--run", "BIN/setup.exe"}, "out", "not a file of the package"},
        {"empty name in the folder", {"--dir", "a//b"}, "out.exe", "not a valid folder"},
        {"single leading slash for Windows", {"--dir", "/opt/x"}, "out.exe", "not a valid folder"},
        {"macro not followed by a separator", {"--dir", "%TEMPDIR%x"}, "out", "not a valid folder"},
        {"folder too long for the paths", {"--dir", std::string(246, 'd')}, "out.exe", "too long for the package"},
        {"one version only", {"--min-windows", "xp"}, "out.exe", "takes 9X,NT"},
        {"9x code out of range", {"--min-windows", "5,12"}, "out.exe", "not a Windows 9x version"},
        {"unknown NT name", {"--min-windows", "98,vista"}, "out.exe", "not a Windows NT version"},
        {"memory beyond 2^31 MiB", {"--require-ram", "2147483648"}, "out.exe", "from 0 to 2147483647"},
        {"disk not a number", {"--require-disk", "10M"}, "out.exe", "whole number"},
        {"unknown language code", {"--lang", "@/bad-code.txt"}, "out.exe", "line 1: [xx] is not a language code"},
        {"unknown message", {"--lang", "@/bad-message.txt"}, "out.exe", "line 2: MSG_NOPE is not a message"},
        {"text outside the code page", {"--lang", "@/bad-text.txt"}, "out.exe", "code page 1250, that of [cz]"},
        {"UTF-16 big-endian licence", {"--license", "@/be.txt"}, "out.exe", "UTF-16 big-endian"},
        {"zero byte in an ANSI text", {"--info", "@/zero.txt"}, "out.exe", "holds a zero byte"},
        {"missing text file", {"--info", "@/missing.txt"}, "out.exe", "missing.txt: No such file"},
        {"parameters outside the code page", {"--args", "\xE6\x97\xA5"}, "out.exe", "code page 1252"},
        {"record given twice", {"--run", "data.txt", "--record", "EXE0=x"}, "out.exe", "EXE0 is given twice"},
        {"option without its value", {"--run"}, "out.exe", "--run needs a value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        // The folder is new for each case, so an output file found afterwards can only come from
        // this run.
        make_pack_input(t);
        write_text(t / "bad-code.txt", "[xx]\n");
        write_text(t / "bad-message.txt", "[de]\nMSG_NOPE = x\n");
        write_text(t / "bad-text.txt", "[cz]\n3 = \xE6\x97\xA5\n");
        write_file(t / "be.txt", {0xFE, 0xFF, 0, 'A'});
        write_file(t / "zero.txt", {'a', 0, 'b'});
        std::vector<std::string> argv = {TROV_PACK, "-q", t / "in", "-o", t / c.output, "--stub", linux_stub()};
        // "@/be.txt" becomes the temporary folder's path followed by "/be.txt"; other arguments go
        // in as they are.
        for (std::string a : c.args) argv.push_back(a[0] == '@' ? t.path + a.substr(1) : a);
        RunResult r = run_process(argv, t.path);
        EXPECT_NE(r.status, 0) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        EXPECT_FALSE(exists(t / c.output)) << "a refused build left an output file";
    }
    RunResult help = run_process({TROV_PACK, "--help"}, "");
    // "--ask-dir " is searched with its blank, because "--ask-dir-on-failure" would otherwise
    // satisfy it too.
    for (const char* option : {"--run PATH", "--args TEXT", "--pass-args", "--dir FOLDER", "--ask-dir ",
                               "--ask-dir-on-failure", "--exact-dir", "--delete-after", "--info FILE", "--license FILE",
                               "--lang FILE", "--min-windows 9X,NT", "--require-disk MB", "--require-ram MB",
                               "--extra-progress N"})
        EXPECT_NE(help.output.find(option), std::string::npos) << option;
}

} // namespace
