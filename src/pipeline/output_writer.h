// The output writer: turns the reconstructed stream into the package's folder tree
// below the current directory (the extraction folder), and the path and directory
// operations the rest of the program shares.
#pragma once

#include <cstdint>

#include "common/grow_array.h"
#include "package/byte_stream.h"

// Full paths of the directories create_directory_path created (not those that existed).
extern PointerList created_directories;
// Full paths of the files stages wrote beside their output (cabinet volumes and the like),
// which the entry table does not know; a failed run deletes them before the directories.
extern PointerList created_files;
// Lists a file in created_files (a copy of full_path) and makes sure the clean-up runs.
void register_created_file(const char* full_path);
// Takes full_path off created_files (a file the run has deleted itself).
void forget_created_file(const char* full_path);

// Sets up the run's output stream: nothing pending, no file, zeroed cursor, active,
// delivering to the pipeline (pipeline_feed, pipeline_finish), and a 260-byte path
// buffer (allocation failure: (3, 425)).
void output_stream_init(OutputStream* stream);
// Frees the path buffer.
void output_stream_free(OutputStream* stream);
// The stream of a running extraction (null when none runs); relative entry paths are
// taken from the current directory at registration.  While it is registered the error
// path closes and deletes its open file; whenever directories were created it deletes
// those too.
void register_output_for_cleanup(OutputStream* stream);
OutputStream* registered_output();
// Hands the registration from one stream to another that takes its place (the
// scheduler's writer has its own view of the output); nothing when from is not the
// registered stream.  The folder stays.
void move_registered_output(OutputStream* from, OutputStream* to);

// Writes the stream's pending bytes into the entries in table order, creating the
// directories and empty files it passes and opening each data file as it comes (with
// its attributes and last-write time).  A call with nothing pending still creates the
// entries up to the next data file.  Failures: (3, 470) a directory, (3, 338, path) a
// data file, (3, 553) a short write.  A stream with discard set walks the entries and
// counts the bytes the same way, but creates nothing (and so cannot fail).
void write_output(OutputStream* stream);
// Creates the file of the cursor's entry and applies its attributes and time.  A new file
// takes the name: an existing file is replaced, and so is a link, never written through.
void open_output_file(OutputStream* stream);
void close_output_file(OutputStream* stream);

// The output files have one writer at a time: the section reader of a package without
// stages, the scheduler's writer thread while stages run, the main thread at the end.
// The error path may run on any other thread (a cancel from a window or a signal, a
// failure elsewhere) and closes and deletes the file being written: it first waits until
// the writer is out of the files, and a writer that comes back after that stops where it
// is and waits for the process to end.  write_output and close_output_file hold the files
// themselves; code that looks at a stream's file between such calls holds them around
// that.  Holds nest.  A failure of the writer itself (a full disk) goes through the error
// path on its own thread and does not wait for itself.
void output_writing_enter();
void output_writing_leave();
struct OutputWriting {
    OutputWriting() { output_writing_enter(); }
    ~OutputWriting() { output_writing_leave(); }
    OutputWriting(const OutputWriting&) = delete;
    OutputWriting& operator=(const OutputWriting&) = delete;
};

// Sets every directory entry's last-write time (below the current directory), after all
// files were written into them.  A link that has taken a directory's place keeps its own
// time and its target's.
void set_directory_times();

// Appends the relative path of entry index (1-based; 0 does nothing) to dst, a zeroed
// 260-character buffer: the names of its parents and its own, joined by "/".
void compose_entry_path(uint32_t index, char* dst);

// Creates every missing directory along path (relative or absolute), recording each one
// it creates in created_directories.  Returns 0, or the Win32 error of the failing step.
// The current directory is the same afterwards.  For the user alone: the folders it
// makes are the user's own (plat_create_user_directory), as below a shared temporary
// folder.
uint32_t create_directory_path(const char* path, bool for_user_alone = false);

// Creates every missing folder of path, a relative path below the current directory with
// "/" between names that are valid entry names, never following a link on the way (one
// in a folder's place is refused with 183, or 1921 further down), and records each one it
// creates in created_directories.  Returns 0 or the Win32 error of the failing step.
uint32_t create_entry_folders(const char* path);

// Deletes the directory path with everything in it.  A symbolic link or junction is
// removed itself and never followed (a folder link that the system could only remove
// through its target stays).  True when the directory is gone or could not be
// entered; false when removing it failed.
bool delete_tree(const char* path);
