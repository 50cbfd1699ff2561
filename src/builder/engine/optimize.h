// Turning files whose formats compress their content into stage input that packs far
// better.
//
// For every data file of a PackagePlan, the optimizer runs the analysers of the table
// in analysers/core/analyser_table.h: a whole-file analyser (ZIP archives) that
// recognises the file by its structure, or the scanning ones (zlib streams) that look for streams anywhere in it.
// Each plans pieces: a stretch of the file given back by a stage from its input and
// record, a piece possibly holding pieces of its own (a stage whose input is partly the
// output of inner stages).  Before a piece goes in, the builder runs the stub's own
// rebuild code on it, innermost pieces first; unless that gives back the bytes exactly,
// the stretch stays plain.  So a file comes out of the package as it went in, whatever
// the analysers made of it.  The engine here knows no format: it runs the table's rows
// on a pool of threads, verifies, and lays out the stream with the records numbered by
// stage type in stream order.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "builder/analysers/core/analyser.h"

// What one analyser did over the whole package.
struct AnalyserTotals {
    std::string name;
    bool off = false;             // turned off by the options
    uint32_t files = 0;           // files with pieces of it
    uint32_t pieces = 0;          // its outermost pieces that went in
    uint64_t rebuilt_bytes = 0;   // the bytes those pieces give back
    uint64_t stored_bytes = 0;    // what goes into the stream for them
};

struct OptimizeReport {
    std::vector<AnalyserTotals> analysers; // in table order, and the cross-file "installshield" and "bitmap"
    std::vector<FileOptimizeReport> files; // data files, in entry order
    uint32_t streams_found = 0;
    uint32_t streams_rebuilt = 0;
    uint64_t deflated_bytes = 0;
    uint64_t rebuilt_bytes = 0;
    uint64_t expanded_bytes = 0;
    uint32_t verify_failures = 0;
    uint32_t not_paying = 0;
    uint64_t not_paying_bytes = 0;
    double estimate_seconds = 0;  // spent on the pay-off estimates (all threads together)
    uint32_t stages = 0;
    // Files rebuilt whole by the other stage families (SZDD, bitmaps): their bytes, and
    // what is stored for them.
    uint64_t whole_rebuilt_bytes = 0;
    uint64_t whole_stored_bytes = 0;
    SearchCounters counters;
    std::vector<std::string> notes; // one line per thing left plain for a reason worth saying
    double seconds = 0;
};

// Needs a PackagePlan whose data files come from their sources (files_from_sources).  Reads
// every data file, replaces the plan's stream with the laid-out one, adds the segment
// table (APOS) and the stages' records (numbered per tag in stream order) and clears
// files_from_sources.  Without any piece worth a stage the stream is all plain.
// Returns false with a message when a file cannot be read or changed size.
bool optimize_deflate(PackagePlan* plan, const OptimizeOptions& options, OptimizeReport* report, std::string* error);

// The report as text: one line per file that holds deflate streams (per_file), and a
// summary line.
std::string format_optimize_report(const OptimizeReport& report, bool per_file);

// The plan for one file's bytes, every stage already verified.
FilePlan plan_file(std::span<const uint8_t> file, const OptimizeOptions& options, SearchCounters* counters);

// Whether a verified piece pays: the compressed size of its stream bytes and record
// against that of original (the bytes it gives back), both estimated with LZMA's fast
// mode (whole up to 16 MiB, else 4 spread samples of 4 MiB), and for a stage form of
// up to 1 MiB that this does not show to gain, with normal-mode parsing too (deflate's
// own level 9 beats LZMA's fast modes on some text).  A stage must save at least 1% of
// the estimate and its record; one that gives back at most 16 KiB always pays (an
// estimate means little there, and little is at stake).
bool stage_pays(const FilePiece& p, std::span<const uint8_t> original);
