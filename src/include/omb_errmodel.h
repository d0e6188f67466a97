// The error distributions of a solve's equations (ERRORMODEL statements), as
// the front end hands them to the library, and the argument record through
// which the library calls the function service's "CDF" and "QUANTILE".
#pragma once

#include <cstddef>
#include <cstdint>

#include "zvhost.h"

namespace omb {

struct ZvSymbol;

// Distribution codes of an error-model statement.
enum : uint32_t {
  kErrNormal = 0,      // NORMAL(v1 .. vq): per equation its variance
  kErrT = 1,           // T(v1 .. vq df) or T(df)
  kErrLogLog = 2,      // codes 2, 3, 5 .. 24: evaluated by the function service
  kErrPoisson = 3,
  kErrEmpirical = 4,   // the empirical distribution of data (RESIDDATA=)
  kErrBernoulli = 5,
  kErrBeta = 6,
  kErrBinomial = 7,
  kErrCauchy = 8,
  kErrChiSquared = 9,
  kErrExponential = 10,
  kErrF = 11,
  kErrGamma = 12,
  kErrGeometric = 13,
  kErrHypergeometric = 14,
  kErrLaplace = 15,
  kErrLogistic = 16,
  kErrLogNormal = 17,
  kErrNegBinomial = 18,
  kErrPareto = 19,
  kErrUniform = 20,
  kErrIGauss = 21,
  kErrWeibull = 22,
  kErrDiscrete = 23,
  kErrNormalMix = 24,
  kErrStdNormal = 25,  // NORMAL without parameters (and every equation no statement names)
};

// One ERRORMODEL statement of a solve.  The front end owns the record and
// its arrays for the run; statements are chained by `next`.
struct OmbErrStmt {
  OmbErrStmt* next;
  int32_t neqs;               // equations the statement covers
  int32_t nparms;             // its parameters
  const char* const* eqnames; // upper-case names of the equations' variables (NUL-terminated)
  ZvSymbol** parms;           // the parameter symbols, in the statement's order
  uint32_t code;              // distribution code (above)
  uint32_t notails;           // empirical: 1 the plain step distribution, 0 with t tails
  double tailpercent;         // empirical with tails: probability in each tail, percent
  double taildf;              // empirical with tails: degrees of freedom of the tails
  int32_t line, column;       // where the statement is written
  const char* name;           // the distribution's name ("NORMAL", "POISSON", ...)
};

// The argument list of one call of the function service: a 40-byte header,
// then one 16-byte slot per argument.  Argument 0 is the distribution's name
// (type 6, pointing at an OmbFnName), argument 1 the value x or p, arguments
// 2 .. the parameters (type 1, pointing at a double each).
struct OmbFnName {
  int64_t length;           // characters
  const char16_t* text;
};

struct OmbFnArg {
  uint8_t type;             // 6 text, 1 number
  uint8_t rejected;         // set to 1 by the service for an argument it refuses
  uint8_t pad[6];
  const void* value;
};
static_assert(sizeof(OmbFnArg) == 16);

struct OmbFnArgs {
  uint32_t resolved;        // 0: the service's number of the distribution, 0 until it prepares the record
  uint8_t pad4[4];
  uint8_t one8;             // 8: 1
  uint8_t pad9[15];
  uint8_t one24;            // 24: 1
  uint8_t pad25[7];
  int32_t count;            // 32: arguments
  int32_t pad36;
  OmbFnArg args[1];         // 40: `count` slots
};
static_assert(offsetof(OmbFnArgs, resolved) == 0);
static_assert(offsetof(OmbFnArgs, one8) == 8);
static_assert(offsetof(OmbFnArgs, one24) == 24);
static_assert(offsetof(OmbFnArgs, count) == 32);
static_assert(offsetof(OmbFnArgs, args) == 40);

inline constexpr uint8_t kFnArgText = 6;
inline constexpr uint8_t kFnArgNumber = 1;

// Bytes of an argument record with `count` arguments.
inline constexpr size_t omb_fnargsbytes(int32_t count) { return 40 + 16 * static_cast<size_t>(count > 1 ? count : 1); }

// A function of the service: word 0 evaluates (args, result, the function
// itself, a caller context) -> 0 done; nonzero when an argument is refused
// (its `rejected` byte set) or the value cannot be had.  Word 1 releases it.
// Functions are shared by every job and are called concurrently.
struct ZvFunction;
using ZvFunctionEval = int32_t (*)(const OmbFnArgs* args, double* result, ZvFunction* self, void* context);
struct ZvFunction {
  ZvFunctionEval evaluate;
  void (*release)(ZvFunction* self);
};

// The function sibling `zvpelk`.  Method 10: look-up(service, UTF-16 name,
// length, 0, 0, 0) -> the function or null.  Names: "CDF" and "QUANTILE".
inline constexpr int32_t kFnServiceLookup = 10;
// Method 11: prepare(service, OmbFnArgs*) -> 0 when the record's argument 0
// names a distribution of the service, which it then notes in the record's
// `resolved` word (evaluations then skip the name); 1 when it names none.
// Called once per record when the caller sets up its calls.
inline constexpr int32_t kFnServicePrepare = 11;
struct ZvFnService;
using ZvFnLookup = ZvFunction* (*)(ZvFnService* service, const char16_t* name, int64_t len, int64_t zero1,
                                   int64_t zero2, int64_t zero3);
using ZvFnPrepare = int32_t (*)(ZvFnService* service, OmbFnArgs* args);
struct ZvFnService {
  ZvObjectHead head;                    // 0, 1
  ZvStatus (*release)(ZvFnService*);    // 2
  void* w3[7];                          // 3..9
  ZvFnLookup lookup;                    // 10
  ZvFnPrepare prepare;                  // 11
};
static_assert(offsetof(ZvFnService, release) == 16);
static_assert(offsetof(ZvFnService, lookup) == 8 * kFnServiceLookup);
static_assert(offsetof(ZvFnService, prepare) == 8 * kFnServicePrepare);

}  // namespace omb
