#include "builder/deflate/inflate.h"

#include "builder/host/build_times.h"

#include <zlib.h>

#include <algorithm>

// ---------------------------------------------------------------------------------
// Inflating

namespace {

constexpr size_t INFLATE_CHUNK = 1u << 16;

// Runs an initialised inflater over bytes; see inflate_stream.
bool run_inflate(z_stream* z, std::span<const uint8_t> bytes, size_t max_data, std::vector<uint8_t>* data,
                 size_t* consumed) {
    data->clear();
    // zlib counts input in 32-bit units; files here are below 4 GiB.
    z->next_in = const_cast<Bytef*>(bytes.data());
    z->avail_in = static_cast<uInt>(std::min<size_t>(bytes.size(), UINT32_MAX));
    for (;;) {
        const size_t have = data->size();
        if (have >= max_data + 1) return false;
        data->resize(have + INFLATE_CHUNK);
        z->next_out = data->data() + have;
        z->avail_out = INFLATE_CHUNK;
        const int r = inflate(z, Z_NO_FLUSH);
        data->resize(have + INFLATE_CHUNK - z->avail_out);
        if (r == Z_STREAM_END) break;
        if (r != Z_OK) return false;
        if (z->avail_in == 0 && z->avail_out != 0) return false; // the bytes end inside the stream
    }
    if (data->size() > max_data) return false;
    *consumed = z->total_in;
    return true;
}

} // namespace

bool inflate_stream(std::span<const uint8_t> bytes, bool zlib_wrapper, size_t max_data, std::vector<uint8_t>* data,
                    size_t* consumed) {
    const ThreadPhaseScope timed("inflate");
    z_stream z = {};
    if (inflateInit2(&z, zlib_wrapper ? 15 : -15) != Z_OK) return false;
    const bool ok = run_inflate(&z, bytes, max_data, data, consumed);
    inflateEnd(&z);
    return ok;
}

bool zlib_header_valid(uint8_t cmf, uint8_t flg) {
    return (cmf & 15) == 8 && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0 && !(flg & 0x20);
}

// ---------------------------------------------------------------------------------
// zlib streams anywhere

std::vector<FoundStream> find_zlib_streams(std::span<const uint8_t> file, const ZlibScanOptions& options) {
    std::vector<FoundStream> found;
    if (file.size() < 6) return found;
    z_stream z = {};
    if (inflateInit2(&z, 15) != Z_OK) return found;
    std::vector<uint8_t> data;
    for (size_t pos = 0; pos + 6 <= file.size();) {
        // A block type of 3 does not exist: most false headers end here without an inflate.
        if (!zlib_header_valid(file[pos], file[pos + 1]) || ((file[pos + 2] >> 1) & 3) == 3) {
            pos++;
            continue;
        }
        inflateReset(&z);
        size_t consumed = 0;
        if (run_inflate(&z, file.subspan(pos), options.max_data, &data, &consumed) && consumed >= options.min_length) {
            found.push_back({pos, consumed, data});
            pos += consumed;
        } else {
            pos++;
        }
    }
    inflateEnd(&z);
    return found;
}
