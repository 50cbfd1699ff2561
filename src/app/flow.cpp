#include "app/flow.h"

#include <cstdlib>
#include <cstring>

#include "app/command_line.h"
#include "app/error.h"
#include "app/extraction_folder.h"
#include "app/run_state.h"
#include "app/setup_launch.h"
#include "common/bytes.h"
#include "common/memory.h"
#include "package/entry_tables.h"
#include "package/find_pattern.h"
#include "package/format.h"
#include "package/package_tables.h"
#include "package/records.h"
#include "package/sections.h"
#include "pipeline/output_writer.h"
#include "pipeline/pipeline_entry.h"
#include "platform/platform.h"
#include "ui/destination_window.h"
#include "ui/messages.h"
#include "ui/progress_window.h"
#include "ui/requirements.h"
#include "ui/text_windows.h"
#include "ui/windows_common.h"

RunState g_run;

namespace {

constexpr char RUN_MUTEX_NAME[] = "run_mutex_sfx";

// The file that holds the package: the program's own argv[0], with ".exe" appended on
// Windows when it does not end in it.  Linux programs have no suffix, and a bare name
// found through PATH cannot be opened, so there the running program's own file stands
// in for an argv[0] without a folder.
void set_package_path_from_argv0(const char* argv0) {
    char* path = g_run.package_path;
    if (PLAT_PROGRAM_SUFFIX[0]) {
        snprintf(path, 260, "%s", argv0 ? argv0 : "");
        size_t n = strlen(path);
        if (n < 5 || plat_compare_nocase(path + n - 4, ".exe") != 0)
            snprintf(path + n, 260 - n, "%s", PLAT_PROGRAM_SUFFIX);
        return;
    }
    if (argv0 && strchr(argv0, '/')) {
        snprintf(path, 260, "%s", argv0);
        return;
    }
    if (!plat_module_file_name(path, 260)) snprintf(path, 260, "%s", argv0 ? argv0 : "");
}

// The folder from the command line, else DIR0, else the initial directory;
// then its macros are expanded.
// A compiled help file is made by the system's storage object.  Where the system has none
// (Linux), a package that needs one is refused before its folder is made or a file
// written, rather than half extracted.
void refuse_stages_without_their_object() {
    const TaggedRecord* apos = find_record(&g_records, TAG_APOS);
    if (!apos) return;
    for (uint32_t i = 0; i + 8 <= apos->size; i += 8) {
        if (get_le32(apos->data + i + 4) != STAGE_CHM) continue;
        if (plat_help_storage_available()) return;
        plat_set_last_error(PLAT_ERROR_NOT_SUPPORTED);
        fatal_error(21, 90, nullptr, 0);
    }
}

void choose_extraction_folder() {
    if (!g_run.extraction_folder) {
        if (const TaggedRecord* dir0 = find_record(&g_records, TAG_DIR0)) {
            // All of the record's bytes, and a terminator of our own should it lack one.
            g_run.extraction_folder = static_cast<char*>(mem_alloc(dir0->size + 1));
            if (!g_run.extraction_folder) fatal_error(1, 2072, nullptr, 0);
            if (dir0->size) memcpy(g_run.extraction_folder, dir0->data, dir0->size);
            g_run.extraction_folder[dir0->size] = 0;
        } else {
            g_run.extraction_folder = mem_strdup(g_run.initial_directory);
            if (!g_run.extraction_folder) fatal_error(1, 2099, nullptr, 0);
        }
    }
    expand_folder_macros(&g_run.extraction_folder);
}

// Attempts until the folder is ready.  The window comes before an attempt when
// the package asks for the folder; after a failure it first shows the reason.
void prepare_folder_with_questions() {
    char message[1024] = {};
    for (;;) {
        if (g_run.ask_destination) {
            show_destination_window(message);
            if (message[0]) {
                message[0] = 0;
                show_destination_window(message);
            }
        }
        if (g_run.ask_destination_on_failure) g_run.ask_destination = 1;
        if (prepare_extraction_folder(false, g_run.requirements, message)) return;
    }
}

void release_run_state() {
    reader_release(&g_run.package_reader);
    release_header_blocks();
    release_entry_tables();
    release_all_records(&g_records);
    g_run.requirements = nullptr; // it pointed into the CHCH record
    for (uint32_t i = 0; i < created_directories.count; i++) free(created_directories.items[i]);
    pointer_list_clear(&created_directories);
    for (uint32_t i = 0; i < created_files.count; i++) free(created_files.items[i]);
    pointer_list_clear(&created_files);
    free(g_run.extraction_folder);
    g_run.extraction_folder = nullptr;
    free(g_run.package_path);
    g_run.package_path = nullptr;
}

// A signal from outside (Ctrl-C, a kill, a closed terminal) while the package is being
// unpacked ends the run as a cancel: what the run created and its work folder go, the
// usual text is shown, and the exit status is the shell's for a signal, 128 + its
// number, so that a script can tell an interrupted run from a failed one.  Failing
// threads block from here on, so that their reports do not mix with the cancel.
void interrupt_run(int signal_number) {
    block_fatal_errors();
    char text[1024];
    compose_error_report(text, sizeof text, 0, 0, nullptr, CODE_CANCELLED);
    end_run(text, 128u + static_cast<uint32_t>(signal_number));
}

} // namespace

uint32_t run_stub(void* module_handle, int argc, char** argv) {
    install_error_reporting();
    plat_set_interrupt_handler(interrupt_run);
    g_run.module_handle = module_handle;
    init_messages();

    if (plat_single_instance(RUN_MUTEX_NAME) == 0) fatal_error(1, 192, nullptr, CODE_ALREADY_RUNNING);
    g_run.splash_alive = 1;
    static const WindowsRun windows = {&g_run.quiet_mode,   &g_run.extraction_folder, g_run.initial_directory,
                                       &g_run.splash_alive, cancel_run,               remove_work_folder};
    set_windows_run(&windows);
    start_startup_window();

    g_run.extra_progress = 0;
    g_run.extraction_folder = nullptr;
    g_run.quiet_mode = 0;
    g_run.package_path = static_cast<char*>(mem_alloc(260));
    if (!g_run.package_path) fatal_error(1, 1937, nullptr, 0);
    g_run.package_path[0] = 0;

    parse_command_line(argc, argv);
    if (!plat_get_current_directory(g_run.initial_directory, sizeof g_run.initial_directory))
        g_run.initial_directory[0] = 0;
    if (!g_run.package_path[0]) set_package_path_from_argv0(argc > 0 ? argv[0] : nullptr);

    reader_init(&g_run.package_reader, 0x100000);
    reader_open(&g_run.package_reader, g_run.package_path);
    if (!verify_package_digest(g_run.package_path)) fatal_error(1, 1992, nullptr, CODE_CORRUPT_PACKAGE);
    read_package_tables(&g_run.package_reader, g_run.package_path);
    if (!verify_stub_digest()) fatal_error(1, 2012, nullptr, CODE_CORRUPT_STUB);

    const TaggedRecord* prms = find_record(&g_records, TAG_PRMS);
    if (g_run.silent_requested && (!prms || find_record(&g_records, TAG_WPRM))) g_run.quiet_mode = 1;
    scan_setup_parameters(prms);
    localize_messages(g_run.package_path);

    check_builtin_version();
    check_version_record();
    g_run.requirements = find_requirements();
    check_memory(g_run.requirements);

    refuse_stages_without_their_object();
    choose_extraction_folder();
    g_run.ask_destination = find_record(&g_records, TAG_ADES) && !g_run.quiet_mode;
    g_run.ask_destination_on_failure = find_record(&g_records, TAG_ADEE) && !g_run.quiet_mode;
    if (folder_on_removable_drive()) move_folder_to_temp();
    g_run.splash_alive = 0;

    prepare_folder_with_questions();
    // The information comes again each time the user goes back from the licence.
    do {
        show_information_record();
    } while (!show_licence_record());

    if (const TaggedRecord* apos = find_record(&g_records, TAG_APOS)) set_segment_table(apos->data, apos->size);
    if (const TaggedRecord* expr = find_record(&g_records, TAG_EXPR); expr && expr->size >= 4)
        g_run.extra_progress = get_le32(expr->data);

    start_progress(g_sections[3].unpacked_size + entry_count() + g_run.extra_progress);
    static OutputStream output;
    output_stream_init(&output);
    register_output_for_cleanup(&output);
    run_extraction(&output, g_run.package_path, g_run.initial_directory);
    register_output_for_cleanup(nullptr);
    close_output_file(&output);
    output_stream_free(&output);
    set_directory_times();
    finish_progress();
    remove_work_folder();
    // The setup program gets the terminal's signals itself; the unpacked files are its
    // own from now on, and a signal to the stub ends it the ordinary way.
    plat_set_interrupt_handler(nullptr);
    uint32_t code = launch_setup();

    release_run_state();
    plat_set_current_directory(g_run.initial_directory);
    return code;
}
