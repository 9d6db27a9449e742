// density_setup.cpp - reading and checking the density tools' setup file.
#include "density_setup.h"

#include <cmath>
#include <string>

namespace setupio {
namespace {

// Reads the setup strictly in file order and notes the reader's position before each group of
// numbers, so that a failed check can name the offending number by its index within the group.
// read_density_setup checks the counts and bandwidths before read_points uses the counts to size
// an array. The coordinates are checked only after their whole block has been read.
std::vector<double> read_points(SetupReader &in, int rows, int d, const char *block, const char *what) {
  // Widened before multiplying, since 1000000000 rows of 10 coordinates make 10000000000, beyond a
  // 32-bit int.
  const std::int64_t count = static_cast<std::int64_t>(rows) * d;
  const std::size_t mark = in.position();
  std::vector<double> v = read_real_block(in, count, block);
  // Points are stored row by row: with d = 3, i = 7 is reported as point 3, coordinate 2.
  for (std::int64_t i = 0; i < count; ++i) {
    if (!std::isfinite(v[static_cast<std::size_t>(i)]))
      in.refuse_number(mark, i,
                       std::string(what) + " " + std::to_string(i / d + 1) + ", coordinate " +
                           std::to_string(i % d + 1) + ": expected a finite number, found " +
                           show_real(v[static_cast<std::size_t>(i)]));
  }
  return v;
}

}  // namespace

DensitySetup read_density_setup(SetupReader &in, int max_dim) {
  DensitySetup s;
  const std::size_t counts = in.position();
  s.n = in.read_int("the source count");
  s.m = in.read_int("the target count");
  s.d = in.read_int("the dimension");
  // All three counts are read before the first is checked, so a malformed dimension is reported
  // ahead of a negative source count.
  if (s.n < 0) in.refuse_number(counts, 0, "the source count must not be negative, found " + std::to_string(s.n));
  if (s.m < 0) in.refuse_number(counts, 1, "the target count must not be negative, found " + std::to_string(s.m));
  // The upper bound also keeps the bandwidth loop inside s.h, which has kMaxDimension entries,
  // provided max_dim is no larger than that.
  if (s.d < 1 || s.d > max_dim) {
    in.refuse_number(counts, 2,
                     max_dim == 1 ? "the dimension must be 1 (this program works in one dimension), found " +
                                        std::to_string(s.d)
                                  : "the dimension must be 1 to " + std::to_string(max_dim) + ", found " +
                                        std::to_string(s.d));
  }
  if (s.n == 0) in.refuse_number(counts, 0, "there are no sources (source count 0): every density would be 0/0");
  s.bandwidths_at = in.position();
  for (int k = 0; k < s.d; ++k) {
    s.h[k] = in.read_real("the bandwidths");
    if (!(s.h[k] > 0.0) || !std::isfinite(s.h[k]))
      in.refuse_number(s.bandwidths_at, k,
                       "the bandwidth of dimension " + std::to_string(k + 1) +
                           " must be a positive finite number, found " + show_real(s.h[k]));
  }
  s.sources = read_points(in, s.n, s.d, "the source coordinates", "source");
  s.targets = read_points(in, s.m, s.d, "the target coordinates", "target");
  return s;
}

}  // namespace setupio
