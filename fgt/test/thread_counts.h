// thread_counts.h - running a computation on several OpenMP thread counts and checking that
// every count gives the same bits.
#pragma once

#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>
#include <string>
#include <vector>

namespace fgttest {

// Runs f with the given number of OpenMP threads, then restores the caller's setting.
template <typename F>
auto with_threads(int threads, F f) {
  const int saved = omp_get_max_threads();
  omp_set_num_threads(threads);
  auto result = f();
  omp_set_num_threads(saved);
  return result;
}

// f() (a vector of doubles) on one thread, then on 4 and 15: the same bits every time.
template <typename F>
void expect_same_bits_on_any_thread_count(F f, const std::string &what) {
  const std::vector<double> one = with_threads(1, f);
  for (int threads : {4, 15}) {
    const std::vector<double> many = with_threads(threads, f);
    EXPECT_EQ(std::memcmp(one.data(), many.data(), one.size() * sizeof(double)), 0)
        << what << ", " << threads << " threads";
  }
}

}  // namespace fgttest
