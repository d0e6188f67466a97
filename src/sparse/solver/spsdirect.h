// The supernodal sparse direct solver: its parameter handle, the factor and
// work records that the analysis fills and the numeric factorization reads,
// and the symbolic routines of the analysis (structure preparation,
// elimination tree, column counts, supernodes, tuned rules) with the sparse
// matrix-vector kernels.
//
// Patterns are compressed columns with 32-bit pointers (n + 1 entries) and
// 32-bit row indices, all 0-based.  Unless a routine says otherwise it does
// not allocate: every output and work array belongs to the caller, with the
// size its contract states.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zvhost.h"

namespace omb {

// ---------------------------------------------------------------------------
// Result codes of the solver's own routines
// ---------------------------------------------------------------------------
inline constexpr int32_t kSpsOk = 0;
inline constexpr int32_t kSpsNoMemory = 1;
inline constexpr int32_t kSpsScheduleMismatch = 2;
inline constexpr int32_t kSpsTooLarge = 4;
inline constexpr int32_t kSpsStructSingular = 5;
inline constexpr int32_t kSpsOverflow = 8;
inline constexpr int32_t kSpsBadOption = 9;
inline constexpr int32_t kSpsNoPrerequisite = 15;

// ---------------------------------------------------------------------------
// The parameter handle
// ---------------------------------------------------------------------------
struct SpsSolver {
  ZvPool* pool;            // storage of the analysis, factorization and solve
  ZvMessages* msgs;        // the creator's message object
  int32_t ordclass;        // option 1: ordering class, 0..7
  int32_t ordmethod;       // option 7: -1 automatic; the analysis writes back the method used
  int32_t threads;         // option 0: at least 1, at most the host's core count
  uint32_t ordaid;         // option 2: AMD refinement of a symmetric ordering
  int32_t opt6;            // option 6
  uint32_t matching;       // option 3: 0 structural transversal, 1 weighted matching
  uint32_t opt4;           // option 4
  int32_t opt5;            // option 5
  uint32_t pivotfail;      // option 8: 1 makes a small pivot a failure (code 5)
  uint32_t opt9;           // option 9
  uint32_t refinekind;     // option 15: 1 GMRES, 0 plain refinement
  double pivotthreshold;   // real option 13
  uint32_t opt14;          // option 14
  int32_t refineiters;     // option 16; the solve writes back the value used
  int32_t gmresinner;      // option 17
  int32_t gmresrestart;    // option 18
  int32_t gmresvariant;    // option 19
  double refinetol;        // real option 20
  double refineresults[2]; // written by the refinement
  uint32_t opt23;          // option 23
  int32_t opt24;           // option 24
  int32_t opt26;           // option 26
  void* taskservice;       // the parallel factorization's record, released by spsenginefree
  uint64_t prerequisite;   // option 29 needs it non-zero; nothing sets it
  uint32_t opt29;          // option 29
};
// The ordering service reads the class and the aid flag at these offsets.
static_assert(offsetof(SpsSolver, ordclass) == 16);
static_assert(offsetof(SpsSolver, ordmethod) == 20);
static_assert(offsetof(SpsSolver, threads) == 24);
static_assert(offsetof(SpsSolver, ordaid) == 28);
static_assert(offsetof(SpsSolver, pivotthreshold) == 64);
static_assert(offsetof(SpsSolver, refinetol) == 96);
static_assert(offsetof(SpsSolver, taskservice) == 136);
static_assert(sizeof(SpsSolver) == 160);

inline constexpr double kSpsDefaultPivotThreshold = 1.053671212772351e-08;
inline constexpr double kSpsDefaultRefineTol = 1e-16;

// Handle with defaults from `pool` (status 0), or null with status 1.
SpsSolver* spssolvernew(ZvPool* pool, ZvMessages* msgs, int32_t* status);
// Defaults into caller memory (the prerequisite untouched); 9 for a null
// handle or pool, else 0.
int32_t spssolverinit(SpsSolver* handle, ZvPool* pool, ZvMessages* msgs);
// Releases the task-service record, returns the handle to its pool and nulls
// *handle.  A null pointer or handle is a no-op.
void spssolverfree(SpsSolver** handle);
void spsenginefree(SpsSolver* handle);
// 0, 9 (id or value out of range; the field keeps its value) or 15.
int32_t spssetint(SpsSolver* handle, int32_t id, int32_t value);
int32_t spssetreal(SpsSolver* handle, int32_t id, double value);

// The record a parallel numeric factorization hangs on the handle: a buffer
// from the handle's pool and two host objects released through word 2.
struct SpsTaskService {
  void* buffer;
  void* objects[2];  // host objects: word 2 of each is its release method
};

// ---------------------------------------------------------------------------
// Pattern record passed between the structure routines
// ---------------------------------------------------------------------------
struct SpsPattern {
  int32_t order;
  int32_t nnz;
  int32_t* colptr;  // order + 1
  int32_t* rowind;
  double* values;   // only for the with-values extractions
};

// ---------------------------------------------------------------------------
// Factor and work records
// ---------------------------------------------------------------------------
struct SnfFactor {
  uint32_t n;          // order
  uint32_t nred;       // reduced order m (n minus the singleton pivots)
  uint32_t nunit;      // columns given by a negative start
  uint32_t nrowsing;   // row-singleton pivots
  uint32_t ncolsing;   // column-singleton pivots
  int32_t nsuper;      // supernodes of the reduced matrix
  int32_t analysed;    // 1 once the supernodal structure exists
  int32_t state;       // phase word: 0 during the analysis, -1 idle, 1 factoring
  int32_t tiled;       // parallel flag (tiled value layout)
  int32_t tile;        // block size of the tiled layout
  int32_t nthreads;    // threads of the numeric factorization
  int32_t nlevels;     // second parallelism count
  int64_t lsublen;     // row-index total (capacity in the unsymmetric case)
  int64_t lvalcount;   // L value total
  int64_t usublen;     // update-list capacity (0 when symmetric)
  int64_t uvalcount;   // U value total
  int64_t updsize;     // update-buffer size, doubles
  double nnzl;         // entries strictly below the diagonal
  double nnzu;         // entries strictly above the diagonal
  double flops;        // operation count of the numeric factorization
  double symratio;     // 1.0 exactly for a structurally symmetric reduced matrix
  int32_t nperturbed;  // pivots the numeric factorization replaced
  double pivtol;       // perturbation value of the last factorization
  int32_t* rowperm;    // n: position -> input row
  int32_t* rowinv;     // n: input row -> position
  int32_t* colperm;    // n: position -> input column
  int32_t* colinv;     // n: input column -> position
  int32_t* ipiv;       // n: partial-pivoting interchanges of the numeric phase
  int32_t* sparent;    // supernode parents (symmetric case)
  int32_t* xsup;       // first column of each supernode, nsuper + 1
  int32_t* colsup;     // column -> supernode, m (+1 in the unsymmetric case)
  int64_t* xlsub;      // start of each supernode's row-index list, nsuper + 1
  int64_t* xusub;      // update-list pointers (unsymmetric case, else null)
  int64_t* xprune;     // pruned-list offsets (unsymmetric case, else null)
  int32_t* lsub;       // row-index lists, from the pool
  int32_t* usub;       // update lists (unsymmetric case, else null), from the pool
  int64_t* xlnz;       // L value offsets, nsuper + 1
  int64_t* xunz;       // U value offsets, nsuper + 1
  double* lval;        // L values, from the pool
  double* uval;        // U values, from the pool
  double* scratch;     // update buffer, from the pool
  int32_t ntasks;      // tasks of the parallel schedule
  uint32_t** tilecounters;  // schedule: counter slot of each supernode's first task (temporary)
  uint32_t* taskorder;     // schedule: supernode order, nsuper
  uint64_t* threadwords;    // one word per thread, from the pool
  void* workers;            // per-thread task records of the numeric phase
  ZvEvent** events;         // thread count - 1 worker events
  void** taskrecords;       // schedule: entry 0 the record block, entry s the first record of s
  int32_t** tasklists;      // schedule: entry t the dependency list of task t
  uint32_t* taskcounts;     // schedule: entries of each list
  int32_t* taskflags;       // schedule: per task, the cursor into its list (set to 1 when a parallel
                            // factorization starts)
};

struct SnfWork {
  int32_t* sptr;       // workspace base: prefix sums of the column-singleton pivot rows, then the
                       // singleton lines' pointers (k + 1) once the numeric phase has run
  int32_t* sind;       // singleton lines: indices (numeric phase)
  double* sval;        // singleton lines: values (numeric phase)
  uint32_t nred;       // reduced order m
  int32_t* rptr;       // reduced column pointers, m + 1, right after sptr
  int32_t* rind;       // the last nnz_R slots of sind
  double* rval;        // the last nnz_R value slots of valarea
  uint8_t* wsbase;     // the workspace block
  double* valarea;     // value area start (end of the index area)
  uint8_t* intarea;    // first byte of the index area not held by an array that survives the analysis
  uint64_t idxsize;    // index-area bytes
  uint64_t valsize;    // value-area bytes
};

// Creates both records and the workspace from the handle's pool; stores them
// in the out arguments as soon as each exists.  0, or 1 (memory, or a
// workspace of 2^64 bytes or more).
int32_t snfallocfactor(SpsSolver* handle, int32_t n, int32_t nnz, SnfFactor** factor, SnfWork** work);

// Returns both records and every block they own to the handle's pool.  Either
// pointer may point to null; the caller's pointers are left as they are.
void spsfactorfree(SpsSolver* handle, SnfFactor** factor, SnfWork** work);
// Sum of ln|pivot| over the pivots of a completed factor (singleton pivots of
// exactly 0 and supernodal pivots of magnitude equal to the perturbation value
// are skipped); count of the pivots added; optional per-pivot flags (n bytes).
// 0, or 8 when the sum reaches kSpsLogDetBound or is NaN (outputs untouched).
int32_t spsfactorlogdet(const SnfFactor* factor, const SnfWork* work, int32_t* count, uint8_t* flags,
                        double* logsum);
inline constexpr double kSpsLogDetBound = 1.3407807929942596e+154;

// ---------------------------------------------------------------------------
// Structure preparation
// ---------------------------------------------------------------------------

// Maximum transversal of an n-row, m-column pattern: match[i] the column of
// row i or -1; *matched the matched count.  work: 4m + n ints.
void spsmaxtrans(int32_t n, int32_t m, const int32_t* colptr, const int32_t* rowind, int32_t* match,
                 int32_t* matched, int32_t* work);
// Every row index r of the n columns becomes map[r], in place.
void spsrowrenum(int32_t n, const int32_t* colptr, int32_t* rowind, const int32_t* map);
// Pattern of A + A^T without the diagonal: outptr n + 1, outind (at most
// 2 nnz), workptr n + 1, workind nnz, marker n.
void spssympattern(int32_t n, const int32_t* colptr, const int32_t* rowind, int32_t* outptr,
                   int32_t* outind, int32_t* workptr, int32_t* workind, int32_t* marker);
// The pattern without its diagonal entries (each column must hold exactly one).
void spsgraphnodiag(int32_t n, const int32_t* colptr, const int32_t* rowind, int32_t* outptr,
                    int32_t* outind);
// Keeps, in place, the nodes with map < bound, relabelled by map; returns 0.
int32_t spsgraphrelabel(int32_t n, int32_t bound, int32_t* colptr, int32_t* rowind, const int32_t* map);
// Strictly upper (mode 0 and 1) and strictly lower (mode 1) pattern in the
// numbering perm[new] = old, iperm[old] = new.  Other modes do nothing.
void spspermlower(int32_t n, const int32_t* colptr, const int32_t* rowind, int32_t mode, SpsPattern* upper,
                  SpsPattern* lower, const int32_t* perm, const int32_t* iperm);
// Postorder of a forest given by roots, first-child (consumed) and
// next-sibling lists; stack as large as the forest.
void spspostorder(int32_t nroots, const int32_t* roots, int32_t* firstchild, const int32_t* nextsibling,
                  int32_t* post, int32_t* stack);

// Lower (spspermlowerval: new row >= new column) or upper (spspermupperval:
// new row <= new column) triangle with values in the numbering perm[new] =
// old, iperm[old] = new, into the record's arrays; 0 when the number found
// equals the record's entry count, else 2.
int32_t spspermlowerval(int32_t n, const int32_t* colptr, const int32_t* rowind, const double* values,
                        SpsPattern* out, const int32_t* perm, const int32_t* iperm);
int32_t spspermupperval(int32_t n, const int32_t* colptr, const int32_t* rowind, const double* values,
                        SpsPattern* out, const int32_t* perm, const int32_t* iperm);
// A symmetric matrix given by any selection of its entries, folded into the
// lower triangle of the new numbering (outptr n + 1).
void spspermfold(int32_t n, const int32_t* colptr, const int32_t* rowind, const double* values, const int32_t* iperm,
                 int32_t* outptr, int32_t* outind, double* outval);
// Strongly connected components of the graph with an edge from j to every
// row stored in column j: order (position -> node, components in completion
// order), the component starts at the front of startsandstack (n ints);
// work: 2n ints.  Returns the component count, also stored in *ncomp.
int32_t spsblocktri(int32_t n, const int32_t* colptr, const int32_t* rowind, int32_t* order, int32_t* ncomp,
                    int32_t* startsandstack, int32_t* work);

// ---------------------------------------------------------------------------
// Elimination tree, counts and supernodes (symmetric patterns)
// ---------------------------------------------------------------------------

// Elimination tree from the strictly upper pattern; ancestor: m ints.
void spsetree(int32_t m, const int32_t* colptr, const int32_t* rowind, int32_t* parent, int32_t* ancestor);
// Postorders the tree, composes order/inverse with it, renumbers parent and
// permutes `extra` (or null).  work: 5m + 2 ints.
void spsetreepost(int32_t m, int32_t* order, int32_t* inverse, int32_t* parent, int32_t* extra,
                  int32_t* work);
// Column counts (diagonal included) from the strictly lower pattern and the
// postordered tree; sumcc = sum c(c-1), sumoff = sum (c-1).  work: 4m ints.
void spscolcounts(const SpsPattern* lower, const int32_t* parent, int32_t* counts, double* sumcc,
                  double* sumoff, int32_t* work);
// Fundamental supernodes; rowcounts (m + 1) receives r_s.  Returns ns.
int32_t spssupernodes(int32_t m, const int32_t* parent, const int32_t* counts, int32_t* xsup, int32_t* sparent,
                      int32_t* colsup, int32_t* rowcounts);
// Relaxed amalgamation in place (factor's nsuper, xsup, sparent, colsup,
// flops); rowcounts updated.  work: 3 ns ints.
void spssuperamalg(const int32_t* parent, SnfFactor* factor, int32_t* rowcounts, int32_t* work);
// Pointer arrays and totals; 0, or 4 when a size reaches 2^64 bytes.
int32_t spssupersizes(SnfFactor* factor, SnfWork* work, const int32_t* rowcounts);
// Row-index lists from the strictly upper pattern; marker: ns ints.
void spssuperrows(const int32_t* colptr, const int32_t* rowind, SnfFactor* factor, int32_t* marker);

// ---------------------------------------------------------------------------
// Unsymmetric symbolic factorization
// ---------------------------------------------------------------------------

// Structure of the supernodal LU factors of an m x m pattern with its
// diagonal, in the final order (parent: the postordered elimination tree of
// the symmetrised pattern, reused as scratch).  The factor's xsup, colsup
// (m + 1), xlsub, xusub, xprune, xlnz and xunz (m + 1 each) are the caller's;
// lsub, usub and the value arrays come from the handle's pool.  workarea:
// spssymbolicwork(m) bytes.  0, 1 (memory) or 4 (a size reaches 2^64 bytes).
int32_t spssymbolic(SpsSolver* handle, int32_t m, const uint32_t* colptr, const uint32_t* rowind, double density,
                    int32_t* parent, SnfFactor* factor, SnfWork* work, void* workarea);
int64_t spssymbolicwork(int32_t m);
// One growth step of a pool index array (at least 16 entries more), keeping
// `keep` entries; 1 after four failed attempts, the array left as it was.
int32_t spsgrowindex(ZvPool* pool, uint32_t** array, int64_t keep, int64_t* capacity);

// ---------------------------------------------------------------------------
// Parallel schedule (only for a factor whose parallel flag is set)
// ---------------------------------------------------------------------------
int32_t spstileindex(ZvPool* pool, SnfFactor* factor, void* scratch);
void spsdepcountsym(SnfFactor* factor, SnfWork* work);
void spsdepcount(SnfFactor* factor, SnfWork* work);
int32_t spsschedorder(ZvPool* pool, SnfFactor* factor, SnfWork* work);
int32_t spsdeplistsym(SnfFactor* factor, SnfWork* work, ZvPool* pool);
int32_t spsdeplist(SnfFactor* factor, SnfWork* work, ZvPool* pool);

// ---------------------------------------------------------------------------
// Analysis driver
// ---------------------------------------------------------------------------

// Analyses the n x n matrix given by column starts (a negative start s: the
// column's one entry lies in row -s-1), lengths, row indices and values;
// creates *factor and *work from the handle's pool (the caller releases them
// with spsfactorfree whatever the result).  0; 1 memory; 4 too large; 5
// structurally singular; other codes of the matching or ordering unchanged.
int32_t spsanalyse(int32_t n, int32_t nnz, const int32_t* colstart, const int32_t* collen, const int32_t* rowind,
                   const double* values, SpsSolver* handle, SnfFactor** factor, SnfWork** work);
// The ordering call point of the analysis (see spsanalyse.cpp).
int32_t spsorderselect(SpsSolver* handle, int32_t m, int32_t* starts, int32_t* list, int64_t capacity,
                       int32_t* order, int32_t* inverse, int32_t* setaside, int32_t* method, int32_t* extra,
                       int32_t* work);

// ---------------------------------------------------------------------------
// The numeric phase (the supernodal factorization's own files)
// ---------------------------------------------------------------------------

// Numeric factorization with the structure of the last analysis: 0, 1
// failure, 5 a pivot at or below the threshold while option 8 is set.
int32_t snffactor(int32_t n, const int32_t* colptr, const int32_t* colcount, const int32_t* rowind,
                  const double* values, SpsSolver* handle, SnfFactor* factor, SnfWork* work);
// Solve in place with the factors and refinement: 0 (or 6 refined, 7 not
// refined to tolerance), 1 no work space, 8 a solution entry at the bound.
int32_t snfsolve(const int32_t* colptr, const int32_t* rowind, const double* values, double* x,
                 SpsSolver* handle, SnfFactor* factor, SnfWork* work);

// ---------------------------------------------------------------------------
// Tuned rules
// ---------------------------------------------------------------------------
void spstunethreads(const SpsSolver* handle, SnfFactor* factor);
void spstunelevels(const SpsSolver* handle, SnfFactor* factor);
void spstuneblock(SnfFactor* factor);

// ---------------------------------------------------------------------------
// Matrix-vector kernels (beta is a switch: 0.0 overwrites y, else adds)
// ---------------------------------------------------------------------------
void spscscmv(int32_t m, int32_t n, const uint32_t* colptr, const int32_t* rowind, const double* values,
              double beta, const double* x, double* y);
void spscsrmv(int32_t n, const uint32_t* rowptr, const int32_t* colind, const double* values, double beta,
              const double* x, double* y);
void spsaatmv(int32_t n, int32_t m, const uint32_t* colptr, const int32_t* rowind, const double* values,
              const double* x, double* y);
void spscscmv64(int32_t m, int32_t n, const uint64_t* colptr, const int32_t* rowind, const double* values,
                double beta, const double* x, double* y);
void spscsrmv64(int32_t n, const uint64_t* rowptr, const int32_t* colind, const double* values,
                const double* x, double* y);

}  // namespace omb
