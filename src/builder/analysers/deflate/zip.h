// Reading ZIP archives (.zip, .jar, .whl, office files) through their end record and
// central directory, as the ZIP row needs them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------------
// ZIP archives.

struct ZipMember {
    uint32_t directory_position = 0; // index of its entry in the central directory
    uint32_t directory_entry = 0;    // file offset of that entry
    uint64_t header_offset = 0;      // file offset of the local header
    uint32_t header_len = 0;         // local header with name and extra field
    uint16_t flags = 0;              // general-purpose flags (local header)
    uint16_t method = 0;
    uint32_t crc = 0;                // from the central directory
    uint64_t compressed_size = 0;
    uint64_t uncompressed_size = 0;
    uint64_t data_offset() const { return header_offset + header_len; }
};

struct ZipArchive {
    uint64_t base = 0;               // where the directory's offsets count from
    uint64_t directory_offset = 0;   // file offset of the central directory
    uint64_t directory_end = 0;      // end of the directory entries
    uint64_t end = 0;                // end of the end record and its comment
    bool zip64 = false;              // ZIP64 end records were needed
    std::vector<ZipMember> members;  // in the order of their local headers
};

// Reads the archive through its end record and central directory (ZIP64 too) and checks
// that every entry's local header is where the directory says.  False with the reason
// when file is no such archive.
bool parse_zip(std::span<const uint8_t> file, ZipArchive* zip, std::string* why);
