// On-demand benchmark: throughput of the tuned deflate encoder against the
// system zlib's deflate at the same level and parameters, on the same data.
//
// Usage: bench_tuned_encoder [input-file] [megabytes-of-work]
// Without a file it takes mixed.bin from the vectors folder (TROV_VECTORS_DIR,
// else ../shared/vectors).  Each level compresses the input repeatedly until
// about 50 MB (or the given amount) has gone through each encoder, in
// alternating rounds; the best round of each is reported.
#include "stages/deflate/tuned_deflate.h"

#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

Bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Compresses `in` once into `out`; returns the compressed size, 0 on error.
size_t run_tuned(const Bytes& in, Bytes& out, int level) {
    TunedStream strm;
    if (tuned_deflate_init(&strm, level, 8, 15, 8, 0, 0, 0) != kTunedOk) return 0;
    strm.next_in = in.data();
    strm.avail_in = static_cast<uint32_t>(in.size());
    strm.next_out = out.data();
    strm.avail_out = static_cast<uint32_t>(out.size());
    int rc = tuned_deflate(&strm, kTunedFinish, 3);
    size_t n = static_cast<size_t>(strm.total_out);
    tuned_deflate_end(&strm);
    return rc == kTunedStreamEnd ? n : 0;
}

size_t run_zlib(const Bytes& in, Bytes& out, int level) {
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return 0;
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&z, Z_FINISH);
    size_t n = z.total_out;
    deflateEnd(&z);
    return rc == Z_STREAM_END ? n : 0;
}

struct Timing {
    double mb_per_s;
    size_t out_size;
};

// One round: `reps` compressions of `in`.
template <typename F>
Timing measure(const Bytes& in, Bytes& out, int level, size_t reps, F run) {
    size_t out_size = 0;
    auto t0 = Clock::now();
    for (size_t i = 0; i < reps; i++) out_size = run(in, out, level);
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    return {static_cast<double>(in.size()) * static_cast<double>(reps) / 1e6 / secs, out_size};
}

constexpr int kRounds = 3;

}  // namespace

int main(int argc, char** argv) {
    std::string path;
    if (argc > 1) {
        path = argv[1];
    } else {
        const char* env = std::getenv("TROV_VECTORS_DIR");
        path = std::string(env != nullptr && *env != '\0' ? env : "../shared/vectors") + "/inputs/mixed.bin";
    }
    double work_mb = argc > 2 ? std::atof(argv[2]) : 50.0;

    Bytes in = read_file(path);
    if (in.empty()) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
    }
    Bytes out(in.size() + in.size() / 8 + 1024);

    std::printf("input %s, %zu bytes, ~%.0f MB of work per encoder and level (zlib %s)\n", path.c_str(), in.size(),
                work_mb, zlibVersion());
    std::printf("%-6s %14s %14s %8s %12s %12s\n", "level", "tuned MB/s", "zlib MB/s", "ratio", "tuned size", "zlib size");
    // The work is split into rounds that alternate between the encoders, and
    // each keeps its best round, so a busy machine penalises both alike.
    size_t reps = static_cast<size_t>(work_mb * 1e6 / static_cast<double>(in.size()) / kRounds) + 1;
    for (int level : {1, 6, 9}) {
        run_tuned(in, out, level);  // warm-up
        run_zlib(in, out, level);
        Timing t{0, 0}, z{0, 0};
        for (int round = 0; round < kRounds; round++) {
            Timing tr = measure(in, out, level, reps, run_tuned);
            Timing zr = measure(in, out, level, reps, run_zlib);
            if (tr.mb_per_s > t.mb_per_s) t = tr;
            if (zr.mb_per_s > z.mb_per_s) z = zr;
        }
        std::printf("%-6d %14.1f %14.1f %7.2fx %12zu %12zu\n", level, t.mb_per_s, z.mb_per_s, t.mb_per_s / z.mb_per_s,
                    t.out_size, z.out_size);
    }
    return 0;
}
