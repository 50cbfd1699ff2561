// The LZMA SDK's encoder (the one trov-pack uses) against liblzma's raw LZMA1 encoder at
// the same settings, level by level: time and size of each section of a package's
// stream, and a check that the stub's decoder gives each one back.  Beside them the SDK
// driven through LzmaEnc_MemEncode (the whole input in memory, no stream interface), and
// both with the match finder on a thread of its own (builder/lzma/LzFindMt.h), which
// must all write the very same bytes as trov-pack's single-thread stream encoder.  Times
// are wall seconds ("SDK s": stream input on one thread, "mem s": memory input on one
// thread, "mt s" / "mem mt s": the same with the threaded finder, where the level's
// settings use it) and the encoding thread's processor seconds for liblzma (one thread);
// --no-liblzma leaves liblzma out.
//
//   bench_lzma_encoders [--levels 1,5,9] [--plain] [--save-stream FILE] FOLDER
//   bench_lzma_encoders [--levels ...] [--no-liblzma] --stream FILE [--slice MIB]
//   bench_lzma_encoders --settings DICT,FB,BT,OPTIMAL,MC[/...] --stream FILE
//
// FOLDER is analysed as trov-pack does (its stream laid out with every stage form;
// --plain: the files as they are) unless --stream names a stream saved before; --slice
// takes that many MiB from the middle of it.  --settings tries rows of one's own instead
// of the level table's (BT and OPTIMAL 0 or 1, MC 0 for the default).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <lzma.h>
#include <time.h>

#include "LzmaDec.h"
#include "LzmaEnc.h"
#include "builder/engine/optimize.h"
#include "builder/host/build_pool.h"
#include "builder/package/bcj2_encoder.h"
#include "builder/package/file_io.h"
#include "builder/package/folder_scan.h"
#include "builder/package/pack_levels.h"
#include "builder/package/section_writer.h"

namespace {

using Bytes = std::vector<uint8_t>;

double now() {
    struct timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

double wall() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

// The SDK at trov-pack's settings (section_writer.cpp), all of the input at once; threads
// 2 runs the match finder on a thread of its own.
bool sdk_mem_encode(const Bytes& in, int exponent, const LzmaSettings& s, int threads, Bytes* out) {
    ISzAlloc alloc = {[](void*, size_t n) { return malloc(n); }, [](void*, void* p) { free(p); }};
    CLzmaEncHandle enc = LzmaEnc_Create(&alloc);
    if (!enc) return false;
    CLzmaEncProps props;
    LzmaEncProps_Init(&props);
    props.dictSize = 1u << exponent;
    props.lc = 3;
    props.lp = 0;
    props.pb = 2;
    props.algo = s.optimal ? 1 : 0;
    props.fb = s.fast_bytes;
    props.btMode = s.binary_tree ? 1 : 0;
    props.numHashBytes = 4;
    props.mc = s.match_cycles;
    props.writeEndMark = 0;
    props.numThreads = threads;
    out->assign(in.size() + in.size() / 8 + 4096, 0);
    SizeT out_len = out->size();
    SRes r = LzmaEnc_SetProps(enc, &props);
    if (r == SZ_OK) r = LzmaEnc_MemEncode(enc, out->data(), &out_len, in.data(), in.size(), 0, nullptr, &alloc, &alloc);
    LzmaEnc_Destroy(enc, &alloc, &alloc);
    out->resize(out_len);
    return r == SZ_OK;
}

// liblzma at the SDK's settings: lc 3, lp 0, pb 2, no end marker (LZMA1EXT without
// ALLOW_EOPM), the same finder, parsing, fast bytes and match cycles.
bool liblzma_encode(const Bytes& in, int exponent, const LzmaSettings& s, Bytes* out) {
    lzma_options_lzma o;
    lzma_lzma_preset(&o, 6);
    o.dict_size = 1u << exponent;
    o.lc = 3;
    o.lp = 0;
    o.pb = 2;
    o.mode = s.optimal ? LZMA_MODE_NORMAL : LZMA_MODE_FAST;
    o.nice_len = s.fast_bytes;
    o.mf = s.binary_tree ? LZMA_MF_BT4 : LZMA_MF_HC4;
    o.depth = s.match_cycles ? s.match_cycles : (16 + s.fast_bytes / 2) >> (s.binary_tree ? 0 : 1);
    o.ext_flags = 0;
    lzma_set_ext_size(o, in.size());
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &o}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream z = LZMA_STREAM_INIT;
    if (lzma_raw_encoder(&z, filters) != LZMA_OK) return false;
    out->assign(in.size() + in.size() / 8 + 4096, 0);
    z.next_in = in.data();
    z.avail_in = in.size();
    z.next_out = out->data();
    z.avail_out = out->size();
    lzma_ret r;
    do {
        r = lzma_code(&z, LZMA_FINISH);
    } while (r == LZMA_OK && z.avail_out > 0);
    out->resize(z.total_out);
    lzma_end(&z);
    return r == LZMA_STREAM_END;
}

// The stub's framing: properties 0x5D, dictionary 2^exponent, known size, no end marker,
// and every packed byte used.
bool decodes_back(const Bytes& packed, const Bytes& want, int exponent) {
    const uint32_t dict = 1u << exponent;
    const uint8_t props[LZMA_PROPS_SIZE] = {0x5D, static_cast<uint8_t>(dict), static_cast<uint8_t>(dict >> 8),
                                            static_cast<uint8_t>(dict >> 16), static_cast<uint8_t>(dict >> 24)};
    ISzAlloc alloc = {[](void*, size_t n) { return malloc(n); }, [](void*, void* p) { free(p); }};
    Bytes got(want.size());
    SizeT out_len = got.size(), in_len = packed.size();
    ELzmaStatus status;
    const SRes r = LzmaDecode(got.data(), &out_len, packed.data(), &in_len, props, LZMA_PROPS_SIZE, LZMA_FINISH_END,
                              &status, &alloc);
    return r == SZ_OK && out_len == want.size() && in_len == packed.size() && got == want;
}

[[noreturn]] void die(const std::string& m) {
    fprintf(stderr, "bench_lzma_encoders: %s\n", m.c_str());
    exit(1);
}

} // namespace

int main(int argc, char** argv) {
    std::vector<int> levels;
    std::string folder, stream_file, save;
    bool plain = false;
    bool with_liblzma = true;
    std::vector<LzmaSettings> own;
    size_t slice = 0;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--levels" && i + 1 < argc) {
            for (const char* p = argv[++i]; *p;) {
                levels.push_back(static_cast<int>(strtol(p, const_cast<char**>(&p), 10)));
                if (*p == ',') p++;
            }
        } else if (a == "--settings" && i + 1 < argc) {
            for (const char* p = argv[++i]; *p;) {
                unsigned d, fb, bt, opt, mc;
                int used = 0;
                if (sscanf(p, "%u,%u,%u,%u,%u%n", &d, &fb, &bt, &opt, &mc, &used) != 5) die("bad --settings");
                own.push_back({static_cast<uint8_t>(d), static_cast<uint16_t>(fb), bt != 0, opt != 0, mc});
                p += used;
                if (*p == '/') p++;
            }
        } else if (a == "--slice" && i + 1 < argc) {
            slice = static_cast<size_t>(atol(argv[++i])) << 20;
        } else if (a == "--no-liblzma") {
            with_liblzma = false;
        } else if (a == "--plain") {
            plain = true;
        } else if (a == "--stream" && i + 1 < argc) {
            stream_file = argv[++i];
        } else if (a == "--save-stream" && i + 1 < argc) {
            save = argv[++i];
        } else if (folder.empty() && a[0] != '-') {
            folder = a;
        } else {
            die("usage: bench_lzma_encoders [--levels L,L] [--plain] [--save-stream FILE] (FOLDER | --stream FILE)");
        }
    }
    if (levels.empty())
        for (int l = MIN_PACK_LEVEL; l <= MAX_PACK_LEVEL; l++) levels.push_back(l);
    std::string error;
    Bytes stream;
    if (!stream_file.empty()) {
        if (!read_whole_file(stream_file, &stream, &error)) die(error);
    } else {
        PackagePlan plan;
        if (!scan_folder(folder, &plan.entries, &error)) die(error);
        plan.files_from_sources = true;
        if (!plain) {
            OptimizeReport report;
            if (!optimize_deflate(&plan, OptimizeOptions{}, &report, &error)) die(error);
            stream = std::move(plan.stream);
        } else {
            for (const PackEntry& e : plan.entries) {
                if (e.source.empty()) continue;
                Bytes b;
                if (!read_entry_source(e, &b, &error)) die(error);
                stream.insert(stream.end(), b.begin(), b.end());
            }
        }
        if (!save.empty()) {
            FILE* f = fopen(save.c_str(), "wb");
            if (!f || fwrite(stream.data(), 1, stream.size(), f) != stream.size() || fclose(f) != 0)
                die(save + ": cannot write");
        }
    }
    if (slice && slice < stream.size())
        stream = Bytes(stream.begin() + (stream.size() - slice) / 2, stream.begin() + (stream.size() + slice) / 2);
    if (!own.empty()) levels.assign(own.size(), -1);
    Bcj2Streams parts;
    bcj2_encode(stream, &parts);
    printf("stream %.1f MiB: main %.1f MiB, call %.1f MiB, jump %.1f MiB\n", stream.size() / 1048576.0,
           parts.main.size() / 1048576.0, parts.call.size() / 1048576.0, parts.jump.size() / 1048576.0);
    printf("%-5s %-26s %12s %7s %7s %7s %9s %12s %9s %8s\n", "level", "settings", "SDK bytes", "SDK s", "mem s",
           "mt s", "mem mt s", "liblzma bytes", "liblzma s", "size");
    const unsigned budget = build_pool_threads();
    for (size_t k = 0; k < levels.size(); k++) {
        const int level = levels[k];
        const LzmaSettings& s = own.empty() ? pack_level(level).lzma : own[k];
        const int exponent = section_dict_exponent(parts.main.size(), s.max_dict_exponent);
        char settings[64];
        snprintf(settings, sizeof settings, "d2^%d fb%d %s %s mc%u", exponent, s.fast_bytes,
                 s.binary_tree ? "bt4" : "hc4", s.optimal ? "normal" : "fast", s.match_cycles);
        Bytes sdk, mt, mem, mem_mt, xz;
        // trov-pack's stream encoder, on one thread (a budget of one) and with its finder's thread.
        build_pool_set_threads(1);
        double t0 = wall();
        if (encode_lzma_section(parts.main, exponent, s, &sdk) != 0) die("the SDK's encoder failed");
        double t1 = wall();
        if (!sdk_mem_encode(parts.main, exponent, s, 1, &mem)) die("the SDK's memory encoder failed");
        double t2 = wall();
        build_pool_set_threads(budget < 2 ? 2 : budget);
        if (encode_lzma_section(parts.main, exponent, s, &mt) != 0) die("the threaded finder's encoder failed");
        double t3 = wall();
        if (!sdk_mem_encode(parts.main, exponent, s, 2, &mem_mt)) die("the threaded finder's memory encoder failed");
        double t4 = wall();
        build_pool_set_threads(budget);
        if (mem != sdk) die("the SDK's memory encoder writes other bytes than its stream encoder");
        if (mt != sdk) die("the threaded finder's stream encoder writes other bytes than one thread");
        if (mem_mt != sdk) die("the threaded finder's memory encoder writes other bytes than one thread");
        if (!decodes_back(sdk, parts.main, exponent)) die("the SDK's stream does not decode back");
        double x0 = now();
        if (with_liblzma) {
            if (!liblzma_encode(parts.main, exponent, s, &xz)) die("liblzma's encoder failed");
            if (!decodes_back(xz, parts.main, exponent)) die("liblzma's stream does not decode back");
        }
        double x1 = now();
        printf("%-5d %-26s %12zu %7.2f %7.2f %7.2f %9.2f %12zu %9.2f %+7.2f%%\n", level, settings, sdk.size(), t1 - t0,
               t2 - t1, t3 - t2, t4 - t3, xz.size(), x1 - x0,
               with_liblzma ? 100.0 * (static_cast<double>(xz.size()) / sdk.size() - 1) : 0.0);
        fflush(stdout);
    }
    return 0;
}
