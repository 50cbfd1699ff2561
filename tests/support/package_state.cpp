#include "support/package_state.h"

#include <cstdlib>
#include <cstring>

#include "app/run_state.h"
#include "package/entry_tables.h"
#include "package/package_tables.h"
#include "package/records.h"
#include "package/sections.h"

void reset_package_state() {
    release_entry_tables();
    grow_values_clear(&g_entries.attributes);
    grow_values_clear(&g_entries.data_sizes);
    grow_values_clear(&g_entries.parents);
    g_entries.max_dir_path_length = g_entries.max_file_path_length = 0;
    release_all_records(&g_records);
    release_header_blocks();
    for (auto& s : g_sections) {
        grow_array_clear(&s.inputs);
        grow_array_clear(&s.outputs);
        memset(&s, 0, sizeof s);
    }
    reader_release(&g_run.package_reader);
}

void open_package_for_reading(const std::string& path) {
    reset_package_state();
    if (!g_run.package_path) g_run.package_path = static_cast<char*>(malloc(260));
    snprintf(g_run.package_path, 260, "%s", path.c_str());
    reader_init(&g_run.package_reader, 0x100000);
    reader_open(&g_run.package_reader, g_run.package_path);
}
