// bubblesort.cpp - the test oracle of the bandwidths' column order: an ascending in-place
// bubble sort over a shrinking prefix.
#include "bubblesort.h"

#include <cstdint>
#include <utility>

namespace statstest {

void bubblesort(double *values, int n) {
  // Only strictly greater neighbours are exchanged: equal values keep their order, and a
  // comparison involving NaN is false, so a NaN never moves.
  for (std::int64_t last = static_cast<std::int64_t>(n) - 2; last >= 0; --last) {
    bool exchanged = false;
    for (std::int64_t j = 0; j <= last; ++j) {
      if (values[j] > values[j + 1]) {
        std::swap(values[j], values[j + 1]);
        exchanged = true;
      }
    }
    if (!exchanged) break;
  }
}

}  // namespace statstest
