// The one StageIo on memory: the stub's rebuild code run on bytes in memory, by the
// builder's trial rebuilds (verify.cpp, stage_trial.cpp), the tests and the fuzz targets.
//
// The stage input is a list of blocks, the output a vector.  The calls behave as the
// channels do: an inner stage's output ends with an end mark that a read reports (and,
// without short_at_end, reads past) and a copy stops at.  Reading past the last block
// stands for what the stub would do there (take the bytes of the next segment, or wait
// for ever); it is remembered (overrun) and fails a trial.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "stages/core/stage_io.h"

struct MemoryBlock {
    std::span<const uint8_t> bytes;
    bool chained = false; // an inner stage's output, or the end mark after it
    bool mark = false;    // the empty block that ends an inner stage's output
};

struct MemoryIo {
    std::vector<MemoryBlock> blocks;
    size_t block = 0;      // the block being read
    size_t pos = 0;        // position in it
    bool chained = false;  // as the channel's chained_input
    uint64_t consumed = 0; // as in_consumed: every byte taken, own or an inner stage's
    uint64_t in_total = 0;
    std::vector<uint8_t> out;
    bool overrun = false;
    uint32_t writes = 0;   // calls of write

    size_t left() const { return blocks[block].bytes.size() - pos; }
    void take(uint8_t* dst, size_t n) {
        const std::span<const uint8_t> b = blocks[block].bytes.subspan(pos, n);
        if (dst) {
            if (n) memcpy(dst, b.data(), n);
        } else {
            out.insert(out.end(), b.begin(), b.end());
        }
        pos += n;
        consumed += n;
    }
    // The stage gives the block back and gets the next; false (and overrun) when the
    // stage's input has nothing more.
    bool next_block() {
        if (block + 1 >= blocks.size()) {
            overrun = true;
            return false;
        }
        block++;
        pos = 0;
        chained = blocks[block].chained;
        return true;
    }
    // Bytes the stage has not read (end marks do not count: a stage may finish before
    // its inner stage's end is reported to it).
    bool all_read() const {
        for (size_t i = block; i < blocks.size(); i++)
            if (blocks[i].bytes.size() > (i == block ? pos : 0)) return false;
        return true;
    }
};

// Input that is all the stage's own bytes: one block.
void memory_io_input(MemoryIo* m, std::span<const uint8_t> input);

// The StageIo over m: read, write, copy, copy_buffered, chained, read_within_total, and
// scratch kept in memory.  copy_into stays null (a stage then writes its output in
// order as it goes); memory_copy_into is there for a caller that wants it.
StageIo memory_stage_io(MemoryIo* m);
uint32_t memory_copy_into(void* opaque, uint8_t* dst, uint32_t len);

// The files a stage writes beside its output (InstallShield volumes), in memory.
struct MemorySideFiles {
    std::map<std::string, std::vector<uint8_t>> files;
    std::vector<std::string> order; // names in the order they were created
    std::string open;               // the open file's name
};

// Points io's side-file calls (files_opaque, file_create, file_write, file_close,
// file_move_to_output) at f.
void memory_side_files(StageIo* io, MemorySideFiles* f);
// The file_create of memory_side_files, for a caller that wraps it.
int memory_file_create(void* files_opaque, const char* name);
