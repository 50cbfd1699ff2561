// The one door through which the decoded package stream enters the pipeline.
#pragma once

#include <cstdint>

#include "package/byte_stream.h"
#include "pipeline/segment_table.h"

// True when any segment entry has a type other than SEG_FILE_START.
bool pipeline_has_stages();

// One decoded block (the stream's block and pending are set): without stages it goes
// straight to the output writer; with stages the scheduler is handed a copy, and this
// waits only while the scheduler is a few blocks behind.
void pipeline_feed(OutputStream* stream);

// After the last block: lets a running scheduler finish and ends its thread (a later run
// starts a new one).  Does nothing without one.  A stage still waiting for input when
// the data has ended would leave its output cut short: (20, 660, 6717).
void pipeline_close();

// The end of the decoded stream: the scheduler finishes (its writer has the files until
// then), the writer creates the entries up to the next data file and the entries nobody
// reached are created.
void pipeline_finish(OutputStream* stream);

// After the extraction: the entries the writer has not reached yet (directories and
// empty files after the last data file, which a stage's open file held back) are
// created, so that every entry of the package exists.
void complete_output_tree(OutputStream* stream);
