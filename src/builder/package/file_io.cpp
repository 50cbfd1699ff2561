/*
 * Reads the files behind a package into memory, or opens them for the caller, and turns each
 * failure into a message that begins with the path. Both readers fetch the stream's error before
 * closing it; the entry reader also holds the file to the size recorded in the entry.
 */
#include "builder/package/file_io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "builder/host/host.h"

bool read_whole_file(const std::string& path, std::vector<uint8_t>* data, std::string* error) {
    FILE* f = host_fopen(path, "rb");
    if (!f) {
        *error = path + ": " + strerror(errno);
        return false;
    }
    std::vector<uint8_t> bytes;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    // A count of 0 from fread does not tell the end of the file from an error, and errno must be
    // taken before fclose, which may overwrite it.
    const int failure = ferror(f) ? errno : 0;
    fclose(f);
    if (failure) {
        *error = path + ": cannot be read: " + strerror(failure);
        return false;
    }
    *data = std::move(bytes);
    return true;
}

FILE* open_entry_source(const PackEntry& e, std::string* error) {
    FILE* f = host_fopen(e.source, "rb");
    if (!f) {
        if (errno == ENOENT)
            *error = e.source + ": went away while the package was built (" + strerror(errno) + ")";
        else
            *error = e.source + ": cannot be opened: " + strerror(errno);
    }
    return f;
}

bool read_entry_source(const PackEntry& e, std::vector<uint8_t>* data, std::string* error) {
    FILE* f = open_entry_source(e, error);
    if (!f) return false;
    data->resize(e.size);
    // An empty entry skips fread, but the probe below still runs, so a file that grew from 0 bytes
    // to 1 is caught.
    const size_t got = e.size ? fread(data->data(), 1, e.size, f) : 0;
    const int failure = ferror(f) ? errno : 0;
    // One byte more than the scan saw is a file that grew.
    const bool longer = !failure && fgetc(f) != EOF;
    fclose(f);
    if (failure) {
        *error = e.source + ": cannot be read: " + strerror(failure);
        return false;
    }
    if (got != e.size || longer) {
        *error = e.source + ": changed while the package was built (" +
                 (longer ? "it grew past the " + std::to_string(e.size) + " bytes the scan saw"
                         : "cut short: " + std::to_string(got) + " of " + std::to_string(e.size) + " bytes") +
                 ")";
        return false;
    }
    return true;
}
