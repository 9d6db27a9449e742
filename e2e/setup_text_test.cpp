// Setup text as users' tools write it: byte-order marks and wide encodings, commas and
// semicolons, numbers left over after the last row, and the file's place of every bad value.
#include <gtest/gtest.h>

#include "programs.h"

namespace {

using e2e::contains;
using e2e::programs;
using testsupport::run_program;
using testsupport::ScratchDir;

// The ASCII text in UTF-16 or UTF-32, each character widened to `width` bytes in the given order.
std::string widen(const std::string &text, int width, bool big_endian) {
  // Only ASCII is handled: the other bytes of each unit stay zero, so no code point conversion is
  // needed. With width 2, 'A' becomes 41 00 little-endian and 00 41 big-endian.
  std::string out;
  for (char ch : text) {
    std::string unit(static_cast<std::size_t>(width), '\0');
    // The character is the low byte of its unit, so it goes last for big-endian and first for
    // little-endian.
    unit[big_endian ? unit.size() - 1 : 0] = ch;
    out += unit;
  }
  return out;
}

// The part to replace must occur in the text: otherwise find returns npos and replace throws
// std::out_of_range, so a case cannot silently run on unaltered text. The text is taken by value,
// which leaves the caller's setup intact for the next case.
std::string replace_first(std::string text, const std::string &from, const std::string &to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

// What one run left behind, read out while run_on's local folder is still in scope.
struct Outcome {
  testsupport::ProgramResult run;
  std::string out_dat;
  bool unchanged;  // the folder is as it was before the run
};

// Runs the program in a folder of its own, so no case sees the files of another.
Outcome run_on(const e2e::Program &p, const std::string &setup) {
  ScratchDir dir;
  dir.write("setup.dat", setup);
  // An existing out.dat with known content lets the snapshots reveal a refused run that emptied,
  // rewrote or removed earlier results.
  dir.write("out.dat", "old results\n");
  // Taken after both writes, so that the only differences it can show come from the run.
  const auto before = e2e::snapshot(dir);
  // Braced initialisers are evaluated from left to right, so the program has finished before
  // out.dat is read. The flag starts as false and gets its real value on the next line.
  Outcome o{run_program(p.exe, dir), dir.read("out.dat"), false};
  o.unchanged = e2e::snapshot(dir) == before;
  return o;
}

// Each way of writing the setup is applied to the valid setup of each program. It must either give
// the plain file's results or be refused with exit status 2 and one line on standard error.
TEST(SetupText, EncodingsAndSeparators) {
  struct Case {
    const char *name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    std::string (*make)(const std::string &setup);
    const char *says;  // nullptr: accepted, with the results of the plain file
  };
  // Strings holding NUL bytes are built with an explicit length, since a literal alone would end
  // at the first NUL. The UTF-32 little-endian mark FF FE 00 00 begins with the UTF-16 one, FF FE,
  // so that case also checks that the two are told apart. The separator cases change just the
  // first match: in yieldfit's setup "0.3" becomes "0,3" and "6 4" becomes "6, 4" or "6;4".
  const Case cases[] = {
      {"UTF-8 byte-order mark", [](const std::string &s) { return "\xef\xbb\xbf" + s; }, nullptr},
      {"UTF-16 LE with mark", [](const std::string &s) { return "\xff\xfe" + widen(s, 2, false); },
       "the file is in UTF-16 (little-endian), not plain text: save it as plain text"},
      {"UTF-16 BE with mark", [](const std::string &s) { return "\xfe\xff" + widen(s, 2, true); },
       "UTF-16 (big-endian)"},
      {"UTF-16 LE without mark", [](const std::string &s) { return widen(s, 2, false); }, "UTF-16 (little-endian)"},
      {"UTF-32 LE with mark", [](const std::string &s) { return std::string("\xff\xfe\0\0", 4) + widen(s, 4, false); },
       "UTF-32 (little-endian)"},
      {"UTF-32 BE without mark", [](const std::string &s) { return widen(s, 4, true); }, "UTF-32 (big-endian)"},
      {"a NUL byte inside", [](const std::string &s) { return replace_first(s, "\n", std::string("\n\0", 2)); },
       "NUL bytes"},
      {"decimal comma", [](const std::string &s) { return replace_first(s, ".", ","); },
       "(numbers are separated by white space and use '.' as the decimal point)"},
      {"commas between numbers", [](const std::string &s) { return replace_first(s, " ", ", "); },
       "(numbers are separated by white space and use '.' as the decimal point)"},
      {"semicolons between numbers", [](const std::string &s) { return replace_first(s, " ", ";"); },
       "(numbers are separated by white space and use '.' as the decimal point)"},
  };
  for (const auto &p : programs()) {
    const Outcome plain = run_on(p, p.setup);
    // ASSERT leaves the whole test here, because the comparisons below mean nothing without a good
    // plain run.
    ASSERT_EQ(plain.run.status, 0) << p.name << ": " << plain.run.err;
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(p.name) + ", " + c.name);
      const Outcome o = run_on(p, c.make(p.setup));
      if (c.says == nullptr) {
        EXPECT_EQ(o.run.status, 0) << o.run.err;
        // The mark is accepted silently, without even a warning.
        EXPECT_EQ(o.run.err, "");
        EXPECT_EQ(o.run.out, plain.run.out);
        EXPECT_EQ(o.out_dat, plain.out_dat);
        continue;
      }
      EXPECT_EQ(o.run.status, 2);
      EXPECT_TRUE(testsupport::one_line(o.run.err)) << o.run.err;
      // rfind with position 0 can match only at the start, so this is a prefix test: the message
      // must open with the file's name.
      EXPECT_EQ(o.run.err.rfind("setup.dat", 0), 0u) << o.run.err;
      EXPECT_TRUE(contains(o.run.err, c.says)) << o.run.err;
      EXPECT_EQ(o.run.out, "");
      EXPECT_TRUE(o.unchanged);
    }
  }
}

// Surplus input is a warning and not an error: the exit status stays 0, and standard error must
// equal the expected sentence exactly.
TEST(SetupText, NumbersLeftAfterTheLastRowAreNamed) {
  struct Case {
    const char *name;
    std::string (*make)(const e2e::Program &p);
    // How many items the warning must count; a word such as "end" counts as one too.
    int left;
  };
  const Case cases[] = {
      {"three numbers after the file's end", [](const e2e::Program &p) { return p.setup + "7 8 9\n"; }, 3},
      {"one word after it", [](const e2e::Program &p) { return p.setup + "end"; }, 1},
      // the second count one too small: the last row is left over
      {"a count one too small",
       [](const e2e::Program &p) {
         // The second count is the one for the last block, and these setups have one dimension, so
         // lowering it by one leaves exactly one number unread. The programs' counts differ, hence
         // the choice by name.
         return std::string(p.name) == "yieldfit" ? replace_first(p.setup, "6 4", "6 3") : replace_first(p.setup, "2 2", "2 1");
       },
       1},
  };
  for (const auto &p : programs()) {
    const Outcome plain = run_on(p, p.setup);
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(p.name) + ", " + c.name);
      const Outcome o = run_on(p, c.make(p));
      EXPECT_EQ(o.run.status, 0) << o.run.err;
      // Both the noun and the verb follow the count: 1 gives "1 more number ... was", 3 gives "3
      // more numbers ... were".
      const std::string expected = "setup.dat: " + std::to_string(c.left) + (c.left == 1 ? " more number" : " more numbers") +
                                   " after " + p.last_block + (c.left == 1 ? " was" : " were") +
                                   " not read; the counts at the top of the file may not match what it holds\n";
      EXPECT_EQ(o.run.err, expected);
      // The case's name decides this check, so keep the word "after" in mind when renaming. The
      // two cases with text appended must match the plain results; the lowered count leaves out a
      // row, so its results may differ.
      if (contains(c.name, "after")) {
        EXPECT_EQ(o.run.out, plain.run.out);
        EXPECT_EQ(o.out_dat, plain.out_dat);
      }
    }
  }
}

// Each case breaks one setup and expects the message to begin with file, line and column, both
// counted from 1. In "6 -4" the bad value starts at column 3, hence "setup.dat:1:3".
TEST(SetupText, EveryBadValueNamesItsLineAndColumn) {
  struct Case {
    const char *exe;
    const char *name;
    std::string setup;
    const char *says;  // the whole message starts with this
  };
  const std::string yf = "6 4 1 0 1\n0\n1\n0.3\n0.5\n0.1\n0.1 0.2 0.3 0.7 0.8 0.9\n0.5 0.15 0.45 0.85\n";
  // eight dimensions of bandwidths 1e-40: their product underflows, the normalisation overflows
  std::string tiny = "2 1 8 0 1\n";
  for (const char *v : {"0", "1", "1e-40", "0.5", "0.1"}) {
    for (int k = 0; k < 8; ++k) tiny += std::string(v) + (k < 7 ? " " : "\n");
  }
  // Two reference rows and one data row, as the counts 2 and 1 ask.
  for (int r = 0; r < 3; ++r) tiny += "0.4 0.4 0.4 0.4 0.4 0.4 0.4 0.4\n";
  // Newlines in the replaced text pin a match to a whole line, as in "\n0\n" for the lower bound.
  // Messages echo values in single precision, so 1.3 appears as 1.29999995. A bandwidth of 0 asks
  // yieldfit for an automatic one, but kdeval refuses it. Some setups stop right after the bad
  // value, which must be reported rather than the missing rest.
  const Case cases[] = {
      {YIELDFIT_EXE, "negative data count", replace_first(yf, "6 4", "6 -4"), "setup.dat:1:3: the data count must not be negative, found -4"},
      {YIELDFIT_EXE, "dimension 0", replace_first(yf, "6 4 1", "6 4 0"), "setup.dat:1:5: the dimension must be 1 to 10, found 0"},
      {YIELDFIT_EXE, "one replicate", replace_first(yf, "6 4 1 0", "6 4 1 1"),
       "setup.dat:1:7: the replicate count is 1, but one replicate has no spread and gives no bootstrap error: ask for 0 "
       "(no bootstrap) or at least 2"},
      {YIELDFIT_EXE, "upper bound below the lower", replace_first(yf, "0\n1\n", "0\n-1\n"),
       "setup.dat:3:1: the lower bound of dimension 1 must be below its upper bound, found 0 and -1"},
      {YIELDFIT_EXE, "infinite lower bound", replace_first(yf, "\n0\n", "\n-inf\n"), "setup.dat:2:1: the lower bound of dimension 1 must be finite"},
      {YIELDFIT_EXE, "negative bandwidth", replace_first(yf, "0.3\n", "-0.3\n"), "setup.dat:4:1: the bandwidth of dimension 1 must be a positive"},
      {YIELDFIT_EXE, "NaN signal mean", replace_first(yf, "\n0.5\n", "\nnan\n"), "setup.dat:5:1: the signal mean of dimension 1 must be finite"},
      {YIELDFIT_EXE, "signal far outside the box", replace_first(yf, "\n0.5\n", "\n100\n"),
       "setup.dat:5:1: the signal has no probability inside the box (its probability there computes to 0), least of all in dimension 1 (0)"},
      {YIELDFIT_EXE, "zero signal width", replace_first(yf, "0.1\n0.1", "0\n0.1"), "setup.dat:6:1: the signal width of dimension 1 must be a positive"},
      {YIELDFIT_EXE, "reference row outside the box", replace_first(yf, "0.2 0.3", "0.2 1.3"),
       "setup.dat:7:9: reference row 3, coordinate 1: 1.29999995 is not strictly inside (0, 1)"},
      {YIELDFIT_EXE, "data row on a bound", replace_first(yf, "0.5 0.15", "0.5 0"), "setup.dat:8:5: data row 2, coordinate 1: 0 is not strictly inside (0, 1)"},
      {YIELDFIT_EXE, "NaN data coordinate", replace_first(yf, "0.45", "nan"), "setup.dat:8:10: data row 3, coordinate 1: nan is not strictly inside"},
      {YIELDFIT_EXE, "second coordinate, rows across lines",
       "2 1 2 0 1\n0 -1\n1 1\n0.5 0.5\n0.5 0\n0.1 0.1\n0.2 0.2\n0.4 0.4\n0.5\n  -1.5\n",
       "setup.dat:10:3: data row 1, coordinate 2: -1.5 is not strictly inside (-1, 1)"},
      {YIELDFIT_EXE, "too few reference rows for automatic bandwidths", replace_first(replace_first(yf, "6 4", "1 4"), "0.3\n", "0\n"),
       "setup.dat:1:1: automatic bandwidths need at least 2 reference rows, found 1"},
      {YIELDFIT_EXE, "bandwidths whose normalisation overflows", tiny,
       "setup.dat:4:43: the bandwidths up to dimension 8 (this one 9.9999461e-41) are so small that the kernel density's "
       "normalisation overflows"},
      {KDEVAL_EXE, "negative target count", "2 -2 1\n0.5\n0 1\n", "setup.dat:1:3: the target count must not be negative, found -2"},
      {KDEVAL_EXE, "dimension 11", "2 2 11\n", "setup.dat:1:5: the dimension must be 1 to 10, found 11"},
      {KDEVAL_EXE, "no sources", "0 2 1\n0.5\n0 1\n", "setup.dat:1:1: there are no sources"},
      {KDEVAL_EXE, "zero bandwidth", "2 2 1\n0\n0 1\n0 2\n", "setup.dat:2:1: the bandwidth of dimension 1 must be a positive finite number, found 0"},
      {KDEVAL_EXE, "infinite source", "2 2 1\n0.5\n0 inf\n0 2\n", "setup.dat:3:3: source 2, coordinate 1: expected a finite number, found inf"},
      {KDEVAL_EXE, "NaN target, second coordinate", "1 2 2\n1 1\n0 0\n0 0 1 nan\n", "setup.dat:4:7: target 2, coordinate 2: expected a finite number, found nan"},
      {KDEVAL_EXE, "bandwidth so small the normalisation overflows", "2 2 1\n1e-45\n0 1\n0 2\n",
       "setup.dat:2:1: the bandwidth of dimension 1, 1.40129846e-45 is so small that the density's normalisation "
       "(2.84694621e+44) is beyond the largest single-precision number the output can hold (3.40282347e+38)"},
      {KDEVAL_EXE, "two bandwidths that overflow together", "1 1 2\n1 1e-40\n0 0\n0 0\n",
       "setup.dat:2:3: the bandwidth of dimension 2, 9.9999461e-41, with the others is so small"},
      {KDEBENCH_EXE, "dimension 2", "2 2 2\n0.5\n", "setup.dat:1:5: the dimension must be 1 (this program works in one dimension), found 2"},
      {KDEBENCH_EXE, "negative bandwidth", "2 2 1\n-0.5\n0 1\n0 2\n", "setup.dat:2:1: the bandwidth of dimension 1 must be a positive"},
      {KDEBENCH_EXE, "NaN target", "2 2 1\n0.5\n0 1\n0\nnan\n", "setup.dat:5:1: target 2, coordinate 1: expected a finite number, found nan"},
      // ten passes of a sum of 1 reach 10 * 0.5641896 / (sqrt(2) * 1e-38): beyond a float
      {KDEBENCH_EXE, "bandwidth so small the direct column overflows", "2 2 1\n1e-38\n0 1\n0 2\n",
       "setup.dat:2:1: the bandwidth of dimension 1, 9.99999935e-39 is so small that the density's normalisation"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    dir.write("setup.dat", c.setup);
    dir.write("out.dat", "old results\n");
    const auto before = e2e::snapshot(dir);
    const auto r = run_program(c.exe, dir);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(testsupport::one_line(r.err)) << r.err;
    // Matching from the first character checks the position as well as the wording; the text may
    // go on after the expected part.
    EXPECT_EQ(r.err.rfind(c.says, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");  // nothing computed: kdebench prints no pass, yieldfit no result
    // Comparing the maps themselves covers added, removed and altered files, and lets a failure
    // print both.
    EXPECT_EQ(e2e::snapshot(dir), before);
  }
}

}  // namespace
