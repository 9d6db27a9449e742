// parallel_block.cpp - counting tokens quickly and reading a large block of reals on all cores.
//
// The text after the reading position is cut into pieces at white space, so no token is
// split. A first pass counts the tokens of every piece, which tells each piece where its
// numbers go in the destination; a second pass parses the pieces side by side.
#include <omp.h>

#include <algorithm>
#include <vector>

#include "real_scan.h"

namespace setupio::detail {

std::int64_t count_tokens(const char *text, std::size_t begin, std::size_t end) {
  std::int64_t n = 0;
  unsigned previous_space = 1;  // a token at `begin` starts there
  for (std::size_t i = begin; i < end; i += 16) {
    unsigned spaces = space_mask16(text + i);
    const std::size_t left = end - i;
    if (left < 16) spaces |= 0xffffu << left;  // bytes past the end do not count
    const unsigned starts = ~spaces & ((spaces << 1) | previous_space) & 0xffffu;
    n += __builtin_popcount(starts);
    previous_space = (spaces >> 15) & 1u;
  }
  return n;
}

BlockRead read_reals_in_parallel(const char *text, std::size_t size, std::size_t pos, double *dst,
                                 std::int64_t count) {
  const std::size_t length = size - pos;
  // A thread for every 2 MB of text at most (a few milliseconds of work each, far more than
  // starting it costs), and a few pieces per thread to even out their speeds.
  const int threads = static_cast<int>(std::clamp<std::size_t>(
      length >> 21, 1, static_cast<std::size_t>(omp_get_max_threads())));
  const int pieces = threads * 4;
  std::vector<std::size_t> bounds(pieces + 1);
  bounds[0] = pos;
  bounds[pieces] = size;
  for (int k = 1; k < pieces; ++k) {
    std::size_t b = pos + length / pieces * k;
    while (b < size && !is_space(text[b])) ++b;
    bounds[k] = std::max(b, bounds[k - 1]);
  }

  std::vector<std::int64_t> first(pieces + 1, 0);
#pragma omp parallel for schedule(static) num_threads(threads)
  for (int k = 0; k < pieces; ++k) first[k + 1] = count_tokens(text, bounds[k], bounds[k + 1]);
  for (int k = 0; k < pieces; ++k) first[k + 1] += first[k];  // now: index of each piece's first

  std::vector<std::size_t> stop(pieces, 0);
  std::vector<std::string_view> bad(pieces);
#pragma omp parallel for schedule(dynamic) num_threads(threads)
  for (int k = 0; k < pieces; ++k) {
    if (first[k] >= count) continue;
    const std::int64_t n = std::min(first[k + 1], count) - first[k];
    std::size_t p = bounds[k];
    double *out = dst + first[k];
    for (std::int64_t j = 0; j < n; ++j) {
      float value;
      std::string_view token;
      // The tokens were counted, so the piece cannot run out.
      if (take_real(text, size, p, value, token) == RealResult::bad) {
        bad[k] = token;
        break;
      }
      out[j] = value;
    }
    stop[k] = p;
  }

  BlockRead result;
  result.numbers = std::min(first[pieces], count);
  for (int k = 0; k < pieces; ++k) {
    if (bad[k].data()) {
      result.bad = bad[k];
      return result;
    }
    if (first[k] < count) result.pos = stop[k];
  }
  if (first[pieces] < count) result.pos = size;
  return result;
}

}  // namespace setupio::detail
