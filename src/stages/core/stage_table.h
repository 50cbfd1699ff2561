// The reconstruction stage types: one row per type, shared by the stub and the builder.
//
// A row says what a package's segment table may name (type), where the stage's
// parameters come from (tag and record rule), which module its errors carry and the
// rebuild that runs it.  The stub's stage threads, the scheduler's refusal of unknown
// types, the builder's verification of every planned piece and the builder's record tags
// all read this one table; a new stage is a new row and a folder under src/stages.
//
// A rebuild never calls the channels or fatal_error itself.  It reads and writes through
// its StageIo and returns STAGE_OK or the {line, code} of its failure site; in the stub
// the stage thread turns that into fatal_error(row module, line, null, code), in the
// builder it marks the trial as failed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stages/core/stage_io.h"

// What one run of a stage is given besides its StageIo.
struct StageRun {
    uint32_t in_total;      // length of the stage's own input in the decoded stream
    const uint8_t* record;  // the parameter record's data (see StageRecordRule), or null
    uint32_t record_size;
    uint32_t instance;      // the stage's number among the stages of its type, from 0
};

using StageRebuild = StageFailure (*)(const StageIo* io, const StageRun* run);

// How a stage's parameter record is found.  The scheduler takes the record off the
// directory when it meets the stage's entry in the stream, so that a later stage of the
// type finds the next one whatever order the threads run in; the stage thread frees it
// after the rebuild has returned.
enum class StageRecordRule : uint8_t {
    NONE,         // no record
    BY_START,     // tag and instance = the number of stages of the type started before
    FIRST,        // the first record with the tag, whatever its instance
    INSTANCE_ZERO,// tag and instance 0 (each such record is consumed in turn)
    FROM_INPUT,   // the rebuild reads the instance from its input and asks
                  // StageIo::find_record; nothing is looked up or released for it
};

// Where a missing record ends the run.  line 0: the rebuild runs with a null record and
// decides itself.
struct StageRecordMissing {
    unsigned module;
    unsigned line;
    uint32_t code;
};

struct StageTypeRow {
    uint32_t type;          // the StageType a segment entry names
    uint32_t tag;           // the parameter record's tag; 0 without one
    unsigned module;        // the module number of the stage's failure sites
    const char* name;       // for reports and the builder's -v
    StageRebuild rebuild;   // null while the stage is not built into the program
    StageRecordRule record;
    StageRecordMissing missing;
    // The stage works beside its output in the extraction folder (files of its own next
    // to it) or through a system object: its piece runs with no other piece beside it.
    bool runs_alone = false;
};

// Rows there may be at most (the stub keeps a counter per row).
constexpr size_t MAX_STAGE_TYPES = 32;

// The row of a type, or null for a value that is no stage type.
const StageTypeRow* find_stage_type(uint32_t type);

// Every row, in type order (for listings and the builder's per-type numbering).
const StageTypeRow* stage_type_rows(size_t* count);
// The row's position in stage_type_rows; rows are few and the index dense.
size_t stage_type_index(const StageTypeRow* row);
