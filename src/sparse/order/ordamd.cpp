// Minimum-degree orderings on the quotient graph: elements, supervariables,
// aggressive element absorption and mass elimination, with three pivot rules
// (integer fill score with vertex groups; fill score; external degree).
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "include/zvhost.h"
#include "sparse/order/order.h"

namespace omb::order {

namespace {

constexpr int32_t kIntMax = 2147483647;
// Largest list length whose initial fill score len*(len-1) fits in 32 bits.
constexpr int32_t kScoreLenLimit = 46340;

inline int32_t flip(int32_t x) { return -x - 2; }

enum class Rule { kScoreGroups, kScore, kDegree };

struct Graph {
  int32_t n;
  int32_t* start;
  int32_t* lists;
  int32_t* len;
  int64_t listcap;
  int64_t freepos;
  const int32_t* group;
  int32_t* size;
  int32_t* next;
  int32_t* prev;
  int32_t* head;
  int32_t* nelem;
  int32_t* degree;
  int32_t* mark;
  int32_t* score;  // null for the degree rule
  Rule rule;
  int32_t kind;
  int32_t quasi;
  int32_t force;
  const ZvTask* task;
};

int32_t initialscore(int32_t len) {
  if (len > kScoreLenLimit) return kIntMax;
  return static_cast<int32_t>(static_cast<double>(len * (len - 1)) * 0.5);
}

// Bucket lists: head[b] is the first vertex, next/prev link both ways.
class Buckets {
 public:
  explicit Buckets(Graph& g) : g_(g), nbuckets_(g.rule == Rule::kDegree ? g.n : g.n + 1) {}

  int32_t key(int32_t i) const {
    if (g_.rule == Rule::kDegree) return g_.degree[i];
    return std::min(g_.score[i], g_.n);
  }
  void insert(int32_t i, int32_t b) {
    int32_t h = g_.head[b];
    g_.next[i] = h;
    g_.prev[i] = -1;
    if (h != -1) g_.prev[h] = i;
    g_.head[b] = i;
    ++count_;
  }
  void insert(int32_t i) { insert(i, key(i)); }
  void unlink(int32_t i, int32_t b) {
    int32_t nx = g_.next[i], pv = g_.prev[i];
    if (nx != -1) g_.prev[nx] = pv;
    if (pv != -1) g_.next[pv] = nx;
    else g_.head[b] = nx;
    --count_;
  }
  void unlink(int32_t i) { unlink(i, key(i)); }
  void clear() {
    for (int32_t b = 0; b < nbuckets_; ++b) g_.head[b] = -1;
    count_ = 0;
  }
  int32_t count() const { return count_; }
  int32_t nbuckets() const { return nbuckets_; }

 private:
  Graph& g_;
  int32_t nbuckets_;
  int32_t count_ = 0;
};

// Hash chains share head and prev: the chain of key k starts at
// flip(head[k]) when bucket k is empty, else at prev[head[k]].
void hashinsert(Graph& g, int32_t i, int32_t k) {
  int32_t h = g.head[k];
  if (h >= 0) {
    g.next[i] = g.prev[h];
    g.prev[h] = i;
  } else {
    g.next[i] = h < -1 ? flip(h) : -1;
    g.head[k] = flip(i);
  }
  g.prev[i] = k;
}

int32_t hashtake(Graph& g, int32_t k) {
  int32_t h = g.head[k];
  int32_t first = -1;
  if (h >= 0) {
    first = g.prev[h];
    g.prev[h] = -1;
  } else if (h < -1) {
    first = flip(h);
    g.head[k] = -1;
  }
  return first;
}

void resetmarks(Graph& g, int32_t& wflg) {
  if (wflg >= kIntMax - g.n) {
    for (int32_t x = 0; x < g.n; ++x) {
      if (g.mark[x] != 0) g.mark[x] = 1;
    }
    wflg = 2;
  }
}

// Quasi-dense pre-pass: vertices whose removal lowers the mean degree by at
// least t = 40 ln(m)/m + mu/(m-1) are set aside, highest degrees first.
// Returns the number removed.
int32_t quasidense(Graph& g, Buckets& buckets) {
  const int32_t n = g.n;
  int32_t removed = 0;
  double mu = static_cast<double>(g.start[n]) / n;
  int32_t lower = static_cast<int32_t>(mu);
  int32_t m = n;
  // With one vertex left there is no mean to lower: the threshold is not
  // formed (it would divide by m - 1 = 0).
  auto threshold = [](int32_t count, double mean) {
    return 40.0 * std::log(static_cast<double>(count)) / count + mean / (count - 1);
  };
  double t = m >= 2 ? threshold(m, mu) : 0.0;
  for (int32_t b = n - 1; b >= lower && b >= 0; --b) {
    int32_t v = g.head[b];
    while (v != -1) {
      if (m < 2) break;
      double mu1 = (static_cast<double>(m) * mu - 2.0 * b) / (m - 1);
      if (!(mu - mu1 >= t)) break;
      // v is quasi-dense: its neighbours in the buckets still scanned drop by one.
      for (int32_t p = g.start[v]; p < g.start[v] + g.len[v]; ++p) {
        int32_t j = g.lists[p];
        if (g.size[j] == 0 || g.nelem[j] < 0) continue;  // removed already, or empty
        int32_t dj = g.degree[j];
        if (dj < lower || dj > b) continue;
        buckets.unlink(j, dj);
        g.degree[j] = dj - 1;
        if (dj - 1 >= lower) buckets.insert(j, dj - 1);
      }
      int32_t succ = g.next[v];
      buckets.unlink(v, b);
      g.nelem[v] = -1;
      g.size[v] = 0;
      g.start[v] = -1;
      ++removed;
      --m;
      mu = mu1;
      if (m >= 2) t = threshold(m, mu);
      v = succ;
    }
  }
  return removed;
}

// Compaction of `lists` when a new element reaches its capacity.  `pme1` is
// the start of the partial element, pfree its end; the lists of `me` and of
// `e`, being scanned, have been shortened to their unread parts by the caller.
void compact(Graph& g, int64_t& pme1, int64_t& pfree) {
  for (int32_t j = 0; j < g.n; ++j) {
    int32_t pn = g.start[j];
    if (pn >= 0) {
      g.start[j] = g.lists[pn];
      g.lists[pn] = flip(j);
    }
  }
  int64_t psrc = 0, pdst = 0;
  while (psrc < pme1) {
    int32_t j = flip(g.lists[psrc++]);
    if (j >= 0) {
      g.lists[pdst] = g.start[j];
      g.start[j] = static_cast<int32_t>(pdst++);
      for (int32_t k = 0; k < g.len[j] - 1; ++k) g.lists[pdst++] = g.lists[psrc++];
    }
  }
  int64_t p1 = pdst;
  for (psrc = pme1; psrc < pfree; ++psrc) g.lists[pdst++] = g.lists[psrc];
  pme1 = p1;
  pfree = pdst;
}

// One elimination run: the loop's counters, and the pivot and element of
// the current step.
struct Elim {
  Graph& g;
  Buckets buckets;
  int32_t* order;
  bool groups;
  int32_t nel = 0;
  int32_t wflg = 2;
  int32_t lemax = 0;
  int64_t pfree = 0;
  int32_t nextinorder = 0;  // first vertex of `order` not yet visited
  int32_t curgroup = 0;
  int32_t minbucket = 0;
  // The current pivot, its size (grown by mass elimination), the degree of
  // its element and the element's pattern lists[pme1 .. pme2).
  int32_t me = -1;
  int32_t nvpiv = 0;
  int32_t degme = 0;
  int64_t pme1 = 0;
  int64_t pme2 = 0;
  bool atfree = false;  // the element is built at the free end of `lists`

  Elim(Graph& graph, int32_t* ord)
      : g(graph), buckets(graph), order(ord), groups(graph.group != nullptr), pfree(graph.freepos) {}
  bool ingroup(int32_t i, int32_t cur) const { return !groups || g.group[i] == cur; }
};

// Group order: groups ascending, vertices descending within a group.
void grouporder(Elim& s) {
  Graph& g = s.g;
  const int32_t n = g.n;
  int32_t* mark = g.mark;
  int32_t* order = s.order;
  if (order == nullptr) return;
  if (s.groups) {
    const int32_t* group = g.group;
    for (int32_t i = 0; i < n; ++i) mark[i] = 0;
    for (int32_t i = 0; i < n; ++i) ++mark[group[i]];
    for (int32_t k = 1; k < n; ++k) mark[k] += mark[k - 1];
    for (int32_t i = 0; i < n; ++i) order[--mark[group[i]]] = i;
  } else {
    for (int32_t i = 0; i < n; ++i) order[i] = i;
  }
}

// Initial state of every vertex; empty and dense vertices are set aside
// (and the two rules without groups fill their first buckets).
void initialise(Elim& s) {
  Graph& g = s.g;
  const int32_t n = g.n;
  int32_t* start = g.start;
  int32_t* len = g.len;
  int32_t* size = g.size;
  int32_t* nelem = g.nelem;
  int32_t* degree = g.degree;
  int32_t* mark = g.mark;
  int32_t* score = g.score;
  int32_t* next = g.next;
  Buckets& buckets = s.buckets;
  for (int32_t i = 0; i < n; ++i) {
    g.prev[i] = -1;
    next[i] = -1;
    size[i] = 1;
    mark[i] = 1;
    nelem[i] = 0;
    degree[i] = len[i];
    if (score != nullptr) score[i] = initialscore(len[i]);
  }
  buckets.clear();

  auto markempty = [&](int32_t i) {
    nelem[i] = -3;
    start[i] = -1;
    mark[i] = 0;
    ++s.nel;
  };
  auto markdense = [&](int32_t i) {
    size[i] = 0;
    nelem[i] = -1;
    start[i] = -1;
    ++s.nel;
  };
  const int32_t sqrt_dense =
      std::min(static_cast<int32_t>(std::max(16.0, 10.0 * std::sqrt(static_cast<double>(n)))), n);

  if (g.rule == Rule::kScoreGroups) {
    for (int32_t i = 0; i < n; ++i) {
      if (len[i] == 0) markempty(i);
      else if (len[i] > sqrt_dense) markdense(i);
    }
  } else if (g.quasi == 0) {
    int32_t dense = sqrt_dense;
    if (g.force == 0 && (g.kind == 1 || g.kind == 2)) dense = (g.start[n] / n) * 50;
    for (int32_t i = 0; i < n; ++i) {
      if (len[i] == 0) markempty(i);
      else if (len[i] <= dense) buckets.insert(i);
      else markdense(i);
    }
  } else {
    for (int32_t i = 0; i < n; ++i) {
      if (len[i] == 0) markempty(i);
      else buckets.insert(i, degree[i]);
    }
    s.nel += quasidense(g, buckets);
    // Rebuild the buckets from the full list lengths.
    for (int32_t i = 0; i < n; ++i) {
      next[i] = -1;
      g.prev[i] = -1;
      degree[i] = len[i];
    }
    buckets.clear();
    for (int32_t i = 0; i < n; ++i) {
      if (start[i] != -1) buckets.insert(i);
    }
  }
}

// The next group enters the buckets.  kOrdOk with *entered the number of
// its vertices still to eliminate, or kOrdInconsistent.
int32_t entergroup(Elim& s, int32_t* entered) {
  Graph& g = s.g;
  const int32_t n = g.n;
  const int32_t* order = s.order;
  *entered = 0;
  if (s.nextinorder >= n) return kOrdInconsistent;
  s.curgroup = s.groups ? g.group[order[s.nextinorder]] : 0;
  s.minbucket = n;
  while (s.nextinorder < n && s.ingroup(order[s.nextinorder], s.curgroup)) {
    int32_t i = order[s.nextinorder++];
    if (g.nelem[i] < 0) continue;
    int32_t b = s.buckets.key(i);
    s.buckets.insert(i, b);
    s.minbucket = std::min(s.minbucket, b);
    ++*entered;
  }
  return kOrdOk;
}

// Pivot choice: the first vertex of the lowest non-empty bucket; under the
// score rules, the smallest score of the overflow bucket when the others
// are empty.  Takes the pivot out of the buckets and starts its element.
int32_t choosepivot(Elim& s) {
  Graph& g = s.g;
  const int32_t n = g.n;
  int32_t* head = g.head;
  int32_t* next = g.next;
  int32_t* score = g.score;
  int32_t me = -1;
  if (g.rule == Rule::kDegree) {
    for (int32_t b = s.minbucket; b < n; ++b) {
      if (head[b] != -1) {
        me = head[b];
        s.minbucket = b;
        break;
      }
    }
    if (me == -1) return kOrdInconsistent;
  } else {
    for (int32_t b = s.minbucket; b < n; ++b) {
      if (head[b] != -1) {
        me = head[b];
        s.minbucket = b;
        break;
      }
    }
    if (me == -1) {
      int32_t best = kIntMax;
      for (int32_t i = head[n]; i != -1; i = next[i]) {
        if (me == -1 || score[i] < best) {
          me = i;
          best = score[i];
        }
      }
      if (me == -1) return kOrdInconsistent;
      s.minbucket = std::min(best, n);
    }
  }
  if (me < 0 || me >= n) return kOrdInconsistent;
  if (g.start[me] < 0 || g.start[me] >= g.listcap) return kOrdInconsistent;
  s.buckets.unlink(me);
  s.me = me;
  s.nvpiv = g.size[me];
  s.nel += s.nvpiv;
  g.size[me] = -s.nvpiv;
  s.degme = 0;
  return kOrdOk;
}

// The new element: the pattern Lme, in place when the pivot has no
// elements, otherwise at the free end of `lists` (compacting when it runs
// out of room); the elements it absorbs point to it.
void formelement(Elim& s) {
  Graph& g = s.g;
  int32_t* start = g.start;
  int32_t* lists = g.lists;
  int32_t* len = g.len;
  int32_t* size = g.size;
  int32_t* nelem = g.nelem;
  int32_t* mark = g.mark;
  const int32_t me = s.me;
  auto takevar = [&](int32_t i) {
    s.degme += size[i];
    size[i] = -size[i];
    if (s.ingroup(i, s.curgroup)) s.buckets.unlink(i);
  };
  int64_t pme1, pme2;
  s.atfree = nelem[me] != 0;
  if (!s.atfree) {
    pme1 = start[me];
    pme2 = pme1;
    for (int64_t p = pme1; p < pme1 + len[me]; ++p) {
      int32_t i = lists[p];
      if (size[i] > 0) {
        takevar(i);
        lists[pme2++] = i;
      }
    }
  } else {
    // Elements of the pivot's list first, then its own variables.
    int64_t& pfree = s.pfree;
    int64_t p = start[me];
    pme1 = pfree;
    int32_t elen = nelem[me];
    int32_t mevars = len[me] - elen;
    for (int32_t k1 = 1; k1 <= elen + 1; ++k1) {
      int32_t e;
      int64_t pj;
      int32_t ln;
      if (k1 > elen) {
        e = me;
        pj = p;
        ln = mevars;
      } else {
        e = lists[p++];
        pj = start[e];
        ln = len[e];
      }
      for (int32_t k2 = 1; k2 <= ln; ++k2) {
        int32_t i = lists[pj++];
        if (size[i] <= 0) continue;
        if (pfree >= g.listcap) {
          // Out of room: shorten the lists being read, then compact.
          start[me] = static_cast<int32_t>(p);
          len[me] -= k1;
          if (len[me] == 0) start[me] = -1;
          start[e] = static_cast<int32_t>(pj);
          len[e] = ln - k2;
          if (len[e] == 0) start[e] = -1;
          compact(g, pme1, pfree);
          pj = start[e];
          p = start[me];
        }
        takevar(i);
        lists[pfree++] = i;
      }
      if (e != me) {
        start[e] = flip(me);
        mark[e] = 0;
      }
    }
    pme2 = pfree;
  }
  g.degree[me] = s.degme;
  start[me] = static_cast<int32_t>(pme1);
  len[me] = static_cast<int32_t>(pme2 - pme1);
  nelem[me] = flip(s.nvpiv + s.degme);
  s.pme1 = pme1;
  s.pme2 = pme2;
}

// Sizes of the elements outside Lme: mark[e] - wflg becomes |Le \ Lme|.
void elementsizes(Elim& s) {
  Graph& g = s.g;
  const int32_t* lists = g.lists;
  int32_t* mark = g.mark;
  const int32_t wflg = s.wflg;
  for (int64_t pme = s.pme1; pme < s.pme2; ++pme) {
    int32_t i = lists[pme];
    if (g.nelem[i] <= 0) continue;
    int32_t nvi = -g.size[i];
    for (int32_t p = g.start[i]; p < g.start[i] + g.nelem[i]; ++p) {
      int32_t e = lists[p];
      if (mark[e] >= wflg) mark[e] -= nvi;
      else if (mark[e] != 0) mark[e] = g.degree[e] + wflg - nvi;
    }
  }
}

// Degree update of the variables of Lme with aggressive element absorption
// and mass elimination; the others go into the hash chains by the sum of
// their lists.
void updatedegrees(Elim& s) {
  Graph& g = s.g;
  const int32_t n = g.n;
  int32_t* start = g.start;
  int32_t* lists = g.lists;
  int32_t* len = g.len;
  int32_t* size = g.size;
  int32_t* nelem = g.nelem;
  int32_t* degree = g.degree;
  int32_t* mark = g.mark;
  const int32_t me = s.me;
  const int32_t wflg = s.wflg;
  for (int64_t pme = s.pme1; pme < s.pme2; ++pme) {
    int32_t i = lists[pme];
    int32_t p1 = start[i];
    int32_t p2 = p1 + nelem[i];
    int32_t pn = p1;
    int32_t deg = 0;
    uint32_t hash = 0;
    for (int32_t p = p1; p < p2; ++p) {
      int32_t e = lists[p];
      if (mark[e] == 0) continue;
      int32_t dext = mark[e] - wflg;
      if (dext > 0) {
        deg += dext;
        lists[pn++] = e;
        hash += static_cast<uint32_t>(e);
      } else {
        start[e] = flip(me);
        mark[e] = 0;
      }
    }
    int32_t kept_elems = pn - p1;
    int32_t p3 = pn;
    int32_t p4 = p1 + len[i];
    for (int32_t p = p2; p < p4; ++p) {
      int32_t j = lists[p];
      if (size[j] > 0) {
        deg += size[j];
        lists[pn++] = j;
        hash += static_cast<uint32_t>(j);
      }
    }
    int32_t nvi = -size[i];
    if (kept_elems == 0 && pn == p3 && s.ingroup(i, s.curgroup)) {
      start[i] = flip(me);
      s.nvpiv += nvi;
      s.nel += nvi;
      s.degme -= nvi;
      size[i] = 0;
      nelem[i] = -1;
    } else {
      nelem[i] = kept_elems + 1;
      degree[i] = std::min(degree[i], deg);
      lists[pn] = lists[p3];
      lists[p3] = lists[p1];
      lists[p1] = me;
      len[i] = pn - p1 + 1;
      hashinsert(g, i, static_cast<int32_t>(hash % static_cast<uint32_t>(n)));
    }
  }
}

// Supervariables: variables of one hash chain with identical lists (and
// the same group) merge into the first of them.
void mergesupervariables(Elim& s) {
  Graph& g = s.g;
  int32_t* start = g.start;
  int32_t* lists = g.lists;
  int32_t* len = g.len;
  int32_t* size = g.size;
  int32_t* nelem = g.nelem;
  int32_t* mark = g.mark;
  int32_t* next = g.next;
  const int32_t* group = g.group;
  int32_t& wflg = s.wflg;
  for (int64_t pme = s.pme1; pme < s.pme2; ++pme) {
    int32_t i = lists[pme];
    if (size[i] >= 0) continue;
    int32_t first = hashtake(g, g.prev[i]);
    for (int32_t a = first; a != -1; a = next[a]) {
      int32_t ln = len[a];
      int32_t eln = nelem[a];
      for (int32_t p = start[a] + 1; p < start[a] + ln; ++p) mark[lists[p]] = wflg;
      int32_t jlast = a;
      for (int32_t j = next[a]; j != -1;) {
        bool same = len[j] == ln && nelem[j] == eln && (!s.groups || group[j] == group[a]);
        for (int32_t p = start[j] + 1; same && p < start[j] + ln; ++p) {
          if (mark[lists[p]] != wflg) same = false;
        }
        int32_t jnext = next[j];
        if (same) {
          start[j] = flip(a);
          size[a] += size[j];
          size[j] = 0;
          nelem[j] = -1;
          next[jlast] = jnext;
        } else {
          jlast = j;
        }
        j = jnext;
      }
      ++wflg;
    }
  }
}

// New degrees and scores of the principal variables of Lme, which return to
// the buckets (those of the current group); the element keeps them as its
// pattern and is finished.
void finishelement(Elim& s) {
  Graph& g = s.g;
  const int32_t n = g.n;
  int32_t* lists = g.lists;
  int32_t* size = g.size;
  int32_t* degree = g.degree;
  int32_t* score = g.score;
  const int32_t me = s.me;
  const int32_t degme = s.degme;
  int64_t pout = s.pme1;
  for (int64_t pme = s.pme1; pme < s.pme2; ++pme) {
    int32_t i = lists[pme];
    int32_t nvi = -size[i];
    if (nvi <= 0) continue;
    size[i] = nvi;
    int32_t deg = std::min(degree[i] + degme - nvi, n - s.nel - nvi);
    bool enters = s.ingroup(i, s.curgroup);
    if (g.rule == Rule::kDegree) {
      degree[i] = deg;
      s.buckets.insert(i, deg);
      s.minbucket = std::min(s.minbucket, deg);
    } else {
      double sc = g.kind == 0 ? std::sqrt(static_cast<double>(nvi)) : static_cast<double>(nvi);
      double outside = static_cast<double>(degme - nvi);
      double raw = (static_cast<double>(deg) * (deg - 1) - outside * (outside - 1)) / (2.0 * sc);
      int32_t b;
      if (g.rule == Rule::kScoreGroups) {
        score[i] = static_cast<int32_t>(std::min(static_cast<double>(kIntMax - n), raw));
        b = std::min(score[i], n);
      } else {
        score[i] = raw < static_cast<double>(kIntMax) ? static_cast<int32_t>(raw) : kIntMax;
        b = raw < static_cast<double>(n) ? static_cast<int32_t>(raw) : n;
      }
      degree[i] = deg;
      if (enters) {
        s.buckets.insert(i, b);
        s.minbucket = std::min(s.minbucket, b);
      }
    }
    lists[pout++] = i;
  }
  size[me] = s.nvpiv;
  g.len[me] = static_cast<int32_t>(pout - s.pme1);
  if (g.len[me] == 0) {
    g.start[me] = -1;
    g.mark[me] = 0;
  }
  if (s.atfree) s.pfree = pout;
}

// One pivot step: the element of the chosen pivot, the degree update and
// the supervariables of its pattern.
int32_t pivotstep(Elim& s) {
  const int32_t code = choosepivot(s);
  if (code != kOrdOk) return code;
  formelement(s);
  resetmarks(s.g, s.wflg);
  elementsizes(s);
  updatedegrees(s);
  s.g.degree[s.me] = s.degme;
  s.lemax = std::max(s.lemax, s.degme);
  s.wflg += s.lemax;
  resetmarks(s.g, s.wflg);
  mergesupervariables(s);
  finishelement(s);
  return kOrdOk;
}

// Parents of the elements and representatives of absorbed vertices, then
// the postorder of the elimination forest and the permutation.
void finishtree(Graph& g) {
  const int32_t n = g.n;
  int32_t* start = g.start;
  int32_t* size = g.size;
  int32_t* nelem = g.nelem;
  for (int32_t i = 0; i < n; ++i) {
    start[i] = flip(start[i]);
    nelem[i] = flip(nelem[i]);
  }
  for (int32_t i = 0; i < n; ++i) {
    if (size[i] != 0 || start[i] == -1) continue;
    int32_t e = start[i];
    while (size[e] == 0) e = start[e];
    for (int32_t j = i; j != e;) {
      int32_t up = start[j];
      start[j] = e;
      j = up;
    }
  }
  ordpostorder(n, start, size, nelem, g.mark, g.head, g.next, g.prev, nullptr, nullptr);
  ordfinishperm(n, start, size, g.mark, g.next, g.prev, g.head);
}

int32_t eliminate(Graph& g, int32_t* order) {
  const int32_t n = g.n;
  Elim s(g, order);
  grouporder(s);
  initialise(s);
  bool first_round = true;
  while (s.nel < n) {
    if (g.rule == Rule::kScoreGroups) {
      int32_t entered = 0;
      if (entergroup(s, &entered) != kOrdOk) return kOrdInconsistent;
      if (entered == 0) continue;
    } else if (first_round) {
      s.minbucket = 0;
    } else {
      return kOrdInconsistent;
    }
    first_round = false;
    while (s.buckets.count() > 0 && s.nel < n) {
      if (g.task != nullptr && g.task->stopword == 1) return kOrdStopped;
      const int32_t code = pivotstep(s);
      if (code != kOrdOk) return code;
    }
  }
  finishtree(g);
  return kOrdOk;
}

}  // namespace

int32_t ordamd(int32_t n, int32_t* start, int32_t* lists, int32_t* len, int64_t listcap,
               int64_t freepos, const int32_t* group, int32_t* size, int32_t* next, int32_t* prev,
               int32_t* head, int32_t* nelem, int32_t* degree, int32_t* mark, int32_t* score,
               int32_t* order, int32_t kind) {
  if (n <= 0) {
    head[0] = -1;
    return kOrdOk;
  }
  Graph g{n,      start,  lists, len,    listcap, freepos, group, size, next, prev, head,
          nelem,  degree, mark,  score,  Rule::kScoreGroups, kind, 0, 0, nullptr};
  return eliminate(g, order);
}

int32_t ordmindeg(int32_t n, int32_t* start, int32_t* lists, int32_t* len, int64_t listcap,
                  int64_t freepos, int32_t* size, int32_t* next, int32_t* prev, int32_t* head,
                  int32_t* nelem, int32_t* degree, int32_t* mark, int32_t quasi, int32_t kind,
                  int32_t force, const ZvTask* task) {
  if (n <= 0) return kOrdOk;
  Graph g{n,     start,  lists, len,     listcap, freepos, nullptr, size, next, prev, head,
          nelem, degree, mark,  nullptr, Rule::kDegree, kind, quasi, force, task};
  return eliminate(g, nullptr);
}

int32_t ordminfill(int32_t n, int32_t* start, int32_t* lists, int32_t* len, int64_t listcap,
                   int64_t freepos, int32_t* size, int32_t* next, int32_t* prev, int32_t* head,
                   int32_t* nelem, int32_t* degree, int32_t* mark, int32_t* score, int32_t quasi,
                   int32_t kind, int32_t force, const ZvTask* task) {
  if (n <= 0) return kOrdOk;
  Graph g{n,     start,  lists, len,   listcap, freepos, nullptr, size, next, prev, head,
          nelem, degree, mark,  score, Rule::kScore, kind, quasi, force, task};
  return eliminate(g, nullptr);
}

}  // namespace omb::order
