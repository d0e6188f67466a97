// Differential equations of a model program: the binding record that says
// which program symbols are derivatives, states, the time variable and the
// variables that depend on the states; the sensitivity table the integrator
// carries beside the states; and one work record per parallel task slot with
// its bindings, arrays, linear-equation solver object and integrator request.
//
// Order of use, on the thread that sets up a thread context (estimation) or
// the run (solving), before any worker starts:
//   ombodebind      -> the record (null: no differential equations, or an error)
//   ombodederivs    -> the sensitivity table, S, the "LHS." pattern, work arrays
//   ombodestate     -> task bindings, solver objects, integrator settings
// Every step accepts a null record.  The last step and the release of the
// record's solver objects (ombodefree) are the run framework's (run/run.h);
// the floors below it reach them through the run services.
#pragma once

#include <cstddef>
#include <cstdint>

#include "omb_model.h"
#include "zvprogram.h"

namespace omb {

struct OmbOdeModel;
struct OmbThreadCtx;
struct SpsLinSolver;

// The two symbol lists kept by the first thread context for the others: the
// differential-equation symbols found by the binding, and those found again
// by the sensitivity tables (after the program made the sensitivity ones).
struct OmbOdeSaved {
  ZvSymList collected;
  ZvSymList second;
};

// What the integrator is handed for one task slot.  The arrays come from the
// model pool.  n = derivatives + dependent variables, m = value-vector length.
struct OmbOdeRequest {
  double setting1;        // integration tolerance
  int32_t two1;           // 2
  int32_t m;
  int32_t two2;           // 2
  int32_t pad20;
  double largest;         // the largest double
  double setting3;        // smallest step
  double* jacwork;        // 2 n^2 + 13 m
  int32_t* iwork;         // n
  int32_t zero;
  int32_t pad60;
  void* self;             // the work record
  double setting2;
  int32_t nparm1;         // parameter columns + 1
  int32_t n;
  int32_t nb;
  int32_t pad92;
  double* bsens1;         // nb x (nparm1)
  double* bsens2;         // nb x (nparm1)
  double* nvec;           // n
  int32_t bcount;         // 2 nb + 4
  int32_t pad124;
  double* hist;           // 32 m
  double* errest;         // 4 m
};

// One work record per parallel task slot.
struct OmbOdeWork {
  OmbOdeModel* model;         // back pointer
  SpsLinSolver* solver;       // the slot's linear-equation solver object
  double* work[5];            // nD + nB + nP x R each
  void** sslots;              // nS: value addresses of the saved symbols S
  double* sarr[2];            // nS each
  double* values1;            // m
  double* work6;              // nD + nB + nP x R
  double* values2;            // m
  double* values3;            // m
  double* odevec;             // m: the ODE value vector; element 1 on holds the sensitivities
  double* qp;                 // nQ + nP
  uint64_t integrator[4];     // the integrator's own fields
  int32_t optword;            // the run's ODE work option
  int32_t coupled;            // 1 when two derivatives depend on each other
  double* sarr4;              // nS
  void** slots1;              // m: D, then L, then X
  void** slots2;              // m: Y, then B, then the ODE value vector's elements 1..nX
  void** slots3[3];           // nD + nB each: RESID., ERROR., ACTUAL. values (solving)
  uint8_t* dflags;            // nD
  uint64_t block[10];         // integrator block: doubles 0 and 1 start at 1.0, word 5 -> this record,
                              // word 8 (low 32 bits) the sub-iteration limit
  OmbOdeRequest req;
  double* work7;              // nD + nB + nP x R
  double* parm1;              // nP + 1
  OmbTaskRec* task;           // the slot's task record (set by the caller of ombodebind)
  double* intfactvalue;       // "_INTFACT_" in the slot's task instance, once bound (simodebindfact)
  int32_t restart;            // a series starts at the next observation (set by each task start)
  void* run;                  // the integration state, made at the first observation (sim)
};

// The binding record of one thread context (estimation) or of the run
// (solving).  The derivative-tree key order reads lists D, Y and B at the
// fixed offsets kOdeListD, kOdeListY and kOdeListB (frame/model.h).
struct OmbOdeModel {
  OmbOdeSaved* saved;         // 0
  int32_t nslots;             // 8
  int32_t pad12;
  OmbOdeWork* work;           // 16: nslots records
  double setting1;            // 24: 1e-9
  double setting2;            // 32: 1.0
  double unset40;             // 40
  double setting3;            // 48: 1e-14
  double odetol;              // 56: set by the estimation set-up
  double runtol;              // 64: the run's singularity tolerance before this set-up
  double setting4;            // 72: 0.0001
  double setting5;            // 80: cube root of the largest double
  int32_t limit1;             // 88
  int32_t limit2;             // 92
  int32_t vlen;               // 96: value-vector length m
  int32_t mode;               // 100: 0 estimation, 1 solving
  int32_t counter;            // 104
  int32_t pad108;
  ZvSymList S;                // 112: other program variables saved and restored
  ZvSymList D;                // 136: derivatives
  ZvSymList Y;                // 160: states, Y[i] belongs to D[i]
  ZvSymbol* timesym;          // 184
  int32_t* initidx;           // 192: positions in X' of the initial-value sensitivities
  int32_t ninitidx;           // 200
  int32_t nresidpairs;        // 204: RESID./ERROR. pairs bound for solving
  ZvSymList B;                // 208: dependent variables
  ZvSymList L;                // 232: "LHS." symbols of B
  ZvSymList X;                // 256: time derivatives of the sensitivities, column by column
  ZvSymList Xs;               // 280: the sensitivities, same layout
  ZvSymList P;                // 304: parameter columns
  ZvSymList Bsens;            // 328: sensitivities of B, parameter-major
  ZvSymList pairs;            // 352: (state symbol, value symbol) initial-value pairs
  SimPattern pattern;         // 376: derivatives of the "LHS." symbols in (Y, B)
  int32_t nparm;              // 488: nP
  int32_t trace;              // 492
  void* trees[2];             // 496: derivative trees of the estimation variant
  ZvSymbol* intfact;          // 512: "_INTFACT_"
  int32_t nq;                 // 520: initial-value columns beyond the parameters
  int32_t pad524;
};
static_assert(offsetof(OmbOdeModel, work) == 16);
static_assert(offsetof(OmbOdeModel, setting1) == 24);
static_assert(offsetof(OmbOdeModel, setting5) == 80);
static_assert(offsetof(OmbOdeModel, limit1) == 88);
static_assert(offsetof(OmbOdeModel, vlen) == 96);
static_assert(offsetof(OmbOdeModel, S) == 112);
static_assert(offsetof(OmbOdeModel, D) == 136);
static_assert(offsetof(OmbOdeModel, Y) == 160);
static_assert(offsetof(OmbOdeModel, timesym) == 184);
static_assert(offsetof(OmbOdeModel, B) == 208);
static_assert(offsetof(OmbOdeModel, pattern) == 376);

// Integrator defaults.
inline constexpr double kOdeDefTol = 1e-9;
// The integration tolerance a fit's convergence criterion asks for (the
// criterion times this factor), and the tightest one it may ask for.
inline constexpr double kOdeTolPerCriterion = 1e-4;
inline constexpr double kOdeTightestTol = 1e-13;
inline constexpr double kOdeDefWeightFloor = 1.0;
inline constexpr double kOdeDefMinStep = 1e-14;
inline constexpr double kOdeDefSetting4 = 0.0001;
inline constexpr double kOdeDefMagLimit = 5.643803094122288e+102;  // about the cube root of the largest double
inline constexpr double kOdeFitTol = 1e-8;
inline constexpr double kOdeDefaultSingular = 1e-12;  // a run tolerance of exactly this ...
inline constexpr double kOdeSingular = 1e-8;          // ... becomes this in a model with ODEs

// Program symbol kinds and selectors used here.
inline constexpr int64_t kOdeSelectDert = 19;   // method 104: the differential-equation symbols
inline constexpr int64_t kOdeSelectVars = 3;    // method 104: the variables
inline constexpr int64_t kOdeKindInitValue = 33;
inline constexpr int64_t kOdeKindParm = 20;

// Flag bits.
inline constexpr uint8_t kOde27State = 0x10;     // byte 27: ODE state (or sensitivity)
inline constexpr uint8_t kOde27Carried = 0x20;   // byte 27
inline constexpr uint8_t kOde28Mark = 0x04;      // byte 28: temporary mark; S members
inline constexpr uint8_t kOde28Actual = 0x80;    // byte 28: solving binds "ACTUAL." of the state
inline constexpr uint8_t kOde26Lhs = 0x08;       // byte 26: "LHS." symbol

// Messages.
inline constexpr uint32_t kOdeMsgTimeNotData = 0x863fcabdu;  // no insert
inline constexpr uint32_t kOdeMsgTimeAssigned = 0x863fc99au; // %hs: the TIME symbol
inline constexpr uint32_t kOdeMsgInitOnData = 0x863fcaceu;   // %hs: the state

// Builds the binding record of the current thread context (the model's
// current-context word; 0 when solving) from `pool`.  The first context
// collects the differential-equation symbols; later ones take the first
// context's list, so every context binds the same symbols in the same order.
// Returns null when the program has no differential-equation symbol, when
// the error flag goes up while the records are made, or on a TIME error
// (message, error flag).  Changes the method options' initial-value pair list
// (pairs that cannot be used are removed) and symbol flags (byte 27 0x10 on
// the states stays set).  Not concurrent with any other set-up.
OmbOdeModel* ombodebind(OmbModel* model, ZvPool* pool);

// Element 1 of a work record's ODE value vector (where the program's
// symbols that live in the vector start), or null for a null record.
double* ombodevalues(const void* odework);

// The first thread context's record (estimation: the first sub-task's work
// record's model), or null.  Solving jobs carry no work record in this build.
OmbOdeModel* ombodemodel(const OmbModel* model);

// Completes the record with the sensitivity table, the list S, the initial-
// value positions, the partial-derivative table and the "LHS." pattern, and
// gives every work record its arrays.  `further` (null or {count, items}) is
// appended to S; `flag` 1 asks for the pattern under code 102, else 101.
// Returns 0 (also for a null record) or 1 on failure.
int32_t ombodederivs(OmbModel* model, ZvPool* pool, const ZvSymList* further, int32_t flag, OmbOdeModel* ode);

// The counts, work arrays, list S (with `further`), initial-value positions,
// partial-derivative table (when `registers`) and the "LHS." pattern asked
// for under code1, once X, X' and the nP parameter columns are known; the
// last phase of both ways of building the table.  0, or 1 on failure.
int32_t ombodecomplete(OmbModel* model, ZvPool* pool, const ZvSymList* further, OmbOdeModel* ode, uint32_t np,
                       bool registers, uint32_t code1);

// A derivative structure of the estimation problem: order 1 a SimPattern,
// 2 an RfxPattern2, 3 an RfxPattern3.
struct OmbOdeStruct {
  int32_t order;
  const void* pattern;
};

// The table from derivative structures: the states that `equations` depend
// on and their derivatives, two derivative trees (kept in the record) filled
// from each structure's entries of class 'd', their walks in key order as X
// and X' (a missing derivative is the program's "0"), nP = the second tree's
// nodes / (nD + nB), then the last phase under code 103 for every context.
// 0, or 1 on failure (no tree service: the error flag).
int32_t ombodetrees(OmbModel* model, ZvPool* pool, OmbOdeModel* ode, const ZvSymList* equations,
                    const OmbOdeStruct* structs, int32_t nstructs);

// The estimation entry for contexts with random effects or with second
// derivatives from the program: the table from the context's own derivative
// structures (ombodetrees).  With derivative method 1 (method options) these
// are the main problem's first-order structure and the context's order-2
// structure (deriv2struct, when made); the equations are the main problem's
// residual functions.  0 without an ODE record; 1 on failure, among them a
// context with random effects, whose structures this build does not make
// ("not available", error flag).
int32_t ombodederivsfit(OmbThreadCtx* ctx);

}  // namespace omb
