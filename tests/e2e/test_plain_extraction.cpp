// Packages of plain files, built by the builder library, extracted by the real stub.
#include <gtest/gtest.h>

#include "support/e2e_support.h"

TEST(PlainExtraction, SmallTreeRoundTrip) {
    TempDir src, work;
    make_dirs(src / "a/b");
    write_text(src / "a/b/hello.txt", "hello, world\n");
    write_text(src / "top.txt", "top");
    const std::string pkg = work / "pkg";
    pack_folder(src.path, linux_stub(), pkg);
    make_dirs(work / "out");
    RunResult r = run_package(pkg, {"/kvt_o" + work.path + "/out/x"}, work.path);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(tree_differences(describe_tree(src.path), describe_tree(work / "out/x")), "");
}
