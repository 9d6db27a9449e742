// The messages of bad setup files: one line naming the file, the place or the block, what was
// expected and what was found.
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "setupio.h"
#include "temp_dir.h"

namespace {

using setupio::SetupReader;

// Only InputError is turned into text. Another exception passes through and fails the test, and an
// action that does not throw yields a string no case expects.
std::string message_of(const std::function<void()> &action) {
  try {
    action();
  } catch (const setupio::InputError &e) {
    return e.what();
  }
  return "(no error)";
}

TEST(ReaderErrors, MissingOrUnreadableFile) {
  TempDir dir;
  const std::string missing = dir.file("setup.dat");
  EXPECT_EQ(message_of([&] { SetupReader r(missing); }),
            missing + ": cannot open: " + std::strerror(ENOENT));
  // Opening a folder for reading succeeds on Linux and only the read fails, hence "cannot read"
  // here against "cannot open" above.
  const std::string folder = dir.file("");
  EXPECT_EQ(message_of([&] { SetupReader r(folder); }),
            folder + ": cannot read: " + std::strerror(EISDIR));
}

// Each reads function may first take good values and must end with the call that fails. The
// message leaves out the path, which is known only once the file is written.
struct BadFile {
  const char *name;
  std::string content;
  std::function<void(SetupReader &)> reads;
  std::string message;  // after the file name
};

TEST(ReaderErrors, BadContent) {
  // The lambdas capture this array by reference, so it must outlive the table and hold the largest
  // block asked for, which is 5.
  double row[8];
  // Forty characters is as much of a token as a message shows. The case below adds three more, and
  // they are replaced by "...".
  const std::string forty(40, 'x');
  const std::vector<BadFile> cases = {
      {"empty file", "", [](SetupReader &r) { r.read_int("the source count N"); },
       ": the file ends before the source count N: expected an integer"},
      {"ends before a single real", "2 1 1\n", [](SetupReader &r) {
         // These three reads use up every number, so the next one meets the end of the file. Such
         // messages name what was missing but give no line and column.
         r.read_int("N"), r.read_int("M"), r.read_int("d");
         r.read_real("the bandwidth h");
       },
       ": the file ends before the bandwidth h: expected a real number"},
      {"ends inside a block", "1 2\n3\n", [&](SetupReader &r) { r.read_reals(row, 5, "the source rows"); },
       ": the file ends in the source rows: expected 5 numbers, found 3"},
      {"block of one", "  \n", [&](SetupReader &r) { r.read_reals(row, 1, "the target rows"); },
       ": the file ends in the target rows: expected 1 number, found 0"},
      {"word in a block", "1 2\n  3 abc 5", [&](SetupReader &r) { r.read_reals(row, 4, "the bandwidths"); },
       ":2:5: expected a real number for the bandwidths, found \"abc\""},
      {"column after CR LF and tabs", "1\r\n\t2 1,5", [](SetupReader &r) {
         // On the second line the tab is column 1, "2" is column 2 and the blank column 3, so
         // "1,5" starts at 4. A tab counts as one column and CR LF as one line break.
         r.read_real("a"), r.read_real("b");
         r.read_real("the bandwidth h");
       },
       ":2:4: expected a real number for the bandwidth h, found \"1,5\" (numbers are separated by white "
       "space and use '.' as the decimal point)"},
      {"real where an integer belongs", "1.5 2", [](SetupReader &r) { r.read_int("the source count N"); },
       ":1:1: expected an integer for the source count N, found \"1.5\""},
      {"integer with trailing letters", "7 0x10", [](SetupReader &r) {
         // The 7 is accepted. "0x10" must then be refused as a whole token, not read as 0 with
         // "x10" left over.
         r.read_int("N");
         r.read_int("the target count M");
       },
       ":1:3: expected an integer for the target count M, found \"0x10\""},
      {"integer out of range", "\t2147483648", [](SetupReader &r) { r.read_int("the dimension d"); },
       ":1:2: expected an integer for the dimension d, found \"2147483648\", which is outside the "
       "32-bit range"},
      {"long token cut short", "\n\n" + forty + "yyy", [](SetupReader &r) { r.read_real("h"); },
       ":3:1: expected a real number for h, found \"" + forty + "...\""},
      {"columns after a UTF-8 byte-order mark count from the first number",
       "\xef\xbb\xbf" "1 x", [](SetupReader &r) {
         // The three bytes of the mark take no columns: "1" is column 1 and "x" column 3.
         r.read_int("N");
         r.read_int("M");
       },
       ":1:3: expected an integer for M, found \"x\""},
      {"place of a value found wrong after reading, across lines", "1 2\n  3 4", [](SetupReader &r) {
         const std::size_t mark = r.position();
         for (int k = 0; k < 4; ++k) r.read_real("x");
         r.refuse_number(mark, 2, "the third value is wrong");
       },
       ":2:3: the third value is wrong"},
      {"control bytes shown escaped", std::string("1\x01\"\x7f", 4), [](SetupReader &r) { r.read_real("h"); },
       ":1:1: expected a real number for h, found \"1\\x01\\x22\\x7f\""},
  };
  TempDir dir;
  for (const BadFile &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.write("setup.dat", c.content);
    // The reader is built outside message_of, so a failure to open the file cannot pass for the
    // message under test.
    SetupReader reader(path);
    EXPECT_EQ(message_of([&] { c.reads(reader); }), path + c.message);
  }
}

TEST(ReaderErrors, RequireNumbersRefusesHugeCountsOnShortFiles) {
  TempDir dir;
  const std::string path = dir.write("setup.dat", "3 1 2\n0.5\t0.25\n");
  SetupReader reader(path);
  // Only two numbers follow these three, yet asking for 4 is accepted: the check bounds what the
  // remaining bytes could hold and does not promise that the numbers are there.
  reader.read_int("N"), reader.read_int("M"), reader.read_int("d");
  // 8 bytes are left (" \n0.5\t0.25\n" less the first blank): room for 4 numbers at most.
  EXPECT_NO_THROW(reader.require_numbers(4, "the source rows"));
  // The product is formed in 64 bits because 4294967294 would overflow an int. Once a count is
  // refused, the message gives the numbers really left, 2, not the bound.
  EXPECT_EQ(message_of([&] { reader.require_numbers(std::int64_t{2147483647} * 2, "the source rows"); }),
            path + ": the file ends in the source rows: expected 4294967294 numbers, found 2");
  // The check neither reads nor skips anything.
  EXPECT_EQ(reader.read_real("x"), 0.5);
  // 0.5 and 0.25 are exact in binary, so plain equality is enough.
  EXPECT_EQ(reader.read_real("y"), 0.25);
  // Both numbers have been read by now, and a count of zero is still accepted with nothing but
  // white space left.
  EXPECT_NO_THROW(reader.require_numbers(0, "nothing"));
}

TEST(ReaderErrors, NumbersAfterTheLastOneAreNotLookedAt) {
  TempDir dir;
  // "junk" would be refused if it were read as a number. Neither opening the file nor reading the
  // two values before it may report it.
  const std::string path = dir.write("setup.dat", "1 2.5 junk");
  SetupReader reader(path);
  EXPECT_EQ(reader.read_int("N"), 1);
  EXPECT_EQ(reader.read_real("h"), 2.5);
}

}  // namespace
