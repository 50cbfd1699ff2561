#include "stages/core/stage_table.h"

#include <iterator>

#include "common/error.h"
#include "package/format.h"
#include "stages/archive/cabinet_stage.h"
#include "stages/archive/chm_stage.h"
#include "stages/archive/compound_stage.h"
#include "stages/archive/gif_stage.h"
#include "stages/archive/string_table_stage.h"
#include "stages/archive/szdd_stage.h"
#include "stages/core/pass_through.h"
#include "stages/deflate/any_deflate_stage.h"
#include "stages/deflate/iscab_stage.h"
#include "stages/deflate/png_stage.h"
#include "stages/deflate/zip_stage.h"
#include "stages/image/jpeg_bitmap.h"
#include "stages/deflate/zlib_stage.h"

namespace {

using Rule = StageRecordRule;
// A missing record the rebuild handles itself.
constexpr StageRecordMissing NOT_FATAL = {0, 0, 0};

// Every type a package may name, in type order.  A type whose rebuild is not built in
// yet ends the run like an unknown one.
constexpr StageTypeRow STAGE_TYPES[] = {
    // type                tag       module name                              rebuild               record            missing   alone
    {STAGE_CHM,            TAG_CHM,  21, "compiled help file",             chm_rebuild,          Rule::FIRST,         NOT_FATAL, true},
    {STAGE_CABINET,        TAG_CAB,  22, "cabinet",                        cabinet_rebuild,      Rule::FROM_INPUT,    NOT_FATAL},
    {STAGE_COMPOUND,       TAG_OLE,  23, "compound file",                  compound_rebuild,     Rule::BY_START,      {23, 226, 13}},
    {STAGE_ZLIB,           TAG_ZLIB, 25, "zlib streams",                   zlib_streams_rebuild, Rule::BY_START,      {25, 211, CODE_BAD_DATA}},
    {STAGE_PNG,            TAG_PNG,  27, "PNG",                            png_rebuild,          Rule::BY_START,      {27, 205, CODE_BAD_DATA}},
    {STAGE_PASS_THROUGH,   0,        28, "pass-through",                   pass_through_rebuild, Rule::NONE,          NOT_FATAL},
    {STAGE_JPEG_BITMAP,    0,        28, "bitmap from JPEG",               jpeg_bitmap_rebuild,  Rule::NONE,          NOT_FATAL},
    // Read through a record source: a missing record is the source's (67, 32).
    {STAGE_ISCAB6,         TAG_ISC6, 31, "InstallShield cabinet 6",        iscab6_rebuild,       Rule::INSTANCE_ZERO, {67, 32, CODE_INTERNAL}, true},
    {STAGE_ISCAB5,         TAG_ISC5, 32, "InstallShield cabinet 5",        iscab5_rebuild,       Rule::INSTANCE_ZERO, {67, 32, CODE_INTERNAL}, true},
    // The record lookup of this type has always been the record source's: (67, 32).
    {STAGE_ZIP,            TAG_ZIP,  33, "ZIP archive or deflate streams", zip_rebuild,          Rule::BY_START,      {67, 32, CODE_INTERNAL}},
    {STAGE_GIF,            TAG_GIF,  34, "GIF",                            gif_rebuild,          Rule::FIRST,         {34, 814, CODE_BAD_DATA}},
    {STAGE_STRING_TABLE,   0,        36, "encrypted string table",         string_table_rebuild, Rule::NONE,          NOT_FATAL},
    {STAGE_SZDD,           0,        46, "SZDD file",                      szdd_rebuild,         Rule::NONE,          NOT_FATAL},
    {STAGE_ANY_DEFLATE,    TAG_ANYD, 48, "deflate from any encoder",       any_deflate_rebuild,  Rule::BY_START,      {48, 400, CODE_BAD_DATA}},
};

static_assert(std::size(STAGE_TYPES) <= MAX_STAGE_TYPES);

} // namespace

const StageTypeRow* find_stage_type(uint32_t type) {
    for (const StageTypeRow& t : STAGE_TYPES)
        if (t.type == type) return &t;
    return nullptr;
}

const StageTypeRow* stage_type_rows(size_t* count) {
    *count = std::size(STAGE_TYPES);
    return STAGE_TYPES;
}

size_t stage_type_index(const StageTypeRow* row) { return static_cast<size_t>(row - STAGE_TYPES); }
