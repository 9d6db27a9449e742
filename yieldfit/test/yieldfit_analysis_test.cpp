// yieldfit's analysis options end to end: the per-event table, the likelihood scan and the
// interval lines, checked against an independent fit of the densities the table reports, and
// the refusals of output paths before anything is computed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "program_runner.h"
#include "reference_estimate.h"

namespace {

using testsupport::run_program;
using testsupport::ScratchDir;

// Only the first occurrence of the label counts. A missing label gives NaN, and since NaN compares
// false, the later check that the estimate exceeds 1 fails instead of passing on some default
// number.
double value_after(const std::string &out, const std::string &label) {
  const auto at = out.find(label);
  if (at == std::string::npos) return std::nan("");
  // strtod stops at the first character that cannot belong to the number, so the rest of the
  // output after it does no harm.
  return std::strtod(out.c_str() + at + label.size(), nullptr);
}

// The rows of a tab-separated file after its header line, and the header itself.
struct Table {
  std::string header;
  std::vector<std::vector<double>> rows;
  bool well_formed = true;  // every row has as many fields as the header
};

// Cells are converted with strtod, so text that is no number becomes 0; only the number of cells
// per row is judged, through well_formed. An empty line yields no cells and therefore clears the
// flag.
Table read_table(const std::string &text) {
  Table t;
  std::istringstream lines(text);
  std::getline(lines, t.header);
  // Fields are the tabs plus one: the events header has three tabs, hence four fields.
  const std::size_t fields = static_cast<std::size_t>(std::count(t.header.begin(), t.header.end(), '\t')) + 1;
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<double> row;
    std::istringstream cells(line);
    std::string cell;
    while (std::getline(cells, cell, '\t')) row.push_back(std::strtod(cell.c_str(), nullptr));
    // The flag is and-ed on, so one bad row keeps it false whatever follows.
    t.well_formed = t.well_formed && row.size() == fields;
    t.rows.push_back(row);
  }
  return t;
}

// The likelihood of the table's densities, worked out plainly: log sums and bisection.
struct PlainLikelihood {
  // Parallel arrays: s[i] and b[i] are the signal and background density of the same event.
  std::vector<double> s, b;
  int m() const { return static_cast<int>(s.size()); }
  // The n signal events enter as the fraction a = n / M, so there must be at least one event. Only
  // differences of this value are used, in q, so any constant term would cancel.
  double log_l(double n) const {
    const double a = n / m();
    double l = 0;
    for (int i = 0; i < m(); ++i) l += std::log((1 - a) * b[i] + a * s[i]);
    return l;
  }
  // This is the derivative by the fraction a, not by n. The two differ by the positive factor M,
  // and best() uses only the sign. Its own derivative is minus a sum of squares, so the slope
  // never rises with n and bisection on its sign finds the maximum.
  double slope(double n) const {
    const double a = n / m();
    double d = 0;
    for (int i = 0; i < m(); ++i) d += (s[i] - b[i]) / ((1 - a) * b[i] + a * s[i]);
    return d;
  }
  // the maximum over 0 <= n <= M
  double best() const {
    // A slope that is zero or negative at 0 puts the maximum on the boundary, returned as exactly
    // 0 and not as a tiny bisection remainder.
    if (!(slope(0) > 0)) return 0;
    if (slope(m()) > 0) return m();
    double lo = 0, hi = m();
    // The side whose sign matches the midpoint moves there. With M = 120 the first midpoint is 60;
    // if the slope there is not positive, hi becomes 60 and 30 is tried next. A hundred halvings
    // go down to the resolution of a double.
    for (int it = 0; it < 100; ++it) (slope(0.5 * (lo + hi)) > 0 ? lo : hi) = 0.5 * (lo + hi);
    return 0.5 * (lo + hi);
  }
  // Twice the drop of the log likelihood from its maximum: 0 at best() and growing away from it on
  // both sides. Each call searches for the maximum afresh.
  double q(double n) const { return 2 * (log_l(best()) - log_l(n)); }
  // where q reaches level between from (q below level) and to, or `to` when it does not
  double crossing(double level, double from, double to) const {
    // `from` may lie above `to`: the lower end is searched from the maximum down to 0. Only the
    // comparison with the level decides which end moves, so the direction does not matter. From 30
    // towards 0 the first midpoint is 15, and if q(15) exceeds the level, `to` becomes 15.
    if (!(q(to) > level)) return to;
    for (int it = 0; it < 100; ++it) {
      const double mid = 0.5 * (from + to);
      (q(mid) > level ? to : from) = mid;
    }
    return 0.5 * (from + to);
  }
};

// Columns 1 and 2 are the densities. at() throws on a row that is too short, so a damaged table
// cannot be read past its end.
PlainLikelihood from_events(const Table &events) {
  PlainLikelihood l;
  for (const auto &row : events.rows) {
    l.s.push_back(row.at(1));
    l.b.push_back(row.at(2));
  }
  return l;
}

const char kEventsHeader[] = "event\tsignal_density\tbackground_density\tsignal_probability";
const char kScanHeader[] = "signal_events\tminus_2_delta_ln_L";

// The run without options is the yardstick. The setup fixes the seed, so the replicates and the
// bootstrap line have to come out the same in every run.
TEST(YieldfitAnalysis, OptionsAddOnlyWhatTheyAskFor) {
  auto p = reference::peak_on_flat(300, 120, 2, 0.3, 61);
  p.b = 10;
  ScratchDir dir;
  dir.write("setup.dat", p.setup_text());
  const auto plain = run_program(YIELDFIT_EXE, dir);
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_NE(plain.out.find("Bootstrap Error:  "), std::string::npos) << plain.out;
  struct Case {
    std::vector<std::string> args;
    bool interval, events, scan;
  };
  // Both spellings, `--option value` and `--option=value`, are covered, and the last case also
  // puts the setup file's name between the options.
  const Case cases[] = {
      {{"--interval"}, true, false, false},
      {{"--events", "e.tsv"}, false, true, false},
      {{"--scan=s.tsv"}, false, false, true},
      {{"--scan", "s.tsv", "--interval", "setup.dat", "--events=e.tsv"}, true, true, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[0] + " ... (" + std::to_string(c.args.size()) + " arguments)");
    ScratchDir d;
    d.write("setup.dat", p.setup_text());
    const auto r = run_program(YIELDFIT_EXE, d, c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // the usual lines come first, unchanged; the interval lines follow the bootstrap line
    ASSERT_EQ(r.out.substr(0, plain.out.size()), plain.out);
    // The assertion before this ensures the output is at least as long as the plain one, so substr
    // cannot throw.
    const std::string extra = r.out.substr(plain.out.size());
    EXPECT_EQ(extra.rfind("Likelihood interval:  ", 0) == 0, c.interval) << extra;
    EXPECT_EQ(extra.empty(), !c.interval) << extra;
    EXPECT_EQ(d.exists("e.tsv"), c.events);
    EXPECT_EQ(d.exists("s.tsv"), c.scan);
    // One entry for setup.dat plus one for each table asked for: three in the last case.
    EXPECT_EQ(d.names().size(), 1u + c.events + c.scan);  // no temporary file left
  }
}

TEST(YieldfitAnalysis, EventsTableHoldsTheDensitiesOfTheFit) {
  struct Case {
    const char *name;
    reference::Problem problem;
    bool floor;  // no reference rows: every background density is the floor
  };
  // These problems keep their replicate count at 0, so no bootstrap is run.
  const Case cases[] = {
      {"one dimension", reference::peak_on_flat(300, 120, 1, 0.3, 11), false},
      {"three dimensions", reference::peak_on_flat(500, 100, 3, 0.25, 13), false},
      {"no reference rows", reference::peak_on_flat(0, 60, 2, 0.5, 31), true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto expected = reference::solve(c.problem);
    ScratchDir dir;
    dir.write("setup.dat", c.problem.setup_text());
    const auto r = run_program(YIELDFIT_EXE, dir, {"--events", "events.tsv"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Table t = read_table(dir.read("events.tsv"));
    EXPECT_EQ(t.header, kEventsHeader);
    EXPECT_TRUE(t.well_formed);
    ASSERT_EQ(t.rows.size(), static_cast<std::size_t>(c.problem.m));
    const double estimate = value_after(r.out, "Estimated number of signal events:  ");
    ASSERT_GT(estimate, 1.0) << r.out;
    double sum_p = 0;
    for (std::size_t i = 0; i < t.rows.size(); ++i) {
      const auto &row = t.rows[i];
      EXPECT_EQ(row[0], static_cast<double>(i + 1));
      // signal density in logit space (times the Jacobian); background within the transform's 1 %
      EXPECT_NEAR(row[1], expected.signal[i], 1e-5 * expected.signal[i] + 1e-300) << "event " << i + 1;
      if (c.floor) {
        // Exact equality: with no reference rows there is no sum for the transform to miss, and
        // the printed constant must read back as the same double.
        EXPECT_EQ(row[2], 0.0005) << "event " << i + 1;
      } else {
        EXPECT_NEAR(row[2], expected.background[i], 0.0101 * expected.background[i]) << "event " << i + 1;
      }
      sum_p += row[3];
    }
    // at the maximum the probabilities add up to the estimate, M f (printed with 3 decimals)
    EXPECT_NEAR(sum_p, estimate, 6e-4);
    // The fraction is recovered from the table because the printed estimate has only three
    // decimals. At the maximum the score is zero, which makes the sum of s / ((1 - f) b + f s)
    // equal M, and so the probabilities add up to M f.
    const double f = sum_p / c.problem.m;
    // For example f = 0.3, signal 2 and background 0.5 give 0.6 / (0.6 + 0.35), about 0.632.
    for (const auto &row : t.rows) EXPECT_NEAR(row[3], f * row[1] / (f * row[1] + (1 - f) * row[2]), 1e-6);
  }
}

TEST(YieldfitAnalysis, IntervalLimitAndScanFollowTheLikelihood) {
  reference::Problem none;  // every event in the signal's far tail: the estimate is exactly 0
  none.nref = 4;
  none.m = 3;
  none.d = 1;
  none.lower = {0};
  none.upper = {2};
  none.bw = {0.5};
  none.mean = {1.0};
  none.width = {reference::as_float(0.05)};
  none.ref = {reference::as_float(0.2), 0.5, 1.5, reference::as_float(1.8)};
  none.data = {reference::as_float(0.1), reference::as_float(0.3), reference::as_float(1.9)};
  struct Case {
    const char *name;
    reference::Problem problem;
    bool positive, limit;
  };
  const Case cases[] = {
      {"clear signal", reference::peak_on_flat(400, 150, 2, 0.2, 12), true, false},
      {"small signal whose interval reaches 0", reference::peak_on_flat(300, 80, 1, 0.02, 2), true, true},
      {"small signal whose interval stays clear of 0", reference::peak_on_flat(300, 80, 1, 0.02, 6), true, false},
      {"estimate of exactly 0", none, false, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    dir.write("setup.dat", c.problem.setup_text());
    const auto r = run_program(YIELDFIT_EXE, dir, {"--interval", "--events", "e.tsv", "--scan", "s.tsv"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(value_after(r.out, "Estimated number of signal events:  ") > 0, c.positive) << r.out;
    // The limits are worked out from the densities the program itself reported, so the transform's
    // tolerance drops out and the printed lines can be compared as text.
    const PlainLikelihood l = from_events(read_table(dir.read("e.tsv")));
    const double best = l.best();
    // The lower end is 0 when the estimate is 0, or when the likelihood at 0 lies within one unit
    // of its maximum.
    const double low = best > 0 && l.q(0) > 1 ? l.crossing(1, best, 0) : 0;
    const double high = l.crossing(1, best, l.m());
    char want[160];
    std::snprintf(want, sizeof want, "Likelihood interval:  %.3lf  %.3lf\n", low, high);
    std::string lines = want;
    if (c.limit) {
      // 2.71 is about 1.645 squared, the one-sided 95 % point of a normal distribution. The buffer
      // is reused here, which is why the first line was copied into `lines` before.
      std::snprintf(want, sizeof want, "Upper limit (95%% CL):  %.3lf\n", l.crossing(2.71, best, l.m()));
      lines += want;
    }
    // Without this check the unsigned subtraction below would wrap round on short output.
    ASSERT_GE(r.out.size(), lines.size());
    EXPECT_EQ(r.out.substr(r.out.size() - lines.size()), lines) << r.out;

    const Table scan = read_table(dir.read("s.tsv"));
    EXPECT_EQ(scan.header, kScanHeader);
    EXPECT_TRUE(scan.well_formed);
    ASSERT_GE(scan.rows.size(), 200u);
    // The small allowance lets the scan begin exactly at the lower end, as it must when that end
    // is 0.
    EXPECT_LT(scan.rows.front()[0], low + 1e-9);
    EXPECT_GT(scan.rows.back()[0], high);
    if (c.limit) {
      EXPECT_EQ(scan.rows.front()[0], 0.0);
    }
    for (std::size_t j = 0; j < scan.rows.size(); ++j) {
      if (j > 0) {
        EXPECT_GT(scan.rows[j][0], scan.rows[j - 1][0]);
      }
      // The tolerance is 1e-6 near the minimum, where q is close to 0, and grows with q: 1e-5 at q
      // = 9.
      EXPECT_NEAR(scan.rows[j][1], l.q(scan.rows[j][0]), 1e-6 * (1 + scan.rows[j][1])) << "row " << j;
    }
  }
}

TEST(YieldfitAnalysis, OutputPathsAreRefusedBeforeAnythingIsComputed) {
  // automatic bandwidths and replicates: a run that got anywhere would print a line
  auto p = reference::peak_on_flat(200, 80, 1, 0.3, 71);
  p.bw = {0.0};
  p.b = 5;
  struct Case {
    const char *name;
    std::vector<std::string> args;
    const char *says;
  };
  const Case cases[] = {
      {"events file in a missing folder", {"--events", "missing/e.tsv"}, "missing/e.tsv: cannot create"},
      {"scan file that is a folder", {"--interval", "--scan", "sub"}, "sub: cannot write"},
      {"empty events file name", {"--events="}, "--events was given an empty file name"},
      {"one file for both", {"--events", "x.tsv", "--scan", "x.tsv"}, "name the same file (x.tsv)"},
      {"good events file, bad scan file", {"--events", "e.tsv", "--scan", "missing/s.tsv"}, "missing/s.tsv: cannot create"},
      {"scan option without its file", {"--scan"}, "needs a value (FILE)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    dir.write("setup.dat", p.setup_text());
    // This folder is the target of the case that names a folder as its scan file.
    std::filesystem::create_directory(dir.path() / "sub");
    const auto r = run_program(YIELDFIT_EXE, dir, c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // the first line says what is wrong; only a mistake in the command line adds the usage
    EXPECT_NE(r.err.substr(0, r.err.find('\n')).find(c.says), std::string::npos) << r.err;
    // Either the message is one line without the usage, or it is longer and has the usage; the two
    // must go together.
    EXPECT_EQ(testsupport::one_line(r.err), r.err.find("usage: yieldfit") == std::string::npos) << r.err;
    // This also covers a good events path followed by a bad scan path: e.tsv must not stay behind.
    EXPECT_EQ(dir.other_files({"setup.dat", "sub"}), "");
  }
}

// Both setups are accepted and fail only during the computation, hence status 1 and not 2. By then
// the output paths have been given, so the old contents show whether a failed run touches them.
TEST(YieldfitAnalysis, FailedRunsLeaveExistingFilesAsTheyWere) {
  struct Case {
    const char *name;
    const char *setup;
    const char *says;
  };
  const Case cases[] = {
      {"unbounded yield", "4 3 1 5 1\n0\n1\n0.05\n0.5\n0.2\n0.05 0.1 0.9 0.95\n0.45 0.5 0.55\n", "unbounded"},
      {"bootstrap replicate without spread",
       "2 8 1 50 3\n0\n1\n0.3\n0.5\n0.1\n0.2 0.8\n0.45 0.5 0.55 0.52 0.1 0.9 0.15 0.85\n", "bootstrap replicate"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    dir.write("setup.dat", c.setup);
    dir.write("e.tsv", "old events\n");
    dir.write("s.tsv", "old scan\n");
    const auto r = run_program(YIELDFIT_EXE, dir, {"--events", "e.tsv", "--scan", "s.tsv", "--interval"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Likelihood interval"), std::string::npos) << r.out;
    EXPECT_EQ(dir.read("e.tsv"), "old events\n");
    EXPECT_EQ(dir.read("s.tsv"), "old scan\n");
    // Neither may a temporary file remain beside the old tables.
    EXPECT_EQ(dir.other_files({"setup.dat", "e.tsv", "s.tsv"}), "");
  }
}

}  // namespace
