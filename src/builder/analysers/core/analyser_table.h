// The builder's analysers: one row per format whose content a stage can rebuild.
//
// The engine (engine/optimize.h) runs the rows in table order on every data file.  A
// whole-file row recognises a file by its structure (a ZIP archive's end record and
// directory) and plans the whole of it; the first whole-file row whose plan rebuilds
// anything ends the search for that file.  Otherwise the scanning rows follow, each
// looking for streams anywhere in the bytes that earlier rows left alone.
//
// Adding a format: write its recognise and plan functions (one file named after the
// format, in the folder of its stage's family: archive/, deflate/, image/; what the
// families share is in core/, the deflate search below them in builder/deflate/), declare
// them here, and add one row to ANALYSERS (analyser_table.cpp), before the rows whose formats may lie inside it.  The name
// is what `trov-pack -v` reports and what `--no-optimize=NAME` turns off.  A plan
// returns stage pieces (FilePiece, analyser.h), nesting inner pieces where a
// stage's input holds another stage's output (a PNG around its zlib stream); the engine
// verifies every piece with the stub's own code, fills the gaps with plain bytes and
// numbers the records.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "builder/analysers/core/analyser.h"

// The rows' functions (and archive/szdd.h).
bool cabinet_recognise(std::span<const uint8_t> bytes);
void cabinet_plan(std::span<const uint8_t> bytes, const AnalyserRun& run, AnalyserResult* result);
void string_table_plan(std::span<const uint8_t> bytes, const AnalyserRun& run, AnalyserResult* result);
void szdd_plan(std::span<const uint8_t> bytes, const AnalyserRun& run, AnalyserResult* result);
bool zip_recognise(std::span<const uint8_t> bytes);
void zip_plan(std::span<const uint8_t> bytes, const AnalyserRun& run, AnalyserResult* result);
bool gzip_recognise(std::span<const uint8_t> bytes);
void gzip_plan(std::span<const uint8_t> bytes, const AnalyserRun& run, AnalyserResult* result);
bool zlib_recognise(std::span<const uint8_t> bytes);
void zlib_plan(std::span<const uint8_t> bytes, const AnalyserRun& run, AnalyserResult* result);
bool png_recognise(std::span<const uint8_t> bytes);
void png_plan(std::span<const uint8_t> bytes, const AnalyserRun& run, AnalyserResult* result);
bool gif_recognise(std::span<const uint8_t> bytes);
void gif_plan(std::span<const uint8_t> bytes, const AnalyserRun& run, AnalyserResult* result);
bool chm_recognise(std::span<const uint8_t> bytes);
void chm_plan(std::span<const uint8_t> bytes, const AnalyserRun& run, AnalyserResult* result);
bool compound_recognise(std::span<const uint8_t> bytes);
void compound_plan(std::span<const uint8_t> bytes, const AnalyserRun& run, AnalyserResult* result);
bool any_deflate_recognise(std::span<const uint8_t> bytes);
void any_deflate_plan(std::span<const uint8_t> bytes, const AnalyserRun& run, AnalyserResult* result);

// The table, in the order the rows run.
extern const std::span<const Analyser> ANALYSERS;

// The row of a name, or null.
const Analyser* find_analyser(std::string_view name);
