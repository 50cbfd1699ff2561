/*
 * Builds a stage input from a string table file by copying its head and bitmap, then each present
 * slot with its text decrypted, then the tail. Bounds and readable text are checked while walking
 * the slots, the joined texts are compared by deflated size after that, and a trial rebuild
 * against the file decides last. string_table_plan turns a success into one piece covering the
 * whole file and otherwise leaves the result untouched.
 */
#include "builder/analysers/archive/string_table.h"

#include <zlib.h>

#include <cstring>

#include "builder/analysers/core/analyser_table.h"
#include "builder/analysers/core/analyser.h"
#include "common/bytes.h"
#include "package/format.h"
#include "stages/archive/string_table_stage.h"

namespace {

uint16_t get_be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Deflated size of data: what LZMA will make of it is not known here, but text that
// deflates no better than its ciphertext will not pack better either.
size_t deflated_size(const std::vector<uint8_t>& data) {
    // n goes in as the buffer's capacity and comes back as the compressed size; when the call
    // fails, the data counts at its full size.
    uLongf n = compressBound(static_cast<uLong>(data.size()));
    std::vector<uint8_t> out(n);
    if (compress2(out.data(), &n, data.data(), static_cast<uLong>(data.size()), 6) != Z_OK) return data.size();
    return n;
}

void put16(std::vector<uint8_t>* out, uint16_t v) {
    out->push_back(static_cast<uint8_t>(v));
    out->push_back(static_cast<uint8_t>(v >> 8));
}

} // namespace

bool plausible_utf16(const uint8_t* text, uint32_t units) {
    for (uint32_t i = 0; i < units; i++) {
        const uint16_t u = get_le16(text + 2 * i);
        if (u == 0) {
            if (i + 1 != units) return false;
        } else if (u < 0x20) {
            if (u != 9 && u != 10 && u != 13) return false;
        } else if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 == units) return false;
            // A high surrogate takes the next unit with it: D83D DE00 passes as one pair, while
            // D83D before a plain letter fails.
            const uint16_t low = get_le16(text + 2 * (i + 1));
            if (low < 0xDC00 || low > 0xDFFF) return false;
            i++;
        } else if ((u >= 0xDC00 && u <= 0xDFFF) || u >= 0xFFFE) {
            return false;
        }
    }
    return true;
}

bool string_table_stage_input(std::span<const uint8_t> file, std::vector<uint8_t>* input) {
    const size_t head = STRING_FIELDS_SIZE + 2;
    // The upper bound lets the tail length written further down fit in 32 bits.
    if (file.size() < head || file.size() > UINT32_MAX - 4) return false;
    const size_t x_size = file[STRING_FIELDS_SIZE] * STRING_X_UNIT_A + file[STRING_FIELDS_SIZE + 1] * STRING_X_UNIT_B;
    const bool large = file[STRING_LARGE_FLAG_OFFSET] & 1;
    const uint32_t slots = large ? STRING_SLOTS_LARGE : STRING_SLOTS_SMALL;
    const size_t bitmap_at = head + x_size + STRING_Y_SIZE;
    size_t pos = bitmap_at + slots / 8;
    if (pos > file.size()) return false;
    const uint8_t* bitmap = file.data() + bitmap_at;

    input->assign(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(pos));
    uint32_t texts = 0;
    // Joined over the slots for the comparison at the end: if the ciphertext deflates to 1000
    // bytes, the plain texts may take 900 at most.
    std::vector<uint8_t> text, all_plain, all_cipher;
    for (uint32_t i = 0; i < slots; i++) {
        // Bits count from the lowest, so slot 10 is bit 2 of byte 1; a slot with a clear bit takes
        // no bytes in the file.
        if (!(bitmap[i / 8] & (1u << (i % 8)))) continue;
        // pos never exceeds the file size here, so the subtraction cannot wrap.
        if (file.size() - pos < 4) return false;
        const uint16_t units = get_be16(&file[pos]);
        const uint16_t second = get_be16(&file[pos + 2]);
        pos += 4;
        const size_t bytes = 2u * units;
        if (file.size() - pos < bytes) return false;
        text.assign(file.begin() + static_cast<std::ptrdiff_t>(pos), file.begin() + static_cast<std::ptrdiff_t>(pos + bytes));
        pos += bytes;
        // The ciphertext has to be saved first, as the next call decrypts text in place.
        all_cipher.insert(all_cipher.end(), text.begin(), text.end());
        string_slot_crypt(text.data(), static_cast<uint32_t>(bytes), false);
        if (!plausible_utf16(text.data(), units)) return false;
        if (units) texts++;
        all_plain.insert(all_plain.end(), text.begin(), text.end());
        put16(input, units);
        put16(input, second);
        input->insert(input->end(), text.begin(), text.end());
    }
    // Random units pass the text test one by one often enough; a whole table of them
    // does not deflate better than the ciphertext, while real text does by far.
    if (texts == 0 || deflated_size(all_plain) * 10 > deflated_size(all_cipher) * 9) return false;
    const uint32_t tail = static_cast<uint32_t>(file.size() - pos);
    for (int k = 0; k < 4; k++) input->push_back(static_cast<uint8_t>(tail >> (8 * k)));
    input->insert(input->end(), file.begin() + static_cast<std::ptrdiff_t>(pos), file.end());
    return rebuild_matches(STAGE_STRING_TABLE, *input, {}, file);
}

void string_table_plan(std::span<const uint8_t> file, const AnalyserRun&, AnalyserResult* result) {
    FilePiece p;
    if (!string_table_stage_input(file, &p.input)) return;
    p.type = STAGE_STRING_TABLE;
    p.form = "string table";
    p.end = file.size();
    p.rebuilt_bytes = file.size();
    p.expanded_bytes = p.input.size();
    p.verified = true; // string_table_stage_input has run the trial
    result->pieces.push_back(std::move(p));
}
