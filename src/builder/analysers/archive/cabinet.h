// Finding cabinets ("MSCF") in files, reading their folders, files and data blocks, and
// making the input of the cabinet stage (type 2) from them.
//
// A cabinet is taken where its header, entries and data blocks all lie inside the file
// and agree with each other; the MSZIP blocks of each folder are inflated with the
// previous block as their dictionary.  Whether the stage then gives the cabinet back is
// not decided here: the optimizer runs the stage's own rebuild on the result.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct CabDataBlock {
    uint64_t data_at = 0;      // file offset of the block's data (behind header and reserve)
    uint16_t compressed = 0;   // data bytes
    uint16_t uncompressed = 0;
    uint32_t checksum = 0;
};

struct CabFolderInfo {
    uint32_t first_block = 0; // cabinet offset of the first data block
    uint16_t type = 0;
    std::vector<CabDataBlock> blocks;
    std::vector<uint8_t> data;   // the folder's uncompressed bytes
    bool independent = true;     // MSZIP: every block inflates without the previous one
};

struct CabFileInfo {
    uint32_t size = 0;
    uint32_t folder_offset = 0;
    uint16_t folder = 0;
};

struct CabinetInfo {
    uint64_t start = 0;        // file offset of "MSCF"
    uint32_t size = 0;         // the header's cabinet size
    uint32_t header_len = 0;   // header block: up to the first data block
    uint16_t flags = 0;
    uint8_t block_reserve = 0;
    // LZX folders: their data is what the system's cabinet library extracts, and only
    // that library can make the cabinet again (the stage's library path).
    bool library = false;
    std::vector<CabFolderInfo> folders;
    std::vector<CabFileInfo> files;
};

// Reads the cabinet at file[start]; false with the reason when it is none, is damaged, or
// holds what the stage cannot carry (multi-cabinet sets, Quantum folders, LZX folders
// unless take_lzx, folders out of order, reserved header fields in use).  With take_lzx
// the LZX folders' data comes from the system's cabinet library (host_cabinet_files),
// and where there is none the cabinet is refused with its reason (library set).
bool parse_cabinet(std::span<const uint8_t> file, uint64_t start, CabinetInfo* cab, std::string* why,
                   bool take_lzx = false);

// Every cabinet in file that parse_cabinet takes, in file order, none overlapping.  With
// take_lzx, *lzx_left (when given) gets the reason the first cabinet with LZX folders
// that was refused gave.
std::vector<CabinetInfo> find_cabinets(std::span<const uint8_t> file, bool take_lzx = false,
                                       std::string* lzx_left = nullptr);

// The type-2 stage input for the cabinet with the CAB\0 record instance, and no trailing
// bytes; the stage's record is put_cab_record(-1, fixups...).
std::vector<uint8_t> cabinet_stage_input(std::span<const uint8_t> file, const CabinetInfo& cab, uint16_t instance);
