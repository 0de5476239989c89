// The test helpers themselves: a child is reaped and its output read, and Xvfb comes up.
#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/xvfb.h"

using namespace std::chrono_literals;

TEST(TestSupport, RunCapturesOutputAndExitCode) {
  auto r = vn::testing::run({{"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}});
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
}

TEST(TestSupport, XvfbStartsOnItsOwnDisplay) {
  vn::testing::Xvfb x(640, 480);
  ASSERT_EQ(x.display().front(), ':');
  auto r = vn::testing::run({{"/usr/bin/xdpyinfo", "-display", x.display()}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("640x480"), std::string::npos);
}
