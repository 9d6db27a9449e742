// density_checks.cpp - the density tools' guards against values their output cannot hold.
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <string>

#include "density_setup.h"

namespace setupio {

// Guards single-precision output at two points: one function divides base by factor times each
// bandwidth in turn and refuses the setup when the result exceeds FLT_MAX, the other reports one
// value that does not fit and returns status 1.
void refuse_overflowing_normalisation(const SetupReader &in, const DensitySetup &s, double base, double factor) {
  double norm = base;
  int smallest = 0;
  for (int k = 0; k < s.d; ++k) {
    norm = norm / (factor * s.h[k]);
    // The strict comparison keeps the first of equal bandwidths: 0.2, 0.1, 0.1 names dimension 2.
    if (s.h[k] < s.h[smallest]) smallest = k;
  }
  // An infinite or NaN norm fails this test as well and goes on to the refusal.
  if (norm <= FLT_MAX) return;
  in.refuse_number(s.bandwidths_at, smallest,
                   "the bandwidth of dimension " + std::to_string(smallest + 1) + ", " + show_real(s.h[smallest]) +
                       (s.d > 1 ? ", with the others" : "") + " is so small that the density's normalisation (" +
                       show_real(norm) + ") is beyond the largest single-precision number the output can hold (" +
                       show_real(FLT_MAX) + ")");
}

int report_unwritable_value(const char *program, const char *what, int index, double value, const std::string &out) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s %d is %s in single precision, which %s cannot hold; %s was left as it was\n", program,
               what, index + 1, show_real(value).c_str(), out.c_str(), out.c_str());
  return 1;
}

}  // namespace setupio
