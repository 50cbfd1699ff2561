#include "ui/destination_window.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/error.h"
#include "common/memory.h"
#include "pipeline/temp_folder.h"
#include "platform/platform.h"
#include "ui/messages.h"
#include "ui/requirements.h"
#include "ui/window_layout.h"
#include "ui/windows_common.h"

namespace {

// The longest folder a user may type: the paths below it must still fit in 260 bytes.
constexpr size_t MAX_TYPED_FOLDER = 259;
// The first showing asks (message 3), every later one asks to review (message 4).
bool g_destination_shown = false;

// The user's answer in the normal form.  A text too long for a folder is refused here
// rather than cut: a cut folder is a different folder, and would be made and filled.
bool accept_destination(const char* text, size_t length) {
    if (length > MAX_TYPED_FOLDER) return false;
    char folder[260];
    memcpy(folder, text, length);
    folder[length] = 0;
    strip_trailing_separators(folder);
    backslashes_to_slashes(folder);
    if (!folder[0] || strcmp(folder, ".") == 0) {
        if (!plat_get_current_directory(folder, sizeof folder)) fatal_error(14, 140, nullptr, 0);
    }
    char* copy = mem_strdup(folder);
    if (!copy) fatal_error_no_memory(WINDOW_SITE_DESTINATION);
    char** folder_slot = windows_run().extraction_folder;
    free(*folder_slot);
    *folder_slot = copy;
    return true;
}

const char STARTUP_TEXT[] = "Processing data ...";
PlatWindowDesc g_startup_spec{};
// Set when the start-up window's thread has ended.
PlatEvent* g_startup_ended = nullptr;
// Set once the start-up window is on the screen.
PlatEvent* g_startup_shown = nullptr;
// How long a run that ends early waits for the start-up window to go.
constexpr uint32_t STARTUP_END_WAIT_MS = 2000;

void startup_shown(const PlatWindowMetrics*) { plat_event_set(g_startup_shown); }

unsigned startup_window_thread(void*) {
    plat_startup_window(&g_startup_spec, windows_run().splash_alive);
    plat_event_set(g_startup_ended);
    return 1;
}

// A run that ends while the start-up window is still up (a corrupt package, too little
// memory) lets the window go before the process ends: Wine's display driver crashes
// when a thread is cut off in the middle of making its window.  The thread looks at the
// word at least every 150 ms.
void end_startup_window() {
    windows_run().splash_alive->store(0);
    if (g_startup_ended) plat_event_wait(g_startup_ended, STARTUP_END_WAIT_MS);
}

} // namespace

void destination_initial_text(const char* folder, const char* initial_directory, char* out, size_t size) {
    // The check turns separators into "/" in place: it works on a copy, since the folder
    // itself stays as the package gave it until the user answers.
    size_t n = strlen(folder);
    char* copy = static_cast<char*>(mem_alloc(n + 1));
    bool absolute = false;
    if (copy) {
        memcpy(copy, folder, n + 1);
        check_folder_path(copy, &absolute);
        free(copy);
    }
    if (absolute) {
        snprintf(out, size, "%s", folder);
    } else {
        size_t m = strlen(initial_directory);
        bool ends_with_separator = m && (initial_directory[m - 1] == '/' || initial_directory[m - 1] == '\\');
        snprintf(out, size, ends_with_separator ? "%s%s" : "%s/%s", initial_directory, folder);
    }
    backslashes_to_slashes(out);
    strip_trailing_separators(out);
}

void show_destination_window(char* message) {
    wait_until_startup_window_gone();
    const bool error_form = message[0] != 0;
    // Room for any folder the package or an earlier answer may hold: what does not fit a
    // folder is shown whole, and refused when accepted.
    char edit[1024] = {};
    PlatWindowDesc desc{};
    desc.kind = PLAT_WINDOW_DESTINATION;
    desc.layout = error_form ? destination_error_layout : destination_layout;
    desc.brand = BRAND_TEXT;
    desc.width = SMALL_WINDOW_WIDTH;
    desc.height = SMALL_WINDOW_HEIGHT;
    desc.title = window_title();
    desc.error_form = error_form;
    if (error_form) {
        desc.heading = message;
        desc.prompt = message_text(MSG_TRY_AGAIN);
    } else {
        desc.heading = message_text(MSG_EXTRACTION_LOCATION);
        desc.prompt = message_text(g_destination_shown ? MSG_REVIEW_LOCATION : MSG_CHOOSE_LOCATION);
        const WindowsRun& run = windows_run();
        destination_initial_text(*run.extraction_folder ? *run.extraction_folder : "", run.initial_directory, edit,
                                 sizeof edit);
        desc.edit_text = edit;
        desc.accept = accept_destination;
    }
    PlatWindowResult result = plat_destination_window(&desc);
    end_run_if_cancelled(result, WINDOW_SITE_DESTINATION);
    g_destination_shown = true;
}

void start_startup_window() {
    g_startup_spec.kind = PLAT_WINDOW_STARTUP;
    g_startup_spec.layout = startup_layout;
    g_startup_spec.brand = BRAND_TEXT;
    g_startup_spec.width = SMALL_WINDOW_WIDTH;
    g_startup_spec.height = SMALL_WINDOW_HEIGHT;
    g_startup_spec.title = PRODUCT_NAME_PLAIN;
    g_startup_spec.text = STARTUP_TEXT;
    g_startup_spec.cancel = windows_run().cancel;
    g_startup_ended = plat_event_create(true, false);
    if (!g_startup_ended) return; // without it the window could not be waited for: none
    g_startup_shown = plat_event_create(true, false);
    if (g_startup_shown) g_startup_spec.measured = startup_shown;
    PlatThread* t = plat_thread_create(startup_window_thread, nullptr);
    if (!t) return;
    plat_thread_close(t);
    add_error_cleanup(end_startup_window);
    // The window shows while the package is checked, so the check waits until it is up
    // (or its thread has ended without one), however long the system takes to make it: on
    // a loaded machine a time limit let the check go ahead, the window came up only after
    // the run had cleared the word, and it went again before anybody saw it.
    if (g_startup_shown) {
        PlatEvent* up_or_ended[2] = {g_startup_shown, g_startup_ended};
        plat_event_wait_any_answering(up_or_ended, 2, PLAT_WAIT_INFINITE);
    }
}

void wait_until_startup_window_gone() {
    // Its thread looks at the word at least every 150 ms.
    if (g_startup_ended) plat_event_wait_any_answering(&g_startup_ended, 1, PLAT_WAIT_INFINITE);
}
