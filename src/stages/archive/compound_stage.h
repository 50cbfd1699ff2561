// Stage type 3: compound files (the structured storage of installer databases and office
// documents) rebuilt sector by sector.
//
// The record OLE\0 (instance = the number of type-3 stages started before this one) holds
// the file's structure, the stage input its contents.  Record, in this order:
//
//   u32        not used
//   512        the header, written at offset 0
//   DIFAT      DIFAT count sectors when the first DIFAT sector is not end-of-chain; the
//              first goes to the first DIFAT sector, each further one to the sector named
//              by the last entry of the one before
//   FAT        FAT count sectors; the k-th goes to the k-th FAT sector number (the
//              header's 109, then 127 from each DIFAT sector)
//   mini FAT   mini FAT count sectors, along the FAT chain from the first mini FAT sector
//   entries    128 bytes each: the root, then one per visit of the directory walk (child,
//              left, right, depth first), then fillers up to a multiple of four
//   u32 u32    the file size, and the bytes that follow the file in the input
//
// Input: the streams' contents in walk order (whole mini sectors along the mini FAT for a
// stream below the cutoff, whole sectors along the FAT otherwise), the free sectors below
// the file size in sector order, the free mini sectors below it, the directory sectors in
// chain order, the trailing bytes.  The file is assembled in a paged store and copied out.
//
// Only 512-byte sectors are handled (version 3); positions are (n << 9) + 512.
//
// Failures (module 23): (226, 13) no OLE\0 record of the instance; (241, 0) no state,
// (243, 0) no room for the chains and the walk, (337, 0) no copy buffer; (656, 6717)
// the walk meets an unused entry; (697, 6717) an entry of object type 6 or more; and
// bad records, all 6717: (230) a part runs past the record's end; (235) the record asks
// for more input than the stage's own input holds; (250) a sector size
// other than 512, a mini sector larger than a sector, a file of 2 GiB or more; (260) a sector number beyond the store's reach; (270) a stream's chain ends (or
// leaves its table) before the stream's size; (280) a directory link outside the
// directory or to an entry visited before (which would loop for ever); (290) a directory
// chain that does not end; (300) a mini sector outside the mini stream; (345) the store
// holds fewer bytes than the file size.
#pragma once

#include <cstdint>

#include "stages/core/stage_table.h"

struct PagedStore;

constexpr uint32_t CFB_SECTOR_SIZE = 512;
constexpr uint32_t CFB_SECTOR_SHIFT = 9;
constexpr uint32_t CFB_HEADER_SIZE = 512;
constexpr uint32_t CFB_ENTRY_SIZE = 128;
constexpr uint32_t CFB_HEADER_FAT_SECTORS = 109;
constexpr uint32_t CFB_FREE = 0xFFFFFFFF;
constexpr uint32_t CFB_END_OF_CHAIN = 0xFFFFFFFE;
// Sector numbers from here up are markers (free, end of chain, FAT, DIFAT sector).
constexpr uint32_t CFB_MAX_REGULAR = 0xFFFFFFFA;

// Header fields.
constexpr uint32_t CFB_SECTOR_SHIFT_OFFSET = 0x1E;
constexpr uint32_t CFB_MINI_SHIFT_OFFSET = 0x20;
constexpr uint32_t CFB_FAT_COUNT = 0x2C;
constexpr uint32_t CFB_FIRST_DIRECTORY = 0x30;
constexpr uint32_t CFB_MINI_CUTOFF = 0x38;
constexpr uint32_t CFB_FIRST_MINI_FAT = 0x3C;
constexpr uint32_t CFB_MINI_FAT_COUNT = 0x40;
constexpr uint32_t CFB_FIRST_DIFAT = 0x44;
constexpr uint32_t CFB_DIFAT_COUNT = 0x48;
constexpr uint32_t CFB_HEADER_DIFAT = 0x4C;

// Directory entry fields.
constexpr uint32_t CFB_ENTRY_TYPE = 0x42;
constexpr uint32_t CFB_ENTRY_LEFT = 0x44;
constexpr uint32_t CFB_ENTRY_RIGHT = 0x48;
constexpr uint32_t CFB_ENTRY_CHILD = 0x4C;
constexpr uint32_t CFB_ENTRY_START = 0x74;
constexpr uint32_t CFB_ENTRY_SIZE_FIELD = 0x78;

enum : uint8_t { CFB_TYPE_UNUSED = 0, CFB_TYPE_STORAGE = 1, CFB_TYPE_STREAM = 2, CFB_TYPE_ROOT = 5 };

// The whole rebuild of one type-3 stage into store, which the caller has set up (the
// stub with a 1 MiB buffer; the builder with room for the whole file): assembles the file
// from the record and the input, writes exactly its size and then copies the trailing
// bytes.  Returns STAGE_OK or a failure of module 23.
StageFailure compound_rebuild_run(const StageIo* io, PagedStore* store, const uint8_t* record, uint32_t record_size);

// The stage-table rebuild of type 3: compound_rebuild_run in a store with a 1 MiB buffer.
StageFailure compound_rebuild(const StageIo* io, const StageRun* run);
