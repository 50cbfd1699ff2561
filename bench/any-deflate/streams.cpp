// The any-deflate stage stream by stream: for every deflate stream in the files given
// (gzip members, ZIP members through the directory, a PNG's image data), whether the
// stage rebuilds it, the size of its corrections against the stream's, and the stage's
// rebuild time against the tuned encoder's time to deflate the same data at level 6
// (what the exact stages spend on a stream of zlib's).  One line per encoder folder
// (the files' parent folders) and a total.
//
//     bench_any_deflate_streams FILE...
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "builder/analysers/deflate/png.h"
#include "builder/analysers/deflate/zip.h"
#include "builder/deflate/any_deflate_encode.h"
#include "builder/deflate/inflate.h"
#include "common/bytes.h"
#include "stages/deflate/any_deflate_stage.h"
#include "stages/deflate/tuned_deflate.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

struct Totals {
    uint64_t streams = 0, rebuilt = 0, compressed = 0, rebuilt_compressed = 0, corrections = 0, data = 0;
    double plan_s = 0, rebuild_s = 0, tuned_s = 0;
};

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void discard(void*, const uint8_t*, uint32_t) {}

double tuned_seconds(const Bytes& data) {
    Bytes out(data.size() + data.size() / 8 + 1024);
    const auto t = Clock::now();
    TunedStream s;
    tuned_deflate_init(&s, 6, 8, -15, 8, 0, 0, 0);
    s.next_in = data.data();
    s.avail_in = static_cast<uint32_t>(data.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uint32_t>(out.size());
    tuned_deflate(&s, kTunedFinish, 3);
    tuned_deflate_end(&s);
    return since(t);
}

void one_stream(std::span<const uint8_t> stream, const Bytes& data, size_t length, Totals* t) {
    t->streams++;
    t->compressed += length;
    Bytes entry;
    size_t len = 0;
    std::string why;
    auto start = Clock::now();
    const bool ok = plan_any_deflate(stream.first(length), data, &entry, &len, &why);
    t->plan_s += since(start);
    if (!ok) {
        fprintf(stderr, "not rebuilt: %s\n", why.c_str());
        return;
    }
    AnyDeflateEntry e;
    uint32_t pos = 0;
    next_any_deflate_entry(entry.data(), static_cast<uint32_t>(entry.size()), &pos, &e);
    start = Clock::now();
    any_deflate_stream(&e, data.data(), discard, nullptr);
    t->rebuild_s += since(start);
    t->tuned_s += tuned_seconds(data);
    t->rebuilt++;
    t->rebuilt_compressed += length;
    t->corrections += e.corrections_len;
    t->data += data.size();
}

void streams_of(const Bytes& f, Totals* t) {
    const std::span<const uint8_t> file(f);
    ZipArchive zip;
    PngSplit png;
    std::string why;
    if (parse_zip(file, &zip, &why)) {
        for (const ZipMember& m : zip.members) {
            if (m.method != 8) continue;
            Bytes data;
            size_t consumed = 0;
            const auto body = file.subspan(m.data_offset(), zip.directory_offset - m.data_offset());
            if (inflate_stream(body, false, 1u << 30, &data, &consumed)) one_stream(body, data, consumed, t);
        }
        return;
    }
    if (split_png(file, &png, &why)) {
        Bytes data;
        size_t consumed = 0;
        const std::span<const uint8_t> image(png.image_data);
        if (image.size() > 6 && inflate_stream(image, true, 1u << 30, &data, &consumed))
            one_stream(image.subspan(2), data, consumed - 6, t);
        return;
    }
    // gzip members one after the other.
    for (size_t at = 0; at + 18 <= f.size() && f[at] == 0x1F && f[at + 1] == 0x8B;) {
        size_t body = at + 10;
        if (f[at + 3] & 4) body += 2 + get_le16(&f[body]);
        for (uint8_t flag : {8, 16})
            if (f[at + 3] & flag) {
                while (body < f.size() && f[body]) body++;
                body++;
            }
        if (f[at + 3] & 2) body += 2;
        Bytes data;
        size_t consumed = 0;
        if (body >= f.size() || !inflate_stream(file.subspan(body), false, 1u << 30, &data, &consumed)) break;
        one_stream(file.subspan(body), data, consumed, t);
        at = body + consumed + 8;
    }
}

void print(const char* name, const Totals& t) {
    printf("%-14s %7llu %7llu %6.1f%% %10.1f %10.1f %6.2f%% %9.1f %9.1f %6.2f\n", name,
           static_cast<unsigned long long>(t.streams), static_cast<unsigned long long>(t.rebuilt),
           t.streams ? 100.0 * t.rebuilt / t.streams : 0.0, t.rebuilt_compressed / 1024.0, t.corrections / 1024.0,
           t.rebuilt_compressed ? 100.0 * t.corrections / t.rebuilt_compressed : 0.0,
           t.rebuild_s ? t.data / 1e6 / t.rebuild_s : 0.0, t.tuned_s ? t.data / 1e6 / t.tuned_s : 0.0,
           t.tuned_s ? t.tuned_s / t.rebuild_s : 0.0);
}

} // namespace

int main(int argc, char** argv) {
    std::map<std::string, Totals> by_folder;
    Totals all;
    for (int i = 1; i < argc; i++) {
        std::ifstream in(argv[i], std::ios::binary);
        const Bytes f((std::istreambuf_iterator<char>(in)), {});
        std::string folder = argv[i];
        folder = folder.substr(0, folder.rfind('/'));
        folder = folder.substr(folder.rfind('/') + 1);
        Totals t;
        streams_of(f, &t);
        Totals& b = by_folder[folder];
        for (Totals* x : {&b, &all}) {
            x->streams += t.streams;
            x->rebuilt += t.rebuilt;
            x->compressed += t.compressed;
            x->rebuilt_compressed += t.rebuilt_compressed;
            x->corrections += t.corrections;
            x->data += t.data;
            x->plan_s += t.plan_s;
            x->rebuild_s += t.rebuild_s;
            x->tuned_s += t.tuned_s;
        }
    }
    printf("%-14s %7s %7s %7s %10s %10s %7s %9s %9s %6s\n", "encoder", "streams", "rebuilt", "share", "deflate KiB",
           "corr. KiB", "corr.", "stage MB/s", "tuned MB/s", "ratio");
    for (const auto& [name, t] : by_folder) print(name.c_str(), t);
    print("all", all);
    printf("analysis (builder) %.1f s for %.1f MB of data\n", all.plan_s, all.data / 1e6);
    return 0;
}
