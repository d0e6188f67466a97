// The records of an estimation stage's output that the statistics fill and
// the output writers read: estimate rows, the per-equation information and
// the statements' results (FitOutInfo, which the estimation engine keeps per
// stage), and the interval lists of the profile-likelihood intervals.
#pragma once

#include <cstdint>

#include "omb_thread.h"

namespace omb {

struct ZvSymbol;
struct ZvTable;

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

// One printed row of estimates: a parameter, an ESTIMATE expression or a
// restriction.  `valueaddr` points to the estimate shown.
struct FstEstRow {
  double* valueaddr;
  double estimate;
  double stderr_;
  double tvalue;
  double df;        // double; truncated for the estimate record
  double fsrsq;     // first-stage R-square, or missing
  int32_t flag;     // 1
  int32_t pad;
};
static_assert(sizeof(FstEstRow) == 56);

// A name that replaces a row's symbol name in a TermEstimates table (an
// ESTIMATE label); an empty one leaves the symbol's name.
using OutNameOverride = char[256];

// Per-equation statistics of the last pass that ResidSummary shows.
struct OutEqInfo {
  const char* name;       // the equation's name
  const char* name2;      // name of its second row
  double modeldf;         // model degrees of freedom
  double wsum;            // sum of weights
  int32_t count;          // observations
  int32_t hasactual;      // the equation has actual values
  double wactual;         // weighted sum of the actual values (the mean once shown)
  double wactual2;        // weighted sum of their squares
  double wcentred;        // weighted sum of squares about their mean, when `centred` is 1
  int32_t centred;        // 0: that sum is wactual2 less wsum·mean²
  double sse1;            // first sum of squared errors
  double sse2;            // second sum of squared errors
  const double* dwnum;    // Durbin-Watson numerator, or null
  double dwden;           // Durbin-Watson denominator
};

// One term of a listed equation: the parameter (or variable) and the symbol
// it multiplies (a derivative symbol, class 'd', is not listed).
struct OutEqTerm {
  ZvSymbol* first;
  ZvSymbol* second;
};

// A listed equation (normalized form) or a variance equation.
struct OutListedEq {
  ZvSymbol* name;                 // the equation (for a variance equation: the one it belongs to)
  int32_t nterms;
  const OutEqTerm* terms;
  const FitSymList* instruments;  // its own instruments, or null
};

// The extra rows the engine appends to the ParameterEstimates of a stage.
struct OutAppendedRows {
  int32_t count;
  uint8_t on;             // the appended-row switch
  uint8_t excluded;       // the further exclusion flag
  const double* estimates;
  const char* status;
  const double* negvars;  // negated variances
};

// Results of one ESTIMATE statement (filled by fstestimatestmt).
struct OutEstStmt {
  const FitSymList* exprs;          // the expressions as row symbols
  const FstEstRow* rows;            // one per expression
  int32_t count;
  const OutNameOverride* labels;    // the statement's labels, or null
  const double* cov;                // covariance of the expressions (packed), or null
  uint8_t wantcov;
  uint8_t wantcorr;
  int32_t number;                   // the statement's place among the ESTIMATE statements, from 0
};

// Kinds of test of a TEST statement.
inline constexpr uint8_t kFstTestWald = 0x80;
inline constexpr uint8_t kFstTestLR = 0x40;
inline constexpr uint8_t kFstTestLM = 0x20;

// Results of one TEST statement (filled by fstteststmts).
struct OutTestStmt {
  const char* name;                 // "Test" and its number
  int32_t namelen;
  uint8_t kinds;                    // kFstTestWald | kFstTestLR | kFstTestLM
  int32_t nrestrict;                // restrictions of the statement
  const char* labels;               // nrestrict labels of labelbytes each (empty: none), or null
  int32_t labelbytes;
  double stat[3];                   // Wald, likelihood ratio, Lagrange multiplier
  double prob[3];
  double df[3];
};

// What the estimation engine keeps about the running stage of a thread
// context for its output, beyond the thread context's own fields.
struct FitOutInfo {
  // ---- equations
  int32_t neqinfo;
  OutEqInfo* eqinfo;                 // neqinfo records (ResidSummary stores the mean back)
  uint8_t eqlabels;                  // the thread context has equation labels
  char* const* eqnames;              // equation names (S matrix items)
  int32_t nlisted;
  const OutListedEq* listed;
  int32_t nvariance;
  const OutListedEq* variance;
  const FitSymList* fimlnames;       // FIML name list, or null
  const FitSymList* odelists[2];     // the ODE model's two symbol lists, or null
  const FitSymList* instruments;     // the instrument list, or null
  uint8_t pereqinst;                 // instruments given per equation

  // ---- parameters
  int32_t rowsshown;                 // rows of the current list shown
  const int32_t* indexmap;           // optimizer parameter index -> row, or null (identity)
  int32_t labelwidth;                // width of the parameter labels, 0 for none
  int32_t maxconname;                // longest constraint name (raised by ParameterEstimates)
  OutAppendedRows appended;
  const double* covb;                // covariance of the estimates (packed, order = parameter count)
  const double* hessian;             // Hessian (packed, order = parameter count)
  uint8_t externalopt;               // the context holds an external optimizer's problem object
  const double* fsrsq;               // first-stage R-square per parameter of the list, or null
  double* fsrsqstore;                // room for them (fsrsqcap values) from the context's pool
  int32_t fsrsqcap;

  // ---- observations
  double usedtotal;                  // the double total kept beside the used count
  double nusedadj;                   // mean used count per equation (per-equation missing values)

  // ---- iterations and convergence
  int32_t iters[2];                  // two iteration counters
  int32_t subiters[2];               // two sub-iteration counters
  uint8_t intervalflag;              // profile-likelihood intervals enabled
  double dfparmsum;                  // sum of the equations' degrees-of-freedom parameter counts
  int32_t ninst;                     // instrument count
  int32_t stepcount;                 // the adapter's step count
  char optletter;                    // the built-in optimizer's method letter ('M' Marquardt)
  double measures[4];                // its four convergence measures
  int32_t measureparm[2];            // parameter index of the second and third, < 0 none
  double accmeasure;                 // the measure kept by the first accumulator
  uint8_t furtherflag;               // show the further measure
  double furthermeasure;
  double marquardt;                  // Marquardt parameter of the step record
  double rfxloglik;                  // random-effects log-likelihood

  // ---- statements (filled by fstestimatestmt and fstteststmts)
  int32_t nestimates;
  const OutEstStmt* estimates;
  int32_t ntests;
  const OutTestStmt* tests;
};

// One entry of an interval list.
struct FstCiEntry {
  const char* name;
  int32_t namelen;
  double upper;
  double lower;
  double estimate;
  double stderr_;
  double* valueaddr;
};
// Interval list made by the profile-likelihood intervals.
struct FstCiList {
  int32_t count;
  void* work;
  double alpha;
  FstCiEntry* entries;
};

}  // namespace omb
