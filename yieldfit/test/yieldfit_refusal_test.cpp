// yieldfit refuses what has no meaningful estimate, and reports a yield without a maximum.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "program_runner.h"
#include "reference_estimate.h"

namespace {

using testsupport::run_program;
using testsupport::ScratchDir;

// counts, then lower, upper, bandwidth, mean, width (d = 1), then the rows
std::string file1(const std::string &counts, const std::string &vectors, const std::string &rows) {
  // The five vectors may share one line because the program takes numbers in sequence, whatever
  // the line breaks between them.
  return counts + "\n" + vectors + "\n" + rows + "\n";
}

// Each of these setups must be turned down before anything is printed: status 2, empty standard
// output, and a single line that names the file and the trouble.
TEST(YieldfitRefusal, InputsWithoutMeaningfulEstimate) {
  struct Case {
    const char *name;
    std::string setup;
    // A fragment of the message, not the whole of it, so wording around it may change without
    // breaking the case.
    const char *says;
  };
  // Valid values, so that a case built on them fails only for the one thing it changes.
  const std::string ok_vectors = "0 1 0.3 0.5 0.1";
  // With the counts 3 and 2 the first three numbers are reference rows and the last two data rows.
  // The case that asks for four data rows needs seven numbers and runs out after these five.
  const std::string ok_rows = "0.2 0.4 0.6 0.5 0.55";
  // The setups for a bad dimension end after the counts, so the refusal has to come before any
  // vector is read. In the case without probability in the box the mean lies 990 widths beyond the
  // upper bound, where the normal probability underflows to 0. The huge count announces 2147483647
  // rows of ten values in a file that holds two numbers at that point, and the message must be
  // about the reference rows.
  const Case cases[] = {
      {"dimension 0", "3 2 0 0 1\n", "dimension must be 1 to 10, found 0"},
      {"dimension 11", "3 2 11 0 1\n", "dimension must be 1 to 10, found 11"},
      {"negative reference count", file1("-3 2 1 0 1", ok_vectors, ok_rows), "reference count must not be negative, found -3"},
      {"negative data count", file1("3 -2 1 0 1", ok_vectors, ok_rows), "data count must not be negative, found -2"},
      {"infinite lower bound", file1("3 2 1 0 1", "-inf 1 0.3 0.5 0.1", ok_rows), "lower bound of dimension 1 must be finite, found -inf"},
      {"NaN upper bound", file1("3 2 1 0 1", "0 nan 0.3 0.5 0.1", ok_rows), "upper bound of dimension 1 must be finite, found nan"},
      {"lower bound equal to upper", file1("3 2 1 0 1", "1 1 0.3 0.5 0.1", ok_rows), "below its upper bound, found 1 and 1"},
      {"lower bound above upper", file1("3 2 1 0 1", "1 0.5 0.3 0.5 0.1", ok_rows), "found 1 and 0.5"},
      {"zero signal width", file1("3 2 1 0 1", "0 1 0.3 0.5 0", ok_rows), "signal width of dimension 1 must be a positive finite number, found 0"},
      {"negative signal width", file1("3 2 1 0 1", "0 1 0.3 0.5 -0.25", ok_rows), "signal width of dimension 1 must be a positive finite number, found -0.25"},
      {"infinite signal width", file1("3 2 1 0 1", "0 1 0.3 0.5 inf", ok_rows), "found inf"},
      {"NaN signal mean", file1("3 2 1 0 1", "0 1 0.3 nan 0.1", ok_rows), "signal mean of dimension 1 must be finite, found nan"},
      {"negative given bandwidth", file1("3 2 1 0 1", "0 1 -0.5 0.5 0.1", ok_rows), "bandwidth of dimension 1 must be a positive finite number (or the first one 0 for automatic bandwidths), found -0.5"},
      {"NaN given bandwidth", file1("3 2 1 0 1", "0 1 nan 0.5 0.1", ok_rows), "bandwidth of dimension 1 must be a positive finite number (or the first one 0 for automatic bandwidths), found nan"},
      {"infinite second bandwidth", "3 1 2 0 1\n0 0\n1 1\n0.3 inf\n0.5 0.5\n0.1 0.1\n0.2 0.2 0.4 0.4 0.6 0.6\n0.5 0.5\n",
       "bandwidth of dimension 2 must be a positive finite number (or the first one 0 for automatic bandwidths), found inf"},
      {"zero second bandwidth after a given first",
       "3 1 2 0 1\n0 0\n1 1\n0.5 0\n0.5 0.5\n0.1 0.1\n0.2 0.2 0.4 0.4 0.6 0.6\n0.5 0.5\n",
       "bandwidth of dimension 2 must be a positive finite number (or the first one 0 for automatic bandwidths), found 0"},
      {"signal with no probability in the box", file1("3 2 1 0 1", "0 1 0.3 100 0.1", ok_rows), "no probability inside the box (its probability there computes to 0)"},
      {"reference row on the lower bound", file1("3 2 1 0 1", ok_vectors, "0.2 0 0.6 0.5 0.55"),
       "reference row 2, coordinate 1: 0 is not strictly inside (0, 1)"},
      {"data row beyond the upper bound", file1("3 2 1 0 1", ok_vectors, "0.2 0.4 0.6 0.5 1.5"),
       "data row 2, coordinate 1: 1.5 is not strictly inside (0, 1)"},
      {"data row outside in its second coordinate",
       "3 1 2 0 1\n0 -1\n1 1\n0.5 0.5\n0.5 0\n0.1 0.1\n0.2 0.2 0.4 0.4 0.6 0.6\n0.5 -1.5\n",
       "data row 1, coordinate 2: -1.5 is not strictly inside (-1, 1)"},
      {"no reference rows, automatic bandwidths", file1("0 2 1 0 1", "0 1 0 0.5 0.1", "0.5 0.55"),
       "automatic bandwidths need at least 2 reference rows, found 0"},
      {"one reference row, automatic bandwidths", file1("1 2 1 0 1", "0 1 0 0.5 0.1", "0.2 0.5 0.55"),
       "at least 2 reference rows"},
      {"one reference row, bootstrap", file1("1 2 1 10 1", ok_vectors, "0.2 0.5 0.55"), "at least 2 reference rows"},
      {"file ends in the data rows", file1("3 4 1 0 1", ok_vectors, ok_rows), "data rows"},
      {"word instead of a count", "3 two 1 0 1\n", "two"},
      {"count beyond 32 bits", "3 2 1 0 99999999999\n", "99999999999"},
      {"huge count in a short file",
       "2147483647 2 10 0 1\n0 0 0 0 0 0 0 0 0 0\n1 1 1 1 1 1 1 1 1 1\n0.3 0.3 0.3 0.3 0.3 0.3 0.3 0.3 0.3 0.3\n"
       "0.5 0.5 0.5 0.5 0.5 0.5 0.5 0.5 0.5 0.5\n0.1 0.1 0.1 0.1 0.1 0.1 0.1 0.1 0.1 0.1\n0.5 0.5\n",
       "reference rows"},
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    dir.write("setup.dat", c.setup);
    const auto r = run_program(YIELDFIT_EXE, dir);
    // Expectations rather than assertions, with the case name in each message, so one failing case
    // does not hide the ones after it.
    EXPECT_EQ(r.status, 2) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_TRUE(testsupport::one_line(r.err)) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find("setup.dat"), std::string::npos) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
  }
}

TEST(YieldfitRefusal, AutomaticBandwidthOfZeroIsRefusedAfterItsLine) {
  // Reference rows that share one value in a coordinate give that coordinate the automatic
  // bandwidth 0: the bandwidth line still shows what was found, then the run is refused.
  using reference::as_float;
  using reference::logit;
  // The values are rounded to float first, as the reference Problem does with its coordinates, so
  // the expected width starts from the same numbers. For four rows nrd_column takes its quartiles
  // at sorted positions 1 and 3: q1 = 0.75 c[1] + 0.25 c[2] and q3 = 0.25 c[2] + 0.75 c[3].
  const double spread_col = reference::nrd_column({logit(as_float(0.2), 0, 1), logit(as_float(0.4), 0, 1),
                                                   logit(as_float(0.6), 0, 1), logit(as_float(0.7), 0, 1)});
  char both[64];
  std::snprintf(both, sizeof both, "Optimal bandwidths: %.3lf  0.000\n", spread_col);
  struct Case {
    const char *name;
    std::string setup;
    // The complete standard output, compared exactly: an estimate line after the bandwidths would
    // fail the case.
    std::string out;
    const char *says;
  };
  // In the second case the first bandwidth, -0, counts as zero and asks for automatic ones, so the
  // 7 after it is ignored. Its second column is 0.5 in all four rows, so the standard deviation
  // and with it the bandwidth are 0. The ten replicates asked for must not start.
  const Case cases[] = {
      {"one dimension, all rows equal", "4 2 1 0 1\n0\n1\n0\n0.5\n0.1\n0.3 0.3 0.3 0.3\n0.45 0.5\n",
       "Optimal bandwidths: 0.000\n", "coordinate 1 (automatic bandwidth 0)"},
      {"second coordinate equal, with replicates asked for",
       "4 2 2 10 1\n0 0\n1 1\n-0 7\n0.5 0.5\n0.1 0.1\n0.2 0.5 0.4 0.5 0.6 0.5 0.7 0.5\n0.45 0.5 0.5 0.5\n", both,
       "coordinate 2 (automatic bandwidth 0)"},
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    dir.write("setup.dat", c.setup);
    const auto r = run_program(YIELDFIT_EXE, dir);
    // The status is the one for unusable input even though a line has already been printed.
    EXPECT_EQ(r.status, 2) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_TRUE(testsupport::one_line(r.err)) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find("setup.dat"), std::string::npos) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
  }
}

// The scratch folder is left empty. Running without a setup file ends like a bad one, with status
// 2 and one line naming the file that was looked for.
TEST(YieldfitRefusal, MissingSetupFile) {
  ScratchDir dir;
  const auto r = run_program(YIELDFIT_EXE, dir);
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(testsupport::one_line(r.err)) << r.err;
  EXPECT_NE(r.err.find("setup.dat"), std::string::npos) << r.err;
}

TEST(YieldfitRefusal, UnboundedYieldIsReported) {
  // The signal peak is wide and every event sits on it, where the signal density is well above
  // the thin background: the likelihood grows for ever with the signal fraction.
  ScratchDir dir;
  // By the formulas of reference::solve, the event at 0.5 is about 44 bandwidths from the nearest
  // reference rows in logit units, so its kernel sum underflows and the background is the floor
  // 0.0005. The signal density there is about 0.5. With the signal above the background for all
  // three events, every term of the score stays positive and no fraction is the best.
  dir.write("setup.dat", "4 3 1 5 1\n0\n1\n0.05\n0.5\n0.2\n0.05 0.1 0.9 0.95\n0.45 0.5 0.55\n");
  const auto r = run_program(YIELDFIT_EXE, dir);
  // Status 1, not 2: the input is valid and it is the fit that has no result. The setup asks for
  // five replicates, yet nothing may follow the estimate line.
  EXPECT_EQ(r.status, 1);
  // the estimate is not a number: no error line, no bootstrap
  EXPECT_EQ(r.out, "Estimated number of signal events:  nan\n");
  EXPECT_TRUE(testsupport::one_line(r.err)) << r.err;
  EXPECT_NE(r.err.find("unbounded"), std::string::npos) << r.err;
}

// Here the fit of the file itself succeeds and only a resampled one fails. The estimate and its
// error must therefore already be printed, while the bootstrap line must be absent.
TEST(YieldfitRefusal, ReplicateWithoutMeaningfulEstimateIsReported) {
  struct Case {
    const char *name;
    const char *setup;
    const char *says;
  };
  // The chance that fifty replicates all miss the failing draw is 2 to the power -50 in the first
  // case and 0.75 to the power 50, about 6e-7, in the second. The seed is fixed at 3, so the
  // outcome does not change from run to run.
  const Case cases[] = {
      // Two reference rows: a replicate draws the same row twice with probability 1/2, and its
      // bandwidth is then 0; fifty replicates make that certain in practice.
      {"reference rows without spread", "2 8 1 50 3\n0\n1\n0.3\n0.5\n0.1\n0.2 0.8\n0.45 0.5 0.55 0.52 0.1 0.9 0.15 0.85\n",
       "do not spread in coordinate 1"},
      // One signal-like and one background-like event: a replicate that draws the signal-like one
      // twice (probability 1/4) has no maximum.
      {"resampled yield unbounded", "6 2 1 50 3\n0\n1\n0.3\n0.5\n0.05\n0.1 0.2 0.3 0.7 0.8 0.9\n0.5 0.15\n",
       "unbounded"},
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    dir.write("setup.dat", c.setup);
    const auto r = run_program(YIELDFIT_EXE, dir);
    EXPECT_EQ(r.status, 1) << c.name << ": " << r.out << r.err;
    // The label is also the tail of the bootstrap line's label. Only together with the next check,
    // that no bootstrap line exists, does finding it prove that the fit's own error line was
    // printed.
    EXPECT_NE(r.out.find("Error:  "), std::string::npos) << c.name << ": " << r.out;
    EXPECT_EQ(r.out.find("Bootstrap"), std::string::npos) << c.name << ": " << r.out;
    EXPECT_TRUE(testsupport::one_line(r.err)) << c.name << ": " << r.err;
    // The message has to say that a replicate failed, and not the fit of the file itself, as well
    // as the reason.
    EXPECT_NE(r.err.find("bootstrap replicate"), std::string::npos) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
  }
}

}  // namespace
