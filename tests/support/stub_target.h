// Which stub a test package runs on, and what the tests that run it on both share: the
// stub's file, the package's name, the fixture that skips the Windows runs where the
// Windows build or wine is missing, and the parameters of a table of cases run on both.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "support/e2e_support.h"

enum class Target { linux_stub, windows_stub };

inline bool windows(Target t) { return t == Target::windows_stub; }
inline std::string stub_for(Target t) { return windows(t) ? win32_stub() : linux_stub(); }
// A Windows package must end in .exe for wine to start it.
inline std::string package_name(Target t) { return windows(t) ? "pkg.exe" : "pkg"; }

inline Target target_of(Target t) { return t; }
template <class... Rest>
Target target_of(const std::tuple<Target, Rest...>& param) { return std::get<0>(param); }

// Param is the Target, or a tuple whose first element is.  A derived fixture that has a
// SetUp of its own calls this one first and returns when IsSkipped().
template <class Param>
class StubTest : public ::testing::TestWithParam<Param> {
protected:
    void SetUp() override {
        if (windows(target()) && !wine_available()) GTEST_SKIP() << "no Windows build or no wine";
    }
    Target target() const { return target_of(this->GetParam()); }
};

// A suite of StubTest<Target> instantiated on every stub: Linux/SUITE.* and Wine/SUITE.*.
#define INSTANTIATE_ON_EVERY_STUB(suite)                                                    \
    INSTANTIATE_TEST_SUITE_P(Linux, suite, ::testing::Values(Target::linux_stub));         \
    INSTANTIATE_TEST_SUITE_P(Wine, suite, ::testing::Values(Target::windows_stub))

// A table of cases (each with a `name`) run on one stub: the parameters are (target,
// index into the table).
using CaseParam = std::tuple<Target, size_t>;
using StubCaseTest = StubTest<CaseParam>;

inline auto cases_on(Target t, size_t count) {
    return ::testing::Combine(::testing::Values(t), ::testing::Range<size_t>(0, count));
}

// The test names of a table: its cases' names.
template <class Case, size_t N>
auto case_names(const Case (&cases)[N]) {
    return [&cases](const ::testing::TestParamInfo<CaseParam>& info) {
        return std::string(cases[std::get<1>(info.param)].name);
    };
}

// A suite of StubCaseTest over the table cases, instantiated on every stub and named after
// the cases: Linux/SUITE.TEST/NAME and Wine/SUITE.TEST/NAME.
#define INSTANTIATE_CASES_ON_EVERY_STUB(suite, cases)                                                       \
    INSTANTIATE_TEST_SUITE_P(Linux, suite, cases_on(Target::linux_stub, std::size(cases)), case_names(cases)); \
    INSTANTIATE_TEST_SUITE_P(Wine, suite, cases_on(Target::windows_stub, std::size(cases)), case_names(cases))
