// Single tokens against fscanf on the same text: a token the reader accepts must be one fscanf
// consumes wholly, with the same bits; every other token must be refused.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "setupio.h"
#include "temp_dir.h"

namespace {

std::uint64_t bits(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

class NumberTokens : public ::testing::Test {
 protected:
  TempDir dir;

  // The token alone in a file, followed by a line break as in a real setup file.
  std::string file_with(const std::string &token) { return dir.write("token.dat", token + "\n"); }
};

TEST_F(NumberTokens, RealsMatchFscanfWholeToken) {
  using namespace std::string_literals;
  const std::string tokens[] = {
      // plain decimal forms, signs, leading and trailing dots
      "0", "-0", "+0", "0.1", "3.3", "-2.5", "+7", "1.", ".5", "+.5", "-.5e+2", "1.e5",
      "00000.000", "0e0", "1E5", "+.5e-3", "123456789", "16777217", "16777219",
      // exactly halfway between two floats, and just above halfway
      "1.000000059604644775390625", "1.000000059604644775390626",
      // many digits
      "0.1000000000000000055511151231257827021181583404541015625",
      "3.14159265358979323846264338327950288419716939937510582097494459230781640628620899",
      "0.000000000000000000000000000000000000000000001401298464324817",
      // range limits: largest float, rounding to infinity, subnormals, underflow to zero
      "3.4028235e38", "3.40282356e38", "3.4028236e38", "1e39", "-1e39", "1e99999999999",
      "1.17549435e-38", "1e-45", "1.4e-45", "7e-46", "7.1e-46", "1e-46", "-1e-50", "5e-324",
      "1e-99999999999", "1e0000000000000000000005",
      // infinities and NaNs in any case
      "inf", "-inf", "+INF", "Infinity", "-INFINITY", "nan", "-nan", "+NaN", "NAN",
      // hexadecimal floats
      "0x1p3", "0x1.8", "-0X1P-149", "0x1p-150", "0x1.8p-149", "0x1.000001p0",
      "0x1.0000011p0", "0xAbC.dEp-2", "0x1.fffffep127", "0x1.ffffffp127", "0x.8", "0x10",
      // what glibc's scanner lets through: an exponent letter without digits, "0x."
      "1e", "1e+", "1E-", "2.5e", "0x1p", "0x1p-", "0x.", "-0x.",
      // not numbers, or more than one number run together
      "", ".", "-.", "+.", "+", "-", "--1", "+-1", "-+1", "e5", ".e5", "abc", "12abc", "1,5",
      "1..2", "1e5.5", "1e+-5", "1e5e5", "0x", "0xp1", "0x.p", "0x1g", "0x1p3.5", "infin",
      "infinit", "infinityx", "infx", "i", "n", "na", "nanx", "nan(123)", "nan()", "nan(a_b9)",
      "inf()", "1-2", "1+", "1e5+", "1\0"s, "\0"s,
  };
  for (const std::string &token : tokens) {
    SCOPED_TRACE("token \"" + token + "\"");
    const std::string path = file_with(token);
    float expected = 0;
    int consumed = -1;
    FILE *f = std::fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    const int got = std::fscanf(f, "%f%n", &expected, &consumed);
    std::fclose(f);
    const bool whole = got == 1 && consumed == static_cast<int>(token.size()) && !token.empty();

    // (a file with NUL bytes is refused as soon as it is opened)
    auto read = [&] { return setupio::SetupReader(path).read_real("the value"); };
    if (whole) {
      double value = 0;
      ASSERT_NO_THROW(value = read());
      EXPECT_EQ(bits(value), bits(static_cast<double>(expected)));
    } else {
      EXPECT_THROW(read(), setupio::InputError);
    }
  }
}

TEST_F(NumberTokens, IntegersMatchFscanfWholeTokenInRange) {
  const char *tokens[] = {
      "0", "-0", "+0", "42", "+42", "-42", "007", "00000000000000000000000001",
      "2147483647", "-2147483648", "+2147483647",
      // whole integers out of the 32-bit range: fscanf would wrap them, the reader refuses
      "2147483648", "-2147483649", "4294967296", "99999999999999999999",
      "18446744073709551617",  // 2^64 + 1: a 64-bit accumulator would wrap it to 1
      // not wholly an integer: "%d" would stop early or not start
      "1.5", "1.", "12abc", "0x10", "1e3", "+", "-", "--1", "+-1", "abc", "1,000", "inf",
  };
  for (const std::string token : tokens) {
    SCOPED_TRACE("token \"" + token + "\"");
    const std::string path = file_with(token);
    int expected = 0;
    int consumed = -1;
    long long wide = 0;
    FILE *f = std::fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    const bool whole = std::fscanf(f, "%d%n", &expected, &consumed) == 1 &&
                       consumed == static_cast<int>(token.size());
    std::rewind(f);
    const bool in_range = std::fscanf(f, "%lld", &wide) == 1 && wide >= INT32_MIN &&
                          wide <= INT32_MAX;
    std::fclose(f);

    setupio::SetupReader reader(path);
    if (whole && in_range) {
      std::int32_t value = 0;
      ASSERT_NO_THROW(value = reader.read_int("the value"));
      EXPECT_EQ(value, expected);
    } else {
      EXPECT_THROW(reader.read_int("the value"), setupio::InputError);
    }
  }
}

}  // namespace
