// Compiled help files: recognised, so that the report can say why they stay plain.  Their
// stage rebuilds them through the system's storage object, and only that same object can
// show the builder that the rebuild gives the file back; a builder without it (Linux)
// stores them as they are.
#include "builder/analysers/core/analyser_table.h"

#include "common/bytes.h"

namespace {

constexpr uint8_t CHM_SIGNATURE[4] = {'I', 'T', 'S', 'F'};
constexpr size_t CHM_HEADER_MIN = 0x38; // signature, version, header length, … up to the directory offsets

} // namespace

bool chm_recognise(std::span<const uint8_t> bytes) {
    if (bytes.size() < CHM_HEADER_MIN) return false;
    for (size_t i = 0; i < sizeof CHM_SIGNATURE; i++)
        if (bytes[i] != CHM_SIGNATURE[i]) return false;
    const uint32_t version = get_le32(bytes.data() + 4);
    return version == 2 || version == 3;
}

void chm_plan(std::span<const uint8_t>, const AnalyserRun&, AnalyserResult* result) { result->file_of_format = true; }
