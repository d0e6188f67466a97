// The random-effects record of a thread context and its work areas, one per
// sub-task: plain data that the random-effects stage fills and the
// optimizer's adapters read (the work area begins with the fields of the
// optimizer's subject record; the record counts the inner iterations).  On
// the optimizer's floor, so that its adapters reach the record without the
// stage's routines.
#pragma once

#include <cstdint>

#include "omb_thread.h"
#include "opt/opt.h"

namespace omb {

struct RfxDerivGroup;  // rfxindex.h

class RfxInnerProblem;

// A work area of the random-effects stage, one per sub-task (pool memory).
// It begins with the fields the optimizer's adapters read; head.covparms
// points at covhess, the matrix the covariance restriction's refresh fills.
struct RfxRecord;

struct RfxWork {
  OptRfxSubject head;
  RfxRecord* rec;
  double det;            // |Sigma| at the last refresh
  double* covgrad;       // psdcount: d|Sigma| / d(restriction parameter i)
  double* covhess;       // packed psdcount: the second derivatives of |Sigma|
  // ---- the inner optimizer of EBESOPT (head.inner null without it)
  RfxInnerProblem* inner;  // the subject being placed, while its search runs
  double* effects;       // q: the values head.reslots point at
  double* best;          // q: the lowest point of the inner objective evaluated
  double bestf;
  int32_t hasbest;
};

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
  int32_t onerowwarned;  // subjects of one observation each have been warned of
  // ---- derivatives from the program (rfxderivindex).  V is the random
  // effects then the stage parameters (nv = q + n); function f is residual
  // f for f < neq, the scale of equation f - neq after that.
  int32_t analytic;      // the patterns are complete: the passes differentiate analytically
  int32_t neq;           // main equations
  int32_t n;             // stage parameters
  ZvSymbol** stage;      // the n stage parameters the patterns were made for
  ZvSymbol** resfns;     // neq residual functions
  RfxDerivGroup* deriv;  // the patterns and their indices (rfxdsym looks up)
  // The covariance derivatives by parameter, read from the covariance
  // patterns: cd1 t x n (covariance parameter k in stage parameter j), cd2
  // t x n x n (both orders of a pair hold the pattern's one entry); null
  // for a derivative that is identically 0.
  ZvSymbol** cd1;
  ZvSymbol** cd2;
  // ---- the covariance restriction (rfxcov.cpp)
  int32_t psd;           // |Sigma| >= 0 is a restriction of the estimation
  ZvSymbol* psdsymbol;   // the program variable that names it
  // The restriction's parameters: with psdcomputed 0 every covariance
  // parameter is a stage parameter and parameter i is covariance parameter
  // i; with psdcomputed 1 some covariance is computed from stage parameters
  // and the restriction's parameters are the stage parameters Sigma depends
  // on, dSigma/dtheta_j and d2Sigma/dtheta_j dtheta_k read from the
  // derivative tables cd1 and cd2.
  int32_t* psdparms;     // psdcount: each restriction parameter's index among the stage parameters
  int32_t psdcount;
  int32_t psdcomputed;
  RfxWork* works;        // one per sub-task
  int32_t nworks;
  // The evaluation whose task bodies are running on the part threads (null
  // between evaluations); its tasks read it and write their own results.
  void* job;
  // ---- iterations of the subjects' inner optimizers, summed over all
  // sub-tasks (added atomically: the subjects are placed at the same time)
  int64_t inneriters;
};

}  // namespace omb
