// The run's temporary folder, the names of scratch files in it, and three small path
// operations the whole program uses.
//
// All scratch files of a run live in one folder named "kvt" and the process identifier,
// made on first use below the system's temporary path and removed at clean-up
// (remove_work_folder).  Any thread may call the two folder functions; they run under one
// process-wide lock.
#pragma once

// The run's temporary folder, with a trailing separator (PLAT_PATH_SEPARATOR), into dst
// (260 characters).
//   create false: true and the path if the folder exists already; false, with dst left
//                 untouched, if it has not been made yet.
//   create true:  makes the folder when needed and returns true.  The base is the
//                 system's temporary path, or the Windows directory's "temp" folder when
//                 there is none, it equals the current directory or it cannot be made.  A
//                 folder of the same name left over from an earlier run is deleted with
//                 its content and made anew; one that cannot be deleted, or (on Linux) that
//                 is not a directory of the user's own, is left alone and the name gets
//                 "_" appended instead (then "__" and so on).  On Linux only the user may
//                 enter the folder (mode 0700).
// Failures end the run: (10, 328) the Windows directory cannot be read, (10, 336) its
// "temp" folder cannot be made, (10, 447, path) the folder cannot be made, (10, 362) no
// memory to remember it.
bool get_temp_folder(char* dst, bool create);

struct PlatFile;

// A new file in the temporary folder (made first when needed), created and left open for
// reading and writing (plat_file_create), with its path in dst (260 characters) and "/"
// as separator throughout.  Its name is unique with the prefix "kvt" (or, should no such
// name be had, "kvt_<n>.tmp"), and the file is made under it at once, so no other thread
// is ever handed the same name.  Null when no file could be made, with dst the path last
// tried and the last error set, for the caller's own error site; the failures of
// get_temp_folder end the run.
PlatFile* make_temp_file(char* dst);

// The path of a new file in the temporary folder, for a caller whose file some other code
// creates (a system object): as make_temp_file, but the file is closed and deleted again,
// so the name is free for it.  Failure: (10, 494, path) no file could be made, and those
// of get_temp_folder.
void make_temp_file_path(char* dst);

// Deletes the run's temporary folder with everything in it, if it was made; true when
// it is gone (or was never made).  The error path runs it too: the folder adds it to the
// error clean-ups when it is made.
bool remove_work_folder();

// Forgets the remembered folder (the folder itself stays where it is) and restarts the
// fall-back numbering, so that the next get_temp_folder with create makes a folder anew.
// For tests, which need a fresh folder more than once in one process.
void forget_temp_folder();

// The three path operations walk the string by characters of the multibyte code page, so
// a trail byte equal to "\" is never taken for a separator.

// Appends "\" to path (a 260-character buffer) unless it is empty, already ends with "\",
// or is full (259 characters).
void append_backslash(char* path);
// Turns every single-byte "\" of path into "/".
void backslashes_to_slashes(char* path);
// Removes every "/" and "\" at the end of path.
void strip_trailing_separators(char* path);
