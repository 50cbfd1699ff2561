#include "app/unpack.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "app/error.h"
#include "app/run_state.h"
#include "common/bytes.h"
#include "common/error.h"
#include "package/byte_stream.h"
#include "package/entry_tables.h"
#include "package/find_pattern.h"
#include "package/format.h"
#include "package/package_tables.h"
#include "package/records.h"
#include "pipeline/output_writer.h"
#include "pipeline/pipeline_entry.h"
#include "pipeline/temp_folder.h"
#include "package/sections.h"
#include "platform/platform.h"
#include "stages/core/stage_table.h"
#include "ui/messages.h"

namespace {

const char USAGE[] =
    "Usage: trov-unpack PACKAGE [-l] [-t] [-d DIR]\n"
    "Looks into a trov package without running it, whichever stub it carries.\n"
    "\n"
    "  -l      list the entries: attributes, size, last-write time (UTC), path, and the\n"
    "          stages that rebuild the file (the default without -t and -d)\n"
    "  -t      test: check both digests and rebuild every file, writing none of them\n"
    "  -d DIR  extract into DIR (created if missing; an existing DIR is written into)\n"
    "          without starting the package's setup program\n"
    "  -h      this text\n";

[[noreturn]] void usage_error(const char* what) {
    fprintf(stderr, "trov-unpack: %s\n%s", what, USAGE);
    exit(2);
}

constexpr uint64_t FILETIME_UNIX_EPOCH = 116444736000000000ull;

void format_time(uint64_t filetime, char out[32]) {
    if (filetime < FILETIME_UNIX_EPOCH) {
        snprintf(out, 32, "%-19s", "-");
        return;
    }
    const time_t t = static_cast<time_t>((filetime - FILETIME_UNIX_EPOCH) / 10000000ull);
    struct tm tm;
#ifdef _WIN32
    if (gmtime_s(&tm, &t) != 0) {
#else
    if (!gmtime_r(&t, &tm)) {
#endif
        snprintf(out, 32, "%-19s", "-");
        return;
    }
    strftime(out, 32, "%Y-%m-%d %H:%M:%S", &tm);
}

// Windows attributes as the usual letters: d directory, r read-only, h hidden, s system,
// a archive.
void format_attributes(uint32_t a, char out[6]) {
    out[0] = (a & 0x10) ? 'd' : '-';
    out[1] = (a & 0x01) ? 'r' : '-';
    out[2] = (a & 0x02) ? 'h' : '-';
    out[3] = (a & 0x04) ? 's' : '-';
    out[4] = (a & 0x20) ? 'a' : '-';
    out[5] = 0;
}

// The stage types that start inside each data or empty file, as one bit per row of the
// stage table, indexed by the file's place among the files (one SEG_FILE_START each).
void stages_per_file(uint32_t files, uint32_t* masks) {
    const TaggedRecord* apos = find_record(&g_records, TAG_APOS);
    if (!apos) return;
    int64_t file = -1;
    for (uint32_t i = 0; i + 8 <= apos->size; i += 8) {
        const uint32_t type = get_le32(apos->data + i + 4);
        if (type == SEG_FILE_START) {
            file++;
            continue;
        }
        if (type == SEG_RESUME || file < 0 || file >= files) continue;
        if (const StageTypeRow* row = find_stage_type(type)) masks[file] |= 1u << stage_type_index(row);
    }
}

void list_entries() {
    uint32_t files = 0;
    for (uint32_t i = 0; i < entry_count(); i++)
        if (!entry_is_directory(i)) files++;
    uint32_t* masks = static_cast<uint32_t*>(calloc(files ? files : 1, sizeof(uint32_t)));
    if (!masks) fatal_error(1, 3021, nullptr, 0);
    stages_per_file(files, masks);

    size_t row_count = 0;
    const StageTypeRow* rows = stage_type_rows(&row_count);
    uint32_t file = 0, data_file = 0;
    uint64_t total = 0;
    for (uint32_t i = 0; i < entry_count(); i++) {
        char path[260] = {};
        compose_entry_path(i + 1, path);
        char attributes[6], when[32];
        format_attributes(entry_attributes(i), attributes);
        format_time(entry_time(i), when);
        uint32_t size = 0;
        if (entry_is_data_file(i) && data_file < g_entries.data_sizes.count) size = g_entries.data_sizes.items[data_file++];
        total += size;
        printf("%s %12u  %s  %s%s", attributes, size, when, path, entry_is_directory(i) ? "/" : "");
        if (!entry_is_directory(i)) {
            const char* sep = "  [";
            for (size_t r = 0; r < row_count && r < 32; r++) {
                if (!(masks[file] & (1u << r))) continue;
                printf("%s%s", sep, rows[r].name);
                sep = ", ";
            }
            if (sep[0] == ',') printf("]");
            file++;
        }
        printf("\n");
    }
    printf("%u entries, %llu bytes\n", entry_count(), static_cast<unsigned long long>(total));
    free(masks);
}

// Rebuilds every entry through the stub's own pipeline, as the stub does after its
// questions: stages and output writer, below folder (which exists) with times and
// attributes, or, with no folder, into the writer's discarding sink (a test: every
// stage runs and every byte is counted into its entry, but nothing is written).  The
// package's setup program is never started.
void extract_into(const char* folder) {
    if (folder && !plat_set_current_directory(folder)) fatal_error(1, 3031, folder, 0);
    if (const TaggedRecord* apos = find_record(&g_records, TAG_APOS)) set_segment_table(apos->data, apos->size);
    static OutputStream output;
    output_stream_init(&output);
    output.discard = folder == nullptr;
    register_output_for_cleanup(&output);
    run_extraction(&output, g_run.package_path, g_run.initial_directory);
    register_output_for_cleanup(nullptr);
    close_output_file(&output);
    output_stream_free(&output);
    if (folder) {
        set_directory_times();
        plat_set_current_directory(g_run.initial_directory);
    }
}

// Failures inside the package end as they do in the stub, with its coded report, but on
// standard error only: a tool that looks into a package leaves no log beside it.
void report_to_stderr(unsigned module, unsigned line, const char* path, uint32_t code) {
    char report[1024];
    compose_error_report(report, sizeof report, module, line, path, code);
    // The report's short forms carry no code; a tool's caller wants it all the same.
    fprintf(stderr, "trov-unpack: %s: %s\n(error %u at %u.%u)\n", g_run.package_path ? g_run.package_path : "", report,
            code, module, line);
}
void show_on_stderr(const char* text) { fprintf(stderr, "trov-unpack: %s\n", text); }
constexpr ErrorReporting UNPACK_REPORTING = {report_to_stderr, show_on_stderr};

} // namespace

int run_unpack(int argc, char** argv) {
    const char* package = nullptr;
    const char* dir = nullptr;
    bool list = false, test = false;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        if (!strcmp(a, "-h") || !strcmp(a, "--help")) {
            fputs(USAGE, stdout);
            return 0;
        }
        if (!strcmp(a, "-l")) {
            list = true;
            continue;
        }
        if (!strcmp(a, "-t")) {
            test = true;
            continue;
        }
        if (!strcmp(a, "-d")) {
            if (i + 1 >= argc || !argv[i + 1][0]) usage_error("-d needs a folder");
            dir = argv[++i];
            continue;
        }
        if (a[0] == '-') usage_error("unknown option");
        if (package) usage_error("more than one PACKAGE given");
        package = a;
    }
    if (!package) usage_error("no PACKAGE given");
    if (!test && !dir) list = true;

    init_messages();
    set_error_reporting(&UNPACK_REPORTING);
    g_run.quiet_mode = 0;
    g_run.package_path = static_cast<char*>(calloc(1, 260));
    if (!g_run.package_path) fatal_error(1, 3011, nullptr, 0);
    if (strlen(package) >= 260) fatal_error(1, 3013, package, PLAT_ERROR_INVALID_NAME);
    strcpy(g_run.package_path, package);
    g_run.quiet_mode = 1; // no windows and no questions: the package's texts are not shown
    if (!plat_get_current_directory(g_run.initial_directory, sizeof g_run.initial_directory))
        g_run.initial_directory[0] = 0;

    reader_init(&g_run.package_reader, 0x100000);
    reader_open(&g_run.package_reader, g_run.package_path);
    if (!verify_package_digest(g_run.package_path)) fatal_error(1, 1992, nullptr, CODE_CORRUPT_PACKAGE);
    read_package_tables(&g_run.package_reader, g_run.package_path);
    if (!verify_stub_digest_of(g_run.package_path)) fatal_error(1, 2012, nullptr, CODE_CORRUPT_STUB);

    if (list) list_entries();
    if (test) {
        // Nothing is written: only a stage that needs scratch space (a paged store beyond
        // its memory, a cabinet volume it reads back) makes the run's private temporary
        // folder, which goes with everything in it.
        extract_into(nullptr);
        remove_work_folder();
        printf("%s: every digest and every file is right\n", g_run.package_path);
    }
    if (dir) {
        if (uint32_t e = create_directory_path(dir)) fatal_error(1, 3051, dir, e);
        extract_into(dir);
        remove_work_folder();
    }
    reader_release(&g_run.package_reader);
    return 0;
}
