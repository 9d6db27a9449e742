// The rand() sequence from any position (RandStream) and replicates computed in blocks, as the
// processes of an MPI run compute them.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "bootstrap.h"
#include "rand_stream.h"
#include "problem_setup.h"
#include "reference_estimate.h"

namespace {

// The stream after `skip` draws gives what rand() gives after srand(seed) and the same draws:
// seeds at the edges of the seeding (0 is taken as 1, seeds beyond INT_MAX are negative words),
// skips around the window of 31 words and the 310 numbers srand discards, and a long one.
TEST(RandStream, GivesTheNumbersOfRandFromAnyPosition) {
  const unsigned seeds[] = {0u, 1u, 2u, 2026u, 127773u, static_cast<unsigned>(INT_MAX), 1u << 31, UINT_MAX};
  const std::uint64_t skips[] = {0, 1, 2, 30, 31, 32, 309, 310, 341, 1000003};
  for (const unsigned seed : seeds) {
    for (const std::uint64_t skip : skips) {
      yieldfit::RandStream stream(seed, skip);
      std::srand(seed);
      for (std::uint64_t i = 0; i < skip; ++i) (void)std::rand();
      int mismatches = 0;
      for (int i = 0; i < 1000; ++i) mismatches += stream.next() != std::rand();
      EXPECT_EQ(mismatches, 0) << "seed " << seed << ", skip " << skip;
    }
  }
}

// The GNU C library's generator is copied (computed, not drawn from rand()); elsewhere the
// stream falls back on rand() and the numbers are the same all the same.
TEST(RandStream, CopiesTheGeneratorOfThisRuntime) {
#if defined(__GLIBC__)
  EXPECT_TRUE(yieldfit::RandStream::runtime_matches(2026));
  EXPECT_TRUE(yieldfit::RandStream(2026, 5).copied());
#else
  GTEST_SKIP() << "not the GNU C library";
#endif
}

// Replicates computed in blocks, each block by a run of its own that has made no first pass
// (as on a process other than the leader) and with the stream jumped to the block's first
// replicate, give the bits of all replicates computed in turn: with the tree method, which
// does not give a target the same bits in every company of targets, and with the direct sum,
// and with enough rows for the next replicate's draws to be made ahead.
TEST(RandStream, ReplicatesInBlocksAreThoseOfOneRun) {
  struct Case {
    const char *what;
    reference::Problem problem;
    double tolerance;
  };
  const Case cases[] = {
      {"tree method", reference::peak_on_flat(20000, 1500, 3, 0.2, 51), 0.01},
      {"direct sum", reference::peak_on_flat(300, 120, 2, 0.3, 52), 0.01},
      {"draws made ahead", reference::peak_on_flat(70000, 300, 1, 0.3, 53), 0.01},
  };
  const unsigned seed = 4321;
  const int b = 7;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    yieldfit::Setup whole_setup = reference::setup_of(c.problem, b, seed);
    yieldfit::Run whole_run(whole_setup);
    whole_run.tolerance = c.tolerance;
    yieldfit::evaluation_pass(whole_run);
    std::srand(seed);
    const std::vector<double> whole = yieldfit::replicate_estimates(whole_run, b);
    const std::uint64_t per_replicate = static_cast<std::uint64_t>(c.problem.nref) + c.problem.m;
    std::vector<double> blocks;
    for (const auto &[first, count] : {std::pair{0, 2}, std::pair{2, 1}, std::pair{3, 4}}) {
      yieldfit::Setup setup = reference::setup_of(c.problem, b, seed);
      yieldfit::Run run(setup);
      run.tolerance = c.tolerance;
      yieldfit::RandStream stream(seed, per_replicate * first);
      std::vector<int> seen;
      const auto part = yieldfit::replicate_estimates(run, first, count, &stream, [&](int r) { seen.push_back(r); });
      ASSERT_EQ(static_cast<int>(part.size()), count);
      for (int i = 0; i < count; ++i) EXPECT_EQ(seen[i], first + i);
      blocks.insert(blocks.end(), part.begin(), part.end());
    }
    EXPECT_EQ(blocks, whole);
  }
}

}  // namespace
