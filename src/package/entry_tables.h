// The package's file and directory tables: five parallel tables with one row per entry
// (file, empty file or directory) in package order.
#pragma once

#include <cstdint>

#include "common/grow_array.h"

struct ByteStream;

struct EntryTables {
    GrowArray names;           // char* (one path component each)
    GrowValueArray attributes; // low 24 bits: Windows attributes; 0x10 directory; 0x1000000 empty file
    GrowValueArray data_sizes; // one row per data file; the scheduler adjusts rows
    GrowArray times;           // uint64_t* (FILETIME of the last write), 8-byte heap blocks
    GrowValueArray parents;    // 1-based parent entry, 0 for the top level; row 0 is 0
    uint16_t max_dir_path_length;
    uint16_t max_file_path_length;
};

extern EntryTables g_entries;

inline uint32_t entry_count() { return g_entries.attributes.count; }
inline const char* entry_name(uint32_t i) { return static_cast<const char*>(g_entries.names.items[i]); }
inline uint32_t entry_attributes(uint32_t i) { return g_entries.attributes.items[i]; }
inline uint64_t entry_time(uint32_t i) { return *static_cast<const uint64_t*>(g_entries.times.items[i]); }
inline uint32_t entry_parent(uint32_t i) { return g_entries.parents.items[i]; }
inline bool entry_is_directory(uint32_t i) { return (entry_attributes(i) & 0x10) != 0; }
inline bool entry_is_empty_file(uint32_t i) { return (entry_attributes(i) & 0x1000000) != 0; }
inline bool entry_is_data_file(uint32_t i) { return (entry_attributes(i) & 0x1000010) == 0; }

// Readers used by read_package_tables; each reads from the source its selector named.
// Names: the encoding byte (and with 9 the two longest paths), then count names.
// Encodings 3 and 4 (two-byte characters) are refused with (1, 583, 6702).
void read_entry_names(ByteStream* src, uint32_t count);
void read_entry_attributes(ByteStream* src, uint32_t count);
void read_entry_data_sizes(ByteStream* src, uint32_t count); // needs the attributes
void read_entry_times(ByteStream* src, uint32_t count);
void read_entry_parents(ByteStream* src, uint32_t count);

// Frees the times and the names, last first (the value tables stay).
void release_entry_tables();
