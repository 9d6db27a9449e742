// real_block.cpp - a block of reals read into an array sized from counts in the file.
#include <new>
#include <stdexcept>
#include <string>

#include "setupio.h"

namespace setupio {

std::vector<double> read_real_block(SetupReader &in, std::int64_t count, std::string_view block) {
  in.require_numbers(count, block);
  std::vector<double> v;
  const std::string too_large = std::string(block) + " need " + std::to_string(count) +
                                " numbers, more than this machine's memory can hold";
  try {
    v.resize(static_cast<std::size_t>(count));
  } catch (const std::bad_alloc &) {
    in.refuse(too_large);
  } catch (const std::length_error &) {
    in.refuse(too_large);
  }
  in.read_reals(v.data(), count, block);
  return v;
}

}  // namespace setupio
