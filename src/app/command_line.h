// The stub's command line and the quiet switch in the package's setup parameters.
#pragma once

struct TaggedRecord;

// Reads the arguments after argv[0]: "-kvt_" / "/kvt_" switches of the stub (n e: no
// launch and keep files; n d: keep files; o FOLDER: the extraction folder), the quiet
// switch "s" (any first character: /s, -s, /S) and the arguments for the setup program
// (pass_through_args).  An empty folder switch ends the run (1, 1104, 123).
void parse_command_line(int argc, char** argv);

// Sets quiet_mode when a word of the setup parameters (split at spaces outside double
// quotes) is "/" or "-" followed by a quiet switch name.  No record: nothing happens.
void scan_setup_parameters(const TaggedRecord* prms);
