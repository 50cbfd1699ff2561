#include "builder/analysers/core/analyser_table.h"

#include "builder/host/host.h"
#include "builder/analysers/archive/szdd.h"

namespace {

// For rows whose plan does its own recognising.
bool any_file(std::span<const uint8_t>) { return true; }

constexpr Analyser ROWS[] = {
    // name          scope                      recognise           plan
    {"string-table", AnalyserScope::whole_file, any_file,           string_table_plan},
    {"szdd",         AnalyserScope::whole_file, is_szdd,            szdd_plan},
    {"zip",          AnalyserScope::whole_file, zip_recognise,      zip_plan},
    {"png",          AnalyserScope::whole_file, png_recognise,      png_plan},
    {"gif",          AnalyserScope::whole_file, gif_recognise,      gif_plan},
    {"compound",     AnalyserScope::whole_file, compound_recognise, compound_plan},
    {"chm",          AnalyserScope::whole_file, chm_recognise,      chm_plan, HOST_HELP_FILES_STAY_PLAIN},
    {"cabinet",      AnalyserScope::anywhere,   cabinet_recognise,  cabinet_plan},
    // Before zlib: a zlib scan inside a gzip member's body would only cost time.
    {"gzip",         AnalyserScope::anywhere,   gzip_recognise,     gzip_plan},
    {"zlib",         AnalyserScope::anywhere,   zlib_recognise,     zlib_plan},
    // Last: only what the exact stages above could not give back, in any file.
    {"any-deflate",  AnalyserScope::anywhere,   any_deflate_recognise, any_deflate_plan, nullptr, true},
};

} // namespace

const std::span<const Analyser> ANALYSERS(ROWS);

const Analyser* find_analyser(std::string_view name) {
    for (const Analyser& a : ANALYSERS)
        if (name == a.name) return &a;
    return nullptr;
}
