// A long bootstrap on a small file: it finishes, repeats itself exactly, and its memory stays flat.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "program_runner.h"
#include "reference_estimate.h"

namespace {

TEST(YieldfitSoak, TwoThousandReplicatesRepeatAndKeepMemoryFlat) {
  // Under AddressSanitizer freed blocks wait in a quarantine that grows with every allocation;
  // without it the sanitized program's memory is as flat as the plain one's.
  const char *asan = std::getenv("ASAN_OPTIONS");
  const std::string options = std::string(asan ? asan : "") + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
  setenv("ASAN_OPTIONS", options.c_str(), 1);

  auto p = reference::peak_on_flat(60, 40, 2, 0.4, 71);
  auto run = [&](int b) {
    p.b = b;
    testsupport::ScratchDir dir;
    dir.write("setup.dat", p.setup_text());
    return testsupport::run_program(YIELDFIT_EXE, dir);
  };
  const auto short_run = run(20);
  const auto first = run(2000);
  const auto second = run(2000);
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_NE(first.out.find("Bootstrap Error:  "), std::string::npos) << first.out;
  EXPECT_EQ(first.out, second.out);
  // A hundred times the replicates may not cost more memory than start-up noise.
  EXPECT_LE(first.peak_kib, short_run.peak_kib + 2048) << "peak " << first.peak_kib << " KiB after 2000 replicates, "
                                                       << short_run.peak_kib << " KiB after 20";
}

}  // namespace
