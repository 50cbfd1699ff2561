// The package format as the stub and the package builder share it: markers, the byte
// scrambling, record tags and the fixed layout values.  The builder includes this same
// header, so the two sides cannot drift apart.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------------
// Markers.  The package starts with PACKAGE_MARKER (stored scrambled) and ends with a
// plain DigestTrailer that starts with TRAILER_MARKER.  The stub's own file must hold
// neither marker, plainly or as unscrambled content, or the search would find the stub
// instead of the package; so the program keeps only a disguised form and builds the
// values when it starts (package_markers()).
constexpr size_t PACKAGE_MARKER_SIZE = 6;
constexpr size_t TRAILER_MARKER_SIZE = 8;

struct PackageMarkers {
    uint8_t package_marker[PACKAGE_MARKER_SIZE];
    uint8_t trailer_marker[TRAILER_MARKER_SIZE];
};
// The two marker values, built by a static initialiser before main/WinMain runs.
const PackageMarkers& package_markers();

// ---------------------------------------------------------------------------------
// Scrambling.  Everything from the package marker up to the trailer is stored with each
// byte mapped through scramble_bytes: y = rotl8(rotl8(x, SCRAMBLE_ROT1) + SCRAMBLE_ADD,
// SCRAMBLE_ROT2).  The temporary store files use the same pair.  It only keeps casual
// tools from seeing the package; it protects nothing.
constexpr unsigned SCRAMBLE_ROT1 = 3;
constexpr uint8_t SCRAMBLE_ADD = 0x6D;
constexpr unsigned SCRAMBLE_ROT2 = 5;

void scramble_bytes(uint8_t* buf, size_t n);
void unscramble_bytes(uint8_t* buf, size_t n);
uint8_t scramble_byte(uint8_t x);
uint8_t unscramble_byte(uint8_t y);

// ---------------------------------------------------------------------------------
// Layout
constexpr size_t PACKAGE_HEADER_SIZE = 18; // marker, 4 free bytes, D, 4 free bytes
constexpr size_t HEADER_D_OFFSET = 10;     // D: distance from the section data to the tables
constexpr size_t DIGEST_TRAILER_SIZE = 74;
constexpr size_t TRAILER_DIGEST_A = 8;
constexpr size_t TRAILER_DIGEST_B = 41;
constexpr uint32_t STUB_DIGEST_START = 1024; // the stub digest skips the first 1 KiB
constexpr size_t SFX5_SIZE = 20;            // 16-byte MD5 of stub[1024, L) and L
constexpr unsigned HEADER_BLOCK_COUNT = 6;
constexpr uint32_t HEADER_BLOCK_DICT = 1u << 20;

// Code bytes of the table area.
enum : uint8_t {
    TABLE_CODE_NONE = 0,
    TABLE_CODE_HEADER_BLOCKS = 3,
    TABLE_CODE_SECTIONS = 4,
    TABLE_CODE_RECORDS = 16,
};
// Items of the section table.
enum : uint8_t {
    SECTION_ITEM_END = 0,
    SECTION_ITEM_PACKED = 6,   // four packed sizes
    SECTION_ITEM_UNPACKED = 7, // three dictionary exponents, four unpacked sizes
};
// Name encodings.
enum : uint8_t {
    NAMES_ZERO_ENDED = 0,
    NAMES_LEN8 = 1,
    NAMES_LEN16 = 2,
    NAMES_WIDE_LEN8 = 3,
    NAMES_WIDE_LEN16 = 4,
    NAMES_LONGEST_PATHS = 9,
};
constexpr uint32_t ENTRY_DIRECTORY = 0x10;
constexpr uint32_t ENTRY_EMPTY_FILE = 0x1000000;
constexpr uint32_t ENTRY_ATTRIBUTE_MASK = 0xFFFFFF;

// The longest paths the stub extracts to, the extraction folder included: 247 bytes for
// a directory (room for an 8.3 name below it), 259 for a file.  The builder refuses a
// package whose paths could not fit.
constexpr size_t MAX_DIR_PATH = 247;
constexpr size_t MAX_FILE_PATH = 259;

// LZMA properties of every section and header block: lc 3, lp 0, pb 2.
constexpr uint8_t LZMA_PROPERTIES_BYTE = 0x5D;

// ---------------------------------------------------------------------------------
// Segment table (APOS record) entry types: two marks, and the stage types (the rows of
// src/stages/core/stage_table.cpp say what each one runs).
enum : uint32_t {
    SEG_FILE_START = 0, // the next output file's data starts here
    SEG_RESUME = 30,    // the innermost live stage's input ends here
};
enum : uint32_t {
    STAGE_CHM = 1,
    STAGE_CABINET = 2,
    STAGE_COMPOUND = 3,
    STAGE_ZLIB = 5,
    STAGE_PNG = 7,
    STAGE_PASS_THROUGH = 8,
    STAGE_JPEG_BITMAP = 9,
    STAGE_ISCAB6 = 11,
    STAGE_ISCAB5 = 12,
    STAGE_ZIP = 13,
    STAGE_GIF = 14,
    STAGE_STRING_TABLE = 16,
    STAGE_SZDD = 26,
    STAGE_ANY_DEFLATE = 40,
};

// ---------------------------------------------------------------------------------
// Record tags: four characters read from the most significant byte down.
constexpr uint32_t make_tag(char a, char b, char c, char d) {
    return (static_cast<uint32_t>(static_cast<uint8_t>(a)) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 8) | static_cast<uint8_t>(d);
}
constexpr uint32_t TAG_ADEE = make_tag('A', 'D', 'E', 'E');
constexpr uint32_t TAG_ADES = make_tag('A', 'D', 'E', 'S');
constexpr uint32_t TAG_ANYD = make_tag('A', 'N', 'Y', 'D');
constexpr uint32_t TAG_APOS = make_tag('A', 'P', 'O', 'S');
constexpr uint32_t TAG_CAB = make_tag('C', 'A', 'B', 0);
// A cabinet stage names its CAB\0 record in a 16-bit field of its input, so a package
// can hold cabinet records 0 to 65535 only.
constexpr uint32_t INPUT_RECORD_INSTANCES = 0x10000;
constexpr uint32_t TAG_CHCH = make_tag('C', 'H', 'C', 'H');
constexpr uint32_t TAG_CHM = make_tag('C', 'H', 'M', 0);
constexpr uint32_t TAG_CHNH = make_tag('C', 'H', 'N', 'H');
constexpr uint32_t TAG_DELD = make_tag('D', 'E', 'L', 'D');
constexpr uint32_t TAG_DIR0 = make_tag('D', 'I', 'R', '0');
constexpr uint32_t TAG_DLLS = make_tag('D', 'L', 'L', 'S');
constexpr uint32_t TAG_EXE0 = make_tag('E', 'X', 'E', '0');
constexpr uint32_t TAG_EXPR = make_tag('E', 'X', 'P', 'R');
constexpr uint32_t TAG_GIF = make_tag('G', 'I', 'F', 0);
constexpr uint32_t TAG_INFO = make_tag('I', 'N', 'F', 'O');
constexpr uint32_t TAG_ISC5 = make_tag('I', 'S', 'C', '5');
constexpr uint32_t TAG_ISC6 = make_tag('I', 'S', 'C', '6');
constexpr uint32_t TAG_LANG = make_tag('L', 'A', 'N', 'G');
constexpr uint32_t TAG_LCNS = make_tag('L', 'C', 'N', 'S');
constexpr uint32_t TAG_ODES = make_tag('O', 'D', 'E', 'S');
constexpr uint32_t TAG_OLE = make_tag('O', 'L', 'E', 0);
constexpr uint32_t TAG_OS = make_tag('O', 'S', 0, 0);
constexpr uint32_t TAG_PNG = make_tag('P', 'N', 'G', 0);
constexpr uint32_t TAG_PRMS = make_tag('P', 'R', 'M', 'S');
constexpr uint32_t TAG_SFX5 = make_tag('S', 'F', 'X', '5');
constexpr uint32_t TAG_WPRM = make_tag('W', 'P', 'R', 'M');
constexpr uint32_t TAG_ZLIB = make_tag('Z', 'L', 'I', 'B');
constexpr uint32_t TAG_ZIP = 13;

// The key and starting feedback block of the encrypted string tables (stage 16).  They
// are part of the file format, not secrets: every reader of those files holds them.
constexpr uint8_t STRING_KEY[8] = {0x74, 0x72, 0x6F, 0x76, 0x2D, 0x6B, 0x65, 0x79};
constexpr uint8_t STRING_IV[8] = {0x53, 0x54, 0x52, 0x54, 0x42, 0x4C, 0x49, 0x56};

// Writes the tag's four characters (a zero byte as "\0") into out, e.g. "CAB\0".
void tag_name(uint32_t tag, char out[9]);
