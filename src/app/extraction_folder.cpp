#include "app/extraction_folder.h"

#include "app/error.h"
#include "app/run_state.h"
#include "pipeline/output_writer.h"
#include "platform/platform.h"

bool prepare_extraction_folder(bool, const unsigned char*, char*) {
    const char* folder = g_run.extraction_folder;
    uint32_t err = create_directory_path(folder);
    if (err) {
        plat_set_last_error(err);
        fatal_error(1, 1750, folder, 0);
    }
    if (!plat_set_current_directory(folder)) fatal_error(1, 1750, folder, 0);
    return true;
}
