#include "builder/engine/optimize.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "LzmaEnc.h"
#include "builder/analysers/core/analyser_table.h"
#include "builder/analysers/image/bitmap.h"
#include "builder/host/build_pool.h"
#include "builder/host/build_times.h"
#include "builder/package/file_io.h"
#include "builder/engine/stream_layout.h"
#include "builder/analysers/deflate/installshield.h"
#include "common/bytes.h"
#include "package/format.h"
#include "stages/core/stage_table.h"
#include "stages/core/worker_pool.h"

namespace {

// The decoded stream and every offset in the segment table are 32-bit.
constexpr uint64_t STREAM_LIMIT = 0xFFFFFFFEull;

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------------
// The pay-off estimate

constexpr uint64_t SMALL_PIECE = 16u << 10;
// LZMA gains much of its lead over deflate from matches far back, which short samples
// do not see (they make a stage that pays look as if it did not): the fast estimate
// takes up to 16 MiB whole (beyond, 4 spread stretches of 4 MiB); the slow one, several
// times slower, runs only on stage forms of up to 1 MiB, whole.
constexpr size_t ESTIMATE_FAST_ALL = 16u << 20;
constexpr size_t ESTIMATE_NORMAL_ALL = 1u << 20;
constexpr size_t ESTIMATE_SAMPLES = 4;
constexpr uint32_t ESTIMATE_DICTIONARY = 4u << 20;

void* estimate_alloc(void*, size_t size) { return malloc(size); }
void estimate_free(void*, void* p) { free(p); }

// LZMA over b: fast mode (hash chains, greedy parsing), or the package's normal-mode
// parsing (bt4) with short fast bytes, which is several times slower.
uint64_t packed_size(std::span<const uint8_t> b, bool normal) {
    if (b.empty()) return 0;
    const ThreadPhaseScope timed("pay-off estimates");
    CLzmaEncProps props;
    LzmaEncProps_Init(&props);
    props.level = normal ? 5 : 1;
    props.algo = normal ? 1 : 0;
    props.fb = 32;
    // Greedy parsing on binary trees: hash chains miss the long matches that make
    // LZMA's lead on redundant data.
    props.btMode = 1;
    props.numHashBytes = 4;
    props.dictSize = ESTIMATE_DICTIONARY;
    props.writeEndMark = 0;
    props.numThreads = 1;
    SizeT len = b.size() + b.size() / 2 + 1024;
    Bytes out(len);
    Byte prop_bytes[LZMA_PROPS_SIZE];
    SizeT prop_len = LZMA_PROPS_SIZE;
    ISzAlloc alloc = {estimate_alloc, estimate_free};
    if (LzmaEncode(out.data(), &len, b.data(), b.size(), &props, prop_bytes, &prop_len, 0, nullptr, &alloc, &alloc) != SZ_OK)
        return b.size();
    return len;
}

// The compressed sizes of several byte strings, each estimated from samples when it is
// large; the samples are packed side by side on the build pool.
template <size_t N>
void estimate_packed(const std::span<const uint8_t> (&bytes)[N], bool normal, uint64_t (&packed)[N]) {
    const size_t all = ESTIMATE_FAST_ALL;
    const size_t sample = all / ESTIMATE_SAMPLES;
    struct Job {
        size_t of;
        std::span<const uint8_t> b;
        uint64_t packed = 0;
    };
    std::vector<Job> jobs;
    for (size_t k = 0; k < N; k++) {
        const std::span<const uint8_t> b = bytes[k];
        if (b.size() <= all) {
            jobs.push_back({k, b});
            continue;
        }
        const uint64_t stride = (b.size() - sample) / (ESTIMATE_SAMPLES - 1);
        for (size_t i = 0; i < ESTIMATE_SAMPLES; i++) jobs.push_back({k, b.subspan(i * stride, sample)});
    }
    parallel_for(jobs.size(), [&](size_t j) { jobs[j].packed = packed_size(jobs[j].b, normal); });
    for (size_t k = 0; k < N; k++) {
        packed[k] = 0;
        for (const Job& j : jobs)
            if (j.of == k) packed[k] += j.packed;
        if (bytes[k].size() > all) packed[k] = packed[k] * bytes[k].size() / all;
    }
}

// The bytes a piece puts into the decoded stream, inner pieces' own in their place.
void flatten_stream(const FilePiece& p, Bytes* out) {
    const std::span<const uint8_t> input(p.input);
    uint64_t at = 0;
    for (const FilePiece& q : p.inner) {
        out->insert(out->end(), input.begin() + at, input.begin() + q.begin);
        flatten_stream(q, out);
        at = q.end;
    }
    out->insert(out->end(), input.begin() + at, input.end());
}

FilePiece plain_piece(uint64_t begin, uint64_t end) {
    FilePiece p;
    p.begin = begin;
    p.end = end;
    return p;
}

// The plan's pieces from stage pieces in file order: plain bytes fill the gaps.
void cover(uint64_t size, std::vector<FilePiece> stages, FilePlan* plan) {
    uint64_t at = 0;
    for (FilePiece& s : stages) {
        if (s.begin > at) plan->pieces.push_back(plain_piece(at, s.begin));
        at = s.end;
        plan->pieces.push_back(std::move(s));
    }
    if (at < size || plan->pieces.empty()) plan->pieces.push_back(plain_piece(at, size));
}

void count_piece(const FilePiece& p, FileOptimizeReport* r) {
    r->streams_rebuilt += p.streams;
    r->rebuilt_bytes += p.rebuilt_bytes;
    r->expanded_bytes += p.expanded_bytes;
    for (const FilePiece& q : p.inner) count_piece(q, r);
}

bool is_off(const OptimizeOptions& options, const char* name) {
    return std::find(options.off.begin(), options.off.end(), name) != options.off.end();
}

AnalyserTotals* totals_of(OptimizeReport* report, const char* name) {
    for (AnalyserTotals& t : report->analysers)
        if (t.name == name) return &t;
    report->analysers.push_back({name});
    return &report->analysers.back();
}

// The rows to run: the options' own or the builder's table, less those turned off.
std::vector<const Analyser*> rows_to_run(const OptimizeOptions& options) {
    const std::span<const Analyser> table = options.analysers.empty() ? ANALYSERS : options.analysers;
    std::vector<const Analyser*> rows;
    for (const Analyser& a : table)
        if (!is_off(options, a.name)) rows.push_back(&a);
    return rows;
}

void uncount_piece(const FilePiece& p, FileOptimizeReport* r) {
    r->streams_rebuilt -= p.streams;
    r->rebuilt_bytes -= p.rebuilt_bytes;
    r->expanded_bytes -= p.expanded_bytes;
    for (const FilePiece& q : p.inner) uncount_piece(q, r);
}

// The records of the stages that read their record's instance from their input (a
// cabinet: the first two bytes), by tag and data, with that instance.  Such a stage
// leaves its record in the directory, so stages with equal records share one.
using InputRecords = std::map<std::pair<uint32_t, Bytes>, uint32_t>;

// Numbers the records that p and its inner pieces name in their input, in the order
// emit_stage lays them out, and adds the new ones to records.  A piece that would need
// an instance past the 16 bits is not planned: false, and its counts come off the file's
// report (the caller keeps its stretch plain); an inner one is taken out here.
bool name_input_records(FilePiece* p, InputRecords* named, std::vector<PackRecord>* records, uint32_t* instances,
                        FileOptimizeReport* report, std::map<std::string, uint32_t>* unnamed) {
    const StageTypeRow* row = find_stage_type(p->type);
    if (row && row->record == StageRecordRule::FROM_INPUT) {
        std::pair<uint32_t, Bytes> key(row->tag, p->record);
        if (named->find(key) == named->end()) {
            uint32_t& n = instances[stage_type_index(row)];
            if (n >= INPUT_RECORD_INSTANCES) {
                uncount_piece(*p, report);
                (*unnamed)[row->name]++;
                return false;
            }
            records->push_back({row->tag, n, p->record});
            named->emplace(std::move(key), n++);
        }
    }
    std::vector<FilePiece> kept;
    for (FilePiece& q : p->inner)
        if (name_input_records(&q, named, records, instances, report, unnamed)) kept.push_back(std::move(q));
    p->inner = std::move(kept);
    return true;
}

// The shared records p and its inner pieces need, each tag once, in the order first needed.
void need_shared_records(const FilePiece& p, std::vector<uint32_t>* tags) {
    if (p.shared_record && std::find(tags->begin(), tags->end(), p.shared_record) == tags->end())
        tags->push_back(p.shared_record);
    for (const FilePiece& q : p.inner) need_shared_records(q, tags);
}

// Lays out a verified stage piece: its stage entry, its input with the inner pieces in
// place, and the SEG_RESUME that ends it; its record numbered by type in stream order
// (name_input_records has numbered those its input names).
void emit_stage(StreamLayout* layout, FilePiece& p, std::vector<PackRecord>* records, uint32_t* instances,
                const InputRecords& named, uint32_t* stages) {
    layout->stage(p.type);
    (*stages)++;
    const StageTypeRow* row = find_stage_type(p.type);
    if (row && row->record == StageRecordRule::FROM_INPUT) {
        put_le16(p.input.data(), static_cast<uint16_t>(named.at({row->tag, p.record})));
    } else if (row && row->record != StageRecordRule::NONE) {
        uint32_t& n = instances[stage_type_index(row)];
        PackRecord r;
        r.tag = row->tag;
        // A stage that takes instance 0 each time finds the next one once the stub has
        // released the one before.
        r.instance = row->record == StageRecordRule::INSTANCE_ZERO ? 0 : n;
        n++;
        r.data = std::move(p.record);
        records->push_back(std::move(r));
    }
    const std::span<const uint8_t> input(p.input);
    uint64_t at = 0;
    for (FilePiece& q : p.inner) {
        layout->bytes(input.subspan(at, q.begin - at));
        emit_stage(layout, q, records, instances, named, stages);
        at = q.end;
    }
    layout->bytes(input.subspan(at));
    layout->resume();
    Bytes().swap(p.input);
}

std::string size_text(uint64_t n) {
    char b[32];
    if (n < (1u << 20))
        snprintf(b, sizeof b, "%.1f KiB", n / 1024.0);
    else
        snprintf(b, sizeof b, "%.1f MiB", n / 1048576.0);
    return b;
}

} // namespace

bool stage_pays(const FilePiece& p, std::span<const uint8_t> original) {
    // On a few KiB an estimate says little (it cannot see what the rest of the package
    // shares with them), and little is at stake.
    if (original.size() <= SMALL_PIECE) return true;
    Bytes flat;
    std::span<const uint8_t> stream(p.input);
    if (!p.inner.empty()) {
        flatten_stream(p, &flat);
        stream = flat;
    }
    // Data that deflate packed to half its size or less (a quarter, beyond the normal
    // estimate's reach) is redundant enough that LZMA packs it clearly smaller than deflate
    // did: on the gzip, cabinet and deflate benchmarks' corpora no such piece was kept
    // plain, while its estimates cost several times the trial rebuild they judge.  They
    // run where the answer is in doubt.
    const uint64_t ratio_needed = stream.size() <= ESTIMATE_NORMAL_ALL ? 2 : 4;
    if (stream.size() >= ratio_needed * original.size() && p.record.size() <= original.size() / 16) return true;
    // The original bytes are deflate data, which no parsing packs much further.  Most
    // stage forms pay clearly and the fast estimate shows it; the slow one decides the
    // close cases, where deflate's own optimal parsing beats LZMA's fast modes.
    const std::span<const uint8_t> both[2] = {original, stream};
    uint64_t fast[2];
    estimate_packed(both, false, fast);
    const uint64_t plain = fast[0];
    const uint64_t margin = plain / 100 + p.record.size();
    if (fast[1] + margin < plain) return true;
    if (stream.size() > ESTIMATE_NORMAL_ALL) return false;
    const std::span<const uint8_t> staged[1] = {stream};
    uint64_t normal[1];
    estimate_packed(staged, true, normal);
    return normal[0] + margin < plain;
}

FilePlan plan_file(std::span<const uint8_t> file, const OptimizeOptions& options, SearchCounters* counters) {
    FilePlan plan;
    FileOptimizeReport& report = plan.report;
    std::vector<FilePiece> stages;
    std::vector<std::pair<uint64_t, uint64_t>> taken, declined;
    bool whole = false; // a whole-file row has planned the file
    for (const Analyser* row : rows_to_run(options)) {
        if (whole && !row->after_whole) continue;
        if (!row->recognise(file)) continue;
        AnalyserRun run{&options, counters, taken, plan_file, declined};
        AnalyserResult result;
        const PhaseClock planning = thread_phase_clock();
        row->plan(file, run, &result);
        phase_add(row->name, planning, "analyser ");
        report.streams_found += result.streams_found;
        report.deflated_bytes += result.deflated_bytes;
        report.verify_failures += result.verify_failures;
        if (report.note.empty()) report.note = result.note;
        if (result.file_of_format && report.format.empty()) report.format = row->name;
        bool any = false;
        for (FilePiece& p : result.pieces) {
            if (p.type == 0 || p.begin >= p.end || p.end > file.size()) continue;
            const bool free = std::none_of(taken.begin(), taken.end(),
                                           [&](const auto& t) { return p.begin < t.second && t.first < p.end; });
            if (!free) continue;
            const std::span<const uint8_t> want = file.subspan(p.begin, p.end - p.begin);
            if (!verify_piece(&p, want)) {
                if (!p.input.empty()) report.verify_failures++;
                continue;
            }
            if (options.only_paying) {
                const auto started = std::chrono::steady_clock::now();
                const bool pays = stage_pays(p, want);
                report.estimate_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
                if (!pays) {
                    report.not_paying++;
                    report.not_paying_bytes += want.size();
                    declined.insert(std::upper_bound(declined.begin(), declined.end(), std::make_pair(p.begin, p.end)),
                                    {p.begin, p.end});
                    continue;
                }
            }
            if (report.form.empty()) report.form = p.form;
            p.analyser = row->name;
            taken.push_back({p.begin, p.end});
            std::sort(taken.begin(), taken.end());
            stages.push_back(std::move(p));
            any = true;
        }
        // A file a whole-file row rebuilt is the format's; one it rebuilt nothing of (an
        // archive of stored members) may still hold streams that the scanners find.
        if (row->scope == AnalyserScope::whole_file && any) whole = true;
    }
    std::sort(stages.begin(), stages.end(), [](const FilePiece& a, const FilePiece& b) { return a.begin < b.begin; });
    for (const FilePiece& p : stages) count_piece(p, &report);
    cover(file.size(), std::move(stages), &plan);
    return plan;
}

bool optimize_deflate(PackagePlan* plan, const OptimizeOptions& options, OptimizeReport* report, std::string* error) {
    const auto started = std::chrono::steady_clock::now();
    if (!plan->files_from_sources) {
        *error = "the deflate optimizer needs a package whose files come from their sources";
        return false;
    }
    *report = OptimizeReport{};
    for (const Analyser& a : options.analysers.empty() ? ANALYSERS : options.analysers)
        report->analysers.push_back({a.name, is_off(options, a.name)});
    // Cabinets first: they take their volumes out of the entry table (they span several
    // files, so, like the bitmaps, they are no row).  Their plans go by the header's
    // source, as the bitmaps below move entries.
    report->analysers.push_back({"installshield", is_off(options, "installshield")});
    const PhaseClock cross_file = phase_clock();
    std::map<std::string, IscabPlan> cabinets;
    if (!report->analysers.back().off) {
        std::map<size_t, IscabPlan> by_entry;
        if (!plan_iscab_cabinets(plan, &by_entry, &report->notes, error)) return false;
        for (auto& [i, c] : by_entry) cabinets.emplace(plan->entries[i].source, std::move(c));
    }
    report->analysers.push_back({"bitmap", !options.jpeg_bitmaps || is_off(options, "bitmap")});
    // Bitmaps made from the package's JPEGs: found first, as they move in the entry
    // order.  Like the cabinets they look at two files at once, so they are no row.
    std::vector<BitmapPair> pairs;
    if (!report->analysers.back().off) {
        if (!find_bitmap_pairs(plan->entries, options.max_bitmap_size, &pairs, error)) return false;
        reorder_bitmap_entries(&plan->entries, &pairs);
    }
    phase_add("InstallShield cabinets, bitmap pairs", cross_file);
    std::vector<size_t> jpeg_of(plan->entries.size(), SIZE_MAX);
    for (const BitmapPair& p : pairs) jpeg_of[p.bitmap] = p.jpeg;
    std::vector<size_t> files;
    for (size_t i = 0; i < plan->entries.size(); i++) {
        const PackEntry& e = plan->entries[i];
        if (!(e.attributes & (ENTRY_DIRECTORY | ENTRY_EMPTY_FILE))) files.push_back(i);
    }

    struct Work {
        Bytes bytes;
        FilePlan plan;
        std::string error;
        SearchCounters counters;
    };
    std::vector<Work> work(files.size());
    // Largest files first: one large archive started last would keep its thread busy
    // long after the others ran dry.  Each file's plan lands in its own slot, so the
    // order of the work changes nothing in the package.
    std::vector<size_t> order(files.size());
    for (size_t k = 0; k < order.size(); k++) order[k] = k;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return plan->entries[files[a]].size > plan->entries[files[b]].size;
    });
    uint64_t total_bytes = 0, done_bytes = 0;
    for (size_t i : files) total_bytes += plan->entries[i].size;
    std::mutex progress_lock;
    auto file_done = [&](size_t k) {
        if (!options.progress) return;
        std::lock_guard<std::mutex> hold(progress_lock);
        done_bytes += plan->entries[files[k]].size;
        options.progress(options.progress_opaque, done_bytes, total_bytes);
    };
    if (options.progress) options.progress(options.progress_opaque, 0, total_bytes);
    const PhaseClock analysing = phase_clock();
    // One budget for the files side by side, the pieces inside them, and the stages the
    // trial rebuilds run: the stages' own worker pool stays at one worker meanwhile.
    build_pool_set_threads(options.threads);
    const unsigned stage_workers = worker_pool_size();
    worker_pool_set_size(1);
    auto plan_one = [&](size_t k) {
        Work& w = work[k];
        const PhaseClock reading = thread_phase_clock();
        const bool read = read_entry_source(plan->entries[files[k]], &w.bytes, &w.error);
        phase_add("reading files", reading);
        if (!read) return;
        if (auto cab = cabinets.find(plan->entries[files[k]].source); cab != cabinets.end()) {
            IscabPlan& c = cab->second;
            FilePiece p;
            p.type = c.type;
            p.end = w.bytes.size();
            p.input = std::move(c.input);
            p.record = std::move(c.record);
            p.rebuilt_bytes = c.packed_bytes;
            p.expanded_bytes = p.input.size();
            p.form = "InstallShield cabinet";
            p.analyser = "installshield";
            // plan_iscab ran the stage on header and volumes already.
            p.verified = true;
            w.plan.report.form = p.form;
            w.plan.report.note = std::to_string(c.files) + " files, " + std::to_string(c.volumes.size()) +
                                 " volumes written by the stage";
            count_piece(p, &w.plan.report);
            w.plan.pieces.push_back(std::move(p));
            return;
        }
        const size_t jpeg = jpeg_of[files[k]];
        if (jpeg == SIZE_MAX) {
            w.plan = plan_file(w.bytes, options, &w.counters);
            return;
        }
        FilePiece p;
        if (!read_entry_source(plan->entries[jpeg], &p.input, &w.error)) return;
        p.type = STAGE_JPEG_BITMAP;
        p.analyser = "bitmap";
        p.end = w.bytes.size();
        p.rebuilt_bytes = w.bytes.size();
        p.expanded_bytes = p.input.size();
        std::vector<FilePiece> stages;
        if (verify_piece(&p, w.bytes)) {
            w.plan.report.form = "bitmap from JPEG";
            w.plan.report.note = "copy of " + entry_relative_path(plan->entries, jpeg);
            count_piece(p, &w.plan.report);
            stages.push_back(std::move(p));
        } else {
            w.plan.report.verify_failures++;
        }
        cover(w.bytes.size(), std::move(stages), &w.plan);
    };
    auto analyse = [&](size_t j) {
        plan_one(order[j]);
        file_done(order[j]);
    };
    parallel_for(files.size(), analyse);
    worker_pool_set_size(stage_workers);
    phase_add("analysis (all files, side by side)", analysing);
    for (const Work& w : work)
        if (!w.error.empty()) {
            *error = w.error;
            return false;
        }

    const PhaseClock laying_out = phase_clock();
    uint64_t planned = 0, plain_rest = 0;
    for (const Work& w : work) plain_rest += w.bytes.size();
    StreamLayout layout;
    // The stream's room at once: grown by doubling, it would hold up to twice its size,
    // and for a moment the copy too, beside the plans it is made of.  A file that the
    // 4 GiB limit turns plain takes at most its own size, hence the larger of the two.
    uint64_t room = 0;
    for (const Work& w : work) {
        uint64_t size = 0;
        for (const FilePiece& p : w.plan.pieces) size += piece_stream_size(p);
        room += std::max<uint64_t>(size, w.bytes.size());
    }
    layout.stream.reserve(static_cast<size_t>(std::min<uint64_t>(room, STREAM_LIMIT)));
    uint32_t instances[MAX_STAGE_TYPES] = {}; // records numbered so far, by stage-table row
    InputRecords named;
    std::map<std::string, uint32_t> unnamed; // pieces kept plain for want of an instance, by stage
    std::vector<uint32_t> shared;             // tags of the shared records the pieces need
    size_t k = 0;
    for (size_t i = 0; i < plan->entries.size(); i++) {
        const PackEntry& e = plan->entries[i];
        if (e.attributes & ENTRY_DIRECTORY) continue;
        layout.file_start();
        if (e.attributes & ENTRY_EMPTY_FILE) continue;
        Work& w = work[k++];
        uint64_t size = 0;
        for (const FilePiece& p : w.plan.pieces) size += piece_stream_size(p);
        plain_rest -= w.bytes.size();
        // Past the stream's 4 GiB the file goes in plainly.
        if (planned + size + plain_rest > STREAM_LIMIT) {
            FilePlan plain;
            cover(w.bytes.size(), {}, &plain);
            plain.report.streams_found = w.plan.report.streams_found;
            plain.report.deflated_bytes = w.plan.report.deflated_bytes;
            plain.report.note = "left plain: the package stream would pass 4 GiB";
            w.plan = std::move(plain);
            size = w.bytes.size();
        }
        planned += size;
        for (FilePiece& p : w.plan.pieces) {
            if (p.type && !name_input_records(&p, &named, &plan->records, instances, &w.plan.report, &unnamed))
                p = plain_piece(p.begin, p.end);
        }
        if (std::all_of(w.plan.pieces.begin(), w.plan.pieces.end(), [](const FilePiece& p) { return p.type == 0; }))
            w.plan.report.form.clear();
        for (const FilePiece& p : w.plan.pieces) {
            if (p.type == 0) continue;
            AnalyserTotals* t = totals_of(report, p.analyser);
            if (w.plan.report.analysers.find(p.analyser) == std::string::npos) {
                t->files++;
                w.plan.report.analysers += (w.plan.report.analysers.empty() ? "" : ",") + std::string(p.analyser);
            }
            t->pieces++;
            t->rebuilt_bytes += p.end - p.begin;
            t->stored_bytes += piece_stream_size(p);
        }
        for (FilePiece& p : w.plan.pieces) {
            if (p.type == 0) {
                layout.bytes(std::span<const uint8_t>(w.bytes).subspan(p.begin, p.end - p.begin));
                continue;
            }
            need_shared_records(p, &shared);
            emit_stage(&layout, p, &plan->records, instances, named, &report->stages);
        }
        Bytes().swap(w.bytes);
        FileOptimizeReport fr = std::move(w.plan.report);
        fr.path = entry_relative_path(plan->entries, i);
        report->streams_found += fr.streams_found;
        report->streams_rebuilt += fr.streams_rebuilt;
        report->deflated_bytes += fr.deflated_bytes;
        // The deflate totals are the deflate streams'; whole-file stages are summed apart.
        const bool whole_file = fr.streams_found == 0 && !fr.form.empty();
        (whole_file ? report->whole_rebuilt_bytes : report->rebuilt_bytes) += fr.rebuilt_bytes;
        (whole_file ? report->whole_stored_bytes : report->expanded_bytes) += fr.expanded_bytes;
        report->verify_failures += fr.verify_failures;
        report->not_paying += fr.not_paying;
        report->not_paying_bytes += fr.not_paying_bytes;
        report->estimate_seconds += fr.estimate_seconds;
        report->counters.candidates += w.counters.candidates;
        report->counters.encoded += w.counters.encoded;
        report->files.push_back(std::move(fr));
    }
    for (const auto& [name, n] : unnamed)
        report->notes.push_back(std::to_string(n) + " " + name + " pieces kept plain: a package tells at most " +
                                std::to_string(INPUT_RECORD_INSTANCES) + " different " + name + " records apart");
    for (uint32_t tag : shared)
        for (const PackRecord& r : options.shared_records)
            if (r.tag == tag) {
                plan->records.push_back(r);
                break;
            }
    plan->stream = std::move(layout.stream);
    plan->records.push_back(layout.apos_record());
    plan->files_from_sources = false;
    phase_add("layout of the stream and records", laying_out);
    report->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return true;
}

std::string format_optimize_report(const OptimizeReport& r, bool per_file) {
    std::string s;
    char line[1024];
    if (per_file) {
        for (const FileOptimizeReport& f : r.files) {
            if (f.streams_found == 0 && !f.form.empty()) {
                // A whole-file stage of another family (SZDD, string table, bitmap).
                snprintf(line, sizeof line, "  %s: %s, %s stored as %s%s%s", f.path.c_str(), f.form.c_str(),
                         size_text(f.rebuilt_bytes).c_str(), size_text(f.expanded_bytes).c_str(),
                         f.note.empty() ? "" : ", ", f.note.c_str());
                s += line;
                s += f.analysers.empty() ? "\n" : " [" + f.analysers + "]\n";
                continue;
            }
            if (f.streams_found == 0 && !f.note.empty()) s += "  " + f.path + ": " + f.note + "\n";
            if (f.streams_found == 0 && f.note.empty() && (f.verify_failures || f.not_paying)) {
                // A whole-file stage that was found but not used: say why the file is plain.
                s += "  " + f.path + ": plain";
                if (f.verify_failures) s += " [" + std::to_string(f.verify_failures) + " trial rebuilds differed]";
                if (f.not_paying) s += " [" + std::to_string(f.not_paying) + " rebuilt pieces kept plain: they would not pack smaller]";
                s += "\n";
            }
            if (f.streams_found == 0) continue;
            snprintf(line, sizeof line, "  %s: %s%s%u of %u deflate streams rebuilt, %s of %s deflated -> %s",
                     f.path.c_str(), f.form.empty() ? "" : f.form.c_str(), f.form.empty() ? "" : ", ",
                     f.streams_rebuilt, f.streams_found, size_text(f.rebuilt_bytes).c_str(), size_text(f.deflated_bytes).c_str(),
                     size_text(f.expanded_bytes).c_str());
            s += line;
            if (!f.note.empty() && f.streams_rebuilt) s += " (not in ZIP mode: " + f.note + ")";
            if (f.verify_failures) s += " [" + std::to_string(f.verify_failures) + " trial rebuilds differed, kept plain]";
            if (f.not_paying) s += " [" + std::to_string(f.not_paying) + " rebuilt pieces kept plain: they would not pack smaller]";
            s += f.analysers.empty() ? "\n" : " [" + f.analysers + "]\n";
        }
        for (const AnalyserTotals& a : r.analysers) {
            if (a.off) {
                snprintf(line, sizeof line, "analyser %s: off\n", a.name.c_str());
            } else {
                snprintf(line, sizeof line, "analyser %s: %u pieces in %u files, %s stored as %s\n", a.name.c_str(),
                         a.pieces, a.files, size_text(a.rebuilt_bytes).c_str(), size_text(a.stored_bytes).c_str());
            }
            s += line;
        }
    }
    if (per_file)
        for (const std::string& n : r.notes) s += "  " + n + "\n";
    // Whole files rebuilt by the other stage families.
    std::map<std::string, uint32_t> whole;
    for (const FileOptimizeReport& f : r.files)
        if (f.streams_found == 0 && !f.form.empty()) whole[f.form]++;
    if (!whole.empty()) {
        std::string list;
        for (const auto& [form, n] : whole) list += (list.empty() ? "" : ", ") + std::to_string(n) + " " + form;
        snprintf(line, sizeof line, " (%s stored as %s)\n", size_text(r.whole_rebuilt_bytes).c_str(),
                 size_text(r.whole_stored_bytes).c_str());
        s += "whole files rebuilt: " + list + line;
    }
    // The rows that say which files are of their format: found, rebuilt, bytes.
    struct FormatTotals {
        uint32_t found = 0, rebuilt = 0;
        uint64_t rebuilt_bytes = 0, expanded_bytes = 0;
    };
    std::map<std::string, FormatTotals> formats;
    for (const FileOptimizeReport& f : r.files) {
        if (f.format.empty()) continue;
        FormatTotals& t = formats[f.format];
        t.found++;
        if (f.form.empty()) continue;
        t.rebuilt++;
        t.rebuilt_bytes += f.rebuilt_bytes;
        t.expanded_bytes += f.expanded_bytes;
    }
    for (const auto& [name, t] : formats) {
        snprintf(line, sizeof line, "%s: %u of %u files rebuilt, %s stored as %s\n", name.c_str(),
                 t.rebuilt, t.found, size_text(t.rebuilt_bytes).c_str(), size_text(t.expanded_bytes).c_str());
        s += line;
        if (const Analyser* row = find_analyser(name); row && row->stays_plain) s += std::string("  ") + row->stays_plain + "\n";
    }
    // Rounded down: 2720 of 2721 is not 100%.
    const double share = r.streams_found ? std::floor(1000.0 * r.streams_rebuilt / r.streams_found) / 10 : 0.0;
    snprintf(line, sizeof line,
             "deflate: %u of %u streams rebuilt (%.1f%%) in %u stages; %s of %s deflated data stored expanded as %s "
             "(%.1f s)\n",
             r.streams_rebuilt, r.streams_found, share, r.stages, size_text(r.rebuilt_bytes).c_str(),
             size_text(r.deflated_bytes).c_str(), size_text(r.expanded_bytes).c_str(), r.seconds);
    s += line;
    if (r.not_paying || per_file) {
        snprintf(line, sizeof line, "pay-off: %u rebuilt pieces kept plain as they would not pack smaller (%s); "
                 "estimates took %.2f s\n", r.not_paying, size_text(r.not_paying_bytes).c_str(), r.estimate_seconds);
        s += line;
    }
    return s;
}
