// A plain Markowitz factorization on the same record, the oracle of the
// tests that require the library's version to choose the same pivots and
// store the same factors bit for bit.
#pragma once

#include "sparse/solver/spsmarkowitz.h"

namespace omb::test {

// Factors as spsmkfactor does (same inputs, same results, same growth
// requests); ignores the record's cache of row magnitudes.
double referencefactor(SpsMarkowitz* mk);

// Candidates that the last referencefactor refused at the threshold (cells
// of a scanned row below u times its largest magnitude count too).
int64_t referencerefusals();

// Its steps, declared for the file's own use.
double referenceeliminate(SpsMarkowitz* mk, int32_t pivotrow, int32_t row, double multiplier);
double referencegrow(SpsMarkowitz* mk, int64_t needed);
void referencecompact(SpsCell* cells, int32_t n, int32_t* starts, int32_t* ends, SpsCompactMode mode,
                      int32_t* top);

}  // namespace omb::test
