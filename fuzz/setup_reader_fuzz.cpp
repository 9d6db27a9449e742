// Fuzzes the setup-file reader: any bytes, read as a stream of integers and reals in an order the
// bytes themselves choose, must give numbers or an InputError, nothing else.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "setupio.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  try {
    setupio::SetupReader in = setupio::SetupReader::from_text("setup.dat", text);
    std::vector<double> block(16);
    for (std::size_t i = 0; i < size; ++i) {
      switch (data[i] % 4) {
        case 0: in.read_int("an integer"); break;
        case 1: in.read_real("a real"); break;
        case 2: in.read_reals(block.data(), data[i] % 16, "a block"); break;
        default: in.require_numbers(static_cast<std::int64_t>(data[i]) << (data[i] % 40), "a block"); break;
      }
    }
  } catch (const setupio::InputError &) {
  }
  return 0;
}
