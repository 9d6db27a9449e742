// A block large enough to be read on several threads: it must give what reading the same
// tokens one by one gives, stop after `count` numbers, and report the first bad token.
#include <charconv>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "setupio.h"
#include "temp_dir.h"

namespace {

constexpr int kNumbers = 1 << 19;  // about 5 MB of text: more than one thread

// kNumbers reals in varied forms and white space, then the integer 77.
std::string block_text() {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<float> any(-1000.0f, 1000.0f);
  static const char *separators[] = {" ", "\n", "\t", "  ", "\r\n", " \n "};
  static const char *odd[] = {"+.5", "1e", "-0x1.8p3", "inf", "-nan", "3.4028236e38", "1e-45"};
  std::string text;
  char buffer[64];
  for (int i = 0; i < kNumbers; ++i) {
    const auto r = rng() % 16;
    if (r == 0) {
      text += odd[rng() % std::size(odd)];
    } else {
      const float v = any(rng) * (r < 4 ? 1e-30f : 1.0f);
      const auto format = r % 2 ? std::chars_format::general : std::chars_format::scientific;
      text.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, v, format).ptr);
    }
    text += separators[rng() % std::size(separators)];
  }
  return text + "77\n";
}

std::string place_of(const std::string &path, const std::string &text, std::size_t offset) {
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < offset; ++i)
    if (text[i] == '\n') ++line, line_start = i + 1;
  return path + ":" + std::to_string(line) + ":" + std::to_string(offset - line_start + 1);
}

class BlockRead : public ::testing::Test {
 protected:
  TempDir dir;
  std::string text = block_text();
};

TEST_F(BlockRead, SameAsOneByOneAndStopsAfterTheBlock) {
  const std::string path = dir.write("setup.dat", text);
  std::vector<double> block(kNumbers), single(kNumbers);
  setupio::SetupReader whole(path), one_by_one(path);
  whole.read_reals(block.data(), kNumbers, "the source rows");
  for (double &v : single) v = one_by_one.read_real("a coordinate");
  EXPECT_EQ(std::memcmp(block.data(), single.data(), kNumbers * sizeof(double)), 0);
  EXPECT_EQ(whole.read_int("the count after the block"), 77);

  // A shorter block leaves the rest to be read.
  setupio::SetupReader part(path);
  part.read_reals(block.data(), kNumbers - 1, "the source rows");
  const double last = part.read_real("the last");
  EXPECT_EQ(std::memcmp(&last, &single.back(), sizeof(double)), 0);
}

TEST_F(BlockRead, ReportsTheFirstBadTokenAndAnEarlyEnd) {
  // Two bad tokens far apart, so they fall into different pieces.
  const std::size_t first_bad = text.find(' ', text.size() / 3) + 1;
  const std::size_t second_bad = text.find(' ', text.size() * 2 / 3) + 1;
  std::string broken = text;
  broken.insert(second_bad, "oops ");
  broken.insert(first_bad, "1.2.3 ");
  const std::string path = dir.write("setup.dat", broken);
  std::vector<double> block(kNumbers + 2);
  setupio::SetupReader reader(path);
  try {
    reader.read_reals(block.data(), kNumbers, "the source rows");
    ADD_FAILURE() << "no error";
  } catch (const setupio::InputError &e) {
    EXPECT_EQ(std::string(e.what()), place_of(path, broken, first_bad) +
                                         ": expected a real number for the source rows, found \"1.2.3\"");
  }

  const std::string short_path = dir.write("short.dat", text);  // kNumbers + 1 tokens
  setupio::SetupReader short_reader(short_path);
  try {
    short_reader.read_reals(block.data(), kNumbers + 2, "the target rows");
    ADD_FAILURE() << "no error";
  } catch (const setupio::InputError &e) {
    EXPECT_EQ(std::string(e.what()), short_path + ": the file ends in the target rows: expected " +
                                         std::to_string(kNumbers + 2) + " numbers, found " +
                                         std::to_string(kNumbers + 1));
  }
}

}  // namespace
