// Turning files whose formats compress their content into stage input that packs far
// better.
//
// For every data file of a PackagePlan, the optimizer runs the analysers of the table in
// analysers.h: a whole-file analyser (ZIP archives) that recognises the file by its
// structure, or the scanning ones (zlib streams) that look for streams anywhere in it.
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

#include "builder/deflate/parameter_search.h"
#include "builder/package_writer.h"

struct Analyser;

struct OptimizeOptions {
    unsigned threads = 0;          // files analysed side by side; 0: one per processor
    std::vector<std::string> off;  // names of analysers not to run
    bool jpeg_bitmaps = true;      // store bitmaps that are a JPEG's decode as that JPEG
    // The stub holds a bitmap twice, and its JPEG, while it rebuilds it; larger ones
    // stay plain.
    uint64_t max_bitmap_size = 128u << 20;
    // The analysers to run, in order; empty: the builder's table (analysers.h).  Tests
    // give their own rows here.
    std::span<const Analyser> analysers;
    size_t min_zlib_length = 16;   // shorter zlib streams stay plain
    // Type 5 holds a stream's data and its output in the stub's memory at once; larger
    // zlib streams go to the windowed stream list or stay plain.
    uint32_t max_zlib_data = 32u << 20;
    // After this many streams of one file that no setting rebuilds, and none that one
    // did, the rest of the file is not searched (its writer is one the encoder cannot
    // imitate; searching on would only cost time).
    uint32_t give_up_after = 12;
    // Keep a verified piece only when a quick estimate says its stage form packs
    // smaller than the bytes it gives back (see stage_pays).
    bool only_paying = true;
    // Called as files are done with (opaque, bytes analysed, bytes in all data files),
    // ending with done == total; from the analysing threads, one call at a time, so it
    // needs no lock of its own.
    void (*progress)(void* opaque, uint64_t done, uint64_t total) = nullptr;
    void* progress_opaque = nullptr;
    // The records pieces may need once per package (FilePiece::shared_record), added to
    // the plan when a piece that goes in needs one.
    std::vector<PackRecord> shared_records;
};

struct FileOptimizeReport {
    std::string path;             // relative path in the package
    std::string form;             // "ZIP", "ZIP streams", "zlib streams", "SZDD",
                                  // "bitmap from JPEG", "string table", or "" (plain)
    std::string note;             // why an archive is not rebuilt in ZIP mode, if it is not
    std::string format;           // the row whose format the file is (AnalyserResult::file_of_format)
    uint32_t streams_found = 0;
    uint32_t streams_rebuilt = 0;
    uint64_t deflated_bytes = 0;  // compressed bytes of the streams found
    uint64_t rebuilt_bytes = 0;   // compressed bytes of the streams rebuilt (no longer stored)
    uint64_t expanded_bytes = 0;  // what those hold uncompressed (stored instead)
    uint32_t verify_failures = 0; // stages whose trial rebuild differed (kept plain)
    std::string analysers;        // the rows whose pieces went in, comma-separated
    uint32_t not_paying = 0;      // verified pieces kept plain: their stage form packs no smaller
    uint64_t not_paying_bytes = 0;// the bytes those give back
    double estimate_seconds = 0;  // spent on their pay-off estimates
};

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

// ---------------------------------------------------------------------------------
// Plans

// One stretch of the bytes around it (the file, or the input of the stage it lies in):
// plain bytes, or what one stage gives back from its input and record.
struct FilePiece {
    uint32_t type = 0;            // 0 plain, else the stage type
    uint64_t begin = 0, end = 0;  // the stretch it gives back
    std::vector<uint8_t> input;   // a stage's input, as the stage reads it
    std::vector<uint8_t> record;  // a stage's record data (none for a stage without a record)
    // Stages whose output makes stretches of input (begin and end count in input), in
    // order and not overlapping; between them, input's bytes are plain.
    std::vector<FilePiece> inner;
    const char* form = "";        // what the report calls the piece ("ZIP", "zlib streams")
    const char* analyser = "";    // the row that planned it (set by the engine)
    bool verified = false;        // the trial rebuild has passed (inner pieces included)
    // A package record the stage needs beside its own, one for the whole package
    // (TAG_DLLS: the cabinet-library shim); its data comes from OptimizeOptions.
    uint32_t shared_record = 0;
    uint32_t streams = 0;         // streams the stage rebuilds
    uint64_t rebuilt_bytes = 0;   // their compressed bytes
    uint64_t expanded_bytes = 0;  // their uncompressed bytes
};

struct FilePlan {
    std::vector<FilePiece> pieces; // covering the file from start to end, in order
    FileOptimizeReport report;
};

// The plan for one file's bytes, every stage already verified.
FilePlan plan_file(std::span<const uint8_t> file, const OptimizeOptions& options, SearchCounters* counters);

// Runs the trial rebuild of p and of its inner pieces, innermost first, against want
// (the bytes p must give back).  An inner piece that fails is dropped (its stretch of
// p's input stays plain); true when p itself then gives back want.  Sets p->verified.
bool verify_piece(FilePiece* p, std::span<const uint8_t> want);

// The bytes a piece adds to the decoded stream: its input, with each inner piece's
// stretch replaced by that piece's own.
uint64_t piece_stream_size(const FilePiece& p);

// Whether a verified piece pays: the compressed size of its stream bytes and record
// against that of original (the bytes it gives back), both estimated with LZMA's fast
// mode (whole up to 16 MiB, else 4 spread samples of 4 MiB), and for a stage form of
// up to 1 MiB that this does not show to gain, with normal-mode parsing too (deflate's
// own level 9 beats LZMA's fast modes on some text).  A stage must save at least 1% of
// the estimate and its record; one that gives back at most 16 KiB always pays (an
// estimate means little there, and little is at stake).
bool stage_pays(const FilePiece& p, std::span<const uint8_t> original);

// A stretch of a stage's input as the stage meets it: its own bytes from the decoded
// stream, or an inner stage's output, which ends with the end mark the stub sends after it.
struct InputPart {
    std::span<const uint8_t> bytes;
    bool inner_output = false;
};

// Runs the stub's rebuild of a stage of the given type on its input parts with the
// record, in memory; in_total is what the stub counts as the stage's own input.  True
// when it gives back exactly want and reads exactly its input.
bool rebuild_parts_match(uint32_t type, std::span<const InputPart> parts, uint32_t in_total,
                         std::span<const uint8_t> record, std::span<const uint8_t> want);
// The same for a stage whose input is all its own bytes.
bool rebuild_matches(uint32_t type, std::span<const uint8_t> input, std::span<const uint8_t> record,
                     std::span<const uint8_t> want);
