// Coordinate patterns of sparse derivatives (which derivative symbol stands
// at which row and column): a copy sorted by (row, column), a transposed
// copy, and their release; the residual transform triplets (identity and
// tanh(a x) with their first and second derivatives); and the library's
// shared empty callback.
#include <cmath>
#include <cstring>

#include "sim/sim.h"
#include "sim/simint.h"

namespace omb {
namespace {

// Above this |a x| the derivatives of tanh are 0: cosh would overflow.
constexpr double kTanhLimit = 308.0;

// The comparisons and the swap receive this as their untyped context, so all of them work on the
// copy being sorted. The permutation may be null when the caller does not need it.
struct SortContext {
  SimPattern* pattern;
  int32_t* permutation;
};

template <class T>
T* copyarray(ZvPool* pool, const T* from, uint64_t n, OmbModel* model) {
  // An empty source array gives null, not a zero-length block, so users of the copy must accept
  // null when the count is 0.
  if (n == 0) return nullptr;
  auto* to = static_cast<T*>(ombpoolalloc(pool, sizeof(T) * n, model));
  if (to != nullptr && from != nullptr) std::memcpy(to, from, sizeof(T) * n);
  return to;
}

// The shared first steps: lists and arrays copied, the permutation set to
// the identity, the entries sorted by the comparison.
void sortedcopy(OmbModel* model, ZvPool* pool, const SimPattern* src, SimPattern* dst, int32_t* permutation,
                OmbSortIdxCompare compare) {
  *dst = SimPattern{};
  ZvProgram* prog = simprogram(model);
  if (prog != nullptr) {
    prog->copylist(prog, &src->rows, &dst->rows);
    prog->copylist(prog, &src->columns, &dst->columns);
    prog->copylist(prog, &src->entries, &dst->entries);
  }
  const uint64_t nnz = src->entries.count;
  // Indices are held per entry, counts per row or column, hence the different lengths.
  dst->rowindex = copyarray(pool, src->rowindex, nnz, model);
  dst->colindex = copyarray(pool, src->colindex, nnz, model);
  dst->rowcounts = copyarray(pool, src->rowcounts, src->rows.count, model);
  dst->colcounts = copyarray(pool, src->colcounts, src->columns.count, model);
  dst->pool = pool;
  if (model->runopts != nullptr && ombtesterror(model->runopts) != 0) {
    *dst = SimPattern{};
    return;
  }
  // This is reached only after the copies succeeded: on a raised error flag the caller's
  // permutation stays unwritten.
  if (permutation != nullptr)
    for (uint64_t k = 0; k < nnz; ++k) permutation[k] = static_cast<int32_t>(k);
  SortContext context{dst, permutation};
  // Entry k of the result came from source position permutation[k]. For example, entries at (1,0),
  // (0,2), (0,1) sorted by row become (0,1), (0,2), (1,0), with permutation 2, 1, 0.
  ombsortidx(&context, nullptr, nnz, compare, simpatswap);
}

}  // namespace

int32_t simpatrowcolcmp(void* context, void*, uint64_t i, uint64_t j) {
  const SimPattern* p = static_cast<SortContext*>(context)->pattern;
  // The indices are unsigned, so 2 - 5 wraps and the cast turns it back into -3. The sign is right
  // only while two indices differ by less than 2^31.
  const int32_t d = static_cast<int32_t>(p->rowindex[i] - p->rowindex[j]);
  return d != 0 ? d : static_cast<int32_t>(p->colindex[i] - p->colindex[j]);
}

int32_t simpatcolrowcmp(void* context, void*, uint64_t i, uint64_t j) {
  const SimPattern* p = static_cast<SortContext*>(context)->pattern;
  const int32_t d = static_cast<int32_t>(p->colindex[i] - p->colindex[j]);
  return d != 0 ? d : static_cast<int32_t>(p->rowindex[i] - p->rowindex[j]);
}

// Symbol, row, column and source position of an entry must move together, or a derivative would
// end up at another entry's coordinates.
void simpatswap(void* context, void*, uint64_t i, uint64_t j) {
  auto* c = static_cast<SortContext*>(context);
  SimPattern* p = c->pattern;
  std::swap(p->entries.items[i], p->entries.items[j]);
  std::swap(p->rowindex[i], p->rowindex[j]);
  std::swap(p->colindex[i], p->colindex[j]);
  if (c->permutation != nullptr) std::swap(c->permutation[i], c->permutation[j]);
}

// Orders int32 records by their second element, then their third. The first is ignored, so records
// differing only there compare equal.
int32_t simtriplecmp(const void* a, const void* b) {
  const auto* x = static_cast<const int32_t*>(a);
  const auto* y = static_cast<const int32_t*>(b);
  const int32_t d = x[1] - y[1];
  return d != 0 ? d : x[2] - y[2];
}

void simsparsesort(OmbModel* model, ZvPool* pool, const SimPattern* src, SimPattern* dst, int32_t* permutation) {
  sortedcopy(model, pool, src, dst, permutation, simpatrowcolcmp);
}

void simsparsetranspose(OmbModel* model, ZvPool* pool, const SimPattern* src, SimPattern* dst, int32_t* permutation) {
  // Sorting by the source's column first leaves the entries in row order once the swaps below
  // exchange the two roles. With the entries (1,0), (0,2), (0,1), the transposed order is (0,1),
  // (1,0), (2,0), and the permutation is 0, 2, 1.
  sortedcopy(model, pool, src, dst, permutation, simpatcolrowcmp);
  std::swap(dst->rowindex, dst->colindex);
  std::swap(dst->rowcounts, dst->colcounts);
  std::swap(dst->rows, dst->columns);
}

// The pool must be the one the index arrays came from. The final reset makes a second call on the
// same pattern do nothing.
void simsparsefree(OmbModel* model, ZvPool* pool, SimPattern* pattern) {
  if (pattern == nullptr) return;
  for (uint32_t* a : {pattern->rowindex, pattern->colindex, pattern->colcounts, pattern->rowcounts})
    if (a != nullptr) ombpoolfree(a, pool);
  ZvProgram* prog = simprogram(model);
  if (prog != nullptr) {
    for (ZvSymList* l : {&pattern->entries, &pattern->columns, &pattern->rows})
      if (l->items != nullptr) prog->freelist(prog, l);
  }
  *pattern = SimPattern{};
}

double simidentity(double x, const SimTransform*) { return x; }
double simone(double, const SimTransform*) { return 1.0; }
double simzero(double, const SimTransform*) { return 0.0; }

double simtanh(double x, const SimTransform* t) { return ombtanh(t->scale * x); }

double simtanhd1(double x, const SimTransform* t) {
  const double ax = t->scale * x;
  if (std::fabs(ax) > kTanhLimit) return 0.0;
  const double c = std::cosh(ax);
  // The derivative of tanh(a x) is a / cosh(a x)^2; at x = 0 it equals the scale.
  return t->scale / c / c;
}

double simtanhd2(double x, const SimTransform* t) {
  const double ax = t->scale * x;
  if (std::fabs(ax) > kTanhLimit) return 0.0;
  const double c = std::cosh(ax);
  // The second derivative is -2 a^2 tanh(a x) / cosh(a x)^2, which is 0 at x = 0 and otherwise has
  // the sign opposite to x.
  return -2.0 * t->scale * t->scale * ombtanh(ax) / c / c;
}

SimTransform simtransform(int32_t kind, double scale) {
  // A scale of 0 becomes 1, since tanh(0 x) would be 0 for every x and lose the residual. Any kind
  // other than 1 gives the identity, whose functions never read the missing scale.
  if (kind == 1) return SimTransform{simtanh, simtanhd1, simtanhd2, scale != 0.0 ? scale : 1.0};
  return SimTransform{simidentity, simone, simzero, ombmissing()};
}

void simnoop() {}

}  // namespace omb
