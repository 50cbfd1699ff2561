// The builder's half of the any-deflate stage (stages/deflate/any_deflate_stage.h): a raw
// deflate stream taken apart into blocks and tokens, and coded as the decisions the
// stage's model needs to write it again.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "stages/deflate/any_deflate_model.h"

// A raw deflate stream as its blocks and tokens.
struct ParsedDeflate {
    std::vector<AdBlock> blocks;        // a dynamic block's zlib_tree set where its header is zlib's
    std::vector<uint32_t> first_token;  // per block: index of its first token
    std::vector<AdToken> tokens;
    uint32_t final_pad = 0;             // the bits after the last block
    size_t consumed = 0;                // the stream's length in bytes
};

// Takes the raw deflate stream at the start of stream apart; its expanded bytes must be
// data.  False (with the reason) for a stream the stage cannot write again: one that does
// not decode to data, or that codes length 258 the long way (code 284).
bool parse_deflate(std::span<const uint8_t> stream, std::span<const uint8_t> data, ParsedDeflate* out,
                   std::string* why);

// The corrections that give the parsed stream back from data with the given search chain
// (not checked).
std::vector<uint8_t> code_any_deflate(std::span<const uint8_t> data, const ParsedDeflate& parsed, uint16_t chain);

// A record entry: the head (prefix_len 0) and the corrections.
std::vector<uint8_t> any_deflate_entry(uint32_t data_len, uint32_t compressed_len, uint16_t chain,
                                       std::span<const uint8_t> corrections);

// The record entry (head and corrections, any_deflate_stage.h) that gives the parsed
// stream back from data with the given search chain, prefix_len 0.  Checked with the
// stage's own rebuild: false when that does not give the stream back exactly.
bool encode_any_deflate(std::span<const uint8_t> stream, std::span<const uint8_t> data, const ParsedDeflate& parsed,
                        uint16_t chain, std::vector<uint8_t>* entry);

// The entry for the stream whose data is data (the stream may be followed by other
// bytes): parsed, then coded with the chain that gives the smallest corrections.  False
// with the reason when the stage cannot rebuild it.  *compressed_len: the stream's length.
bool plan_any_deflate(std::span<const uint8_t> stream, std::span<const uint8_t> data, std::vector<uint8_t>* entry,
                      size_t* compressed_len, std::string* why);
