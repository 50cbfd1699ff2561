// What an analyser is and what it gives the engine: the row of the analyser table, the
// options and counters a plan runs with, and the pieces it plans.
//
// A piece is a stretch of the file given back by a stage from its input and record,
// possibly holding pieces of its own (a stage whose input is partly the output of inner
// stages).  Before a piece goes in, the stub's own rebuild code runs on it, innermost
// pieces first (verify_piece); unless that gives back the bytes exactly, the stretch
// stays plain.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "builder/deflate/parameter_search.h"
#include "builder/package/package_writer.h"

struct Analyser;

struct OptimizeOptions {
    unsigned threads = 0;          // files analysed side by side; 0: one per processor
    std::vector<std::string> off;  // names of analysers not to run
    bool jpeg_bitmaps = true;      // store bitmaps that are a JPEG's decode as that JPEG
    // The stub holds a bitmap twice, and its JPEG, while it rebuilds it; larger ones
    // stay plain.
    uint64_t max_bitmap_size = 128u << 20;
    // The analysers to run, in order; empty: the builder's table (analyser_table.h).
    // Tests give their own rows here.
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

// Runs the trial rebuild of p and of its inner pieces, innermost first, against want
// (the bytes p must give back).  An inner piece that fails is dropped (its stretch of
// p's input stays plain); true when p itself then gives back want.  Sets p->verified.
bool verify_piece(FilePiece* p, std::span<const uint8_t> want);

// The bytes a piece adds to the decoded stream: its input, with each inner piece's
// stretch replaced by that piece's own.
uint64_t piece_stream_size(const FilePiece& p);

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

// ---------------------------------------------------------------------------------
// Rows (the table itself is analyser_table.h)

enum class AnalyserScope {
    whole_file, // recognises whole files by their structure
    anywhere,   // scans for streams anywhere in a file
};

// What a row's plan gets besides the bytes.
struct AnalyserRun {
    const OptimizeOptions* options;
    SearchCounters* counters;
    // Stretches of the file that earlier rows planned as verified pieces, in order; a
    // scanning row leaves them alone.
    std::span<const std::pair<uint64_t, uint64_t>> taken;
    // The engine's whole plan for bytes that are a file of their own to the other rows
    // (a compound file's streams), every piece verified; for the rows that nest.
    FilePlan (*plan_file)(std::span<const uint8_t> file, const OptimizeOptions& options,
                          SearchCounters* counters) = nullptr;
    // Stretches earlier rows rebuilt and verified but kept plain as they did not pay, in
    // order: a row that rebuilds the same streams another way leaves them alone.
    std::span<const std::pair<uint64_t, uint64_t>> declined = {};
};

// What a row's plan gives back.
struct AnalyserResult {
    std::vector<FilePiece> pieces; // stage pieces in file order, not overlapping
    uint32_t streams_found = 0;    // compressed streams seen, rebuilt or not
    uint64_t deflated_bytes = 0;   // their compressed bytes
    std::string note;              // why the preferred form was not used, if it was not
    uint32_t verify_failures = 0;  // trial rebuilds the row ran itself that differed
    // The file is one of the row's format, rebuilt or not; such rows get a line of their
    // own in the report (files found, rebuilt, bytes).
    bool file_of_format = false;
};

struct Analyser {
    const char* name;
    AnalyserScope scope;
    // Cheap: whole_file: the file has the format's structure; anywhere: the bytes may
    // hold a stream at all.
    bool (*recognise)(std::span<const uint8_t> bytes);
    // The pieces for the bytes.  A piece the row has verified itself (to choose between
    // forms) is marked verified and is not run again.
    void (*plan)(std::span<const uint8_t> bytes, const AnalyserRun& run, AnalyserResult* result);
    // For a row that recognises a format this builder cannot rebuild: why its files stay
    // plain, said once in the report beside the count of such files.
    const char* stays_plain = nullptr;
    // A scanning row that still runs when a whole-file row has planned the file: it looks
    // only at what that row left.
    bool after_whole = false;
};
