// real_block.cpp - a block of reals read into an array sized from counts in the file.
#include <new>
#include <string>

#include "setupio.h"

namespace setupio {

std::vector<double> read_real_block(SetupReader &in, std::int64_t count, std::string_view block) {
  in.require_numbers(count, block);
  std::vector<double> v;
  try {
    v.resize(static_cast<std::size_t>(count));
  } catch (const std::bad_alloc &) {
    throw InputError(in.name() + ": " + std::string(block) + " need " + std::to_string(count) +
                     " numbers, more than this machine's memory can hold");
  } catch (const std::length_error &) {
    throw InputError(in.name() + ": " + std::string(block) + " need " + std::to_string(count) +
                     " numbers, more than this machine's memory can hold");
  }
  in.read_reals(v.data(), count, block);
  return v;
}

}  // namespace setupio
