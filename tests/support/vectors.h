// Where the recorded zlib outputs (the deflate vectors) are, and what a test that needs
// them does when they are not there.  They live outside the repository, in the shared
// folder beside the checkout (../shared/vectors); TROV_VECTORS_DIR names another folder,
// from the environment at run time or from the build.
//
// They guard bit-exactness, so a test without them fails, saying where they are expected;
// a build configured with -DTROV_VECTORS_OPTIONAL=ON lets every such test skip instead.
// Either way all of them agree.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>

namespace testsupport {

inline std::filesystem::path vectors_dir() {
    if (const char* env = std::getenv("TROV_VECTORS_DIR"); env != nullptr && *env != '\0') return env;
    return std::filesystem::path(TROV_VECTORS_DIR).lexically_normal();
}

// Empty when every named file (relative to vectors_dir()) is there; otherwise the message.
inline std::string missing_vectors(std::initializer_list<const char*> files) {
    const std::filesystem::path dir = vectors_dir();
    for (const char* f : files) {
        if (std::filesystem::is_regular_file(dir / f)) continue;
        return "the zlib vectors are expected in " + dir.string() + " (" + f +
               " is not there): put the shared folder beside the checkout, or name the vectors' folder in "
               "TROV_VECTORS_DIR; " +
               (TROV_VECTORS_OPTIONAL ? "this build lets the vector tests skip (TROV_VECTORS_OPTIONAL)"
                                      : "a build configured with -DTROV_VECTORS_OPTIONAL=ON skips the vector tests "
                                        "instead");
    }
    return "";
}

} // namespace testsupport

// Ends the test unless the named vector files are there: a failure, or a skip in a build
// with TROV_VECTORS_OPTIONAL.
#define TROV_REQUIRE_VECTORS(...)                                                          \
    if (const std::string missing_ = testsupport::missing_vectors({__VA_ARGS__}); !missing_.empty()) { \
        if (TROV_VECTORS_OPTIONAL)                                                         \
            GTEST_SKIP() << missing_;                                                      \
        else                                                                               \
            FAIL() << missing_;                                                            \
    }
