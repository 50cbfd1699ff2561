// The package writer: the one place that writes the package format.  trov-pack and
// every test that needs a package go through it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "builder/package/section_writer.h"

// One entry of the file and directory tables.
struct PackEntry {
    std::string name;     // one path component
    uint32_t parent = 0;  // 1-based index of the parent directory entry, 0 at the top
    uint32_t attributes = 0; // Windows attributes; 0x10 directory, 0x1000000 empty file
    uint64_t time = 0;    // FILETIME of the last write
    uint32_t size = 0;    // data files: bytes of data
    std::string source;   // data files from a folder: the file to read
};

struct PackRecord {
    uint32_t tag = 0;
    uint32_t instance = 0;
    std::vector<uint8_t> data;
};

// Where a table's bytes go: into the package stream (selector 0) or into the next
// header block.
enum class TableSource { inline_bytes, header_block };

// Every choice the format allows, forced for tests; the defaults are what a real
// package uses.
struct PackLayout {
    // names, attributes, data sizes, times, parents, records
    TableSource sources[6] = {TableSource::header_block, TableSource::header_block, TableSource::header_block,
                              TableSource::header_block, TableSource::header_block, TableSource::header_block};
    int name_encoding = -1;        // 0, 1, 2; -1 chooses 1 or 2 by the longest name
    bool longest_paths = true;     // the 9 prefix with the two longest relative paths
    bool header_blocks = true;     // write the six header blocks (needed by any block source)
    bool no_tables = false;        // code byte 0 right after the skipped byte
    bool add_stub_digest = true;   // the SFX5 record
    uint8_t raw_name_encoding = 0xFF; // when not 0xFF, written as the encoding byte as is (for refusals)
    bool damage_digest_a = false;  // digest A wrong (B stays right)
    bool damage_digest_b = false;
    bool lowercase_digests = false;
    int main_dict_exponent = 0;    // 0: chosen from the main stream's size
    LzmaSettings lzma;             // how the sections are compressed (trov-pack: its level's row)
};

struct PackagePlan {
    std::vector<PackEntry> entries;
    std::vector<PackRecord> records;
    // The decoded stream.  Empty with files_from_sources: the data files' contents are read
    // from their sources and concatenated in entry order.
    std::vector<uint8_t> stream;
    bool files_from_sources = false;
    PackLayout layout;
};

// Progress of a long build: bytes done out of total.
using PackProgress = void (*)(void* opaque, uint64_t done, uint64_t total);

// Writes stub + package to out_path, through a temporary file that is renamed at the
// end, so that a failed build leaves no half package.  Returns false with a message in
// *error when something cannot be read or written.
bool write_package(const PackagePlan& plan, const std::vector<uint8_t>& stub, const std::string& out_path,
                   std::string* error, PackProgress progress = nullptr, void* opaque = nullptr);

// SIGINT, SIGTERM and SIGHUP while write_package writes remove the partial file before
// the process ends by the signal (trov-pack sets this up once).
void remove_partial_package_on_signals();

// The whole package in memory (stub bytes first).
bool build_package_bytes(const PackagePlan& plan, const std::vector<uint8_t>& stub, std::vector<uint8_t>* out,
                         std::string* error, PackProgress progress = nullptr, void* opaque = nullptr);

// True when the stub's bytes hold a marker, plainly or as unscrambled content; such a
// stub would be taken for the package.
bool stub_holds_marker(const std::vector<uint8_t>& stub);

// The two longest relative paths of the entries, in bytes: directories and files.
void longest_paths(const std::vector<PackEntry>& entries, uint16_t* max_dir, uint16_t* max_file);
// The relative path of entry i (0-based), "/"-separated.
std::string entry_relative_path(const std::vector<PackEntry>& entries, size_t i);
