// trov-pack: builds a self-extracting package from a folder.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "builder/analysers/core/analyser_table.h"
#include "builder/host/build_times.h"
#include "builder/engine/optimize.h"
#include "builder/package/file_io.h"
#include "builder/package/folder_scan.h"
#include "builder/host/host.h"
#include "builder/package/pack_levels.h"
#include "builder/package/package_writer.h"
#include "builder/cli/record_args.h"
#include "builder/cli/run_options.h"
#include "builder/engine/stream_layout.h"
#include "common/bytes.h"
#include "package/format.h"
#include "package/records.h"
#include "pipeline/temp_folder.h"

namespace {

// The --stub line: trov-pack.exe carries its stub, the Linux builder finds one beside it.
#ifdef TROV_EMBEDDED_STUB
#define STUB_OPTION_HELP                                                                     \
    "  --stub FILE             the stub to put in front (default: the trov-stub.exe this\n" \
    "                          program carries; a Linux package needs a Linux stub here)\n"
#else
// A macro rather than a constant, because USAGE joins it to the string literals around it at
// compile time. Its text has to end in a newline, or the --record line would run on behind it.
#define STUB_OPTION_HELP                                                                       \
    "  --stub FILE             the stub to put in front (default: trov-stub beside trov-pack,\n" \
    "                          trov-stub.exe when OUTPUT ends in .exe)\n"
#endif

// Follows "Usage: " and the program's name.
const char USAGE[] =
    " [options] FOLDER -o OUTPUT\n"
    "Builds a self-extracting package of FOLDER's files and folders.\n"
    "\n"
    "Options:\n"
    "  -o, --output FILE       the package to write (with .exe: a Windows package)\n"
    STUB_OPTION_HELP
    "  --record TAG[:INSTANCE]=TEXT|@FILE\n"
    "                          add a package record; TEXT is stored with a terminating zero,\n"
    "                          @FILE stores the file's bytes as they are.  TAG is four\n"
    "                          characters (\\0 for a zero byte) or a number\n"
    "  -0 ... -9, --level N    compression level (default -5): higher levels pack smaller\n"
    "                          and take longer; -0 rebuilds no compressed stream and\n"
    "                          compresses fastest (the levels are listed below)\n"
    "  --dict N                LZMA dictionary of the main stream: 2^N bytes (12 to 30;\n"
    "                          default: from the data size, at most the level's)\n"
    "  --no-optimize           store every file as it is (by default the stub rebuilds ZIP\n"
    "                          archives, gzip members, zlib streams, SZDD files, encrypted\n"
    "                          string tables, bitmaps made from the package's JPEGs and\n"
    "                          InstallShield cabinets from their expanded data)\n"
    "  --no-optimize=NAME[,NAME]\n"
    "                          turn single analysers off (names below); -v reports what\n"
    "                          each analyser did and, per file, which ones rebuilt it\n"
    "  --wrap N                testing aid: wrap every data file's bytes in N nested\n"
    "                          pass-through stages (default 0)\n"
    "  --codepage CP           code page for the names: utf-8 (default for Linux packages)\n"
    "                          or a Windows ANSI code page such as 1252 (default for .exe)\n"
    "  --threads N             the builder's threads (default 0: one per processor): files\n"
    "                          analysed side by side, and the pieces of one large file;\n"
    "                          the package's bytes are the same for every N\n"
    "  -q, --quiet             no progress output\n"
    "  -v, --verbose           list what goes into the package\n"
    "  --times                 say where the build's time went: wall and processor seconds\n"
    "                          of each phase (reading, each analyser, trial rebuilds, the\n"
    "                          branch split, each section's LZMA, writing)\n"
    "  -h, --help              this text\n"
    "  --version               the version of trov-pack\n"
    "\n";

// What the command line asked for. An empty stub or codepage is filled in by main once the
// output's name has settled the target, and a dict of 0 means that --dict was not given.
struct Options {
    std::string folder, output, stub, codepage;
    std::vector<PackRecord> records;
    RunOptions run;
    int dict = 0;
    int level = DEFAULT_PACK_LEVEL;
    unsigned wrap = 0;
    unsigned threads = 0;
    bool quiet = false, verbose = false, times = false;
    bool optimize = true;
    std::vector<std::string> off; // analysers turned off one by one
};

// The analysers' names, as --no-optimize=NAME takes them.
std::string analyser_names() {
    // The last two names are not in the ANALYSERS table, so they are added by hand here and tested
    // by hand in parse_analyser_names; the two places have to agree.
    std::string names;
    for (const Analyser& a : ANALYSERS) names += std::string(names.empty() ? "" : ", ") + a.name;
    return names + ", bitmap, installshield";
}

// NAME[,NAME]... into *off; false with a message for an empty or unknown name.
bool parse_analyser_names(const std::string& list, std::vector<std::string>* off, std::string* error) {
    // In "bitmap,installshield" (20 characters) the second name starts at 7, and after it at
    // becomes 21, which ends the loop. For "bitmap," at becomes 7, equal to the size, so the loop
    // runs once more and meets the empty name behind the comma.
    size_t at = 0;
    do {
        const size_t comma = list.find(',', at);
        const std::string name = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        if (name != "bitmap" && name != "installshield" && !find_analyser(name)) {
            *error = "--no-optimize: no analyser is called \"" + name + "\" (analysers: " + analyser_names() + ")";
            return false;
        }
        // Names found before a bad one are already in off when the function fails; parse ends the
        // program in that case, so the partial list is not used.
        off->push_back(name);
        at = comma == std::string::npos ? list.size() + 1 : comma + 1;
    } while (at <= list.size());
    return true;
}

// The name the messages give: the program's file as it was started (trov-pack.exe on
// Windows), so that the hint to run --help can be typed as it stands.
std::string g_program = "trov-pack";

// The level table as --help shows it.
std::string level_table() {
    std::string s = "Levels (the LZMA dictionary grows with the data up to the level's):\n";
    for (int n = MIN_PACK_LEVEL; n <= MAX_PACK_LEVEL; n++) {
        const PackLevel& l = pack_level(n);
        // The dictionary size is 2^e bytes, shown in MiB from e = 20 on and in KiB below: 24 gives
        // 1 << 4 = 16 MiB, 16 gives 1 << 6 = 64 KiB. Exponents under 10 would make the shift
        // negative.
        const unsigned e = l.lzma.max_dict_exponent;
        char line[200];
        snprintf(line, sizeof line, "  -%d%-10s dictionary %3u %s, fast bytes %3u, %s, %s parsing; %s\n", n,
                 n == DEFAULT_PACK_LEVEL ? " (default)" : "", e >= 20 ? 1u << (e - 20) : 1u << (e - 10),
                 e >= 20 ? "MiB" : "KiB", l.lzma.fast_bytes, l.lzma.binary_tree ? "bt4" : "hc4",
                 l.lzma.optimal ? "optimal" : "fast",
                 !l.analyse ? "files stored as they are"
                 : l.estimate_pay_off ? "full analysis" : "analysis without pay-off estimates");
        s += line;
    }
    return s + "\n";
}

// Exit code 2 marks a wrong command line, while fail uses 1 for a build that went wrong, so
// scripts can tell them apart.
[[noreturn]] void usage_error(const std::string& message) {
    fprintf(stderr, "%s: %s\n(%s --help lists the options)\n", g_program.c_str(), message.c_str(), g_program.c_str());
    exit(2);
}

// Leaves through exit, so handlers registered with atexit still run, among them the one from
// offer_cabinet_library that removes the temporary folder. Destructors of main's locals do not
// run.
[[noreturn]] void fail(const std::string& message) {
    fprintf(stderr, "%s: %s\n", g_program.c_str(), message.c_str());
    exit(1);
}

// A tag as its four characters, a zero byte written \0.
std::string tag_name(uint32_t tag) {
    std::string name;
    // The highest byte is the first character: 0x41424300 gives ABC\0, with the last byte written
    // as a backslash and a zero.
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = static_cast<char>(tag >> shift);
        name += c ? std::string(1, c) : std::string("\\0");
    }
    return name;
}

// The result decides more than a file name: main takes from it the target system, the default stub
// and the default code page. Case does not matter, so Setup.EXE counts as well.
bool ends_with_exe(const std::string& s) {
    if (s.size() < 4) return false;
    std::string tail = s.substr(s.size() - 4);
    // tolower is undefined for negative values other than EOF, which a signed char holds for bytes
    // from 0x80 up; hence the cast.
    for (char& c : tail) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return tail == ".exe";
}

// A folder of that name does not count, and neither does a path whose information cannot be had;
// the reason is dropped.
bool file_exists(const std::string& p) {
    HostFileInfo info;
    std::string reason;
    return host_file_info(p, &info, &reason) && info.is_file;
}

std::string default_stub(bool windows) {
    const std::string dir = host_program_folder();
    const char* name = windows ? "trov-stub.exe" : "trov-stub";
    std::vector<std::string> candidates = {dir + "/" + name};
    // The build presets put the Windows stub in a sibling build folder.
    if (windows) candidates.push_back(dir + "/../win32/" + name);
    for (const std::string& c : candidates)
        if (file_exists(c)) return c;
    // With no stub found the first choice is returned all the same, so that the read in main fails
    // with a message naming the place where a stub was expected.
    return candidates[0];
}

// Walks the arguments once, from left to right. A single-valued option given twice keeps its last
// value, while --record and --no-optimize=NAME add up. Wrong input does not come back to the
// caller: usage_error ends the program, as do --help and --version.
Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Takes the next argument and moves i onto it, so the loop does not see it as an option.
        // It is taken whatever it looks like: in "-o -v" the output is called -v.
        auto value = [&](const char* what) -> std::string {
            if (i + 1 >= argc) usage_error(a + " needs " + what);
            return argv[++i];
        };
        std::string error;
        // The run options are asked first and get i by address, as they may take values of their
        // own. An argument they claim does not reach the branches below, so a name used in both
        // places would be theirs.
        if (OptionMatch m = take_run_option(argc, argv, &i, &o.run, &error); m != OptionMatch::not_mine) {
            if (m == OptionMatch::failed) usage_error(error);
        } else if (a == "-h" || a == "--help") {
            printf("Usage: %s", g_program.c_str());
            fputs(USAGE, stdout);
            printf("Analysers, in the order they run: %s\n\n", analyser_names().c_str());
            fputs(level_table().c_str(), stdout);
            fputs(RUN_OPTIONS_USAGE, stdout);
            exit(0);
        } else if (a == "--version") {
            printf("trov-pack %s\n", TROV_VERSION);
            exit(0);
        } else if (a == "-o" || a == "--output") {
            o.output = value("a file name");
        } else if (a == "--stub") {
            o.stub = value("a file name");
        } else if (a == "--record") {
            PackRecord r;
            if (!parse_record_argument(value("TAG=TEXT or TAG=@FILE"), &r, &error)) usage_error(error);
            o.records.push_back(std::move(r));
        } else if (a.size() >= 2 && a[0] == '-' && isdigit(static_cast<unsigned char>(a[1]))) {
            // One digit is the whole range, so -12 is refused here instead of being read as level
            // 1.
            if (a.size() != 2) usage_error("no level " + a + ": the levels are -0 to -9");
            o.level = a[1] - '0';
        } else if (a == "--level") {
            std::string v = value("a number");
            if (v.size() != 1 || !isdigit(static_cast<unsigned char>(v[0])))
                usage_error("--level takes a number from 0 to 9, not " + v);
            o.level = v[0] - '0';
        } else if (a == "--dict") {
            std::string v = value("a number");
            char* end;
            long n = strtol(v.c_str(), &end, 10);
            // An empty value needs no test of its own: strtol gives 0 for it, which is below 12.
            if (*end || n < 12 || n > 30) usage_error("--dict takes a number from 12 to 30, not " + v);
            o.dict = static_cast<int>(n);
        } else if (a == "--no-optimize") {
            // Turns the whole optimization off. The form with names only fills o.off, so with both
            // given the plain form wins.
            o.optimize = false;
        } else if (a.rfind("--no-optimize=", 0) == 0) {
            if (!parse_analyser_names(a.substr(strlen("--no-optimize=")), &o.off, &error)) usage_error(error);
        } else if (a == "--wrap") {
            std::string v = value("a number");
            char* end;
            long n = strtol(v.c_str(), &end, 10);
            // Here 0 is a valid number, so an empty value, which strtol also reads as 0, has to be
            // refused separately. A non-digit left at end, as in 5x, is refused too.
            if (*end || v.empty() || n < 0 || n > 64) usage_error("--wrap takes a number from 0 to 64, not " + v);
            o.wrap = static_cast<unsigned>(n);
        } else if (a == "--threads") {
            std::string v = value("a number");
            char* end;
            long n = strtol(v.c_str(), &end, 10);
            if (*end || v.empty() || n < 0 || n > 1024) usage_error("--threads takes a number from 0 to 1024, not " + v);
            o.threads = static_cast<unsigned>(n);
        } else if (a == "--codepage") {
            o.codepage = value("a code page");
        } else if (a == "-q" || a == "--quiet") {
            o.quiet = true;
        } else if (a == "-v" || a == "--verbose") {
            o.verbose = true;
        } else if (a == "--times") {
            o.times = true;
        } else if (!a.empty() && a[0] == '-') {
            usage_error("unknown option " + a);
        } else if (o.folder.empty()) {
            o.folder = a;
        } else {
            usage_error("more than one FOLDER given (" + o.folder + ", " + a + ")");
        }
    }
    if (o.folder.empty()) usage_error("no FOLDER given");
    if (o.output.empty()) usage_error("no OUTPUT given (-o OUTPUT)");
    return o;
}

std::string absolute(const std::string& p) { return host_absolute(p); }

// True when path (which may not exist yet) lies inside folder.
bool inside(const std::string& path, const std::string& folder) {
    // Only the folder part is made absolute, because the output itself may not exist yet. For
    // "pkg.exe" there is no separator, dir is empty and the current folder stands in for it.
    const size_t cut = path.find_last_of(HOST_SEPARATORS);
    std::string dir = path.substr(0, cut == std::string::npos ? 0 : cut);
    std::string real_dir = absolute(dir.empty() ? "." : dir);
    std::string real_folder = absolute(folder);
    // A path that cannot be made absolute counts as outside, so the build goes on and a bad output
    // path shows up when the package is written.
    if (real_dir.empty() || real_folder.empty()) return false;
    // The added slash keeps a sibling with the same beginning apart: for the folder /data/app,
    // /data/app/out is inside but /data/app2 is not.
    return real_dir == real_folder || real_dir.rfind(real_folder + "/", 0) == 0;
}

// trov-pack.exe carries the cabinet-library shim.  Its own build goes into the records the
// trial rebuilds read (they load it, as the stub loads the package's copy); the stub's
// goes into a package that holds a cabinet only that library can make again.
void offer_cabinet_library(OptimizeOptions* options) {
    std::vector<uint8_t> for_package, for_builder;
    // A build that carries no shim leaves both the records and the options as they were.
    if (!host_embedded_fci_shims(&for_package, &for_builder)) return;
    auto dlls = [](const std::vector<uint8_t>& shim) {
        // The record's layout is a 4-byte little-endian size, the shim, then four zero bytes as
        // the size of the second. A shim of 1000 bytes makes 1008, starting E8 03 00 00.
        std::vector<uint8_t> r(4 + shim.size() + 4, 0); // no second shim
        put_le32(r.data(), static_cast<uint32_t>(shim.size()));
        std::copy(shim.begin(), shim.end(), r.begin() + 4);
        return r;
    };
    const std::vector<uint8_t> trial = dlls(for_builder);
    // The record and its bytes go into the global list and are used after this function returns,
    // so they live on the heap; a pointer into the local vector trial would dangle.
    auto* record = static_cast<TaggedRecord*>(calloc(1, sizeof(TaggedRecord)));
    auto* data = static_cast<uint8_t*>(malloc(trial.size()));
    if (!record || !data) {
        free(record);
        free(data);
        return; // without the trials' shim no such cabinet is planned
    }
    std::copy(trial.begin(), trial.end(), data);
    *record = {TAG_DLLS, 0, static_cast<uint32_t>(trial.size()), data};
    // This has to happen before optimize_deflate runs, since its trial rebuilds look the library
    // up in g_records.
    add_record(&g_records, record);
    options->shared_records.push_back({TAG_DLLS, 0, dlls(for_package)});
    // The trials write the shim into the builder's own temporary folder.
    atexit([] { remove_work_folder(); });
}

// State of one progress line. main makes a fresh one for each phase, so that the speed is counted
// from the start of that phase.
struct ProgressState {
    bool show;
    const char* what; // "analysing", "compressing"
    std::chrono::steady_clock::time_point start, last;
};

// The callback for both long phases; opaque is the ProgressState that main passed along, which
// must outlive the call it reports on.
void show_progress(void* opaque, uint64_t done, uint64_t total) {
    auto* p = static_cast<ProgressState*>(opaque);
    if (!p->show) return;
    auto now = std::chrono::steady_clock::now();
    // At most one update in 200 ms, except that the final one is let through so the line ends at
    // the full amount. main leaves last at the clock's epoch, which normally lets the first call
    // print at once.
    if (done < total && now - p->last < std::chrono::milliseconds(200)) return;
    p->last = now;
    double secs = std::chrono::duration<double>(now - p->start).count();
    double mb = done / 1048576.0;
    // The carriage return writes over the previous line, and the trailing blanks cover what a
    // longer one left. After 5 s, 52428800 of 104857600 bytes show as 50.0 / 100.0 MiB, 10.0
    // MiB/s. The speed is 0.0 while no time has passed, which avoids a division by zero.
    fprintf(stderr, "\r%s: %.1f / %.1f MiB, %.1f MiB/s   ", p->what, mb, total / 1048576.0, secs > 0 ? mb / secs : 0.0);
    if (done >= total) fputc('\n', stderr);
    fflush(stderr);
}

} // namespace

// Runs the build in a fixed order: arguments, folder scan, names, stub, records, layout, writing.
// The checks on folder, stub and records come before the slow analysis and compression, so a bad
// input stops the build early.
int main(int argc, char** argv) {
    remove_partial_package_on_signals();
    std::vector<std::string> args = host_arguments(argc, argv);
    if (!args.empty()) g_program = host_program_name(args[0]);
    // The pointers lead into the strings of args, so args must not be changed or freed while parse
    // runs. The closing null keeps the argv convention that argv[argc] is null.
    std::vector<char*> arg_pointers;
    for (std::string& a : args) arg_pointers.push_back(a.data());
    arg_pointers.push_back(nullptr);
    Options o = parse(static_cast<int>(args.size()), arg_pointers.data());
    const auto build_started = std::chrono::steady_clock::now();
    // Enabled ahead of the first phase_clock call, so that the folder scan is measured too.
    if (o.times) build_times_enable();
    const double build_cpu = o.times ? host_process_cpu_seconds() : 0;
    const bool windows = ends_with_exe(o.output);
    std::vector<uint8_t> stub;
    // The order of the tests matters: a stub named with --stub wins, and a package that is not for
    // Windows does not take the carried one. When this is true, stub already holds the bytes.
    const bool embedded = o.stub.empty() && windows && host_embedded_stub(&stub);
    // From here on o.stub is just a label for messages; the read further down is skipped for a
    // carried stub, as no file has this name.
    if (embedded) o.stub = "trov-stub.exe (carried by " + g_program + ")";
    if (o.stub.empty()) o.stub = default_stub(windows);
    if (o.codepage.empty()) o.codepage = windows ? "1252" : "utf-8";

    std::vector<PackEntry> entries;
    std::string error;
    const PhaseClock scanning = phase_clock();
    if (!scan_folder(o.folder, &entries, &error)) fail(error);
    phase_add("scanning the folder", scanning);
    if (entries.empty()) fail(o.folder + ": the folder is empty; a package needs at least one entry");
    if (inside(o.output, o.folder)) fail(o.output + ": the output lies inside the folder being packed");
    // Names that differ in upper and lower case can live side by side in a Linux folder but would
    // fall on one file on Windows. The test comes before convert_entry_names and so sees the names
    // as scanned.
    if (windows) {
        const std::string clash = windows_case_clash(entries);
        if (!clash.empty()) fail(clash);
    }
    if (!convert_entry_names(&entries, o.codepage, &error)) fail(error);

    if (!embedded && !read_whole_file(o.stub, &stub, &error)) fail(error + " (the stub)");
    // Applies to the carried stub as well as to one read from a file.
    if (stub_holds_marker(stub)) fail(o.stub + ": the stub holds a package marker and cannot carry a package");

    std::vector<PackRecord> run_records;
    // Works on the converted names and needs entries still filled, so it has to stay behind
    // convert_entry_names and ahead of the move into the plan.
    if (!make_run_records(o.run, RunTarget{&entries, windows, o.codepage}, &run_records, &error)) fail(error);
    // A record set by a named option and by --record as well would leave the stub to
    // take whichever comes first.
    for (const PackRecord& named : run_records)
        for (const PackRecord& given : o.records)
            if (named.tag == given.tag && given.instance == 0)
                fail("the record " + tag_name(named.tag) + " is given twice (by its option and by --record)");

    PackagePlan plan;
    plan.entries = std::move(entries);
    plan.records = std::move(run_records);
    // Records from named options come first and those from --record follow in the order given. The
    // check above has ruled out a shared tag at instance 0; other instances may stand beside a
    // named one.
    plan.records.insert(plan.records.end(), o.records.begin(), o.records.end());
    plan.files_from_sources = true;
    plan.layout.main_dict_exponent = o.dict;
    const PackLevel& level = pack_level(o.level);
    plan.layout.lzma = level.lzma;
    // Both lay out the whole stream: the testing aid replaces the optimization.
    if (o.wrap) {
        // With --wrap the analysers do not run, whatever the level or --no-optimize say. Without
        // it, and with optimization off or a level that does not analyse, neither branch touches
        // the layout.
        if (!layout_files_wrapped(&plan, o.wrap, &error)) fail(error);
    } else if (o.optimize && level.analyse) {
        OptimizeReport report;
        OptimizeOptions options;
        options.off = o.off;
        options.threads = o.threads;
        options.only_paying = level.estimate_pay_off;
        options.give_up_after = level.give_up_after;
        // Shown on a console only, as the carriage returns would clutter a log file. The object is
        // a local of this block, which is enough because optimize_deflate has returned before the
        // block ends.
        ProgressState analysing{!o.quiet && host_stderr_is_console(), "analysing", std::chrono::steady_clock::now(), {}};
        options.progress = show_progress;
        options.progress_opaque = &analysing;
        offer_cabinet_library(&options);
        if (!optimize_deflate(&plan, options, &report, &error)) fail(error);
        // The full report goes to stdout with the rest of the verbose listing, the short one to
        // stderr beside the other status messages. Since -v is tested first, it prints the report
        // even together with -q.
        if (o.verbose)
            fputs(format_optimize_report(report, true).c_str(), stdout);
        else if (!o.quiet)
            fputs(format_optimize_report(report, false).c_str(), stderr);
    }

    uint64_t total = 0;
    size_t files = 0, dirs = 0;
    for (const PackEntry& e : plan.entries) {
        if (e.attributes & ENTRY_DIRECTORY) {
            dirs++;
        } else {
            files++;
            // Sizes of the packed files as they are in the folder; the closing line reports this
            // sum as the MiB that went in.
            total += e.size;
        }
        // The index comes from the distance between e and the start of the array, which works
        // because e is a reference into plan.entries; a copy would break it.
        if (o.verbose) printf("%s%s\n", entry_relative_path(plan.entries, &e - plan.entries.data()).c_str(),
                              (e.attributes & ENTRY_DIRECTORY) ? "/" : "");
    }
    ProgressState progress{!o.quiet && host_stderr_is_console(), "compressing", std::chrono::steady_clock::now(), {}};
    // Taken after the analysis, so the seconds in the closing line cover the writing of the
    // package alone, while --times counts from the end of argument parsing.
    auto started = std::chrono::steady_clock::now();
    if (!write_package(plan, stub, o.output, &error, show_progress, &progress)) fail(error);
    host_make_executable(o.output);
    if (!o.quiet) {
        HostFileInfo st;
        host_file_info(o.output, &st, &error);
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        fprintf(stderr, "%s: %zu files, %zu folders, %.1f MiB in, %.1f MiB out, %.1f s\n", o.output.c_str(), files,
                dirs, total / 1048576.0, st.size / 1048576.0, secs);
    }
    if (o.times) {
        // The processor time is the difference from the value taken at the start. It covers the
        // whole process, so with several threads it can exceed the wall time.
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - build_started).count();
        fputs(format_build_times(wall, host_process_cpu_seconds() - build_cpu).c_str(), stdout);
    }
    return 0;
}
