// Cabinets written by the tests: every layout detail is the test's choice, and MSZIP
// folders are compressed the way the cabinet tool that the stage imitates does it (with
// the stage's own encoder), or with the system zlib the way Linux cabinet writers do.
// An LZX folder (type 3, with any window) holds its bytes in LZX's uncompressed blocks,
// one per data block: no LZX encoder is at hand, but every decoder reads these.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/deflate_fixtures.h"

struct TestCabFile {
    std::string name;
    Bytes data;
    uint16_t folder = 0;
};

enum class TestMszip { own_encoder, zlib_blocks };

struct TestCabOptions {
    std::vector<uint16_t> folder_types = {1};   // one entry per folder
    TestMszip mszip = TestMszip::own_encoder;
    std::vector<uint16_t> fixups;               // for the own encoder
    bool reserve = false;                       // flag 4 with the three sizes below
    uint16_t header_reserve = 0;
    uint8_t folder_reserve = 0;
    uint8_t block_reserve = 0;
};

// A full data block of bytes that pack no smaller, whose last 8 bytes repeat 8 earlier
// ones: the encoder's deflate block comes out stored although its last match, which ends
// at the block's end, took a distance fix-up (which the stored block gives back).
Bytes stored_block_ending_in_a_match(uint32_t seed);

Bytes make_test_cabinet(const std::vector<TestCabFile>& files, const TestCabOptions& options = {});

// A compound file (512-byte sectors) as another writer could have laid it out: the
// sectors of its largest stream in the reverse order of its chain, so the stream's
// content lies whole nowhere in the file.  Only the stream's sectors, the FAT and the
// stream's directory entry change.  Empty when the file is no such compound file or the
// stream has fewer than two sectors.
Bytes reverse_largest_stream(const Bytes& cfb);
