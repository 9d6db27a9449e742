// yieldfit end to end on small problems whose results are worked out independently.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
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

// The transform may miss each target's exact sum by up to 1 %. A larger background density
// can only lower the score, and with it the fitted fraction, so the estimate lies between the
// fits with every background 1 % high and 1 % low (plus the printed rounding). The error has
// no such order; it is held to the span of those two fits, widened by 1 % each way.
void expect_fit_within_transform_tolerance(const std::string &out, const reference::Problem &p,
                                           const std::string &name) {
  const auto high = reference::solve(p, 1.01), low = reference::solve(p, 0.99);
  const double estimate = value_after(out, "Estimated number of signal events:  ");
  EXPECT_GE(estimate, high.estimate - 1e-3) << name << "\n" << out;
  EXPECT_LE(estimate, low.estimate + 1e-3) << name << "\n" << out;
  const double error = value_after(out, "Error:  ");
  EXPECT_GE(error, 0.99 * std::min(high.error, low.error) - 1e-3) << name << "\n" << out;
  EXPECT_LE(error, 1.01 * std::max(high.error, low.error) + 1e-3) << name << "\n" << out;
}

// The estimate line and the error line, nothing before, between or after them.
// True when `text` is exactly "<label>d...d.ddd\n" for each label in turn.
bool labelled_numbers(const std::string &text, std::initializer_list<const char *> labels) {
  std::size_t at = 0;
  auto digits = [&](std::size_t min, std::size_t max) {
    std::size_t n = 0;
    while (at < text.size() && n < max && text[at] >= '0' && text[at] <= '9') ++at, ++n;
    return n >= min;
  };
  for (const char *label : labels) {
    const std::string l(label);
    if (text.compare(at, l.size(), l) != 0) return false;
    at += l.size();
    if (!digits(1, 64) || at >= text.size() || text[at++] != '.' || !digits(3, 3)) return false;
    if (at >= text.size() || text[at++] != '\n') return false;
  }
  return at == text.size();
}

bool estimate_and_error(const std::string &text) {
  return labelled_numbers(text, {"Estimated number of signal events:  ", "Error:  "});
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
    // given bandwidths: no bandwidth line, just the estimate and its error
    EXPECT_TRUE(estimate_and_error(r.out)) << c.name << "\n" << r.out;
    expect_fit_within_transform_tolerance(r.out, c.problem, c.name);
  }
}

TEST(YieldfitRun, AutomaticBandwidthsArePrintedFirst) {
  for (const char *zero : {"0", "-0", "0.0"}) {
    for (int d : {1, 3}) {
      auto p = reference::peak_on_flat(250, 90, d, 0.3, 21 + d);
      auto automatic = p;
      automatic.bw.assign(d, 0.0);
      const auto expected = reference::solve(automatic);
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
      EXPECT_TRUE(estimate_and_error(r.out.substr(std::min(want_line.size(), r.out.size()))))
          << r.out;
      expect_fit_within_transform_tolerance(r.out, automatic, "first bandwidth " + std::string(zero));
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
  // no transform sum to be off: the fit sees the floor exactly
  EXPECT_NEAR(value_after(r.out, "events:  "), expected.estimate, 1e-6 * expected.estimate + 1e-3) << r.out;
  EXPECT_NEAR(value_after(r.out, "Error:  "), expected.error, 1e-6 * expected.error + 1e-3) << r.out;
}

TEST(YieldfitRun, NoBootstrapForZeroOrNegativeReplicates) {
  // The seed is read and given to srand whatever the replicate count; without replicates it
  // changes nothing, and the run ends after the error line.
  auto p = reference::peak_on_flat(200, 80, 1, 0.3, 81);
  for (int b : {0, -1, -2147483647 - 1}) {
    for (int seed : {1, -77, 2147483647}) {
      p.b = b;
      p.seed = seed;
      const std::string name = "B " + std::to_string(b) + ", seed " + std::to_string(seed);
      const auto r = run_setup(p.setup_text());
      ASSERT_EQ(r.status, 0) << name << ": " << r.err;
      EXPECT_EQ(r.err, "") << name;
      EXPECT_TRUE(estimate_and_error(r.out)) << name << "\n" << r.out;
      expect_fit_within_transform_tolerance(r.out, p, name);
    }
  }
  // the seed still has to be there and be an integer
  p.b = -3;
  std::string setup = p.setup_text();
  setup.replace(setup.find('\n'), 0, "x");
  const auto r = run_setup(setup);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("the seed"), std::string::npos) << r.err;
}

TEST(YieldfitRun, TinyPositiveEstimatePrintsZeroButKeepsErrorAndBootstrap) {
  // Eight events, one near the narrow signal's edge: the score at zero is only just positive
  // and the fitted number of signal events is a few ten-thousandths. Small enough for the
  // transform to be taken as exact.
  reference::Problem p;
  p.nref = 20;
  p.m = 8;
  p.d = 1;
  p.b = 5;
  p.seed = 3;
  p.lower = {0};
  p.upper = {1};
  p.bw = {reference::as_float(0.5)};
  p.mean = {reference::as_float(0.325741)};
  p.width = {reference::as_float(0.02)};
  for (int i = 0; i < p.nref; ++i) p.ref.push_back(reference::as_float(0.12 + 0.04 * i));
  for (int j = 0; j < p.m; ++j) p.data.push_back(reference::as_float(0.15 + 0.1 * j));
  const auto expected = reference::solve(p);
  ASSERT_GT(expected.estimate, 1e-4);
  ASSERT_LT(expected.estimate, 5e-4);

  const auto r = run_setup(p.setup_text());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Estimated number of signal events:  0.000\nError:  " + three_decimals(expected.error) +
                            "\nBootstrap Error:  ",
                        0),
            0u)
      << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3) << r.out;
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

TEST(YieldfitRun, ProgressOnlyOnATerminalAndErasedAtTheEnd) {
  auto p = reference::peak_on_flat(60, 30, 1, 0.3, 91);
  p.b = 12;
  ScratchDir dir;
  dir.write("setup.dat", p.setup_text());
  const auto piped = run_program(YIELDFIT_EXE, dir);
  const auto watched = testsupport::run_program_on_terminal(YIELDFIT_EXE, dir);
  ASSERT_EQ(piped.status, 0) << piped.err;
  ASSERT_EQ(watched.status, 0) << watched.err;
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(watched.out, piped.out);  // standard output is the same either way
  // the last redraw shows every replicate done, and the line is wiped before the program ends
  EXPECT_NE(watched.err.find("12/12 replicates"), std::string::npos) << watched.err;
  const std::string erase = "\r\033[K";
  ASSERT_GE(watched.err.size(), erase.size());
  EXPECT_EQ(watched.err.substr(watched.err.size() - erase.size()), erase);
  EXPECT_EQ(watched.err.find('\n'), std::string::npos);
}

// The forms a terminal was shown: the text between carriage returns, less the erase-to-end code.
std::vector<std::string> drawn_lines(const std::string &terminal) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while ((at = terminal.find('\r', at)) != std::string::npos) {
    const std::size_t end = terminal.find("\033[K", at);
    lines.push_back(terminal.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1));
    at = end == std::string::npos ? terminal.size() : end;
  }
  return lines;
}

TEST(YieldfitRun, ProgressFitsNarrowTerminals) {
  auto p = reference::peak_on_flat(60, 30, 1, 0.3, 91);
  p.b = 12;
  ScratchDir dir;
  dir.write("setup.dat", p.setup_text());
  struct Case {
    unsigned short columns;
    const char *last;  // the last form drawn before the erase
  };
  // 0: the terminal does not say, taken as 80 columns
  for (const Case c : {Case{0, "bootstrap: 12/12 replicates, "}, Case{40, "bootstrap 12/12, 0 s left"},
                       Case{20, "12/12, 0 s left"}, Case{8, "12/12"}, Case{5, ""}}) {
    SCOPED_TRACE("columns " + std::to_string(c.columns));
    testsupport::TerminalRun how;
    how.columns = c.columns;
    const auto r = testsupport::run_program_on_terminal(YIELDFIT_EXE, dir, how);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = drawn_lines(r.err);
    ASSERT_GE(lines.size(), 2u) << r.err;
    const std::size_t room = (c.columns == 0 ? 80 : c.columns) - 1;
    for (const std::string &l : lines) EXPECT_LE(l.size(), room) << l;
    EXPECT_EQ(lines.back(), "");  // erased
    EXPECT_EQ(lines[lines.size() - 2].rfind(c.last, 0), 0u) << lines[lines.size() - 2];
    EXPECT_EQ(r.err.find('\n'), std::string::npos);
  }
}

TEST(YieldfitRun, InterruptErasesTheProgressLineAndEndsByTheSignal) {
  // A bootstrap far too long to finish: the signal comes once its line is on the terminal.
  auto p = reference::peak_on_flat(60, 30, 1, 0.3, 91);
  p.b = 10000000;
  ScratchDir dir;
  dir.write("setup.dat", p.setup_text());
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
    testsupport::TerminalRun how;
    how.columns = 40;
    how.interrupt = sig;
    how.interrupt_at = "/10000000";
    const auto r = testsupport::run_program_on_terminal(YIELDFIT_EXE, dir, how);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.signal, sig);
    ASSERT_GE(r.err.size(), 4u);
    EXPECT_EQ(r.err.substr(r.err.size() - 4), "\r\033[K") << r.err;
    EXPECT_TRUE(estimate_and_error(r.out)) << r.out;  // the lines before the bootstrap, no more
    EXPECT_EQ(dir.other_files({"setup.dat"}), "");
  }
}

TEST(YieldfitRun, OneReplicateHasNoSpreadAndIsRefusedBeforeTheRun) {
  auto p = reference::peak_on_flat(100, 50, 1, 0.3, 61);
  p.b = 1;
  const auto r = run_setup(p.setup_text());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");  // not even the estimate: the run never started
  EXPECT_TRUE(testsupport::one_line(r.err)) << r.err;
  EXPECT_NE(r.err.find("one replicate has no spread"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("ask for 0 (no bootstrap) or at least 2"), std::string::npos) << r.err;
  p.b = 2;  // the smallest bootstrap that has a spread
  const auto two = run_setup(p.setup_text());
  ASSERT_EQ(two.status, 0) << two.err;
  EXPECT_NE(two.out.find("Bootstrap Error:  "), std::string::npos) << two.out;
  EXPECT_EQ(two.out.find("nan"), std::string::npos) << two.out;
}

}  // namespace
