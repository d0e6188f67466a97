// The linear-equation solver object: what the other subsystems call to solve
// square sparse systems J x = b whose pattern is fixed for a run and whose
// values change from one evaluation to the next.
//
// A user creates one object per sub-task, ODE work record or solve job with
// spslinsolnew, sets the orientation word where it needs the transpose, and
// analyses its pattern once (slot 1).  Then, for every Jacobian: write the
// values into `values` in pattern entry order, load (slot 2), factor (slot 3:
// 0 factored, 1 singular, 99 failure), solve (slot 4) as often as needed, and
// where needed read log|det| (slot 6, after factor) or entries (slot 8,
// between load and factor).  An object belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "omb_frame.h"
#include "zvhost.h"

namespace omb {

struct SpsLinSolver;
struct SimPattern;  // coordinate pattern of the system (the simulation subsystem's record)

// The nine operation slots.
using SpsReservedFn = int32_t (*)(SpsLinSolver* solver);
using SpsAnalyseFn = int32_t (*)(SpsLinSolver* solver, const SimPattern* pattern);
using SpsLoadFn = int32_t (*)(SpsLinSolver* solver, const SimPattern* pattern);
using SpsFactorFn = int32_t (*)(SpsLinSolver* solver);
// rhs and x may be the same array.
using SpsSolveFn = int32_t (*)(SpsLinSolver* solver, const double* rhs, double* x);
using SpsReleaseFn = int32_t (*)(SpsLinSolver* solver);
using SpsLogDetFn = double (*)(SpsLinSolver* solver);
using SpsBytesFn = int32_t (*)(SpsLinSolver* solver);
using SpsEntryFn = double (*)(SpsLinSolver* solver, int32_t index, int32_t* row, int32_t* column);

// The object, zero-filled at creation.  The creators of the estimation and
// solving subsystems also set the two creator words and the tolerance.
struct SpsLinSolver {
  int32_t n;              // 0: order of the system
  uint32_t orientation;   // 4: 0 pattern rows are rows; 1 the matrix is the pattern's transpose
  double* work;           // 8: n doubles; the sparse LU keeps its row scale factors here
  double* values;         // 16: pattern entry count + 1 doubles, made by analyse
  void* backend;          // 24: the back end's private record
  ZvPool* pool;           // 32: the pool of the object and its work vector
  OmbModel* model;        // 40: owner model context
  SpsReservedFn reserved;  // 48: slot 0
  SpsAnalyseFn analyse;    // 56: slot 1, 0 = success
  SpsLoadFn load;          // 64: slot 2, always 0
  SpsFactorFn factor;      // 72: slot 3, 0 / 1 / 99
  SpsSolveFn solve;        // 80: slot 4
  SpsReleaseFn release;    // 88: slot 5, always 0
  SpsLogDetFn logdet;      // 96: slot 6
  SpsBytesFn bytes;        // 104: slot 7
  SpsEntryFn entry;        // 112: slot 8
  uint32_t detailflag;     // 120: creator word 1 (the run's solver-detail flag)
  uint32_t traceword;      // 124: creator word 2 (the run's trace byte)
  double tolerance;        // 128: the run's singularity tolerance
};
static_assert(offsetof(SpsLinSolver, orientation) == 4);
static_assert(offsetof(SpsLinSolver, work) == 8);
static_assert(offsetof(SpsLinSolver, values) == 16);
static_assert(offsetof(SpsLinSolver, backend) == 24);
static_assert(offsetof(SpsLinSolver, pool) == 32);
static_assert(offsetof(SpsLinSolver, model) == 40);
static_assert(offsetof(SpsLinSolver, reserved) == 48);
static_assert(offsetof(SpsLinSolver, entry) == 48 + 8 * 8);
static_assert(offsetof(SpsLinSolver, detailflag) == 120);
static_assert(offsetof(SpsLinSolver, traceword) == 124);
static_assert(offsetof(SpsLinSolver, tolerance) == 128);
static_assert(sizeof(SpsLinSolver) == 136);

// Factor results.
inline constexpr int32_t kSpsFactored = 0;
inline constexpr int32_t kSpsSingular = 1;
inline constexpr int32_t kSpsFailure = 99;

// The run options' linear-solver choice that selects the threshold-pivoting
// sparse LU; every other value selects the sparse direct back end.
inline constexpr int32_t kSpsChoiceLu = 1;


// Creates a solver object for n equations from `pool` (zero-filled), with its
// work vector of n doubles, its model and pool recorded and the slots of the
// back end that the model's run options choose.  Null when memory cannot be
// had (or n < 0).  A null model counts as choice 1 with no trace.
SpsLinSolver* spslinsolnew(OmbModel* model, ZvPool* pool, int32_t n);

}  // namespace omb
