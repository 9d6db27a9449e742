// yieldfit end to end on small problems whose results are worked out independently.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "program_runner.h"
#include "reference_estimate.h"

namespace {

using testsupport::run_program;
using testsupport::ScratchDir;

testsupport::ProgramResult run_setup(const std::string &setup) {
  ScratchDir dir;
  dir.write("setup.dat", setup);
  return run_program(YIELDFIT_EXE, dir);
}

// The value after `label` on its line of the output; NaN when the label is missing.
double value_after(const std::string &out, const std::string &label) {
  const auto at = out.find(label);
  if (at == std::string::npos) return std::nan("");
  return std::strtod(out.c_str() + at + label.size(), nullptr);
}

std::string three_decimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3lf", v);
  return buf;
}

TEST(YieldfitRun, EstimateAndErrorMatchAnIndependentFit) {
  struct Case {
    const char *name;
    reference::Problem problem;
  };
  Case cases[] = {
      {"one dimension", reference::peak_on_flat(300, 120, 1, 0.3, 11)},
      {"two dimensions", reference::peak_on_flat(400, 150, 2, 0.2, 12)},
      {"three dimensions", reference::peak_on_flat(500, 100, 3, 0.25, 13)},
  };
  for (auto &c : cases) {
    const auto expected = reference::solve(c.problem);
    ASSERT_GT(expected.estimate, 1.0) << c.name;
    const auto r = run_setup(c.problem.setup_text());
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.name;
    const std::string want = "Estimated number of signal events:  " + three_decimals(expected.estimate) +
                             "\nError:  " + three_decimals(expected.error) + "\n";
    // The background comes from a transform with a 1% tolerance, so allow a little slack on
    // top of the printed rounding.
    EXPECT_NEAR(value_after(r.out, "Estimated number of signal events:  "), expected.estimate,
                2e-3 * expected.estimate + 1e-3) << c.name << "\nwant\n" << want << "got\n" << r.out;
    EXPECT_NEAR(value_after(r.out, "Error:  "), expected.error, 2e-3 * expected.error + 1e-3) << c.name;
    EXPECT_EQ(r.out.find("Optimal"), std::string::npos) << c.name;
  }
}

TEST(YieldfitRun, AutomaticBandwidthsArePrintedFirst) {
  for (const char *zero : {"0", "-0", "0.0"}) {
    for (int d : {1, 3}) {
      auto p = reference::peak_on_flat(250, 90, d, 0.3, 21 + d);
      const auto expected = reference::solve([&] {
        auto q = p;
        q.bw.assign(d, 0.0);
        return q;
      }());
      // the first bandwidth asks for automatic ones; the others are read and then ignored
      std::string setup = p.setup_text();
      std::istringstream lines(setup);
      std::string counts, lo, hi, bw, rest;
      std::getline(lines, counts);
      std::getline(lines, lo);
      std::getline(lines, hi);
      std::getline(lines, bw);
      std::string bws = zero;
      for (int k = 1; k < d; ++k) bws += " 7.5";
      std::ostringstream tail;
      tail << lines.rdbuf();
      const auto r = run_setup(counts + "\n" + lo + "\n" + hi + "\n" + bws + "\n" + tail.str());
      ASSERT_EQ(r.status, 0) << r.err;
      std::string want_line = "Optimal bandwidths: " + three_decimals(expected.bandwidths[0]);
      for (int k = 1; k < d; ++k) want_line += "  " + three_decimals(expected.bandwidths[k]);
      want_line += "\n";
      EXPECT_EQ(r.out.substr(0, want_line.size()), want_line) << "first bandwidth " << zero << ", d " << d;
      EXPECT_EQ(r.out.find("Estimated number of signal events:  "), want_line.size());
      EXPECT_NEAR(value_after(r.out, "events:  "), expected.estimate, 2e-3 * expected.estimate + 1e-3);
    }
  }
}

TEST(YieldfitRun, DegenerateButMeaningfulRuns) {
  struct Case {
    const char *name;
    std::string setup;
    std::string out;
  };
  // Every event sits in the signal's tail, far below the flat background: the score at zero is
  // negative and the estimate is exactly 0, so neither the error nor the bootstrap follows.
  const std::string none_expected =
      "4 3 1 50 9\n0\n2\n0.5\n1.0\n0.05\n0.2 0.5 1.5 1.8\n0.1 0.3 1.9\n";
  const Case cases[] = {
      {"no events", "5 0 1 0 1\n0\n1\n0.2\n0.5\n0.1\n0.1 0.2 0.3 0.4 0.5\n",
       "Estimated number of signal events:  0.000\n"},
      {"no events, automatic bandwidths", "4 0 1 0 1\n0\n1\n0\n0.5\n0.1\n0.1 0.2 0.4 0.8\n",
       "Optimal bandwidths: " + three_decimals(reference::nrd_column({reference::logit(reference::as_float(0.1), 0, 1),
                                                                     reference::logit(reference::as_float(0.2), 0, 1),
                                                                     reference::logit(reference::as_float(0.4), 0, 1),
                                                                     reference::logit(reference::as_float(0.8), 0, 1)})) +
           "\nEstimated number of signal events:  0.000\n"},
      {"estimate of exactly 0 with replicates asked for", none_expected,
       "Estimated number of signal events:  0.000\n"},
  };
  for (const auto &c : cases) {
    const auto r = run_setup(c.setup);
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
}

TEST(YieldfitRun, NoReferenceRowsGiveTheFloorDensity) {
  // With no reference rows every transform sum is 0 and every background density the floor
  // 0.0005; the fit then runs against that constant.
  reference::Problem p = reference::peak_on_flat(0, 60, 2, 0.5, 31);
  const auto expected = reference::solve(p);
  ASSERT_GT(expected.estimate, 0.0);
  const auto r = run_setup(p.setup_text());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NEAR(value_after(r.out, "events:  "), expected.estimate, 1e-3 * expected.estimate + 1e-3) << r.out;
  EXPECT_NEAR(value_after(r.out, "Error:  "), expected.error, 1e-3 * expected.error + 1e-3) << r.out;
}

TEST(YieldfitRun, LayoutOfTheNumbersDoesNotMatter) {
  const std::string setup = reference::peak_on_flat(120, 50, 2, 0.3, 41).setup_text();
  std::string one_line = setup, one_per_line = setup;
  for (char &ch : one_line) ch = ch == '\n' ? ' ' : ch;
  for (char &ch : one_per_line) ch = ch == ' ' ? '\n' : ch;
  const auto a = run_setup(setup), b = run_setup(one_line), c = run_setup(one_per_line + "\n12 extra 3\n");
  ASSERT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(b.out, a.out);
  EXPECT_EQ(c.out, a.out);
  EXPECT_EQ(c.status, 0) << c.err;
}

TEST(YieldfitRun, BootstrapLineIsLastAndRepeatable) {
  auto p = reference::peak_on_flat(200, 80, 2, 0.3, 51);
  p.b = 20;
  p.seed = 12345;
  const auto first = run_setup(p.setup_text());
  const auto second = run_setup(p.setup_text());
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");  // standard error is not a terminal here: no progress line
  EXPECT_EQ(first.out, second.out);
  const auto at = first.out.find("Bootstrap Error:  ");
  ASSERT_NE(at, std::string::npos) << first.out;
  EXPECT_EQ(first.out.find('\n', at), first.out.size() - 1);
  const double spread = value_after(first.out, "Bootstrap Error:  ");
  const double error = value_after(first.out, "Error:  ");
  EXPECT_GT(spread, 0.2 * error);
  EXPECT_LT(spread, 5.0 * error);

  p.seed = 54321;  // another seed draws other replicates
  EXPECT_NE(run_setup(p.setup_text()).out, first.out);
}

TEST(YieldfitRun, OneReplicateHasNoSpread) {
  auto p = reference::peak_on_flat(100, 50, 1, 0.3, 61);
  p.b = 1;
  const auto r = run_setup(p.setup_text());
  ASSERT_EQ(r.status, 0) << r.err;
  const auto at = r.out.find("Bootstrap Error:  ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(r.out.find("nan", at), std::string::npos) << r.out;
}

}  // namespace
