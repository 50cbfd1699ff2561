// The compound-file row: a compound file (an installer database, an office document),
// recognised by its signature, becomes a compound stage over all of it, with what the
// other rows find in its streams as inner pieces.
#include "builder/analysers/archive/compound.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "builder/analysers/core/analyser_table.h"
#include "common/bytes.h"
#include "package/format.h"
#include "stages/archive/compound_stage.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Takes a compound file apart into a record, which holds its structure, and an input, which holds
// its contents, and plans the contents as files of their own. split_compound reads the allocation
// tables into a CfbReader, claims sectors as it follows chains, walks the directory tree and
// finally sweeps up the free sectors. The order in which it appends to record and input is the
// order the stage reads them in, so the two must change together. compound_plan then runs the
// other rows over each stream and decides whether the piece is worth having.
void put32(Bytes* out, uint32_t v) {
    uint8_t b[4];
    put_le32(b, v);
    out->insert(out->end(), b, b + 4);
}

constexpr uint8_t CFB_SIGNATURE[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

bool starts_with(std::span<const uint8_t> bytes, const void* prefix, size_t n) {
    return bytes.size() >= n && memcmp(bytes.data(), prefix, n) == 0;
}

} // namespace

namespace {

// What a sector of the file is used for, so that no sector serves twice and none in use
// is left out.
enum Owner : uint8_t { OWNER_NONE, OWNER_STRUCTURE, OWNER_MINI_STREAM, OWNER_STREAM, OWNER_FREE };

// The file is only viewed here, so its bytes must outlive the reader. The tables are filled in
// stages by split_compound: owner needs the sector count, and chain works only once fat is
// complete.
struct CfbReader {
    std::span<const uint8_t> file;
    uint32_t sectors = 0; // sectors that start inside the file
    std::vector<uint32_t> fat;
    std::vector<uint32_t> minifat;
    std::vector<Owner> owner;
    std::string why;

    bool fail(const char* reason) {
        why = reason;
        return false;
    }
    // A whole sector inside the file.
    const uint8_t* sector(uint32_t n) const {
        // The header takes the place of one sector, so sector n runs from (n + 1) * 512 to (n + 2)
        // * 512: sector 3 is bytes 2048 to 2560. A last sector that is cut short gives null
        // although it is counted in sectors. The product is made in 64 bits so that a wild number
        // cannot wrap.
        if (n >= sectors || (static_cast<uint64_t>(n) + 2) * CFB_SECTOR_SIZE > file.size()) return nullptr;
        return file.data() + (static_cast<size_t>(n) + 1) * CFB_SECTOR_SIZE;
    }
    bool claim(uint32_t n, Owner o) {
        if (n >= sectors) return fail("a chain leaves the file");
        // Refusing a second claim also ends loops: a chain that returns to one of its own sectors
        // stops here.
        if (owner[n] != OWNER_NONE) return fail("a sector in two chains");
        owner[n] = o;
        return true;
    }
    // The chain from start through the FAT, each sector claimed.
    bool chain(uint32_t start, Owner o, std::vector<uint32_t>* out) {
        out->clear();
        // A start that is already the end mark gives an empty chain and success, so callers that
        // need a sector test for that. Unlike the stream walk in split_compound, this accepts
        // whole sectors only.
        for (uint32_t n = start; n != CFB_END_OF_CHAIN;) {
            if (n >= fat.size() || !sector(n)) return fail("a chain leaves the file");
            if (!claim(n, o)) return false;
            out->push_back(n);
            n = fat[n];
        }
        return true;
    }
};

} // namespace

bool split_compound(std::span<const uint8_t> file, CompoundSplit* out, std::string* why) {
    *out = CompoundSplit{};
    // On failure out may be partly filled and is not to be used. The reason is written without a
    // test, so why must not be null.
    CfbReader rd;
    rd.file = file;
    auto fail = [&](const std::string& reason) {
        *why = reason;
        return false;
    };
    if (file.size() < 2 * CFB_SECTOR_SIZE || memcmp(file.data(), CFB_SIGNATURE, 8) != 0) return fail("no compound file");
    const uint8_t* h = file.data();
    if (get_le16(h + CFB_SECTOR_SHIFT_OFFSET) != CFB_SECTOR_SHIFT) return fail("sectors other than 512 bytes");
    const uint32_t mini_shift = get_le16(h + CFB_MINI_SHIFT_OFFSET);
    // This limit keeps the shift below in range and makes per at least 1, so the divisions by it
    // are valid. A shift of 6 gives mini sectors of 64 bytes, 8 to a sector.
    if (mini_shift > CFB_SECTOR_SHIFT) return fail("mini sectors larger than sectors");
    if (file.size() > 0x7FFFFFFFu - 4 * CFB_SECTOR_SIZE) return fail("2 GiB or more");
    const uint32_t mini_size = 1u << mini_shift;
    const uint32_t per = CFB_SECTOR_SIZE / mini_size;
    const uint32_t cutoff = get_le32(h + CFB_MINI_CUTOFF);
    // Rounded up so that a last sector cut short counts. A file of 1300 bytes has 788 behind the
    // header and so 2 sectors, the second with only 276 bytes.
    rd.sectors = static_cast<uint32_t>((file.size() - CFB_SECTOR_SIZE + CFB_SECTOR_SIZE - 1) / CFB_SECTOR_SIZE);
    rd.owner.assign(rd.sectors, OWNER_NONE);

    // DIFAT sectors, then the FAT sectors they and the header name.
    const uint32_t first_difat = get_le32(h + CFB_FIRST_DIFAT);
    const uint32_t difat_count = first_difat != CFB_END_OF_CHAIN ? get_le32(h + CFB_DIFAT_COUNT) : 0;
    const uint32_t fat_count = get_le32(h + CFB_FAT_COUNT);
    // Both counts come from the header and drive the loops below; no table can have more sectors
    // than the file.
    if (fat_count == 0 || fat_count > rd.sectors || difat_count > rd.sectors) return fail("a FAT that does not fit the file");
    std::vector<uint32_t> difat_sectors, fat_sectors;
    for (uint32_t d = 0, n = first_difat; d < difat_count; d++) {
        const uint8_t* s = rd.sector(n);
        if (!s || !rd.claim(n, OWNER_STRUCTURE)) return fail("a DIFAT sector outside the file or used twice");
        difat_sectors.push_back(n);
        // The last four bytes of a DIFAT sector name the next one, which leaves 127 entries for
        // FAT sectors. The count ends the walk, so the link in the last sector is not followed.
        n = get_le32(s + CFB_SECTOR_SIZE - 4);
    }
    for (uint32_t k = 0; k < fat_count; k++) {
        uint32_t n;
        if (k < CFB_HEADER_FAT_SECTORS) {
            n = get_le32(h + CFB_HEADER_DIFAT + 4 * k);
        } else {
            // The header names the first 109 FAT sectors and the DIFAT sectors the rest. FAT
            // sector 239 is number 130 behind the header's, so it is entry 3 of DIFAT sector 1.
            const uint32_t d = (k - CFB_HEADER_FAT_SECTORS) / 127;
            if (d >= difat_sectors.size()) return fail("FAT sectors the DIFAT does not name");
            n = get_le32(rd.sector(difat_sectors[d]) + 4 * ((k - CFB_HEADER_FAT_SECTORS) % 127));
        }
        const uint8_t* s = rd.sector(n);
        if (!s || !rd.claim(n, OWNER_STRUCTURE)) return fail("a FAT sector outside the file or used twice");
        fat_sectors.push_back(n);
        // Appending the FAT sectors in the order they are named makes the index in fat the sector
        // number that an entry describes.
        for (uint32_t j = 0; j < CFB_SECTOR_SIZE / 4; j++) rd.fat.push_back(get_le32(s + 4 * j));
    }

    std::vector<uint32_t> minifat_chain, directory, mini_stream;
    const uint32_t minifat_count = get_le32(h + CFB_MINI_FAT_COUNT);
    // With a count of zero the start field is not read and minifat stays empty, so a stream that
    // needs mini sectors is refused later.
    if (minifat_count) {
        if (!rd.chain(get_le32(h + CFB_FIRST_MINI_FAT), OWNER_STRUCTURE, &minifat_chain)) return fail(rd.why);
        if (minifat_chain.size() != minifat_count) return fail("a mini FAT chain of another length than its count");
        for (uint32_t n : minifat_chain)
            for (uint32_t j = 0; j < CFB_SECTOR_SIZE / 4; j++) rd.minifat.push_back(get_le32(rd.sector(n) + 4 * j));
    }
    if (!rd.chain(get_le32(h + CFB_FIRST_DIRECTORY), OWNER_STRUCTURE, &directory) || directory.empty())
        return fail(rd.why.empty() ? "no directory" : rd.why);
    // Four entries of 128 bytes fill a sector, so entry 6 is at byte 256 of the second directory
    // sector. The index is not tested here; push_links lets no link past the entry count.
    auto entry = [&](uint32_t i) { return rd.sector(directory[i / 4]) + (i % 4) * CFB_ENTRY_SIZE; };
    const uint8_t* root = entry(0);
    // The root entry's start is not a stream of its own but the chain of sectors that the mini
    // sectors are cut from.
    if (!rd.chain(get_le32(root + CFB_ENTRY_START), OWNER_MINI_STREAM, &mini_stream)) return fail(rd.why);

    // The record's fixed parts.
    Bytes& rec = out->record;
    put32(&rec, 0);
    rec.insert(rec.end(), h, h + CFB_HEADER_SIZE);
    for (uint32_t n : difat_sectors) rec.insert(rec.end(), rd.sector(n), rd.sector(n) + CFB_SECTOR_SIZE);
    for (uint32_t n : fat_sectors) rec.insert(rec.end(), rd.sector(n), rd.sector(n) + CFB_SECTOR_SIZE);
    for (uint32_t n : minifat_chain) rec.insert(rec.end(), rd.sector(n), rd.sector(n) + CFB_SECTOR_SIZE);
    rec.insert(rec.end(), root, root + CFB_ENTRY_SIZE);

    // The walk as the stage makes it: child, left, right, depth first.
    const uint32_t entries = static_cast<uint32_t>(directory.size() * 4);
    std::vector<uint8_t> visited(entries, 0), mini_used(rd.minifat.size(), 0);
    visited[0] = 1;
    std::vector<uint32_t> stack;
    auto push_links = [&](const uint8_t* e) {
        // The stack gives back last what was pushed first, so right, left, child here makes the
        // walk go child, left, right.
        for (uint32_t off : {CFB_ENTRY_RIGHT, CFB_ENTRY_LEFT, CFB_ENTRY_CHILD}) {
            const uint32_t link = get_le32(e + off);
            if (link == CFB_FREE) continue;
            // Entries are marked when pushed, not when taken off, so a second link to one is
            // caught even while it still waits. This also bounds the walk: no entry is pushed
            // twice.
            if (link >= entries || visited[link]) return false;
            visited[link] = 1;
            stack.push_back(link);
        }
        return true;
    };
    if (!push_links(root)) return fail("a directory tree that is no tree");
    // The root counts as visited because its entry is already in the record.
    uint32_t visits = 1;
    while (!stack.empty()) {
        const uint32_t i = stack.back();
        stack.pop_back();
        const uint8_t* e = entry(i);
        rec.insert(rec.end(), e, e + CFB_ENTRY_SIZE);
        visits++;
        const uint8_t type = e[CFB_ENTRY_TYPE];
        if (type == CFB_TYPE_UNUSED || type >= 6) return fail("the directory tree reaches an unused entry");
        if (type == CFB_TYPE_STREAM) {
            const uint32_t z = get_le32(e + CFB_ENTRY_SIZE_FIELD);
            uint32_t n = get_le32(e + CFB_ENTRY_START);
            // An empty stream adds nothing to the input, and its start field is not looked at.
            if (z > 0) {
                const uint64_t begin = out->input.size();
                if (z < cutoff) {
                    for (uint64_t done = 0; done < z; done += mini_size) {
                        // Mini sector n lies in sector n / per of the mini stream. With 8 to a
                        // sector, number 21 is in the third sector at byte 320.
                        if (n >= rd.minifat.size() || n / per >= mini_stream.size() || mini_used[n])
                            return fail("a mini stream chain outside the mini stream or used twice");
                        mini_used[n] = 1;
                        const uint8_t* s = rd.sector(mini_stream[n / per]) + (n % per) * mini_size;
                        // Whole mini sectors are copied, with whatever stands behind the stream's
                        // end: a stream of 100 bytes puts 128 into the input. The size ends the
                        // loop, not the end mark in the chain.
                        out->input.insert(out->input.end(), s, s + mini_size);
                        n = rd.minifat[n];
                    }
                } else {
                    for (uint64_t done = 0; done < z; done += CFB_SECTOR_SIZE) {
                        // Testing against the sector count here means that a null sector below can
                        // only be the one cut short at the file's end.
                        if (n >= rd.fat.size() || n >= rd.sectors) return fail("a stream chain leaves the file");
                        if (!rd.claim(n, OWNER_STREAM)) return fail(rd.why);
                        const uint8_t* s = rd.sector(n);
                        if (s) {
                            out->input.insert(out->input.end(), s, s + CFB_SECTOR_SIZE);
                        } else { // the file's last sector, cut short
                            const size_t at = (static_cast<size_t>(n) + 1) * CFB_SECTOR_SIZE;
                            out->input.insert(out->input.end(), file.begin() + static_cast<long>(at), file.end());
                            // Zeros fill the sector up so that the input stays made of whole
                            // sectors. In the file of 1300 bytes, 276 real bytes get 236 zeros;
                            // the true file length goes into the record below.
                            out->input.resize(begin + done + CFB_SECTOR_SIZE, 0);
                        }
                        n = rd.fat[n];
                    }
                }
                out->streams++;
                out->stream_bytes += z;
                // The span covers the copied sectors, not the stream's stated size, so the other
                // rows also see the bytes behind its end.
                out->stream_spans.push_back({begin, out->input.size() - begin});
            }
        }
        if (!push_links(e)) return fail("a directory tree that is no tree");
    }
    // Zero entries fill up the last group of four, the number in a directory sector: 6 visits, the
    // root included, get 2 more.
    for (; visits % 4; visits++) rec.insert(rec.end(), CFB_ENTRY_SIZE, 0);
    put32(&rec, static_cast<uint32_t>(file.size()));
    put32(&rec, 0);

    // Free sectors below the file size; every other sector must belong to something.
    for (uint32_t n = 0; n < rd.sectors; n++) {
        const uint32_t v = n < rd.fat.size() ? rd.fat[n] : CFB_FREE;
        if (rd.owner[n] != OWNER_NONE) continue;
        // A sector that the FAT marks as used but no chain reached would be in neither record nor
        // input, so the file could not be given back.
        if (v != CFB_FREE) return fail("sectors in use outside every chain");
        rd.owner[n] = OWNER_FREE;
    }
    for (uint32_t n = 0; n < rd.fat.size(); n++) {
        if (rd.fat[n] != CFB_FREE) continue;
        // A FAT covers whole groups of 128 sectors and so often describes some beyond the file's
        // end; the first free one there ends the sweep.
        if ((static_cast<uint64_t>(n) + 1) * CFB_SECTOR_SIZE >= file.size()) break;
        const uint8_t* s = rd.sector(n);
        if (!s) return fail("a free sector cut short");
        out->input.insert(out->input.end(), s, s + CFB_SECTOR_SIZE);
    }
    // Free mini sectors are carried like free sectors, since old bytes may remain in them. Entries
    // beyond the mini stream have no bytes behind them, so the sweep stops at the first free one
    // there.
    for (uint32_t k = 0; k < rd.minifat.size(); k++) {
        if (rd.minifat[k] != CFB_FREE) {
            if (!mini_used[k] && rd.minifat[k] != CFB_FREE) return fail("mini sectors in use outside every chain");
            continue;
        }
        if (k / per >= mini_stream.size()) break;
        const uint64_t at = (static_cast<uint64_t>(mini_stream[k / per]) + 1) * CFB_SECTOR_SIZE + (k % per) * mini_size;
        if (at >= file.size()) break;
        if (at + mini_size > file.size()) return fail("a free mini sector cut short");
        const uint8_t* s = file.data() + at;
        out->input.insert(out->input.end(), s, s + mini_size);
    }
    // The directory goes last and as whole sectors, so entries that the tree does not reach are
    // kept too.
    for (uint32_t n : directory) out->input.insert(out->input.end(), rd.sector(n), rd.sector(n) + CFB_SECTOR_SIZE);
    return true;
}

// The signature alone decides here; a file that split_compound then refuses still gets a note with
// the reason.
bool compound_recognise(std::span<const uint8_t> bytes) { return starts_with(bytes, CFB_SIGNATURE, 8); }

void compound_plan(std::span<const uint8_t> file, const AnalyserRun& run, AnalyserResult* result) {
    CompoundSplit split;
    std::string why;
    result->file_of_format = true;
    if (!split_compound(file, &split, &why)) {
        result->note = why;
        return;
    }
    FilePiece p;
    p.type = STAGE_COMPOUND;
    p.begin = 0;
    p.end = file.size();
    p.form = "compound file";
    // The whole file is rebuilt; what is stored for it is the contents and the directory
    // sectors (the structure goes into the record).
    p.rebuilt_bytes = file.size();
    p.expanded_bytes = split.input.size();
    // The streams' contents are files of their own to the other rows (an installer
    // database's cabinet, zlib data); what they rebuild becomes inner pieces.  Compound
    // files inside compound files stay as they are: every level costs a nesting step.
    OptimizeOptions inner_options = *run.options;
    inner_options.off.push_back("compound");
    const std::span<const uint8_t> input(split.input);
    for (const auto& [begin, length] : split.stream_spans) {
        // The inner plan counts from the start of its stream, so its pieces are moved by the
        // span's start to become positions in the compound input. Pieces of type 0 rebuild nothing
        // and are dropped.
        FilePlan inner = run.plan_file(input.subspan(begin, length), inner_options, run.counters);
        result->streams_found += inner.report.streams_found;
        result->deflated_bytes += inner.report.deflated_bytes;
        for (FilePiece& q : inner.pieces) {
            if (q.type == 0) continue;
            q.begin += begin;
            q.end += begin;
            p.inner.push_back(std::move(q));
        }
    }
    // Contents that lie whole in the file (a stream in consecutive sectors) are found
    // there by the rows that scan for them; the compound stage is only worth its record
    // where it makes a scattered stream whole, or when nothing inside is rebuilt.
    bool scattered = false;
    for (const FilePiece& q : p.inner) {
        const auto original = input.subspan(q.begin, q.end - q.begin);
        // A stream in sectors 10, 11 and 12 is found as one run in the file, while one in 10, 11
        // and 40 is not. A single piece that is not found is enough to keep the compound stage.
        if (std::search(file.begin(), file.end(), std::boyer_moore_horspool_searcher(original.begin(), original.end())) ==
            file.end())
            scattered = true;
    }
    if (!p.inner.empty() && !scattered) {
        // The totals go back to zero because the rows that scan the file itself will find and
        // count the same streams.
        result->streams_found = 0;
        result->deflated_bytes = 0;
        result->note = "the streams' contents lie whole in the file";
        return;
    }
    // The move comes last because input and the search above still look into split.input.
    p.input = std::move(split.input);
    p.record = std::move(split.record);
    result->pieces.push_back(std::move(p));
}
