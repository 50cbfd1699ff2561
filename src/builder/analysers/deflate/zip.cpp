// The ZIP row: archives read through their central directory.  An archive written the
// streaming way goes in as one ZIP-mode stage (type 13, mode 0), which also rebuilds the
// directory; any other archive's rebuilt members as one stream list.
#include "builder/analysers/deflate/zip.h"

#include <algorithm>
#include <cstring>
#include <zlib.h>

#include "builder/analysers/core/analyser_table.h"
#include "builder/analysers/core/deflate_pieces.h"
#include "builder/deflate/inflate.h"
#include "builder/deflate/parameter_search.h"
#include "builder/host/build_pool.h"
#include "common/bytes.h"
#include "stages/deflate/zip_format.h"

// ---------------------------------------------------------------------------------
// ZIP archives

namespace {

// Takes the ZIP64 extra field's values for the fields that hold all ones.
bool read_zip64_extra(const uint8_t* extra, size_t len, ZipMember* m) {
    for (size_t p = 0; p + 4 <= len;) {
        const uint16_t id = get_le16(extra + p);
        const uint16_t size = get_le16(extra + p + 2);
        if (p + 4 + size > len) return false;
        if (id == ZIP64_EXTRA_ID) {
            const uint8_t* v = extra + p + 4;
            size_t at = 0;
            auto take = [&](uint64_t* field) {
                if (*field != 0xFFFFFFFFu) return true;
                if (at + 8 > size) return false;
                *field = get_le64(v + at);
                at += 8;
                return true;
            };
            return take(&m->uncompressed_size) && take(&m->compressed_size) && take(&m->header_offset);
        }
        p += 4 + size;
    }
    return true;
}

} // namespace

bool parse_zip(std::span<const uint8_t> file, ZipArchive* zip, std::string* why) {
    *zip = ZipArchive{};
    const size_t n = file.size();
    if (n < ZIP_END_RECORD_FIXED) {
        *why = "too short for an end record";
        return false;
    }
    // The end record is the last one whose comment reaches the end of the file.
    size_t end = SIZE_MAX;
    const size_t lowest = n >= ZIP_END_RECORD_FIXED + 0xFFFF ? n - ZIP_END_RECORD_FIXED - 0xFFFF : 0;
    for (size_t p = n - ZIP_END_RECORD_FIXED + 1; p-- > lowest;) {
        if (get_le32(&file[p]) == ZIP_END_SIGNATURE && p + ZIP_END_RECORD_FIXED + get_le16(&file[p + ZIP_END_COMMENT_LENGTH]) == n) {
            end = p;
            break;
        }
    }
    if (end == SIZE_MAX) {
        *why = "no end record";
        return false;
    }
    const uint8_t* e = &file[end];
    if (get_le16(e + ZIP_END_DISK) != 0 || get_le16(e + ZIP_END_DIRECTORY_DISK) != 0) {
        *why = "a multi-disk archive";
        return false;
    }
    uint64_t entries = get_le16(e + ZIP_END_ENTRIES);
    uint64_t dir_size = get_le32(e + ZIP_END_DIRECTORY_SIZE);
    uint64_t dir_offset = get_le32(e + ZIP_END_DIRECTORY_OFFSET);
    uint64_t records_start = end; // the directory ends where the end records begin
    if (entries == 0xFFFF || dir_size == 0xFFFFFFFFu || dir_offset == 0xFFFFFFFFu) {
        if (end < ZIP64_LOCATOR_SIZE || get_le32(&file[end - ZIP64_LOCATOR_SIZE]) != ZIP64_LOCATOR_SIGNATURE) {
            if (entries == 0xFFFF && dir_size != 0xFFFFFFFFu && dir_offset != 0xFFFFFFFFu) goto plain_end;
            *why = "ZIP64 values without a ZIP64 locator";
            return false;
        }
        {
            const uint64_t z64 = get_le64(&file[end - ZIP64_LOCATOR_SIZE + ZIP64_LOCATOR_END_OFFSET]);
            // The record sits right before the locator, whatever the offset says, if the
            // archive has bytes in front; find it there.
            uint64_t at = end - ZIP64_LOCATOR_SIZE;
            bool located = false;
            for (uint64_t guess : {z64, at >= 56 ? at - 56 : UINT64_MAX})
                if (guess != UINT64_MAX && guess + 56 <= at && get_le32(&file[guess]) == ZIP64_END_SIGNATURE) {
                    at = guess;
                    located = true;
                    break;
                }
            if (!located) {
                *why = "no ZIP64 end record";
                return false;
            }
            entries = get_le64(&file[at + ZIP64_END_ENTRIES]);
            dir_size = get_le64(&file[at + ZIP64_END_DIRECTORY_SIZE]);
            dir_offset = get_le64(&file[at + ZIP64_END_DIRECTORY_OFFSET]);
            records_start = at;
            zip->zip64 = true;
        }
    }
plain_end:
    if (dir_size > records_start) {
        *why = "the central directory does not fit before the end record";
        return false;
    }
    zip->directory_offset = records_start - dir_size;
    zip->directory_end = records_start;
    zip->end = n;
    if (dir_offset > zip->directory_offset) {
        *why = "the central directory is not where the end record says";
        return false;
    }
    // Bytes in front of the archive (a self-extractor, a script) shift every offset.
    zip->base = zip->directory_offset - dir_offset;

    uint64_t p = zip->directory_offset;
    for (uint64_t i = 0; i < entries; i++) {
        if (p + ZIP_CENTRAL_ENTRY_FIXED > records_start || get_le32(&file[p]) != ZIP_CENTRAL_SIGNATURE) {
            *why = "a central-directory entry is damaged";
            return false;
        }
        const uint8_t* c = &file[p];
        ZipMember m;
        m.directory_position = static_cast<uint32_t>(i);
        m.directory_entry = static_cast<uint32_t>(p);
        m.method = get_le16(c + ZIP_CENTRAL_METHOD);
        m.crc = get_le32(c + ZIP_CENTRAL_CRC);
        m.compressed_size = get_le32(c + ZIP_CENTRAL_COMPRESSED_SIZE);
        m.uncompressed_size = get_le32(c + ZIP_CENTRAL_UNCOMPRESSED_SIZE);
        m.header_offset = get_le32(c + ZIP_CENTRAL_LOCAL_OFFSET);
        const uint32_t name = get_le16(c + ZIP_CENTRAL_NAME_LENGTH);
        const uint32_t extra = get_le16(c + ZIP_CENTRAL_EXTRA_LENGTH);
        const uint32_t comment = get_le16(c + ZIP_CENTRAL_COMMENT_LENGTH);
        const uint64_t next = p + ZIP_CENTRAL_ENTRY_FIXED + name + extra + comment;
        if (next > records_start || !read_zip64_extra(c + ZIP_CENTRAL_ENTRY_FIXED + name, extra, &m)) {
            *why = "a central-directory entry is damaged";
            return false;
        }
        if (get_le16(c + ZIP_CENTRAL_DISK) != 0 && get_le16(c + ZIP_CENTRAL_DISK) != 0xFFFF) {
            *why = "a multi-disk archive";
            return false;
        }
        m.header_offset += zip->base;
        if (m.header_offset + ZIP_LOCAL_HEADER_FIXED > zip->directory_offset ||
            get_le32(&file[m.header_offset]) != ZIP_LOCAL_SIGNATURE) {
            *why = "a local header is not where the directory says";
            return false;
        }
        const uint8_t* l = &file[m.header_offset];
        m.flags = get_le16(l + ZIP_LOCAL_FLAGS);
        m.header_len = ZIP_LOCAL_HEADER_FIXED + get_le16(l + ZIP_LOCAL_NAME_LENGTH) + get_le16(l + ZIP_LOCAL_EXTRA_LENGTH);
        if (m.data_offset() > zip->directory_offset) {
            *why = "a local header runs into the central directory";
            return false;
        }
        zip->members.push_back(m);
        p = next;
    }
    if (p != records_start) {
        *why = "the central directory holds more than its entries";
        return false;
    }
    std::stable_sort(zip->members.begin(), zip->members.end(),
                     [](const ZipMember& a, const ZipMember& b) { return a.header_offset < b.header_offset; });
    return true;
}
namespace {

// A ZIP member's data is inflated into memory; a larger one stays plain.
constexpr size_t MAX_MEMBER_DATA = 1u << 30;

using Bytes = std::vector<uint8_t>;

void append(Bytes* out, std::span<const uint8_t> b) { out->insert(out->end(), b.begin(), b.end()); }

void put16(Bytes* out, uint16_t v) {
    out->push_back(static_cast<uint8_t>(v));
    out->push_back(static_cast<uint8_t>(v >> 8));
}

struct MemberWork {
    const ZipMember* m = nullptr;
    bool rebuilt = false;
    Bytes data;
    size_t consumed = 0;
    bool inflated = false;
    RawParameters params;
    // The try of one hint, made ahead side by side (see zip_plan).
    bool guess_fits = false;
    RawParameters guess;
};

// Rounds of tries ahead per archive: each follows a change of the writer's settings met
// in order; an archive that changes them more often is searched member by member.
constexpr unsigned MAX_GUESS_ROUNDS = 4;

bool same_parameters(const RawParameters& a, const RawParameters& b) {
    return a.flags == b.flags && a.end_match_distance == b.end_match_distance;
}

// The level a ZIP writer states in flag bits 1-2 for deflated members: maximum, fast,
// super fast (-1: normal, no hint).
int zip_level_hint(uint16_t flags) {
    static constexpr int HINT[4] = {-1, 9, 2, 1};
    return HINT[(flags >> 1) & 3];
}

// Why the archive cannot be rebuilt in ZIP mode ("" when it can): ZIP mode writes every
// deflated member the streaming way and copies stored ones, with nothing in between.
std::string zip_mode_problem(std::span<const uint8_t> file, const ZipArchive& zip,
                             const std::vector<MemberWork>& works) {
    if (zip.zip64) return "ZIP64 end records";
    if (works.size() > 0xFFFF) return "more than 65535 members";
    uint64_t pos = zip.base;
    for (const MemberWork& w : works) {
        const ZipMember& m = *w.m;
        if (m.header_offset != pos) return "bytes between members";
        const uint8_t* local = &file[m.header_offset];
        if (m.method == 8) {
            if (!w.rebuilt) return "a member no setting rebuilds";
            if (!(m.flags & 8)) return "sizes in the local headers, no data descriptors";
            for (uint32_t i = ZIP_LOCAL_CRC; i < ZIP_LOCAL_UNCOMPRESSED_SIZE + 4; i++)
                if (local[i]) return "local headers with CRC or sizes beside data descriptors";
            const uint64_t end = m.data_offset() + w.consumed;
            if (end + MEMBER_RECORD_SIZE > zip.directory_offset) return "a data descriptor runs into the directory";
            const uint8_t* dd = &file[end];
            const uint32_t crc = static_cast<uint32_t>(crc32(0, w.data.data(), static_cast<uInt>(w.data.size())));
            if (get_le32(dd) != ZIP_DESCRIPTOR_SIGNATURE || get_le32(dd + 4) != crc || get_le32(dd + 8) != w.consumed ||
                get_le32(dd + 12) != w.data.size())
                return "data descriptors other than signed 32-bit ones";
            if (m.crc != crc || m.compressed_size != w.consumed || m.uncompressed_size != w.data.size())
                return "directory values that differ from the data";
            pos = end + MEMBER_RECORD_SIZE;
        } else if (m.method == 0 && !(m.flags & 8) && m.compressed_size == m.uncompressed_size) {
            if (m.data_offset() + m.compressed_size > zip.directory_offset) return "a stored member runs into the directory";
            const uint32_t crc = m.compressed_size
                                     ? static_cast<uint32_t>(crc32(0, &file[m.data_offset()], static_cast<uInt>(m.compressed_size)))
                                     : 0;
            if (crc != m.crc) return "a stored member whose CRC is not its data's";
            pos = m.data_offset() + m.compressed_size;
        } else {
            return "a member neither deflated nor plainly stored";
        }
    }
    if (pos != zip.directory_offset) return "bytes between the members and the directory";
    return "";
}

FilePiece zip_mode_piece(std::span<const uint8_t> file, const ZipArchive& zip, const std::vector<MemberWork>& works) {
    FilePiece p;
    p.type = 13;
    p.form = "ZIP";
    p.begin = zip.base;
    p.end = zip.end;
    p.record.push_back(0);
    put16(&p.record, static_cast<uint16_t>(works.size()));
    for (const MemberWork& w : works) put16(&p.record, static_cast<uint16_t>(w.m->directory_position));
    for (const MemberWork& w : works) {
        const ZipMember& m = *w.m;
        StreamDescriptor d = {};
        d.prefix_len = m.header_len;
        append(&p.input, file.subspan(m.header_offset, m.header_len));
        if (m.method == 8) {
            d.data_len = static_cast<uint32_t>(w.data.size());
            d.compressed_len = static_cast<int32_t>(w.consumed);
            d.flags = w.params.flags;
            d.end_match_distance = w.params.end_match_distance;
            append(&p.input, w.data);
            p.streams++;
            p.rebuilt_bytes += w.consumed;
            p.expanded_bytes += w.data.size();
        } else if (m.compressed_size > 0) {
            d.data_len = static_cast<uint32_t>(m.compressed_size);
            d.compressed_len = -1;
            append(&p.input, file.subspan(m.data_offset(), m.compressed_size));
        }
        put_descriptor(&p.record, d);
    }
    // The stage writes the directory's CRCs, sizes and offsets itself; stored as zeros
    // they cost nearly nothing.
    const uint64_t dir_len = zip.end - zip.directory_offset;
    Bytes dir(file.begin() + zip.directory_offset, file.begin() + zip.end);
    for (const MemberWork& w : works) {
        uint8_t* e = &dir[w.m->directory_entry - zip.directory_offset];
        memset(e + ZIP_CENTRAL_CRC, 0, 12);
        memset(e + ZIP_CENTRAL_LOCAL_OFFSET, 0, 4);
    }
    memset(&dir[zip.directory_end - zip.directory_offset + ZIP_END_DIRECTORY_OFFSET], 0, 4);
    append(&p.input, dir);
    StreamDescriptor t = {};
    t.prefix_len = ZIP_TERMINATOR;
    t.data_len = ZIP_TERMINATOR;
    t.suffix_len = static_cast<uint32_t>(dir_len);
    put_descriptor(&p.record, t);
    return p;
}

// Decides, member after member, whether the search is still worth it (see give_up_after).
struct SearchBudget {
    uint32_t limit;
    uint32_t failures = 0, successes = 0;
    bool exhausted() const { return successes == 0 && failures >= limit; }
    void note(bool ok) { ok ? successes++ : failures++; }
};

} // namespace

bool zip_recognise(std::span<const uint8_t> bytes) {
    ZipArchive zip;
    std::string why;
    return parse_zip(bytes, &zip, &why);
}

void zip_plan(std::span<const uint8_t> file, const AnalyserRun& run, AnalyserResult* result) {
    ZipArchive zip;
    std::string why;
    if (!parse_zip(file, &zip, &why)) return;
    std::vector<MemberWork> works(zip.members.size());
    auto region_of = [&](const MemberWork& w) {
        return file.subspan(w.m->data_offset(), zip.directory_offset - w.m->data_offset());
    };
    // The members are independent: inflated side by side.
    parallel_for(works.size(), [&](size_t i) {
        MemberWork& w = works[i];
        w.m = &zip.members[i];
        if (w.m->method != 8) return;
        w.inflated = inflate_stream(region_of(w), false, MAX_MEMBER_DATA, &w.data, &w.consumed) && w.consumed <= INT32_MAX;
        if (!w.inflated) w.data.clear();
    });
    // The search goes through the members in order, each starting with the settings the
    // last rebuilt one had (members of one archive nearly always share their writer's).
    // What a member gets therefore depends on those before it; to keep that and still
    // use every thread, each time the settings change the new ones are tried on all the
    // members after it side by side, and the walk in order takes a fitting try as the
    // search's result (the search would have tried those settings first and stopped).
    std::vector<SearchCounters> guess_counters(works.size());
    SearchBudget budget{run.options->give_up_after};
    RawParameters hint, guessed;
    bool have_hint = false, have_guess = false;
    size_t guessed_from = 0;
    unsigned rounds = 0;
    for (size_t i = 0; i < works.size(); i++) {
        MemberWork& w = works[i];
        if (w.m->method != 8) continue;
        result->streams_found++;
        if (!w.inflated) {
            result->deflated_bytes += w.m->compressed_size;
            budget.note(false);
            continue;
        }
        result->deflated_bytes += w.consumed;
        if (budget.exhausted()) continue;
        const std::span<const uint8_t> stream = region_of(w).first(w.consumed);
        if (have_hint && (!have_guess || !same_parameters(hint, guessed)) && rounds < MAX_GUESS_ROUNDS) {
            rounds++;
            guessed = hint;
            have_guess = true;
            guessed_from = i;
            parallel_for(works.size() - i, [&](size_t k) {
                MemberWork& v = works[i + k];
                v.guess_fits = v.m->method == 8 && v.inflated &&
                               raw_parameters_hint_fits(region_of(v).first(v.consumed), v.data, guessed, &v.guess,
                                                        &guess_counters[i + k]);
            });
        }
        if (have_guess && i >= guessed_from && same_parameters(hint, guessed) && w.guess_fits) {
            w.params = w.guess;
            w.rebuilt = true;
        } else {
            w.rebuilt = find_raw_parameters(stream, w.data, have_hint ? &hint : nullptr, zip_level_hint(w.m->flags),
                                            &w.params, run.counters);
        }
        budget.note(w.rebuilt);
        if (w.rebuilt) {
            hint = w.params;
            have_hint = true;
        }
    }
    for (const SearchCounters& c : guess_counters) {
        run.counters->candidates += c.candidates;
        run.counters->encoded += c.encoded;
    }

    result->note = zip_mode_problem(file, zip, works);
    if (result->note.empty()) {
        FilePiece p = zip_mode_piece(file, zip, works);
        if (verify_piece(&p, file.subspan(p.begin, p.end - p.begin))) {
            result->pieces.push_back(std::move(p));
            return;
        }
        result->verify_failures++;
        result->note = "the trial rebuild in ZIP mode differed";
    }
    std::vector<RebuiltStream> items;
    for (const MemberWork& w : works) {
        if (!w.rebuilt) continue;
        RebuiltStream r;
        r.start = w.m->data_offset();
        r.length = w.consumed;
        r.data = &w.data;
        r.raw = w.params;
        items.push_back(r);
    }
    if (!items.empty()) {
        result->pieces.push_back(stream_list_piece(file, items));
        result->pieces.back().form = "ZIP streams";
    }
}
