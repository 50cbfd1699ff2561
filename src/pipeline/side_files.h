// Files a stage writes beside its output, below the extraction folder (the current
// directory): cabinet volumes and the small files that go with them.  Their names come
// from package records, so each is held to the rules of entry names before anything is
// created, and every file made is listed in created_files for the clean-up of a failed
// run.  A stage has at most one such file open at a time (StageContext::side_file).  In a
// test run (the registered output stream discards) they go into the run's temporary
// folder instead, where the folder's removal takes them.
#pragma once

#include <cstdint>

struct StageContext;

// Returns 0 when name was created (a new file in place of whatever had the name, a link
// included, which is never written through) and is now the open file; 1
// when name is refused: empty, absolute, with a drive, or with a component that is empty,
// "." or ".." ("/" and "\" both separate components); 2 when it cannot be created (last
// error set; a link in a folder's place on the way is refused, never followed).  Missing
// folders on the way are created and listed like the entries' own.
int side_file_create(StageContext* ctx, const char* name);

// Appends to the open file; false when not all bytes went in.
bool side_file_write(StageContext* ctx, const uint8_t* data, uint32_t len);

// Closes the open file, if any.
void side_file_close(StageContext* ctx);

// Hands the bytes of the earlier created file name to sink in pieces of up to 1 MiB,
// then deletes the file and drops it from created_files.  False when it cannot be read,
// allocated for or deleted.
bool side_file_drain(StageContext* ctx, const char* name, void (*sink)(void* user, const uint8_t* data, uint32_t len),
                     void* user);

// The name rule of side_file_create (exposed for its tests).
bool side_file_name_ok(const char* name);
