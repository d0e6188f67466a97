// The random-effects record of a thread context, shared by the set-up and
// the passes of the random-effects stage.
#pragma once

#include <cstdint>

#include "omb_thread.h"

namespace omb {

// The random-effects record of a thread context (pool memory, plain data).
struct RfxRecord {
  int32_t q;             // random effects
  int32_t t;             // covariance parameters, q(q+1)/2
  int32_t m;             // nodes per dimension
  int32_t total;         // grid points
  double* nodes;         // m
  double* logw;          // m
  ZvSymbol** effects;    // q program symbols
  ZvSymbol** cov;        // t program symbols, Sigma packed by rows
  FitSymList covlist;    // the covariance parameters as a list
  ZvSymbol** scales;     // per main equation its "h." variable, or null (filled at the first pass)
  uint8_t zerocentre;
  uint8_t gaussnewton;
  int32_t failnoted;     // a rejected trial point has been noted in this run
  int32_t evaluated;     // some evaluation of this context succeeded
  int32_t scalesfound;   // the scale variables have been looked up
};

}  // namespace omb
