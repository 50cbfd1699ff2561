#include "package/format.h"

#include <array>
#include <cstring>

namespace {

constexpr uint8_t rotl8(uint8_t x, unsigned n) {
    return static_cast<uint8_t>((x << (n & 7)) | (x >> ((8 - n) & 7)));
}
constexpr uint8_t rotr8(uint8_t x, unsigned n) { return rotl8(x, 8 - (n & 7)); }

struct ScrambleTables {
    std::array<uint8_t, 256> forward{}, backward{};
};
constexpr ScrambleTables make_tables() {
    ScrambleTables t;
    for (unsigned x = 0; x < 256; x++) {
        uint8_t y = rotl8(static_cast<uint8_t>(rotl8(static_cast<uint8_t>(x), SCRAMBLE_ROT1) + SCRAMBLE_ADD),
                          SCRAMBLE_ROT2);
        t.forward[x] = y;
        t.backward[y] = static_cast<uint8_t>(x);
    }
    return t;
}
constexpr ScrambleTables TABLES = make_tables();

// The markers as the program's file holds them: each byte mixed with a running key.
// The key comes through a volatile so that the compiler cannot fold the decoding into
// a plain copy of the marker in the data section.
constexpr uint8_t STORED_PACKAGE_MARKER[PACKAGE_MARKER_SIZE] = {0xC6, 0x67, 0x92, 0x15, 0x35, 0xDE};
constexpr uint8_t STORED_TRAILER_MARKER[TRAILER_MARKER_SIZE] = {0xF7, 0xC7, 0x48, 0xF2, 0xBA, 0x36, 0x74, 0x2A};
volatile uint8_t marker_key_seed = 0xB2;

PackageMarkers decode_markers() {
    PackageMarkers m;
    uint8_t key = marker_key_seed;
    for (size_t i = 0; i < PACKAGE_MARKER_SIZE; i++) {
        m.package_marker[i] = static_cast<uint8_t>(STORED_PACKAGE_MARKER[i] ^ key);
        key = static_cast<uint8_t>(key * 5 + 0x3B);
    }
    for (size_t i = 0; i < TRAILER_MARKER_SIZE; i++) {
        m.trailer_marker[i] = static_cast<uint8_t>(STORED_TRAILER_MARKER[i] ^ key);
        key = static_cast<uint8_t>(key * 5 + 0x3B);
    }
    return m;
}

const PackageMarkers MARKERS = decode_markers();

} // namespace

const PackageMarkers& package_markers() { return MARKERS; }

uint8_t scramble_byte(uint8_t x) { return TABLES.forward[x]; }
uint8_t unscramble_byte(uint8_t y) { return TABLES.backward[y]; }

void scramble_bytes(uint8_t* buf, size_t n) {
    for (size_t i = 0; i < n; i++) buf[i] = TABLES.forward[buf[i]];
}
void unscramble_bytes(uint8_t* buf, size_t n) {
    for (size_t i = 0; i < n; i++) buf[i] = TABLES.backward[buf[i]];
}

void tag_name(uint32_t tag, char out[9]) {
    size_t k = 0;
    for (int shift = 24; shift >= 0; shift -= 8) {
        char c = static_cast<char>((tag >> shift) & 0xFF);
        if (c == 0) {
            out[k++] = '\\';
            out[k++] = '0';
        } else {
            out[k++] = c;
        }
    }
    out[k] = 0;
}
