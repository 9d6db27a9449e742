// Fuzzes the density tools' path from file contents to checked input, for the evaluator's
// dimensions (1 to 10) and the benchmark's (1 only).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "density_setup.h"
#include "setupio.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  for (int max_dim : {10, 1}) {
    try {
      setupio::SetupReader in = setupio::SetupReader::from_text("setup.dat", text);
      const setupio::DensitySetup s = setupio::read_density_setup(in, max_dim);
      if (s.n < 1 || s.m < 0 || s.d < 1 || s.d > max_dim) __builtin_trap();
      for (double x : s.sources)
        if (!std::isfinite(x)) __builtin_trap();
      for (double x : s.targets)
        if (!std::isfinite(x)) __builtin_trap();
    } catch (const setupio::InputError &) {
    }
  }
  return 0;
}
