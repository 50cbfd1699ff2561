// String table files with encrypted texts: recognised by their layout (block sizes that
// fit the file, a slot for every bit of the presence bitmap), decrypted with the
// program's key, and kept for a type-16 stage only when every text comes out as
// readable UTF-16, the texts together deflate clearly better than their ciphertext (a
// file encrypted under another key gives noise, which does not) and the stage gives the
// file back byte for byte.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

// The stage input (the structure with plain texts, slot fields little-endian, tail
// length in front of the tail) for file, when it qualifies; false otherwise.
bool string_table_stage_input(std::span<const uint8_t> file, std::vector<uint8_t>* input);

// True when the n 16-bit units at text (little-endian) read as text: no control
// characters but tab, line feed and carriage return, no unpaired surrogates, no
// non-characters U+FFFE and U+FFFF, and a zero only as the last unit.
bool plausible_utf16(const uint8_t* text, uint32_t units);
