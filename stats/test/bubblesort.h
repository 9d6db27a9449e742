// bubblesort.h - the test oracle of the bandwidths' column order.
#pragma once

namespace statstest {

// Ascending, stable, in-place bubble sort (passes over a shrinking prefix until one exchanges
// nothing). Does nothing for n < 2. The normal-reference bandwidths must order their columns
// exactly as these passes do.
void bubblesort(double *values, int n);

}  // namespace statstest
