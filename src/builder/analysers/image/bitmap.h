// Bitmaps that are the decode of a JPEG in the same package.
//
// Installers ship splash and wizard bitmaps beside the JPEGs they were made from.  A
// 24-bit uncompressed bitmap with exactly the header the type-9 stage writes, whose
// bytes the stage rebuilds from one of the package's JPEGs, goes into the package as a
// type-9 stage over a copy of that JPEG's bytes.  The copy costs next to nothing when it
// lies within LZMA's dictionary of the original, so the bitmap's entry moves next to its
// JPEG's (entry order is free as long as every folder comes before what it holds).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "builder/package/package_writer.h"

// True when head (a file's first bytes) starts a bitmap of exactly the stage's layout:
// the header as the stage writes it for the width and height it names (both above 0),
// and file_size = 54 + stride x height.
bool is_stage_bitmap(std::span<const uint8_t> head, uint64_t file_size, uint32_t* width, uint32_t* height);

// True when file starts like a JPEG stream and names a frame size; *width and *height
// are the frame's.  Cheap: reads markers up to the first frame header.
bool jpeg_frame_size(std::span<const uint8_t> file, uint32_t* width, uint32_t* height);

struct BitmapPair {
    size_t bitmap;  // entry index of the bitmap (after reorder_bitmap_entries: its new one)
    size_t jpeg;    // entry index of the JPEG whose decode it is
};

// The bitmaps of the plan's data files (read from their sources) that the type-9 stage
// rebuilds from one of its JPEGs, each with the first such JPEG in entry order.  Files
// larger than max_size are not looked at.  Returns false with a message when a file
// cannot be read.
bool find_bitmap_pairs(const std::vector<PackEntry>& entries, uint64_t max_size, std::vector<BitmapPair>* pairs,
                       std::string* error);

// Moves each pair's bitmap entry right behind its JPEG's (behind earlier bitmaps of the
// same JPEG) where the bitmap's folder comes before the JPEG; rewrites the parents of
// every entry and the indices in *pairs to the new order.
void reorder_bitmap_entries(std::vector<PackEntry>* entries, std::vector<BitmapPair>* pairs);
