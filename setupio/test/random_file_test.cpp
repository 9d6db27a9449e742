// A large file of random numbers in many forms and random white space, read once by fscanf and
// once by the reader: every value must agree bit for bit.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "setupio.h"
#include "temp_dir.h"

namespace {

// The flag says which conversion reads the token, not how it looks: "42" may also be a real field.
struct Token {
  std::string text;
  bool integer;
};

// Makes tokens that fscanf should consume whole. Every choice draws from the one generator rng_,
// so adding, removing or reordering a draw changes all tokens after it.
class TokenMaker {
 public:
  explicit TokenMaker(std::uint64_t seed) : rng_(seed) {}

  Token next() {
    // pick(12) gives 0 to 11 and the cases cover 0 to 9, so 10 and 11 both fall to the default and
    // about one token in six is an integer.
    switch (pick(12)) {
      case 0: return {sign() + std::to_string(pick(100000)) + "." + digits(pick(10)), false};
      case 1: return {sign() + "." + digits(1 + pick(9)), false};
      case 2: return {sign() + std::to_string(pick(1000)) + ".", false};
      case 3:  // scientific, exponents reaching overflow and underflow
        // Exponents run to 59 either way, past the float range of about 1e38 and 1e-45: 5.2e59
        // becomes infinity and 5.2e-59 zero.
        return {sign() + digits(1) + "." + digits(pick(9)) + (pick(2) ? "e" : "E") +
                    (pick(2) ? "-" : (pick(2) ? "+" : "")) + std::to_string(pick(60)),
                false};
      case 4: return {printf_of("%.9g", random_float()), false};  // any float, round trip
      case 5: return {printf_of("%.6g", random_float()), false};
      case 6: return {printf_of("%a", random_float()), false};
      case 7: return {sign() + digits(20 + pick(30)), false};  // more digits than a float holds
      case 8: {
        static const char *special[] = {"inf", "INF", "-Infinity", "+infinity", "nan",
                                        "-NaN", "NAN", "1e", "2.5E+", "0x1p-", "0x."};
        return {special[pick(std::size(special))], false};
      }
      case 9: return {sign() + std::to_string(pick(100)), false};  // a real written as integer
      default: {  // an integer field
        // Drawn in 64 bits so that -v also works for INT32_MIN, whose magnitude 2147483648 does
        // not fit in 32. The sign goes on after the padding zeros, giving "-0042" rather than
        // "00-42".
        const std::int64_t v = std::uniform_int_distribution<std::int64_t>(INT32_MIN, INT32_MAX)(rng_);
        std::string text = std::to_string(v < 0 ? -v : v);
        if (pick(4) == 0) text = std::string(pick(4), '0') + text;
        return {(v < 0 ? "-" : (pick(3) == 0 ? "+" : "")) + text, true};
      }
    }
  }

  std::string separator() {
    static const char spaces[] = {' ', ' ', ' ', '\n', '\n', '\t', '\r', '\v', '\f'};
    // At least one white-space character is returned, or neighbouring tokens would run together.
    std::string s(1, spaces[pick(std::size(spaces))]);
    if (pick(8) == 0) s += "  \n\t";
    return s;
  }

 private:
  // Uniform over 0 to n - 1. n must be at least 1, since n - 1 would wrap for 0.
  std::uint64_t pick(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }
  std::string sign() { return pick(3) == 0 ? "-" : (pick(5) == 0 ? "+" : ""); }
  // n may be 0 and then gives an empty string, so a caller can produce "12." with nothing after
  // the dot.
  std::string digits(std::uint64_t n) {
    std::string s;
    for (std::uint64_t i = 0; i < n; ++i) s += static_cast<char>('0' + pick(10));
    return s;
  }
  float random_float() {
    std::uint32_t b;
    float f;
    do {
      // Random bit patterns spread over all exponents, so subnormals and infinities turn up as
      // well as ordinary values.
      b = static_cast<std::uint32_t>(rng_());
      std::memcpy(&f, &b, sizeof f);
    } while (f != f);  // NaN payloads are beyond "%f": its "nan" has none
    return f;
  }
  static std::string printf_of(const char *format, float v) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, static_cast<double>(v));
    return buffer;
  }

  std::mt19937_64 rng_;
};

// Comparing bits tells -0 from 0 and lets equal NaNs match, neither of which == on doubles would
// do.
std::uint64_t bits(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

TEST(RandomFile, AgreesWithFscanfBitForBit) {
  constexpr int kTokens = 100000;
  TokenMaker maker(20240611);
  std::vector<Token> tokens;
  std::string text;
  for (int i = 0; i < kTokens; ++i) {
    tokens.push_back(maker.next());
    text += tokens.back().text + maker.separator();
  }
  TempDir dir;
  const std::string path = dir.write("random.dat", text);

  std::vector<std::uint64_t> expected;
  FILE *f = std::fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  for (const Token &token : tokens) {
    int start = -1, end = -1;
    double value;
    if (token.integer) {
      int v;
      // The blank skips the separator before the first %n notes where the token starts. %n does
      // not count as a conversion, so success is still 1.
      ASSERT_EQ(std::fscanf(f, " %n%d%n", &start, &v, &end), 1) << token.text;
      value = v;
    } else {
      // Read as a float and then widened, so the reader must also round to float to give the same
      // bits.
      float v;
      ASSERT_EQ(std::fscanf(f, " %n%f%n", &start, &v, &end), 1) << token.text;
      value = v;
    }
    // A token consumed only in part would leave its rest for the next fscanf and shift every later
    // value, so the test stops here.
    ASSERT_EQ(end - start, static_cast<int>(token.text.size())) << token.text;
    expected.push_back(bits(value));
  }
  std::fclose(f);

  setupio::SetupReader reader(path);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    // The integer branch is converted to double, which is exact for 32 bits, so one comparison
    // serves both kinds.
    const double value = tokens[i].integer ? reader.read_int("an integer field")
                                           : reader.read_real("a real field");
    ASSERT_EQ(bits(value), expected[i]) << "token " << i << " \"" << tokens[i].text << "\"";
  }
}

}  // namespace
