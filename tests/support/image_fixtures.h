// PNG files, compound files and a GIF data decoder for the image and document stage
// tests, all made here so that every layout detail is the test's choice.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "support/deflate_fixtures.h"

// A PNG file: signature, IHDR, a tEXt chunk, one IDAT chunk per element of idat, the
// chunks of tail_chunks (type, data) and IEND, every CRC right.
struct TestChunk {
    std::string type;
    Bytes data;
};
Bytes make_png(const std::vector<Bytes>& idat, const std::vector<TestChunk>& tail_chunks = {});
// One chunk with its length, type and CRC.
Bytes png_chunk(const std::string& type, std::span<const uint8_t> data);

// A PNG record from its three parts (head runs, lengths, tail runs).
Bytes png_record(std::span<const uint8_t> head, const std::vector<uint32_t>& lengths, std::span<const uint8_t> tail);

// A GIF record (stage type 14): one image's verbatim part, code size, pixel count and
// sub-block lengths after another (the first image's verbatim part "GIF89a-descriptor",
// the later ones' a graphic-control stub), the file's last bytes, then the tails: the
// string cut points, the segment ends and the code limits.
struct GifImage {
    uint32_t b;
    Bytes pixels;
    std::vector<uint32_t> lengths;
};
struct GifTails {
    std::vector<uint16_t> limits;
    std::vector<uint32_t> ends;
    std::vector<uint32_t> cuts;
};
Bytes gif_record(const std::vector<GifImage>& images, const GifTails& t, const Bytes& last = Bytes{0, ';'});

// GIF image data decoded: the code size byte, then the sub-blocks up to the terminator
// or the end of data.
struct DecodedGif {
    bool ok = false;
    std::string error;
    uint32_t code_size = 0;
    std::vector<uint32_t> block_lengths;
    Bytes pixels;
    std::vector<uint32_t> clears_at;      // pixel offsets where a clear code came (the first one too)
    std::vector<uint32_t> string_ends;    // pixel offset after every string
    uint8_t last_byte = 0;                // the last data byte
    size_t consumed = 0;                  // bytes of data read, terminator excluded
};
// Decoding stops at the end code or, when pixels is given, once that many pixels have
// come (the last byte may hold other bits than the end code's: see the GIF stage).
DecodedGif decode_gif_data(std::span<const uint8_t> data, size_t pixels = SIZE_MAX);

// A compound file with 512-byte sectors, written by hand.  Entries are given in
// directory order; entry 0 is the root.  Streams of at least 4096 bytes get sectors of
// their own, smaller ones mini sectors of 64 bytes.
struct TestCfbEntry {
    uint8_t type = 2;                 // 1 storage, 2 stream, 5 root
    std::string name;
    Bytes data;
    uint32_t left = 0xFFFFFFFF, right = 0xFFFFFFFF, child = 0xFFFFFFFF;
};
struct TestCfbOptions {
    uint32_t free_sectors = 0;        // free sectors left between the streams and the end
    uint32_t extra_fat_sectors = 0;   // FAT sectors beyond what is needed (>= 110 in all needs a DIFAT sector)
    uint8_t free_fill = 0x5A;         // what free sectors hold
    bool backwards = false;           // streams' chains run from their last sector to their first
};
Bytes make_cfb(const std::vector<TestCfbEntry>& entries, const TestCfbOptions& options = {});
