// The segment table and the scheduler, with every stage a pass-through: the whole
// pipeline (scheduler thread, stage threads, output writer) runs on a hostile table and
// data in a scratch folder.  It must neither crash nor hang; a table of the shape the
// builder writes (files and stages in order, each stage closed by a SEG_RESUME, none
// nested, every segment long enough for the header and tail) must give exactly the bytes
// the stages pass on, wherever the blocks the data comes in end.
//
// Input: byte 0: bits 0-2 the data files in the entry table, less one; bits 3-4 the
// size of the blocks the data comes in.  Byte 1: the number of entries, then 3 bytes
// each: a 16-bit offset and a kind (0 file start, 1 resume, any other value a
// pass-through stage).  The rest is the data, lengthened with a pattern to the last
// offset so that every stage's input is there.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/memory.h"
#include "fuzz_support.h"
#include "package/entry_tables.h"
#include "package/format.h"
#include "pipeline/output_writer.h"
#include "pipeline/pipeline_entry.h"
#include "pipeline/piece_runner.h"
#include "pipeline/scheduler.h"
#include "support/package_state.h"

namespace {

constexpr uint32_t BLOCK_SIZES[] = {3, 61, 1000, 65536};

struct Entry {
    uint32_t offset;
    uint32_t type;
};

void add_file(uint32_t i, uint32_t size) {
    char name[8];
    snprintf(name, sizeof name, "f%u", i);
    grow_array_push(&g_entries.names, mem_strdup(name));
    grow_values_push(&g_entries.attributes, 0x20);
    grow_values_push(&g_entries.data_sizes, size);
    auto* t = static_cast<uint64_t*>(mem_alloc(8));
    *t = 0x01D0000000000000ull;
    grow_array_push(&g_entries.times, t);
    grow_values_push(&g_entries.parents, 0);
}

// What the files must hold when the table has the builder's shape; empty when it has not.
std::vector<std::vector<uint8_t>> expected_files(const std::vector<Entry>& t, const std::vector<uint8_t>& data,
                                                 uint32_t files) {
    std::vector<std::vector<uint8_t>> out;
    if (t.empty() || t[0].offset != 0 || t[0].type != SEG_FILE_START) return {};
    for (size_t i = 0; i < t.size(); i++) {
        const uint32_t end = i + 1 < t.size() ? t[i + 1].offset : static_cast<uint32_t>(data.size());
        if (end < t[i].offset) return {};
        const uint8_t* p = data.data() + t[i].offset;
        if (t[i].type == SEG_FILE_START) {
            out.emplace_back();
            out.back().insert(out.back().end(), p, data.data() + end);
        } else if (t[i].type == SEG_RESUME) {
            out.back().insert(out.back().end(), p, data.data() + end);
        } else {
            if (i + 1 == t.size() || t[i + 1].type != SEG_RESUME || end - t[i].offset < 8) return {};
            out.back().insert(out.back().end(), p + 4, data.data() + end - 4);
        }
    }
    if (out.size() != files) return {};
    for (const auto& f : out)
        if (f.empty()) return {}; // the builder makes such a file an empty-file entry
    return out;
}

std::vector<uint8_t> read_back(const char* name) {
    std::vector<uint8_t> v;
    FILE* f = fopen(name, "rb");
    if (!f) return v;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) v.insert(v.end(), buf, buf + n);
    fclose(f);
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* in, size_t size) {
    if (size < 2) return 0;
    const uint32_t files = (in[0] & 7) + 1;
    const uint32_t block = BLOCK_SIZES[(in[0] >> 3) & 3];
    const uint32_t n = in[1];
    if (size < 2 + 3 * static_cast<size_t>(n)) return 0;
    std::vector<Entry> table;
    uint32_t stages = 0, last = 0;
    for (uint32_t i = 0; i < n; i++) {
        const uint8_t* p = in + 2 + 3 * i;
        const uint32_t kind = p[2];
        table.push_back({get_le16(p), kind == 0 ? uint32_t{SEG_FILE_START} : kind == 1 ? uint32_t{SEG_RESUME} : uint32_t{STAGE_PASS_THROUGH}});
        if (kind > 1) stages++;
        if (table.back().offset > last) last = table.back().offset;
    }
    // More stages than one wait can watch end the run on the scheduler's thread, where
    // the target cannot catch it; the scheduler's own refusal is tested elsewhere.
    if (stages >= MAX_LIVE_STAGES) return 0;
    std::vector<uint8_t> data(in + 2 + 3 * n, in + size);
    for (size_t i = data.size(); i < last; i++) data.push_back(static_cast<uint8_t>(i * 31 + 7));
    const auto want = expected_files(table, data, files);

    // The writer writes below the current folder; libFuzzer's paths are relative to the
    // one it was started in.
    const std::string& dir = fuzz_scratch_path("segments");
    mkdir(dir.c_str(), 0700);
    const int home = open(".", O_RDONLY | O_DIRECTORY);
    if (home < 0 || chdir(dir.c_str()) != 0) abort();

    reset_package_state();
    for (uint32_t i = 0; i < files; i++)
        add_file(i, want.empty() ? static_cast<uint32_t>(data.size() / files + 1) : static_cast<uint32_t>(want[i].size()));
    std::vector<uint8_t> raw(8 * table.size());
    for (size_t i = 0; i < table.size(); i++) {
        put_le32(raw.data() + 8 * i, table[i].offset);
        put_le32(raw.data() + 8 * i + 4, table[i].type);
    }

    static OutputStream out;
    output_stream_init(&out);
    const bool failed = fuzz_fails([&] {
        set_segment_table(raw.data(), static_cast<uint32_t>(raw.size()));
        for (size_t pos = 0; pos < data.size(); pos += block) {
            const size_t len = data.size() - pos < block ? data.size() - pos : block;
            stream_write(&out, data.data() + pos, len);
        }
        pipeline_finish(&out);
    });
    close_output_file(&out);
    output_stream_free(&out);
    // Stages left waiting (a failed piece, input that ended early) would keep their
    // threads and buffers for the rest of the fuzzer's process.
    scheduler_end_abandoned();
    g_segments = {};

    std::vector<std::vector<uint8_t>> got;
    for (uint32_t i = 0; i < files; i++) {
        char name[8];
        snprintf(name, sizeof name, "f%u", i);
        got.push_back(read_back(name));
        unlink(name);
    }
    reset_package_state();
    // Back in libFuzzer's folder before a finding is reported: it writes the input there.
    if (fchdir(home) != 0) abort();
    close(home);
    if (!want.empty()) {
        if (failed) {
            fprintf(stderr, "a table of the builder's shape failed\n");
            abort();
        }
        for (uint32_t i = 0; i < files; i++)
            if (got[i] != want[i]) {
                fprintf(stderr, "file %u differs from what the stages pass on (%zu bytes, %zu wanted)\n", i,
                        got[i].size(), want[i].size());
                abort();
            }
    }
    return 0;
}
