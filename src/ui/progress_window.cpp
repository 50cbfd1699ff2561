#include "ui/progress_window.h"

#include <atomic>
#include <cstdio>

#include "common/error.h"
#include "common/progress.h"
#include "pipeline/paged_store.h"
#include "platform/platform.h"
#include "ui/messages.h"
#include "ui/window_layout.h"
#include "ui/windows_common.h"

namespace {

// How often the watcher looks even without news, and how the cancel retries the removal
// of the work folder while store files still hold it.
constexpr uint32_t WATCH_PERIOD_MS = 500;
constexpr unsigned CANCEL_REMOVAL_RETRIES = 6;
constexpr uint32_t CANCEL_RETRY_MS = 500;

struct ProgressState {
    uint32_t total = 0;
    std::atomic<uint32_t> shown{0};
    std::atomic<uint32_t> step{1};
    std::atomic<uint8_t> finished{0};
    PlatWindowDesc desc{};
};
ProgressState g_progress;

void update_progress(uint32_t total, uint32_t done) {
    if (*windows_run().quiet_mode) return;
    uint32_t shown = g_progress.shown.load();
    double percent = 0;
    ProgressShow show = progress_decide(total, done, g_progress.step.load(), &shown, &percent);
    if (show == PROGRESS_NOTHING) return;
    if (show == PROGRESS_FULL) percent = 100.0;
    else g_progress.shown.store(shown);
    char label[32];
    progress_label(percent, label, sizeof label);
    plat_progress_show(static_cast<unsigned>(percent), label);
}

// The window reports its client width: the step follows the bar's pixels from now on.
void progress_measured(const PlatWindowMetrics* m) {
    g_progress.step.store(progress_step_for(g_progress.total, m->client_width));
}

// A closed progress window ends the run at once: whatever the threads are doing, what
// the run created goes as after a failure (the writer is stopped first, so no file is
// left half written where it looks whole), then the work folder (store files that hold
// it are closed first) and the process ends.  The run works inside the extraction
// folder, which Windows will not remove while it is the current directory.
void progress_cancel() {
    block_fatal_errors();
    if (windows_run().initial_directory[0]) plat_set_current_directory(windows_run().initial_directory);
    run_error_cleanups();
    for (unsigned tries = 0; !windows_run().remove_work_folder() && tries < CANCEL_REMOVAL_RETRIES; tries++) {
        close_all_store_files();
        plat_sleep(CANCEL_RETRY_MS);
    }
    plat_exit_process(7000);
}

unsigned progress_window_thread(void*) {
    if (!*windows_run().quiet_mode) plat_progress_window(&g_progress.desc);
    return 0;
}

unsigned progress_watch_thread(void*) {
    if (!progress_event || !g_progress.total) return 0;
    while (!g_progress.finished.load()) {
        if (plat_event_wait(progress_event, WATCH_PERIOD_MS) != 0) continue;
        // Reset before reading, so that a raise between the two is never lost.
        plat_event_reset(progress_event);
        update_progress(g_progress.total, progress_count.load());
    }
    update_progress(g_progress.total, progress_count.load());
    return 0;
}

} // namespace

uint32_t progress_step_for(uint32_t total, int client_width) {
    uint32_t divisor = client_width > 2 ? static_cast<uint32_t>(client_width - 1) : 1;
    uint32_t step = total / divisor;
    return step ? step : 1;
}

ProgressShow progress_decide(uint32_t total, uint32_t done, uint32_t step, uint32_t* shown, double* percent) {
    if (done < *shown) return PROGRESS_NOTHING;
    if (done >= total) return PROGRESS_FULL;
    if (step == 0) step = 1;
    if (uint64_t{*shown} + step >= done) return PROGRESS_NOTHING;
    *percent = static_cast<double>(done) / total * 100.0;
    // The smallest whole number of steps after which the mark lies within a step of done.
    uint64_t steps = (uint64_t{done} - *shown - step + step - 1) / step;
    *shown = static_cast<uint32_t>(*shown + steps * step);
    return PROGRESS_PART;
}

void progress_label(double percent, char* buf, size_t size) { snprintf(buf, size, "%.1f %%", percent); }

void start_progress(uint32_t total) {
    progress_count = 0;
    g_progress.total = total;
    g_progress.finished = 0;
    g_progress.shown = 0;
    // Until the window has measured itself the step follows the window's nominal width,
    // so an update that comes first still advances.
    g_progress.step = progress_step_for(total, SMALL_WINDOW_WIDTH);
    if (*windows_run().quiet_mode) return;
    progress_event = plat_event_create(true, false);

    PlatWindowDesc& desc = g_progress.desc;
    desc.kind = PLAT_WINDOW_PROGRESS;
    desc.layout = progress_layout;
    desc.brand = BRAND_TEXT;
    desc.width = SMALL_WINDOW_WIDTH;
    desc.height = SMALL_WINDOW_HEIGHT;
    desc.title = PRODUCT_NAME_PLAIN;
    desc.title_later = window_title();
    desc.title_later_wide = window_title_wide();
    desc.text = message_text(MSG_PLEASE_WAIT);
    desc.text_wide = message_wide(MSG_PLEASE_WAIT);
    desc.cancel = progress_cancel;
    desc.measured = progress_measured;
    if (PlatThread* t = plat_thread_create(progress_window_thread, nullptr)) plat_thread_close(t);
    if (PlatThread* t = plat_thread_create(progress_watch_thread, nullptr)) plat_thread_close(t);
    progress_active = 1;
}

void finish_progress() {
    if (*windows_run().quiet_mode) return;
    g_progress.finished = 1;
    progress_count = g_progress.total;
    update_progress(g_progress.total, g_progress.total);
    progress_active = 0;
    plat_progress_hide();
}
