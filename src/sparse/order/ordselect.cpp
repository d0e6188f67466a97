// The ordering driver: chooses among the identity, the two minimum-degree
// orderings and nested dissection by a tuned decision tree over the solver's
// kind, the order and the mean degree, runs the choice, and writes every
// outcome as the same permutation and inverse.
#include <cstring>

#include "frame/frame.h"
#include "include/zvhost.h"
#include "rng/rng.h"
#include "sparse/order/order.h"

namespace omb::order {

namespace {

int32_t solverint(const SpsSolver* solver, size_t offset) {
  int32_t value = 0;
  std::memcpy(&value, reinterpret_cast<const char*>(solver) + offset, sizeof value);
  return value;
}

// One rule of the decision tree: below (or at, with `inclusive`) the bound,
// the method; the last rule of a row has no bound.
struct Rule {
  double bound;
  int32_t method;
};
constexpr double kAlways = 1e300;

int32_t firstrule(const Rule* rules, double value) {
  for (;; ++rules) {
    if (value < rules->bound) return rules->method;
  }
}

// The decision tree: 0 ordmindeg, 1 ordminfill, 2 nested dissection.
int32_t choose(int32_t kind, int32_t quasidense, int32_t n, double a) {
  static constexpr Rule kKind0[] = {{11.25, 0}, {25.4, 2}, {31.5, 1}, {45, 2},   {46, 1},
                                    {50, 2},    {58, 1},   {80, 2},   {118, 1},  {kAlways, 2}};
  static constexpr Rule kKind1[] = {{3.3, 0},  {3.5, 2}, {3.6, 0},  {3.96, 1}, {4.0, 0},  {4.474, 2},
                                    {4.5, 1},  {5.8, 2}, {6.0, 1},  {7.25, 2}, {19, 0},   {27, 2},
                                    {29, 1},   {65, 2},  {70, 0},   {kAlways, 2}};
  static constexpr Rule kKind2[] = {{5.8, 1}, {5.97, 0}, {6.5, 2}, {7.0, 0}, {8.0, 2},
                                    {10, 0},  {12, 1},   {14, 2},  {kAlways, 0}};
  static constexpr Rule kQuasi[] = {{3.5, 1}, {3.9, 2}, {5.1, 1}, {10.6, 2}, {20, 1}, {74, 2},
                                    {79, 1},  {80, 2},  {85, 1},  {87, 0},   {kAlways, 2}};
  switch (kind) {
    case 0:
      return n < 6000 ? 1 : firstrule(kKind0, a);
    case 2:
      return n < 10000 ? 1 : firstrule(kKind2, a);
    case 5:
      if (a <= 8.0) return 0;
      return n <= 5000 ? 0 : 2;
    case 3:
    case 4:
    case 6:
    case 7:
      if (quasidense != 0) return firstrule(kQuasi, a);
      if (kind == 7) {
        if (n < 13000) return 1;
        return a < 5.6 ? 1 : 2;
      }
      return n < 8500 ? 1 : 2;
    default:  // kind 1, the solver's default
      return firstrule(kKind1, a);
  }
}

// The unbalance factor of the bisections, tuned by kind and the mean degree
// d of the graph handed to the dissection.
double tunedunbalance(int32_t kind, bool tworuns, double d) {
  switch (kind) {
    case 1:
      if (d > 70) return 1.5;
      if (d > 63) return 1.3;
      if (d > 50) return 1.35;
      if (d > 5.8) return 1.55;
      if (d > 4.9) return 1.35;
      return 1.6;
    case 3:
      if (tworuns) {
        if (d > 30) return 1.3;
        if (d > 18) return 1.4;
        if (d > 9) return 1.45;
        return 1.5;
      }
      if (d > 37) return 1.1;
      if (d > 13.7) return 1.2;
      if (d > 10.1) return 1.3;
      if (d > 9.6) return 1.4;
      if (d > 5.6) return 1.5;
      return 1.6;
    case 4:
      if (tworuns) {
        if (d > 44) return 1.1;
        if (d > 25) return 1.2;
        return 1.3;
      }
      if (d > 15.3) return 1.1;
      if (d > 13.33) return 1.2;
      if (d > 12) return 1.35;
      if (d > 4.5) return 1.4;
      return 1.45;
    case 6:
      if (d > 72) return 1.1;
      if (d > 10) return 1.35;
      return 1.4;
    case 7:
      return d > 6 ? 1.3 : 1.5;
    default:  // kinds 0, 2, 5
      if (d > 31) return 1.1;
      if (d > 22.5) return 1.2;
      if (d > 14.5) return 1.35;
      if (d > 13.5) return 1.4;
      return 1.45;
  }
}

// The structure checks the driver makes before it writes anything: starts
// from 0 and non-decreasing, every entry a vertex other than its own, and
// room in `list` for the minimum-degree orderings' elimination (n beyond
// the entries).  Symmetry is the caller's promise; the graph set-up catches
// some breaches of it with code 2.
bool wellformed(int32_t n, const int32_t* starts, const int32_t* list, int32_t capacity) {
  if (starts[0] != 0) return false;
  for (int32_t v = 0; v < n; ++v) {
    if (starts[v + 1] < starts[v]) return false;
  }
  const int64_t entries = starts[n];
  if (entries > 0 && list == nullptr) return false;
  if (static_cast<int64_t>(capacity) < entries + n) return false;
  for (int32_t v = 0; v < n; ++v) {
    for (int32_t p = starts[v]; p < starts[v + 1]; ++p) {
      if (list[p] < 0 || list[p] >= n || list[p] == v) return false;
    }
  }
  return true;
}

const ZvTask* currenttask() {
  ZvHost* host = ombhost();
  return host != nullptr && host->currenttask != nullptr ? zvcurrenttask(host) : nullptr;
}

}  // namespace

int32_t ordselect(SpsSolver* solver, int32_t n, int32_t* starts, int32_t* list, int32_t capacity,
                  const int32_t* weights, int32_t quasidense, int32_t* permutation,
                  int32_t* inverse, int32_t* setaside, int32_t* method, double unbalance,
                  int32_t seplast, double densefactor, int32_t* labels, int32_t* work) {
  if (method == nullptr || n < 0) return kOrdInconsistent;
  if (n == 0) {
    *method = 3;
    return kOrdOk;
  }
  if (solver == nullptr || starts == nullptr || permutation == nullptr || inverse == nullptr ||
      work == nullptr || !wellformed(n, starts, list, capacity)) {
    return kOrdInconsistent;
  }

  // --- statistics; the empty or dense graph keeps its order
  const int32_t entries = starts[n];
  const double a = static_cast<double>(entries) / n;
  if (entries == 0 || a > static_cast<double>(n / 4)) {
    *method = 3;
    for (int32_t k = 0; k < n; ++k) {
      permutation[k] = k;
      inverse[k] = k;
    }
    return kOrdOk;
  }

  const int32_t kind = solverint(solver, kOrdSolverKindOffset);
  if (*method == -1) *method = choose(kind, quasidense, n, a);
  const ZvTask* task = currenttask();

  // --- minimum degree
  if (*method == 0 || *method == 1) {
    int32_t* degrees = work;
    for (int32_t v = 0; v < n; ++v) degrees[v] = starts[v + 1] - starts[v];
    if (*method == 0) {
      return ordmindeg(n, starts, list, degrees, capacity, entries, work + n, inverse, permutation,
                       work + 2 * n, work + 3 * n, work + 4 * n, work + 5 * n, 0, kind, 0, task);
    }
    return ordminfill(n, starts, list, degrees, capacity, entries, work + n, inverse, permutation,
                      work + 2 * n, work + 3 * n + 1, work + 4 * n + 1, work + 5 * n + 1,
                      work + 6 * n + 1, quasidense, kind, 0, task);
  }

  // --- nested dissection: the ordering graph
  if (setaside == nullptr) return kOrdInconsistent;
  ZvPool* pool = *reinterpret_cast<ZvPool**>(solver);
  const double factor = densefactor == -1.0 ? 50.0 : densefactor;
  OrdGraph graph{};
  int32_t rc = ordsetupgraph(&graph, n, starts, list, work, factor, weights, pool);
  if (rc != 0) {
    ordfreegraph(&graph, pool);
    return rc;
  }
  const int32_t m = graph.nvtxs;
  *setaside = n - m;
  const int32_t* keptmap = work;
  int32_t* groupstarts = work + n;
  int32_t* groupmembers = work + n + m + 1;
  if (kind == 0 || kind == 3 || kind == 4) {
    ordcompress(&graph, groupstarts, groupmembers, work + n + 2 * m + 1);
  }
  const int32_t q = graph.nvtxs;
  const bool compressed = q < m;

  OrdCtrl ctrl{};
  ctrl.task = task;
  ctrl.solver = solver;
  if (q > 0) {
    rc = ordwspacesetup(&ctrl, &graph);
    if (rc != 0) {
      ordfreegraph(&graph, pool);
      ordwspacefree(&ctrl);
      return rc;
    }
  }
  ctrl.nvtxs = q;
  ctrl.labels = labels;
  ctrl.seplist = work + n + 2 * m + 1;
  ctrl.compwork = work + n + 3 * m + 1;
  ctrl.dolabels = labels != nullptr && solverint(solver, kOrdSolverDomainOffset) != 0 ? 1 : 0;
  switch (kind) {
    case 0:
      ctrl.nruns = 1;
      ctrl.docomps = 0;
      break;
    case 3:
      ctrl.nruns = compressed ? 2 : 1;
      ctrl.docomps = 1;
      break;
    case 4:
      ctrl.nruns = compressed ? 2 : 1;
      ctrl.docomps = compressed ? 0 : 1;
      break;
    case 1:
    case 2:
      ctrl.nruns = 1;
      ctrl.docomps = 1;
      break;
    default:  // kinds 5, 6, 7
      ctrl.nruns = 1;
      ctrl.docomps = 0;
      break;
  }
  if (unbalance == 0.0) {
    double d = a;
    if (q < n) d = q > 0 ? static_cast<double>(starts[q]) / q : 0.0;
    ctrl.ubfactor = tunedunbalance(kind, ctrl.nruns >= 2, d);
    if (kind == 7 && d < 9.4) ctrl.docomps = 1;
  } else {
    ctrl.ubfactor = unbalance;
  }
  ctrl.seed = 4321;
  zvnrlehmer(&ctrl.seed);

  // Every vertex set aside leaves nothing to dissect.
  rc = 0;
  if (q > 0) {
    rc = ordnesteddiss(&ctrl, &graph, inverse, q);
  } else {
    ordfreegraph(&graph, pool);
  }

  const bool fellback = rc == kOrdStalled;
  if (fellback) {
    // --- fallback: the graph will not coarsen; fill score on the ordering graph
    *method = 1;
    int32_t* deg = work + n + 2 * m + 1;
    for (int32_t v = 0; v < q; ++v) deg[v] = starts[v + 1] - starts[v];
    int32_t* scratch = ctrl.wspacestart;
    rc = ordminfill(q, starts, list, deg, capacity, starts[q], deg + q, inverse, permutation,
                    deg + 2 * q, deg + 3 * q + 1, deg + 4 * q + 1, scratch, scratch + q, 0, kind, 1,
                    task);
    ordwspacefree(&ctrl);
    if (rc != 0) return rc;
  } else {
    ordwspacefree(&ctrl);
    if (rc != 0) return rc;
    if (ctrl.dolabels != 0) {
      // --- domain output: leaves 0 .. L-1, separators L .. L+S'-1
      const int32_t shift = q - ctrl.sepcounter - ctrl.leafcounter;
      for (int32_t v = 0; v < q; ++v) {
        if (labels[v] >= ctrl.leafcounter) labels[v] -= shift;
      }
      if (compressed) {
        int32_t* expanded = ctrl.compwork;
        for (int32_t g = 0; g < q; ++g) {
          for (int32_t s = groupstarts[g]; s < groupstarts[g + 1]; ++s) {
            expanded[groupmembers[s]] = labels[g];
          }
        }
        std::memcpy(labels, expanded, sizeof(int32_t) * m);
      }
      for (int32_t k = 0; k < n; ++k) {
        permutation[k] = keptmap[k];
        inverse[keptmap[k]] = k;
      }
      return kOrdOk;
    }
  }

  // --- ordering output: groups expanded, set-aside vertices last
  if (compressed) {
    for (int32_t i = 0; i < q; ++i) permutation[inverse[i]] = i;
    int32_t position = 0;
    for (int32_t k = 0; k < q; ++k) {
      const int32_t g = permutation[k];
      for (int32_t s = groupstarts[g]; s < groupstarts[g + 1]; ++s) {
        inverse[groupmembers[s]] = position++;
      }
    }
  }
  if (m < n) {
    std::memcpy(permutation, inverse, sizeof(int32_t) * m);
    for (int32_t i = 0; i < m; ++i) inverse[keptmap[i]] = permutation[i];
    for (int32_t j = m; j < n; ++j) inverse[keptmap[j]] = j;
  }
  if (fellback && q == n) return kOrdOk;  // the fallback wrote both arrays
  for (int32_t v = 0; v < n; ++v) permutation[inverse[v]] = v;
  if (fellback || seplast != 1) return kOrdOk;

  // --- separators last, in the order they were numbered
  int32_t* seps = ctrl.seplist;
  int32_t count = ctrl.nseps;
  if (compressed) {
    int32_t* expanded = ctrl.compwork;
    int32_t length = 0;
    for (int32_t i = 0; i < count; ++i) {
      const int32_t g = seps[i];
      for (int32_t s = groupstarts[g]; s < groupstarts[g + 1]; ++s) {
        expanded[length++] = keptmap[groupmembers[s]];
      }
    }
    std::memcpy(seps, expanded, sizeof(int32_t) * length);
    count = length;
  } else if (m < n) {
    for (int32_t i = 0; i < count; ++i) seps[i] = keptmap[seps[i]];
  }
  for (int32_t i = 0; i < count; ++i) permutation[inverse[seps[i]]] = -1;
  int32_t position = 0;
  for (int32_t k = 0; k < m; ++k) {
    if (permutation[k] != -1) inverse[permutation[k]] = position++;
  }
  for (int32_t i = 0; i < count; ++i) inverse[seps[i]] = m - 1 - i;
  for (int32_t v = 0; v < n; ++v) permutation[inverse[v]] = v;
  return kOrdOk;
}

}  // namespace omb::order
