// MD5 message digest (RFC 1321), used for the package and stub digests.
#pragma once

#include <cstddef>
#include <cstdint>

struct Md5Context {
    uint32_t state[4];
    uint64_t length; // bytes added so far
    uint8_t block[64];
};

void md5_init(Md5Context* ctx);
void md5_update(Md5Context* ctx, const void* data, size_t n);
// Writes the 16-byte digest; the context must be initialised again before reuse.
void md5_final(Md5Context* ctx, uint8_t digest[16]);
// One-shot helper.
void md5_digest(const void* data, size_t n, uint8_t digest[16]);
// The digest as 32 upper-case hexadecimal digits and a terminating zero.
void md5_hex_upper(const uint8_t digest[16], char out[33]);
