// Fuzzes the estimator's path from file contents to checked input: a setup file either reads
// and passes every check, or is refused with an InputError.
#include <cstddef>
#include <cstdint>
#include <string>

#include "estimator_setup.h"
#include "setupio.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  try {
    setupio::SetupReader in = setupio::SetupReader::from_text("setup.dat", text);
    const yieldfit::Counts counts = yieldfit::read_counts(in);
    const yieldfit::Setup setup = yieldfit::read_setup_body(in, counts);
    if (setup.ref.size() != static_cast<std::size_t>(counts.nref) * counts.d) __builtin_trap();
    if (setup.data.size() != static_cast<std::size_t>(counts.m) * counts.d) __builtin_trap();
  } catch (const setupio::InputError &) {
  }
  return 0;
}
