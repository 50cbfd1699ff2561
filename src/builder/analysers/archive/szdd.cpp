/*
 * Expands an SZDD file and plans it as one piece when the stage gives the same file back.
 * szdd_plan relies on szdd_stage_input, which puts the unchanged header in front of what
 * szdd_expand decoded and then runs the trial rebuild; a failure in either step leaves only a
 * note.
 */
#include "builder/analysers/archive/szdd.h"

#include <cstring>

#include "builder/analysers/core/analyser_table.h"
#include "builder/analysers/core/analyser.h"
#include "package/format.h"
#include "stages/archive/szdd_stage.h"

bool is_szdd(std::span<const uint8_t> file) {
    return file.size() >= SZDD_HEADER_SIZE && memcmp(file.data(), SZDD_MAGIC, sizeof SZDD_MAGIC) == 0 &&
           file[8] == 'A' && !(file[SZDD_LENGTH_OFFSET + 3] & 0x80);
}

bool szdd_expand(std::span<const uint8_t> file, std::vector<uint8_t>* contents) {
    if (!is_szdd(file)) return false;
    const uint32_t length = szdd_content_length(file.data());
    contents->clear();
    contents->reserve(length);
    uint8_t ring[LZSS_RING_SIZE];
    // A match may point at ring positions not written yet, and those must read as spaces.
    memset(ring, ' ', sizeof ring);
    uint32_t r = LZSS_START;
    size_t pos = SZDD_HEADER_SIZE;
    while (pos < file.size()) {
        const uint8_t flags = file[pos++];
        for (int bit = 0; bit < 8 && pos < file.size(); bit++) {
            if (flags & (1 << bit)) {
                const uint8_t c = file[pos++];
                contents->push_back(c);
                ring[r] = c;
                r = (r + 1) & (LZSS_RING_SIZE - 1);
            } else {
                if (file.size() - pos < 2) return false;
                // A match names an absolute ring position, not a distance back: bytes 34 12 give
                // position 0x134 and a length of 2 + LZSS_THRESHOLD + 1.
                uint32_t at = file[pos] | ((file[pos + 1] & 0xF0u) << 4);
                const uint32_t n = (file[pos + 1] & 0x0Fu) + LZSS_THRESHOLD + 1;
                pos += 2;
                for (uint32_t k = 0; k < n; k++) {
                    // Copying byte by byte matters because source and destination may overlap: a
                    // match starting one position before r repeats that byte n times.
                    const uint8_t c = ring[at];
                    contents->push_back(c);
                    ring[r] = c;
                    r = (r + 1) & (LZSS_RING_SIZE - 1);
                    at = (at + 1) & (LZSS_RING_SIZE - 1);
                }
            }
            // Checked after each item, so damaged data overshoots the promised length by one match
            // at most.
            if (contents->size() > length) return false;
        }
    }
    return contents->size() == length;
}

bool szdd_stage_input(std::span<const uint8_t> file, std::vector<uint8_t>* input) {
    std::vector<uint8_t> contents;
    if (!szdd_expand(file, &contents)) return false;
    input->assign(file.begin(), file.begin() + SZDD_HEADER_SIZE);
    input->insert(input->end(), contents.begin(), contents.end());
    return rebuild_matches(STAGE_SZDD, *input, {}, file);
}

void szdd_plan(std::span<const uint8_t> file, const AnalyserRun&, AnalyserResult* result) {
    FilePiece p;
    if (!szdd_stage_input(file, &p.input)) {
        result->note = "SZDD file the stage does not rebuild (another encoder, or damaged), kept as it is";
        return;
    }
    p.type = STAGE_SZDD;
    p.form = "SZDD";
    p.end = file.size();
    p.rebuilt_bytes = file.size();
    p.expanded_bytes = p.input.size() - SZDD_HEADER_SIZE;
    p.verified = true; // szdd_stage_input has run the trial
    result->pieces.push_back(std::move(p));
}
