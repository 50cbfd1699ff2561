// The --record TAG[:INSTANCE]=TEXT|@FILE argument of the builder's tools.
#pragma once

#include <string>

#include "builder/package/package_writer.h"

// Parses a tag: four characters with "\0" for a zero byte ("OS\0\0", "CAB\0"), or a
// number (13, 0x0D).  False when it is neither.
bool parse_tag(const std::string& text, uint32_t* tag);
// Parses the whole argument into a record.  TEXT is stored with a terminating zero;
// @FILE stores the file's bytes.  False with a message in *error.
bool parse_record_argument(const std::string& arg, PackRecord* record, std::string* error);
