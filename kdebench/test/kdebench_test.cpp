// kdebench end to end: the two columns, the progress lines, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "program_runner.h"

namespace {

using testsupport::run_program;
using testsupport::ScratchDir;

// The complete standard output of a successful run, compared as one string, so an extra, missing
// or reordered line fails. Pass numbers start at 0, and the direct passes all finish before the
// first transform.
const std::string kProgress =
    "Direct 0\nDirect 1\nDirect 2\nDirect 3\nDirect 4\nDirect 5\nDirect 6\nDirect 7\nDirect 8\nDirect 9\n"
    "Fast 0\nFast 1\nFast 2\nFast 3\nFast 4\nFast 5\nFast 6\nFast 7\nFast 8\nFast 9\n";

// One row of "out.dat". Narrowing to float before printing repeats the program's own rounding, so
// rows can be compared as text; formatting the double directly could change the last decimals.
std::string pair_line(double a, double b) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%f   %f\n", static_cast<double>(static_cast<float>(a)),
                static_cast<double>(static_cast<float>(b)));
  return buf;
}

TEST(Kdebench, OneSourceOnOneTarget) {
  ScratchDir dir;
  dir.write("setup.dat", "1 1 1\n0.5\n2.0\n2.0\n");
  const auto r = run_program(KDEBENCH_EXE, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kProgress);
  EXPECT_EQ(r.err, "");
  // Source and target coincide, so the kernel is exp(0) = 1: ten direct passes add up to 10, one
  // transform gives 1. With s about 0.707107 the row holds about 7.97885 and 0.79788.
  const double s = 1.4142135623730951 * 0.5;
  EXPECT_EQ(dir.read("out.dat"), pair_line(10.0 / 1 / s * 0.5641896, 1.0 / 1 / s * 0.5641896));
}

TEST(Kdebench, DirectColumnIsTenTimesTheFastOne) {
  std::mt19937 gen(7);
  std::normal_distribution<double> normal(0.0, 1.0);
  const int n = 400, m = 300;
  std::ostringstream setup;
  setup << n << " " << m << " 1\n0.3\n";
  std::vector<double> points;  // as the program reads them: the text's nearest float
  for (int i = 0; i < n + m; ++i) {
    std::ostringstream token;
    token << normal(gen);
    // The stream writes six significant digits, so the point is taken back from that text; keeping
    // the generated double would sum over slightly different points than the program reads.
    points.push_back(std::strtof(token.str().c_str(), nullptr));
    setup << token.str() << "\n";
  }
  ScratchDir dir;
  dir.write("setup.dat", setup.str());
  const auto r = run_program(KDEBENCH_EXE, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kProgress);

  // The kernel density at each target, straight from the bandwidth h: the direct column holds
  // ten times it, the fast column once, within the transform's 1 %.
  const double h = static_cast<float>(0.3);
  std::istringstream out(dir.read("out.dat"));
  double a = 0, b = 0;
  int j = 0;
  while (out >> a >> b) {
    ASSERT_LT(j, m);
    // Sources fill the first n entries of points, targets the m after them.
    const double y = points[static_cast<std::size_t>(n + j)];
    double sum = 0.0;
    for (int i = 0; i < n; ++i) sum += std::exp(-(y - points[i]) * (y - points[i]) / (2 * h * h));
    const double density = sum / n / (std::sqrt(2.0 * 3.14159265358979) * h);
    // The absolute 1e-6 covers rounding to six printed decimals, the relative part the float
    // narrowing and the program's rounded constant.
    EXPECT_NEAR(a, 10 * density, 2e-6 * 10 * density + 1e-6) << "target " << j;
    EXPECT_NEAR(b, density, 0.01 * density + 1e-6) << "target " << j;
    // A fast value 1 % low gives 10 / 0.99 = 10.101, still inside 10 ± 0.11.
    EXPECT_NEAR(a / b, 10.0, 10.0 * 0.011) << "target " << j;
    ++j;
  }
  // The loop also stops at text that is not a number, so the row count is checked separately.
  EXPECT_EQ(j, m);
}

TEST(Kdebench, NoTargetsStillRunsAllPasses) {
  ScratchDir dir;
  dir.write("setup.dat", "2 0 1\n1.0\n0.5 1.5\n");
  const auto r = run_program(KDEBENCH_EXE, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kProgress);
  EXPECT_TRUE(dir.exists("out.dat"));
  EXPECT_EQ(dir.read("out.dat"), "");
}

TEST(Kdebench, RefusesBadInputAndKeepsOldOutput) {
  struct Case {
    const char *name;
    const char *setup;
    const char *says;
  };
  const Case cases[] = {
      {"two dimensions", "1 1 2\n1 1\n0 0\n0 0\n", "dimension must be 1 (this program works in one dimension), found 2"},
      {"negative target count", "1 -1 1\n1\n0\n", "target count must not be negative, found -1"},
      {"no sources", "0 1 1\n1\n0\n", "no sources"},
      {"zero bandwidth", "1 1 1\n0\n0\n0\n", "bandwidth"},
      {"NaN bandwidth", "1 1 1\nnan\n0\n0\n", "bandwidth"},
      {"infinite coordinate", "1 1 1\n1\n0\n-inf\n", "target 1, coordinate 1: expected a finite number, found -inf"},
      {"file ends early", "3 3 1\n1\n0 1 2\n0\n", "target coordinates"},
  };
  // The input is refused before the first pass, hence the empty standard output. The old "out.dat"
  // is planted first to show that it survives, and no other file may be left behind.
  for (const auto &c : cases) {
    ScratchDir dir;
    dir.write("setup.dat", c.setup);
    dir.write("out.dat", "old results\n");
    const auto r = run_program(KDEBENCH_EXE, dir);
    EXPECT_EQ(r.status, 2) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_TRUE(testsupport::one_line(r.err)) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find("setup.dat"), std::string::npos) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(dir.read("out.dat"), "old results\n") << c.name;
    EXPECT_EQ(dir.other_files({"setup.dat", "out.dat"}), "") << c.name;
  }
}

}  // namespace
