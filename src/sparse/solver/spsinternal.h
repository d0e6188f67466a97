// Records and routines shared by the files of the linear-equation solver
// object (and its tests): the pattern layout it reads, the run options it
// consults, the sparse LU back end and the debug files.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "sparse/solver/spsdirect.h"
#include "sparse/solver/spsmarkowitz.h"
#include "sparse/solver/spssolver.h"

namespace omb {

// ---------------------------------------------------------------------------
// The coordinate pattern (112 bytes): three program symbol lists of 24 bytes
// (rows, columns, entries; each begins with its 32-bit count), then the
// per-entry row and column indices, the per-row and per-column entry counts,
// and the pool of those arrays.  The solver reads the entry count and the two
// index arrays only and never changes the pattern.
// ---------------------------------------------------------------------------
struct SpsPatternList {
  uint32_t count;
  uint32_t aux;
  void** items;
  uint64_t word;
};
static_assert(sizeof(SpsPatternList) == 24);

struct SpsPatternLayout {
  SpsPatternList rows;        // 0
  SpsPatternList columns;     // 24
  SpsPatternList entries;     // 48: count = number of entries
  uint32_t* rowindex;         // 72
  uint32_t* colindex;         // 80
  uint32_t* rowcounts;        // 88
  uint32_t* colcounts;        // 96
  ZvPool* pool;               // 104
};
static_assert(sizeof(SpsPatternLayout) == 112);
static_assert(offsetof(SpsPatternLayout, entries) == 48);
static_assert(offsetof(SpsPatternLayout, rowindex) == 72);
static_assert(offsetof(SpsPatternLayout, colindex) == 80);
static_assert(offsetof(SpsPatternLayout, pool) == 104);

inline const SpsPatternLayout* spspattern(const SimPattern* pattern) {
  return reinterpret_cast<const SpsPatternLayout*>(pattern);
}
inline const SimPattern* spsaspattern(const SpsPatternLayout* layout) {
  return reinterpret_cast<const SimPattern*>(layout);
}

// ---------------------------------------------------------------------------
// Run options read by the solver objects (bytes of the 800-byte record).
// ---------------------------------------------------------------------------
inline constexpr size_t kSpsRunTraceByte = 650;   // u8: nonzero writes the debug files
inline constexpr size_t kSpsRunChoiceWord = 656;  // i32: linear-solver choice
int32_t spsrunchoice(const OmbModel* model);      // kSpsChoiceLu without a model
bool spsruntrace(const OmbModel* model);          // false without a model

// ---------------------------------------------------------------------------
// Threshold-pivoting sparse LU back end
// ---------------------------------------------------------------------------
// kNone until an analyse succeeds; an object whose analyse failed stays
// there and its other operations do nothing (load) or fail (factor, solve).
enum class SpsLuState : uint32_t { kNone, kAnalysed, kLoaded, kFactored, kNotFactored };

struct SpsLuRecord {
  SpsMarkowitz* mk;      // the Markowitz factorization record
  ZvPool* pool;          // private pool: everything of the back end and the value array
  int64_t bytes;         // bytes allocated so far (reported by the storage count)
  double logscale;       // sum over rows of log(largest |value| of the row)
  uint32_t dumppending;  // 1 from analyse until the next solve
  SpsLuState state;      // what the record holds now
  // The loaded matrix as given (unscaled, nothing dropped), against which a
  // solve refines its solution, and the solve's four work vectors of n
  // doubles (right-hand side, residual and correction, previous solution,
  // row scales of the backward error):
  // caches, outside the reported storage.
  SpsCell* given;
  int32_t ngiven;
  double* refinework;
};

inline constexpr double kSpsPivotThreshold = 0.1;
inline constexpr double kSpsDropTolerance = 1e-12;

// The cut-off of an object's factorization: its creator's singularity
// tolerance (the run's SINGULAR=), at least the rounding unit, or 1e-12 when
// the creator set none.  Below it (in a row scaled to a largest value of 1)
// an entry of the threshold-pivoting LU is dropped, and a pivot of the
// direct back end fails as singular.
inline double spssingulartol(const SpsLinSolver* solver) {
  const double tol = solver != nullptr ? solver->tolerance : 0.0;
  return tol > 0.0 ? std::max(tol, 1.1102230246251565e-16) : kSpsDropTolerance;
}
// A solve refines its solution with the same factors until the componentwise
// backward error is at rounding level, stops improving, or after this many
// corrections.
inline constexpr int32_t kSpsRefineSteps = 6;
// A row whose largest magnitude is at most this is left unscaled.
inline constexpr double kSpsTinyRow = 1.491668147e-154;
// Scaled values below the smallest normal number are removed before the drop.
inline constexpr double kSpsSmallestNormal = 2.225073858507202e-308;

// Cells of the first cell array for n equations and nnz entries: n^2 below
// order 20, else min(floor(5 nnz / 2) + n + 25, n^2), all in 64 bits.
int64_t spslucapacity(int64_t n, int64_t nnz);

int32_t spsluanalyse(SpsLinSolver* solver, const SimPattern* pattern);
int32_t spsluload(SpsLinSolver* solver, const SimPattern* pattern);
int32_t spslufactor(SpsLinSolver* solver);
int32_t spslusolve(SpsLinSolver* solver, const double* rhs, double* x);
int32_t spslurelease(SpsLinSolver* solver);
double spslulogdet(SpsLinSolver* solver);
int32_t spslubytes(SpsLinSolver* solver);
double spsluentry(SpsLinSolver* solver, int32_t index, int32_t* row, int32_t* column);
int32_t spslugrow(void* record, int64_t* request);

// ---------------------------------------------------------------------------
// Sparse direct back end
// ---------------------------------------------------------------------------
struct SpsDirectRecord {
  SpsLinSolver* owner;
  SpsSolver* handle;     // the handle of the current analysis
  int32_t* perm;         // position k of the compressed storage holds pattern entry perm[k]
  int32_t nnz;           // pattern entries
  int32_t* colptr;       // n + 1
  int32_t* colcount;     // n + 1
  int32_t* rowind;       // nnz
  double* values;        // nnz, current values in compressed order, row-scaled
  double* rowscale;      // n
  double logscale;       // sum of log(largest |value|) over the rows
  SnfFactor* factor;     // factor of the current analysis
  SnfWork* work;         // its work record
  uint32_t dumppending;  // 1 from analyse until the next solve
  int32_t factorcalls;   // numeric factorizations since analyse
  int32_t period;        // re-analysis period: 0 never, else every factor call whose count it divides
  int32_t analyses;      // re-analyses run (for tests and traces)
  uint32_t analysed;     // the current factor holds a successful analysis
  uint32_t factored;     // the current factor holds a successful factorization
};

int32_t spsdsanalyse(SpsLinSolver* solver, const SimPattern* pattern);
int32_t spsdsload(SpsLinSolver* solver, const SimPattern* pattern);
int32_t spsdsfactor(SpsLinSolver* solver);
int32_t spsdssolve(SpsLinSolver* solver, const double* rhs, double* x);
double spsdsentry(SpsLinSolver* solver, int32_t index, int32_t* row, int32_t* column);
double spsdslogdet(SpsLinSolver* solver);
int32_t spsdsrelease(SpsLinSolver* solver);

// Slot 0 of the sparse LU and slot 7 of the direct back end: returns 0.
int32_t spsnothing(SpsLinSolver* solver);
int32_t spsnobytes(SpsLinSolver* solver);

// ---------------------------------------------------------------------------
// Debug files
// ---------------------------------------------------------------------------

// The input/output service (the instance's file sibling) as the debug files
// use it: method 10 opens a file by name; a file object's slot 17 writes one
// record and its slot 2 closes it.
struct SpsFileObject;
struct SpsFileWriteControl {
  uint64_t words[2];  // zero
};
using SpsFileWriteFn = uint32_t (*)(SpsFileObject* file, const void* bytes, int64_t len, uint64_t zero1,
                                    uint64_t zero2, SpsFileWriteControl* control);
using SpsFileCloseFn = uint32_t (*)(SpsFileObject* file);
inline constexpr int kSpsFileWriteSlot = 17;
inline constexpr int kSpsFileCloseSlot = 2;
// Open-attributes record: zero but for three 32-bit words.
inline constexpr size_t kSpsFileAttributesBytes = 344;

// A debug file of one object, or null.  `sequence` numbers the objects that
// trace under one file name: the first writes `name` itself, the k-th (k > 1)
// the name with k before its extension, so that no two objects ever write the
// same file.
struct SpsDbgFile {
  SpsFileObject* file;
  OmbModel* model;
};
// Opens the debug file when the run's trace byte is set and the service can
// open it; otherwise file == null.
SpsDbgFile spsdbgopen(OmbModel* model, const char* name, std::atomic<uint32_t>* sequence);
// Writes the value formatted by "%g" and a line feed as one record.
void spsdbgwrite(SpsDbgFile* file, double value);
void spsdbgclose(SpsDbgFile* file);

}  // namespace omb
