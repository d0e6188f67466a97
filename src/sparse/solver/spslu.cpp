// The threshold-pivoting sparse LU back end of the linear-equation solver
// object: a private pool per object, row scaling and the drop rule at load,
// the Markowitz factorization with a growth callback, solves, log|det| with
// the scaling, entries, and the debug dump of the first solve.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "frame/frame.h"
#include "sparse/solver/spsinternal.h"

namespace omb {

namespace {

// Objects that have traced a solve under the file name of this back end.
std::atomic<uint32_t> g_dumpsequence{0};
constexpr const char* kDumpName = "dbgzlusolve.txt";

SpsLuRecord* record(SpsLinSolver* solver) { return static_cast<SpsLuRecord*>(solver->backend); }

// Allocates from the private pool and counts the bytes when asked.
void* luallocate(SpsLuRecord* lu, uint64_t bytes, bool zero, bool counted) {
  // A zero-byte request still gets a block: an empty array is not a failure.
  void* block = zvpoolalloc(lu->pool, std::max<uint64_t>(bytes, 16), zero ? kZvZeroFill : 0u);
  if (block != nullptr && counted) lu->bytes += static_cast<int64_t>(bytes);
  return block;
}

// The componentwise backward error of x as a solution of A x = b: the
// largest |b - A x|_i / (|A| |x| + |b|)_i; r receives b - A x.
double backerror(const SpsLuRecord* lu, int32_t n, const double* b, const double* x, double* r) {
  double* scale = lu->refinework + 3 * static_cast<int64_t>(n);
  for (int32_t i = 0; i < n; ++i) {
    r[i] = b[i];
    scale[i] = std::fabs(b[i]);
  }
  for (int32_t k = 0; k < lu->ngiven; ++k) {
    const SpsCell& c = lu->given[k];
    const double term = c.value * x[c.column];
    r[c.listrow] -= term;
    scale[c.listrow] += std::fabs(term);
  }
  double worst = 0.0;
  for (int32_t i = 0; i < n; ++i) {
    const double q = r[i] == 0.0 ? 0.0 : std::fabs(r[i]) / scale[i];
    if (std::isnan(q)) return q;  // a residual that is not a number ends the refinement
    worst = std::max(worst, q);
  }
  return worst;
}

// Refines the solution x of A x = b with the factors: corrections solved
// from the residual while they reduce the backward error.
void refine(SpsLinSolver* solver, const double* b, double* x) {
  SpsLuRecord* lu = record(solver);
  const int32_t n = solver->n;
  if (lu->given == nullptr || n == 0) return;
  double* r = lu->refinework + n;
  double* previous = lu->refinework + 2 * static_cast<int64_t>(n);
  constexpr double kRounding = std::numeric_limits<double>::epsilon();
  double error = backerror(lu, n, b, x, r);
  for (int32_t step = 0; step < kSpsRefineSteps && error > kRounding; ++step) {
    // the correction solves A d = r with the same factors
    for (int32_t i = 0; i < n; ++i) r[i] *= solver->work[i];
    spsmksolve(lu->mk, r, 'n');
    for (int32_t i = 0; i < n; ++i) {
      previous[i] = x[i];
      x[i] += r[i];
    }
    const double next = backerror(lu, n, b, x, r);
    if (!(next < error)) {
      // no better: the solution before this correction stands
      std::copy(previous, previous + n, x);
      return;
    }
    error = next;
  }
}

}  // namespace

int64_t spslucapacity(int64_t n, int64_t nnz) {
  const int64_t square = n * n;
  if (n < 20) return square;
  return std::min(5 * nnz / 2 + n + 25, square);
}

int32_t spsluanalyse(SpsLinSolver* solver, const SimPattern* pattern) {
  const SpsPatternLayout* layout = spspattern(pattern);
  const int64_t n = solver->n;
  const int64_t nnz = layout != nullptr ? layout->entries.count : 0;

  // ---- the private pool and the record
  ZvHost* host = ombhost();
  static const uint64_t kEmptyDescriptor[3] = {0, 0, 0};
  ZvPool* pool = host != nullptr ? zvnewpool(host, kEmptyDescriptor, nullptr, nullptr) : nullptr;
  if (pool == nullptr) return 1;
  auto* lu = static_cast<SpsLuRecord*>(zvpoolalloc(pool, sizeof(SpsLuRecord), kZvZeroFill));
  if (lu == nullptr) {
    // Nothing would lead to the pool any more: it is the host's, not the run's.
    zvrelease(pool);
    return 1;
  }
  lu->pool = pool;
  lu->bytes = sizeof(SpsLuRecord);
  solver->backend = lu;

  // A pattern whose indices leave the system, or with more entries than the
  // system has cells, would write outside the arrays: refuse it.
  if (layout == nullptr || nnz > n * n || nnz >= std::numeric_limits<int32_t>::max()) return 1;
  for (int64_t k = 0; k < nnz; ++k) {
    if (layout->rowindex[k] >= n || layout->colindex[k] >= n) return 1;
  }

  // ---- the value array and the factorization record
  solver->values = static_cast<double*>(luallocate(lu, sizeof(double) * (nnz + 1), false, false));
  if (solver->values == nullptr) return 1;
  lu->mk = static_cast<SpsMarkowitz*>(luallocate(lu, sizeof(SpsMarkowitz), true, true));
  if (lu->mk == nullptr) return 1;
  SpsMarkowitz* mk = lu->mk;
  mk->n = static_cast<int32_t>(n);
  mk->count = static_cast<int32_t>(nnz);

  // ---- the arrays; capacities in 64 bits (n^2 overflows 32 bits from n = 46341)
  const int64_t capacity = spslucapacity(n, nnz);
  if (capacity >= std::numeric_limits<int32_t>::max()) return -2;
  mk->capacity = static_cast<int32_t>(capacity);
  mk->pivottol = kSpsPivotThreshold;
  mk->droptol = spssingulartol(solver);
  const uint64_t ints = sizeof(int32_t) * static_cast<uint64_t>(n);
  // The work vector, and behind it the row magnitudes, the remembered
  // refusals and the row bounds that spare the pivot search and the updates
  // their row sweeps, then the position cache, the eligible-column sets and
  // the column floors: caches, outside the reported storage.
  const int64_t hintcount = spsmkhintsize(nnz);
  const uint64_t hintbytes = sizeof(SpsSlotHint) * static_cast<uint64_t>(hintcount);
  const uint64_t passingbytes = sizeof(int32_t) * kSpsPassingStride * static_cast<uint64_t>(n);
  mk->work = static_cast<double*>(
      luallocate(lu, 4 * sizeof(double) * n + hintbytes + passingbytes + ints, true, false));
  if (mk->work != nullptr) {
    lu->bytes += static_cast<int64_t>(sizeof(double) * n);
    mk->rowmaxes = mk->work + n;
    mk->refusals = reinterpret_cast<uint64_t*>(mk->work + 2 * n);
    mk->rowbounds = mk->work + 3 * n;
    mk->hints = reinterpret_cast<SpsSlotHint*>(mk->work + 4 * n);
    mk->hintmask = static_cast<int32_t>(hintcount - 1);
    mk->passing = reinterpret_cast<int32_t*>(mk->hints + hintcount);
    mk->colfloors = mk->passing + static_cast<int64_t>(kSpsPassingStride) * n;
  }
  int32_t** arrays[] = {&mk->rowstart, &mk->rowend, &mk->colstart, &mk->colend, &mk->roworder, &mk->colorder};
  bool missing = false;
  for (int32_t** array : arrays) {
    *array = static_cast<int32_t*>(luallocate(lu, ints, true, false));
    missing = missing || *array == nullptr;
  }
  if (missing) return -2;
  mk->countlists = static_cast<int32_t*>(luallocate(lu, 4 * ints, true, false));
  lu->bytes += 40 * n;  // the six arrays and the count-list area
  mk->cells = static_cast<SpsCell*>(luallocate(lu, sizeof(SpsCell) * static_cast<uint64_t>(capacity), true, true));
  if (mk->work == nullptr || mk->cells == nullptr || mk->countlists == nullptr) return -2;
  lu->given = static_cast<SpsCell*>(luallocate(lu, sizeof(SpsCell) * static_cast<uint64_t>(nnz), false, false));
  lu->refinework = static_cast<double*>(luallocate(lu, 4 * sizeof(double) * static_cast<uint64_t>(n), false, false));
  if (lu->given == nullptr || lu->refinework == nullptr) return -2;

  // ---- growth through this record; the first solve may be dumped
  mk->grow = &spslugrow;
  mk->growcontext = lu;
  lu->dumppending = 1;
  lu->state = SpsLuState::kAnalysed;
  return 0;
}

int32_t spsluload(SpsLinSolver* solver, const SimPattern* pattern) {
  SpsLuRecord* lu = record(solver);
  if (lu == nullptr || lu->state == SpsLuState::kNone) return 0;
  SpsMarkowitz* mk = lu->mk;
  const SpsPatternLayout* layout = spspattern(pattern);
  const int32_t n = solver->n;
  const int32_t nnz = std::min<int32_t>(static_cast<int32_t>(layout->entries.count), mk->capacity);
  double* scale = solver->work;
  SpsCell* cells = mk->cells;

  // ---- cells in pattern order, transposed when the orientation asks for it
  for (int32_t k = 0; k < nnz; ++k) {
    const auto row = static_cast<int32_t>(layout->rowindex[k]);
    const auto col = static_cast<int32_t>(layout->colindex[k]);
    cells[k].value = solver->values[k];
    cells[k].listrow = solver->orientation == 0 ? row : col;
    cells[k].column = solver->orientation == 0 ? col : row;
  }
  std::copy(cells, cells + nnz, lu->given);
  lu->ngiven = nnz;

  // ---- row scale factors: the reciprocal of each row's largest magnitude
  lu->logscale = 0.0;
  std::fill(scale, scale + n, 0.0);
  for (int32_t k = 0; k < nnz; ++k) {
    scale[cells[k].listrow] = std::max(std::fabs(cells[k].value), scale[cells[k].listrow]);
  }
  for (int32_t i = 0; i < n; ++i) {
    scale[i] = scale[i] <= kSpsTinyRow ? 1.0 : 1.0 / scale[i];
    lu->logscale -= std::log(scale[i]);
  }
  for (int32_t k = 0; k < nnz; ++k) cells[k].value *= scale[cells[k].listrow];

  // ---- remove subnormal values, then those at or below the drop tolerance
  int32_t kept = 0;
  for (int32_t k = 0; k < nnz; ++k) {
    if (!(std::fabs(cells[k].value) < kSpsSmallestNormal)) cells[kept++] = cells[k];
  }
  int32_t count = 0;
  for (int32_t k = 0; k < kept; ++k) {
    if (std::fabs(cells[k].value) > mk->droptol) cells[count++] = cells[k];
  }
  mk->count = count;
  lu->state = SpsLuState::kLoaded;
  return 0;
}

int32_t spslufactor(SpsLinSolver* solver) {
  SpsLuRecord* lu = record(solver);
  if (lu == nullptr || lu->mk == nullptr || lu->state != SpsLuState::kLoaded) return kSpsFailure;
  const double growth = spsmkfactor(lu->mk);
  if (growth < 0.0) {
    lu->state = SpsLuState::kNotFactored;
    return kSpsFailure;
  }
  if (growth == 0.0) {
    lu->state = SpsLuState::kNotFactored;
    return kSpsSingular;
  }
  lu->state = SpsLuState::kFactored;
  return kSpsFactored;
}

int32_t spslusolve(SpsLinSolver* solver, const double* rhs, double* x) {
  SpsLuRecord* lu = record(solver);
  const int32_t n = solver->n;
  if (lu == nullptr || lu->state != SpsLuState::kFactored) {
    // No factors to solve with: say so in the result and the solution.
    for (int32_t k = 0; k < n; ++k) x[k] = ombmissing();
    return 1;
  }
  SpsDbgFile dump{nullptr, nullptr};
  if (lu->dumppending != 0) dump = spsdbgopen(solver->model, kDumpName, &g_dumpsequence);
  double* b = lu->refinework;
  for (int32_t k = 0; k < n; ++k) {
    const double given = rhs[k];  // read before x[k] is written: rhs may be x
    b[k] = given;
    x[k] = solver->work[k] * given;
    if (dump.file != nullptr) spsdbgwrite(&dump, given);
  }
  if (dump.file != nullptr) spsdbgwrite(&dump, ombmissing());
  spsmksolve(lu->mk, x, 'n');
  refine(solver, b, x);
  if (dump.file != nullptr) {
    for (int32_t k = 0; k < n; ++k) spsdbgwrite(&dump, x[k]);
    spsdbgclose(&dump);
  }
  lu->dumppending = 0;
  return 0;
}

int32_t spslurelease(SpsLinSolver* solver) {
  SpsLuRecord* lu = record(solver);
  if (lu != nullptr && lu->pool != nullptr) {
    zvrelease(lu->pool);
    solver->backend = nullptr;
    solver->values = nullptr;
  }
  return 0;
}

double spslulogdet(SpsLinSolver* solver) {
  SpsLuRecord* lu = record(solver);
  if (lu == nullptr || lu->state == SpsLuState::kNone) return ombmissing();
  const SpsMarkowitz& mk = *lu->mk;
  if (mk.n == 0) return lu->logscale;
  // Only factors that exist have pivots.
  if (lu->state != SpsLuState::kFactored) return ombmissing();
  double sum = lu->logscale;
  for (int32_t s = mk.n - 1; s >= 0; --s) {
    const double pivot = spsmkpivot(mk, mk.roworder[s]).value;
    if (pivot == 0.0) return ombmissing();
    sum += std::log(std::fabs(pivot));
  }
  return sum;
}

int32_t spslubytes(SpsLinSolver* solver) {
  SpsLuRecord* lu = record(solver);
  if (lu == nullptr) return 0;
  return static_cast<int32_t>(std::min<int64_t>(lu->bytes, std::numeric_limits<int32_t>::max()));
}

double spsluentry(SpsLinSolver* solver, int32_t index, int32_t* row, int32_t* column) {
  SpsLuRecord* lu = record(solver);
  // The cells are the loaded entries only until the factorization reorders them.
  if (lu == nullptr || lu->mk == nullptr || lu->state != SpsLuState::kLoaded || index < 0 ||
      index >= lu->mk->count) {
    return ombmissing();
  }
  const SpsCell& cell = lu->mk->cells[index];
  *row = cell.listrow;
  *column = cell.column;
  return cell.value / solver->work[cell.listrow];
}

int32_t spslugrow(void* context, int64_t* request) {
  auto* lu = static_cast<SpsLuRecord*>(context);
  SpsMarkowitz* mk = lu->mk;
  if (*request < 0) return 1;
  // Grow by at least half the present capacity: growing by only the cells one
  // elimination lacks would make nearly every later elimination compact the
  // whole array.  The factors do not depend on where the cells lie.
  const int64_t exact = *request;
  const int64_t room = (std::numeric_limits<int32_t>::max() - 1 - static_cast<int64_t>(mk->capacity)) * 16;
  const int64_t ample = std::min(std::max(exact, static_cast<int64_t>(mk->capacity) / 2 * 16), std::max(room, exact));
  const int64_t oldbytes = static_cast<int64_t>(sizeof(SpsCell)) * mk->capacity;
  SpsCell* cells = nullptr;
  for (int64_t asked : {ample, exact}) {
    cells = static_cast<SpsCell*>(zvpoolalloc(lu->pool, static_cast<uint64_t>(oldbytes + (asked >> 4) * 16), 0u));
    if (cells != nullptr) {
      *request = asked;
      break;
    }
  }
  if (cells == nullptr) return 1;
  const int64_t newbytes = oldbytes + (*request >> 4) * 16;
  std::memcpy(cells, mk->cells, static_cast<size_t>(oldbytes));
  zvpoolfree(lu->pool, mk->cells);
  lu->bytes += newbytes - oldbytes;
  mk->cells = cells;
  return 0;
}

int32_t spsnothing(SpsLinSolver*) { return 0; }
int32_t spsnobytes(SpsLinSolver*) { return 0; }

}  // namespace omb
