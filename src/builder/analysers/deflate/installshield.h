// InstallShield cabinets among a package's files: a header file ("ISc(" with bit 24 of
// its version word) and the data volumes beside it.  A cabinet whose every file the
// type-11 or type-12 stage gives back exactly becomes that stage: the header entry's
// input is the files' uncompressed data, the volumes leave the entry table, since the
// stage writes them.  Anything the stage cannot reproduce (another encoder, split files,
// gaps, trailing bytes or reordered data in a volume, a second cabinet using the same
// volume) leaves every file of the cabinet plain.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "builder/package/package_writer.h"

struct IscabVolume {
    std::string path;   // relative path in the package, "/"-separated
    std::vector<uint8_t> bytes;
};

// What one cabinet becomes.
struct IscabPlan {
    uint32_t type = 0;              // 11 or 12
    std::vector<uint8_t> input;     // the stage's input
    std::vector<uint8_t> record;    // its ISC6 / ISC5 record
    std::vector<size_t> volumes;    // entries the stage writes (indices into the entries)
    uint32_t files = 0;             // cabinet files rebuilt
    uint64_t packed_bytes = 0;      // their bytes in the volumes
};

// True when bytes look like a cabinet header of either version.
bool is_iscab_header(const std::vector<uint8_t>& bytes);

// The plan for the cabinet whose header is header (of entry header_entry) with the
// volumes named, verified by running the stage's rebuild on memory; false with the
// reason in *why when the cabinet must stay plain.  volume_of(name) finds the volume
// with that file name beside the header: its entry index and bytes, or false.
bool plan_iscab(const std::vector<uint8_t>& header, const std::string& header_path,
                const std::function<bool(const std::string& name, size_t* entry, std::vector<uint8_t>* bytes)>& volume_of,
                IscabPlan* plan, std::string* why);

// Plans every cabinet among plan's data files (from their sources): each header whose
// cabinet plan_iscab accepts, with volumes no other cabinet takes.  The volumes leave
// plan->entries (later entries and parents renumbered); *by_entry gets each header's plan
// under its new entry index, and *notes one line per header left plain, with the reason.
// False with a message when a file cannot be read.
bool plan_iscab_cabinets(PackagePlan* plan, std::map<size_t, IscabPlan>* by_entry, std::vector<std::string>* notes,
                         std::string* error);
