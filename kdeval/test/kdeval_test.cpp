// kdeval end to end: densities worked out by hand, layouts, and every refusal.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "program_runner.h"

namespace {

using testsupport::run_program;
using testsupport::ScratchDir;

// What kdeval prints for a density: rounded to float, six decimals.
std::string line_of(double density) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%f\n", static_cast<double>(static_cast<float>(density)));
  return buf;
}

// The kernel normalisation of one dimension with bandwidth h, with the program's constants.
double norm1(double h) { return std::pow(3.141593, -0.5) / (1.414214 * static_cast<float>(h)); }

// Runs kdeval in a fresh folder and returns the contents of "out.dat". Standard error must equal
// err exactly, so by default a run has to be silent. The checks are EXPECT rather than ASSERT
// because ASSERT can only be used in functions returning void.
std::string run_ok(const std::string &setup, const std::string &err = "") {
  ScratchDir dir;
  dir.write("setup.dat", setup);
  const auto r = run_program(KDEVAL_EXE, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, err);
  EXPECT_EQ(r.out, "");
  return dir.read("out.dat");
}

TEST(Kdeval, DensitiesWorkedOutByHand) {
  struct Case {
    const char *name;
    std::string setup;
    std::string expected;
    std::string err = "";  // standard error
  };
  const double s1 = 1.414214 * 0.5;  // scaled bandwidth for h = 0.5
  // In the case of two sources at 0 and 1, the target at 0 has distances 0 and 1 and the target at
  // 2 has distances 2 and 1. (1 / s1)^2 is about 2 and (2 / s1)^2 about 8, so the kernel sums are
  // 1 + exp(-2) and exp(-8) + exp(-2), each then divided by the 2 sources.
  const Case cases[] = {
      {"one source on one target", "1 1 1\n1.0\n0.25\n0.25\n", line_of(norm1(1.0))},
      {"bandwidth doubled halves it", "1 1 1\n2.0\n0.25\n0.25\n", line_of(norm1(2.0))},
      {"second dimension multiplies", "1 1 2\n1.0 0.5\n3 4\n3 4\n", line_of(norm1(1.0) * norm1(0.5))},
      {"two sources, two targets",
       "2 2 1\n0.5\n0 1\n0 2\n",
       line_of(norm1(0.5) * (1.0 + std::exp(-(1 / s1) * (1 / s1))) / 2) +
           line_of(norm1(0.5) * (std::exp(-(2 / s1) * (2 / s1)) + std::exp(-(1 / s1) * (1 / s1))) / 2)},
      // (0.4/0.1)^10 is large enough that 3.141593 against pi and 1.414214 against the root of
      // two each move the float that is printed
      {"ten dimensions, the program's rounded constants", "1 1 10\n0.1 0.1 0.1 0.1 0.1 0.1 0.1 0.1 0.1 0.1\n0 0 0 0 0 0 0 0 0 0\n0 0 0 0 0 0 0 0 0 0\n",
       line_of([] {
         // The exponent is -d / 2 for d = 10. Dividing by one scaled bandwidth at a time follows
         // the program's own order of operations, and the bandwidth goes through float as it does
         // in norm1.
         double c = std::pow(3.141593, -5.0);
         for (int k = 0; k < 10; ++k) c /= 1.414214 * static_cast<float>(0.1);
         return c;
       }())},
      {"far target prints zero", "1 1 1\n0.1\n0\n100\n", "0.000000\n"},
      {"no targets: empty file", "3 0 2\n1 1\n0 0 1 1 2 2\n", ""},
      {"numbers after the last are ignored, and said to be", "1 1 1\n1.0\n0.25\n0.25\n9 9 junk", line_of(norm1(1.0)),
       "setup.dat: 3 more numbers after the target rows were not read; the counts at the top of the file may not "
       "match what it holds\n"},
  };
  for (const auto &c : cases) EXPECT_EQ(run_ok(c.setup, c.err), c.expected) << c.name;
}

TEST(Kdeval, LineBreaksCarryNoMeaning) {
  const std::string rows = "3 2 2\n0.7 1.3\n0.1 0.2\n0.4 -0.3\n1.1 0.9\n0.2 0.1\n-0.5 0.6\n";
  std::string one_line = rows, one_per_line = rows;
  // Every line break becomes a space, the last one included, so the whole setup sits on a single
  // line without a final newline.
  for (char &ch : one_line) ch = ch == '\n' ? ' ' : ch;
  for (char &ch : one_per_line) ch = ch == ' ' ? '\n' : ch;
  const std::string expected = run_ok(rows);
  EXPECT_EQ(run_ok(one_line), expected);
  // Trailing blanks, tabs and carriage returns must not count as unread numbers: run_ok would fail
  // on the message about them.
  EXPECT_EQ(run_ok(one_per_line + "\t\r\n"), expected);
}

TEST(Kdeval, RefusesBadInputAndKeepsOldOutput) {
  struct Case {
    const char *name;
    const char *setup;  // nullptr: no setup.dat at all
    const char *says;   // part of the message
  };
  // Each setup breaks one rule, and the expected text shows that the right check refused it.
  // 4294967297 is 2^32 + 1, which would wrap to a valid count of 1 if it were cut to 32 bits. The
  // huge source count asks for 2147483647 x 10 coordinates from a file that holds two, and must
  // end in the ordinary message about source coordinates.
  const Case cases[] = {
      {"missing file", nullptr, "setup.dat"},
      {"ends in the sources", "2 1 1\n1.0\n0.5\n", "source coordinates"},
      {"ends in the targets", "1 2 1\n1.0\n0.5 0.5\n", "expected 2"},
      {"ends before the bandwidths", "1 1 2\n1.0\n", "bandwidths"},
      {"not a number", "1 1 1\n1.0\nabc\n0\n", "abc"},
      {"real where an integer belongs", "1.5 1 1\n1.0\n0\n0\n", "1.5"},
      {"integer out of range", "1 4294967297 1\n1.0\n0\n0\n", "4294967297"},
      {"negative source count", "-1 1 1\n1.0\n0\n", "negative"},
      {"negative target count", "1 -2 1\n1.0\n0\n", "negative"},
      {"dimension 0", "1 1 0\n", "dimension"},
      {"dimension 11", "1 1 11\n", "dimension"},
      {"no sources", "0 1 1\n1.0\n0\n", "no sources"},
      {"zero bandwidth", "1 1 1\n0\n0\n0\n", "bandwidth"},
      {"negative bandwidth", "1 1 1\n-1\n0\n0\n", "bandwidth"},
      {"infinite bandwidth", "1 1 1\ninf\n0\n0\n", "bandwidth"},
      {"NaN bandwidth", "1 1 1\nnan\n0\n0\n", "bandwidth"},
      {"infinite source", "1 1 1\n1\ninf\n0\n", "source 1"},
      {"NaN target", "1 2 2\n1 1\n0 0\n0 0 1 nan\n", "target 2, coordinate 2"},
      {"huge count in a short file", "2147483647 1 10\n1 1 1 1 1 1 1 1 1 1\n0 0\n", "source coordinates"},
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    // Without a setup the folder holds only the old output, which must survive that refusal too.
    if (c.setup != nullptr) dir.write("setup.dat", c.setup);
    dir.write("out.dat", "old results\n");
    const auto r = run_program(KDEVAL_EXE, dir);
    EXPECT_EQ(r.status, 2) << c.name;
    EXPECT_TRUE(testsupport::one_line(r.err)) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find("setup.dat"), std::string::npos) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(dir.read("out.dat"), "old results\n") << c.name;
    // Nothing besides these two names may remain, so a refused run leaves no partial output under
    // another name.
    EXPECT_EQ(dir.other_files({"setup.dat", "out.dat"}), "") << c.name;
  }
}

TEST(Kdeval, UnwritableOutputIsReported) {
  ScratchDir dir;
  // The setup is valid, so the failure can only come from writing the output.
  dir.write("setup.dat", "1 1 1\n1.0\n0\n0\n");
  std::filesystem::create_directory(dir.path() / "out.dat");  // a folder where the file should go
  const auto r = run_program(KDEVAL_EXE, dir);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("out.dat"), std::string::npos) << r.err;
  // The folder must still be there: the program may neither remove it nor put a file in its place.
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "out.dat"));
}

}  // namespace
