// Subdomain partitioning: k subdomains separated by vertex separators, made
// by recursive node bisection of the big connected components; components
// too small to bisect are packed whole into subdomains.  Separator and
// set-aside vertices are labelled 0, subdomains 1 to k.
#include <algorithm>
#include <cstring>

#include "frame/frame.h"
#include "include/zvhost.h"
#include "rng/rng.h"
#include "sparse/order/order.h"

namespace omb::order {

namespace {

bool stopped(const OrdCtrl* ctrl) { return ctrl->task != nullptr && ctrl->task->stopword == 1; }

int32_t* allocints(ZvPool* pool, int64_t count) {
  uint64_t bytes = static_cast<uint64_t>(count > 0 ? count : 1) * sizeof(int32_t);
  return static_cast<int32_t*>(pool->alloc(pool, bytes, 0));
}

const ZvTask* currenttask() {
  ZvHost* host = ombhost();
  return host != nullptr && host->currenttask != nullptr ? zvcurrenttask(host) : nullptr;
}

// Bisects one part further, or only releases it when it is empty.  A part
// that fails keeps nothing: its blocks are released here whatever the code
// (a stalled bisection leaves them with the graph).
int32_t bisectpart(OrdCtrl* ctrl, OrdGraph* part, int32_t k) {
  if (part->nvtxs == 0) {
    ordfreegraph(part, ordpool(ctrl));
    return 0;
  }
  int32_t rc = ordkwaybisect(ctrl, part, k);
  if (rc != 0) ordfreegraph(part, ordpool(ctrl));
  return rc;
}

}  // namespace

int32_t ordkwaybisect(OrdCtrl* ctrl, OrdGraph* graph, int32_t k) {
  ZvPool* pool = ordpool(ctrl);
  const int32_t n = graph->nvtxs;

  // --- one bisection
  int64_t total = 0;
  for (int32_t v = 0; v < n; ++v) total += graph->vwgt[v];
  int32_t targets[2] = {static_cast<int32_t>(total / 2), static_cast<int32_t>(total - total / 2)};
  int32_t rc = ordnodebisect(ctrl, graph, targets);
  if (rc == kOrdStalled) {
    if (graph->partmem != nullptr) pool->free(pool, graph->partmem);
    graph->partmem = nullptr;
    return rc;
  }
  if (rc != 0 || stopped(ctrl)) {
    ordfreegraph(graph, pool);
    return rc != 0 ? rc : kOrdStopped;
  }
  for (int32_t i = 0; i < graph->nbnd; ++i) ctrl->labels[graph->label[graph->bndind[i]]] = 0;
  ctrl->nseps += graph->nbnd;

  // --- two subdomains: numbered by part
  if (k <= 2) {
    for (int32_t v = 0; v < n; ++v) {
      if (graph->where[v] != 2) ctrl->labels[graph->label[v]] = ctrl->leafcounter + 1 + graph->where[v];
    }
    ctrl->leafcounter += 2;
    ordfreegraph(graph, pool);
    return 0;
  }

  OrdGraph parts[2];
  rc = ordsplitsep(ctrl, graph, &parts[0], &parts[1]);
  ordfreegraph(graph, pool);
  if (rc != 0) return rc;

  if (k >= 4) {
    const int32_t half = k / 2;
    rc = bisectpart(ctrl, &parts[0], half);
    if (rc != 0) {
      ordfreegraph(&parts[1], pool);
      return rc;
    }
    return bisectpart(ctrl, &parts[1], k - half);
  }

  // --- three subdomains: the smaller part whole, the larger one halved
  const int32_t whole = ++ctrl->leafcounter;
  OrdGraph* larger = parts[1].nvtxs > parts[0].nvtxs ? &parts[1] : &parts[0];
  OrdGraph* smaller = larger == &parts[0] ? &parts[1] : &parts[0];
  rc = bisectpart(ctrl, larger, 2);
  if (rc != 0) {
    ordfreegraph(smaller, pool);
    return rc;
  }
  for (int32_t v = 0; v < smaller->nvtxs; ++v) ctrl->labels[smaller->label[v]] = whole;
  ordfreegraph(smaller, pool);
  return 0;
}

int32_t ordkwaydomains(SpsSolver* solver, int32_t n, int32_t* starts, int32_t* list, int32_t k,
                       int32_t* setaside, int32_t* labels, double unbalance, double densefactor,
                       uint64_t seed, int32_t* work) {
  if (n < 0 || (n > 0 && labels == nullptr)) return kOrdInconsistent;
  if (k < 2) {
    for (int32_t v = 0; v < n; ++v) labels[v] = 1;
    return kOrdOk;
  }
  if (solver == nullptr || starts == nullptr || setaside == nullptr ||
      (n > 0 && (work == nullptr || (starts[n] > 0 && list == nullptr)))) {
    return kOrdInconsistent;
  }
  ZvPool* pool = *reinterpret_cast<ZvPool**>(solver);

  // --- control record and ordering graph
  OrdCtrl ctrl{};
  ctrl.seed = seed != 0 ? seed : 4321;
  zvnrlehmer(&ctrl.seed);
  ctrl.ubfactor = unbalance != 0.0 ? unbalance : 1.1;
  ctrl.labels = labels;
  ctrl.compwork = work + n;
  ctrl.task = currenttask();
  ctrl.solver = solver;
  const double factor = densefactor == -1.0 ? 50.0 : densefactor;
  OrdGraph graph{};
  int32_t rc = ordsetupgraph(&graph, n, starts, list, work, factor, nullptr, pool);
  if (rc != 0) {
    ordfreegraph(&graph, pool);
    return rc;
  }
  const int32_t m = graph.nvtxs;
  *setaside = n - m;
  ctrl.nvtxs = m;
  if (m == 0) {
    // Every vertex set aside (or none at all): nothing to divide.
    ordfreegraph(&graph, pool);
    for (int32_t v = 0; v < n; ++v) labels[v] = 0;
    return kOrdOk;
  }
  rc = ordwspacesetup(&ctrl, &graph);
  if (rc != 0) {
    ordfreegraph(&graph, pool);
    ordwspacefree(&ctrl);
    return rc;
  }

  // The target subdomain size.  With fewer kept vertices than subdomains
  // the quotient is 0; sizes are then counted in single vertices, so that
  // no part count divides by it.
  const int32_t target = std::max(m / k, 1);

  // --- components
  // Groups: the small components (at most m) and the subdomain numbers
  // handed out, fewer than 3m + k even when the part counts round up.
  const int64_t maxgroups = 4 * static_cast<int64_t>(m) + k + 2;
  int32_t* scratch = allocints(pool, 3 * static_cast<int64_t>(m) + 2 * maxgroups + 2);
  if (scratch == nullptr) {
    ordfreegraph(&graph, pool);
    ordwspacefree(&ctrl);
    return kOrdMemory;
  }
  int32_t* touched = scratch;  // later the bucket heads (m + 1)
  int32_t* members = touched + m + 1;
  int32_t* chain = members + m;  // maxgroups
  int32_t* gstarts = chain + maxgroups;  // maxgroups + 1
  auto release = [&]() {
    pool->free(pool, scratch);
    ordwspacefree(&ctrl);
  };
  const int32_t nc = ordfindcomps(&graph, touched, gstarts, members);
  const int32_t bigsize = static_cast<int32_t>(1.1 * target);
  auto isbig = [&](int32_t c) { return nc == 1 || gstarts[c + 1] - gstarts[c] > bigsize; };
  int32_t nbig = 0;
  for (int32_t c = 0; c < nc; ++c) nbig += isbig(c) ? 1 : 0;

  int32_t q = 0;  // small-component groups
  for (int32_t v = 0; v < m; ++v) labels[v] = -1;
  if (nbig > 0) {
    // --- the big components become graphs of their own
    auto* records = static_cast<OrdGraph*>(pool->alloc(pool, sizeof(OrdGraph) * nbig, 0));
    if (records == nullptr) {
      ordfreegraph(&graph, pool);
      release();
      return kOrdMemory;
    }
    std::memset(records, 0, sizeof(OrdGraph) * nbig);
    if (nc == 1) {
      records[0] = graph;
      records[0].partmem = nullptr;
    } else {
      int32_t* map = ordwspacepush(&ctrl, m);
      int32_t built = 0;
      rc = map == nullptr ? kOrdMemory : 0;
      for (int32_t c = 0; c < nc && rc == 0; ++c) {
        if (!isbig(c)) continue;
        rc = ordsubgraph(&ctrl, &graph, members + gstarts[c], gstarts[c + 1] - gstarts[c], true, map,
                         &records[built]);
        if (rc == 0) ++built;
      }
      if (map != nullptr) ordwspacepop(&ctrl, m);
      ordfreegraph(&graph, pool);
      if (rc != 0) {
        for (int32_t b = 0; b < built; ++b) ordfreegraph(&records[b], pool);
        pool->free(pool, records);
        release();
        return kOrdMemory;
      }
    }

    // --- small components to the front, in component order
    int32_t write = 0, begin = gstarts[0];
    for (int32_t c = 0; c < nc; ++c) {
      const int32_t end = gstarts[c + 1];
      if (!(nc == 1 || end - begin > bigsize)) {
        gstarts[q] = write;
        for (int32_t p = begin; p < end; ++p) members[write++] = members[p];
        gstarts[++q] = write;
      }
      begin = end;
    }
    gstarts[q] = write;

    // --- bisect every big component into its share of subdomains
    for (int32_t b = 0; b < nbig; ++b) {
      const int32_t s = records[b].nvtxs;
      const int32_t parts = nc == 1 ? k : (s - 1) / target + 1;
      rc = ordkwaybisect(&ctrl, &records[b], parts);
      if (rc != 0) {
        for (int32_t r = b; r < nbig; ++r) ordfreegraph(&records[r], pool);
        pool->free(pool, records);
        release();
        return rc;
      }
    }
    pool->free(pool, records);
  } else {
    ordfreegraph(&graph, pool);
    q = nc;
  }

  // --- subdomain groups: label L - j forms group q + j, vertices ascending
  const int32_t leaves = ctrl.leafcounter;
  const int32_t ngroups = q + leaves;
  {
    int32_t* count = chain;  // leaves + 1 counters
    std::fill(count, count + leaves + 1, 0);
    for (int32_t v = 0; v < m; ++v) {
      if (labels[v] >= 1) ++count[labels[v]];
    }
    for (int32_t j = 0; j < leaves; ++j) gstarts[q + j + 1] = gstarts[q + j] + count[leaves - j];
    // count[l] becomes the next free slot of label l
    for (int32_t j = 0; j < leaves; ++j) count[leaves - j] = gstarts[q + j];
    for (int32_t v = 0; v < m; ++v) {
      if (labels[v] >= 1) members[count[labels[v]]++] = v;
    }
  }

  if (ngroups == k) {
    for (int32_t g = 0; g < ngroups; ++g) {
      for (int32_t p = gstarts[g]; p < gstarts[g + 1]; ++p) labels[members[p]] = g + 1;
    }
  } else {
    // --- pack the groups into k subdomains, largest first, then smallest
    int32_t* heads = touched;  // by vertex count, 0 .. m
    std::fill(heads, heads + m + 1, -1);
    for (int32_t g = 0; g < ngroups; ++g) {
      const int32_t size = gstarts[g + 1] - gstarts[g];
      chain[g] = heads[size];
      heads[size] = g;
    }
    int32_t remaining = ngroups, low = 0, high = m;
    auto take = [&](int32_t size, int32_t domain) {
      const int32_t g = heads[size];
      heads[size] = chain[g];
      --remaining;
      for (int32_t p = gstarts[g]; p < gstarts[g + 1]; ++p) labels[members[p]] = domain;
      return size;
    };
    const int64_t capacity = target;
    for (int32_t d = 1; remaining > 0; ++d) {
      if (d == k) {
        // The last subdomain takes every group still remaining.
        for (int32_t size = 0; size <= m; ++size) {
          while (heads[size] != -1) take(size, d);
        }
        break;
      }
      int64_t filled = 0;
      if (capacity > 0 && remaining > k - d) {
        while (heads[high] == -1) --high;
        filled += take(high, d);
      }
      while (filled < capacity && remaining > k - d) {
        while (heads[low] == -1) ++low;
        if (static_cast<double>(filled + low) > 1.1 * static_cast<double>(capacity)) break;
        filled += take(low, d);
      }
    }
  }
  release();

  // --- labels into input numbering; set-aside vertices get 0
  if (m < n) {
    const int32_t* keptmap = work;
    for (int32_t i = 0; i < m; ++i) starts[keptmap[i]] = labels[i];
    for (int32_t j = m; j < n; ++j) starts[keptmap[j]] = 0;
    std::memcpy(labels, starts, sizeof(int32_t) * n);
  }
  return kOrdOk;
}

}  // namespace omb::order
