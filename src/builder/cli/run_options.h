// trov-pack's named options for the records that steer a run: the setup program and its
// parameters, the extraction folder and how it is chosen, the texts, the language
// texts and the system requirements.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "builder/package/package_writer.h"

// The options as given on the command line (texts in UTF-8, files by name).
struct RunOptions {
    std::string run;          // --run PATH        EXE0
    std::string args;         // --args TEXT       PRMS
    std::string dir;          // --dir FOLDER      DIR0
    std::string info;         // --info FILE       INFO
    std::string license;      // --license FILE    LCNS
    std::string lang;         // --lang FILE       LANG
    std::string min_windows;  // --min-windows 9X,NT   OS\0\0
    bool have_run = false, have_args = false, have_dir = false;
    bool pass_args = false;          // --pass-args           WPRM
    bool ask_dir = false;            // --ask-dir             ADES
    bool ask_dir_on_failure = false; // --ask-dir-on-failure  ADEE
    bool exact_dir = false;          // --exact-dir           ODES
    bool delete_after = false;       // --delete-after        DELD
    int64_t require_disk = -1;       // --require-disk MB     CHCH, first word
    int64_t require_ram = -1;        // --require-ram MB      CHCH, second word
    int64_t extra_progress = -1;     // --extra-progress N    EXPR
};

// The lines trov-pack --help shows for these options.
extern const char RUN_OPTIONS_USAGE[];

enum class OptionMatch { not_mine, taken, failed };
// Takes argv[*i] (and its value, moving *i on) when it is one of these options.
OptionMatch take_run_option(int argc, char** argv, int* i, RunOptions* options, std::string* error);

// What the records are checked against: the package's entries (names already in the
// package's code page), whether it is a Windows package, and its code page.
struct RunTarget {
    const std::vector<PackEntry>* entries;
    bool windows;
    std::string codepage; // "utf-8" or a Windows code page number such as "1252"
};

// Turns the options into records.  False with a message when a value is one the stub
// would refuse or could not use: a --run path that is not a file of the package, a
// folder that is not a valid one or too long for the package's paths, an unreadable or
// malformed text or language file, a version, size or count out of range, or a text that
// cannot be written in its code page.
bool make_run_records(const RunOptions& options, const RunTarget& target, std::vector<PackRecord>* records,
                      std::string* error);

// The LANG record's data from the readable form (exposed for the tests).
bool language_record_from_text(const std::string& text, bool windows, const std::string& codepage,
                               std::vector<uint8_t>* data, std::string* error);
// A --min-windows value: "9X,NT" as codes or names.
bool parse_min_windows(const std::string& text, uint32_t* min9x, uint32_t* minNT, std::string* error);
