// The parallel tiled factorization engine: T workers (T-1 threads of their
// own and the calling thread) first clear and assemble the values into the
// tiled layout and prepare the status records, each over its own range of
// supernodes, then run the tiled right-looking factorization, all walking
// one fixed task sequence and each running every T-th task.
//
// Synchronisation.  Every tile has a status record whose word names the
// producer whose update of the tile is due next (the id of a source tile),
// -1 when only its own factorization is left (diagonal tiles) or -2 once it
// is final.  The order of the producers of every tile is fixed in advance by
// the schedule's lists, so the factors do not depend on the timing of the
// threads: the same input gives the same bits for every worker count.  A
// worker that needs a tile waits until the word shows what it needs; the
// holder of a tile's turn hands it on with a release compare-and-swap or
// add after writing the tile, and waiters read the word with acquire loads,
// so the tile's contents are visible to the next holder.  Waits spin
// briefly, yield the processor between reads for a while, then sleep until
// a hand-on wakes them; they watch the worker's own task's stop word and the
// engine's abort flag, so that a stop request or a failed worker ends every
// wait.  Every thread the engine starts is waited for before it returns.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "frame/frame.h"
#include "sparse/solver/snf.h"
#include "sparse/solver/snfblas.h"
#include "sparse/solver/snfinternal.h"

namespace omb {
namespace {

constexpr int64_t kWaiting = -1;  // every update in: the tile waits for its own factorization
constexpr int64_t kFinal = -2;    // the tile is final

// Status record of one tile: the status word and a marker word that reads
// kRunMarker while the engine runs and 0 otherwise (nothing reads it; it
// lets a look at the records tell a run in progress, or one cut short
// before its workers started, from a finished one).  The cursor into the
// tile's list of producers is the factor's `taskflags` entry, touched only
// by the holder of the tile's turn.
constexpr int64_t kRunMarker = 3157;
struct SnfTicket {
  int64_t status;
  int64_t marker;
};
static_assert(sizeof(SnfTicket) == 16);

// Value-assembly task: a range of supernodes and its private row map and
// cursors (2 * max(nred, tile) ints).
struct SnfAssembleTask {
  int32_t first;
  int32_t end;
  SnfFactor* factor;
  SnfWork* work;
  int32_t* map;
};

// Offset of element (p, c) of a block of R rows x K columns in tiles of b.
inline int64_t tileoffset(int64_t p, int64_t c, int64_t R, int64_t K, int64_t b) {
  const int64_t q = c / b;
  const int64_t r = p / b;
  const int64_t cq = std::min(K - q * b, b);
  const int64_t hr = std::min(R - r * b, b);
  return q * b * R + r * b * cq + (c - q * b) * hr + (p - r * b);
}

int32_t assemble(SnfAssembleTask* task) {
  SnfFactor* f = task->factor;
  const SnfWork* w = task->work;
  const SnfSuper geom{f};
  const int64_t b = f->tile;
  int32_t* rowmap = task->map;
  int32_t* cursor = task->map + f->nred;
  // Cursors of the supernodes before the range start at their lists' heads.
  for (int32_t i = 0; i < task->first; ++i) cursor[i] = 0;
  for (int32_t k = task->first; k < task->end; ++k) {
    const int32_t c0 = f->xsup[k];
    const int64_t wk = geom.width(k);
    const int64_t ld = geom.rows(k);
    double* panel = f->lval + f->xlnz[k];
    std::fill(panel, panel + ld * wk, 0.0);
    const int32_t* rows = f->lsub + f->xlsub[k];
    for (int32_t i = 0; i < wk; ++i) rowmap[c0 + i] = i;
    for (int64_t p = wk; p < ld; ++p) rowmap[rows[p]] = static_cast<int32_t>(p);
    for (int64_t c = 0; c < wk; ++c) {
      const int32_t j = c0 + static_cast<int32_t>(c);
      for (int32_t p = w->rptr[j]; p < w->rptr[j + 1]; ++p) {
        const int32_t r = w->rind[p];
        if (r >= c0) {
          panel[tileoffset(rowmap[r], c, ld, wk, b)] = w->rval[p];
          continue;
        }
        const int32_t ks = f->colsup[r];
        const int32_t* ulist = geom.ulist(ks);
        const int32_t nu = geom.ucols(ks);
        int32_t q = cursor[ks];
        while (q < nu && ulist[q] != j) ++q;
        if (q == nu) return kSnfStructure;
        cursor[ks] = q;
        f->uval[f->xunz[ks] + tileoffset(r - f->xsup[ks], q, geom.width(ks), nu, b)] = w->rval[p];
      }
    }
    cursor[k] = 0;
  }
  return kSpsOk;
}

}  // namespace

// The two assembly bodies differ only in where the U column lists are read
// (the row list's tail for a symmetric pattern), which SnfSuper decides.
int32_t snfassemblesym(SnfAssembleTask* task) { return assemble(task); }
int32_t snfassemblegen(SnfAssembleTask* task) { return assemble(task); }

namespace {

// ---------------------------------------------------------------------------
// The engine
// ---------------------------------------------------------------------------
struct Engine;
struct Geometry;

// A worker's place in the task sequence: the kind of its last task (-1
// none; 0 diagonal tile, 1 column solve, 2 row solve, 3 L tile update, 4 U
// column, 5 below-region tile, 6 single-tile supernode), the position in the
// supernode order, the supernode and three tile indices.  Between
// supernodes the last index holds the number of tasks still to be passed
// over before the worker's next one.
struct SnfTaskCursor {
  int32_t kind;
  int32_t pos;
  int32_t s;
  int64_t i, j, k;
};

struct SnfWorkerRec {
  Engine* engine;
  const Geometry* geom;  // the tiles of the cursor's supernode
  int32_t k;          // the worker's index
  int32_t count;      // replaced pivots
  int32_t status;     // 0, or minus a failure code
  double* product;    // product buffer
  int32_t* map;       // index-map buffer: row positions, then column positions
  SnfAssembleTask part{};  // the worker's share of the set-up
  int32_t assembly = 0;    // the assembly's result
};

// Tile geometry of one supernode.
struct Geometry {
  int32_t s;
  int64_t b;
  int64_t w, nl, nu;
  int64_t ncb, nbl, ncu, firstbelow;
  int64_t first;  // id of the supernode's first tile
  double* lval;
  double* uval;
  const int32_t* rows;   // row list
  const int32_t* ucols;  // U column list
  int64_t width(int64_t j) const { return std::min(w - j * b, b); }
  int64_t height(int64_t a) const { return std::min(nl - a * b, b); }
  int64_t uwidth(int64_t c) const { return std::min(nu - c * b, b); }
  double* ltile(int64_t a, int64_t j) const { return lval + j * b * nl + a * b * width(j); }
  double* utile(int64_t a, int64_t c) const { return uval + c * b * w + a * b * uwidth(c); }
  int64_t lid(int64_t a, int64_t j) const { return first + j * (nbl + 1) + a; }
  int64_t uid(int64_t a, int64_t c) const { return first + (nbl + 1) * ncb + c * ncb + a; }
  bool single(bool symmetric) const { return nl <= b && (symmetric || nu <= b); }
};

struct Engine {
  SnfFactor* f;
  int32_t T;
  bool symmetric;
  SnfTicket* tickets;
  std::vector<ZvTask*> tasks;  // each worker's task (stop words)
  std::atomic<int32_t> abort{0};

  Geometry geometry(int32_t s) const {
    const SnfSuper geom{f};
    Geometry g{};
    g.s = s;
    g.b = f->tile;
    g.w = geom.width(s);
    g.nl = geom.rows(s);
    g.nu = geom.ucols(s);
    g.ncb = (g.w - 1) / g.b + 1;
    g.nbl = (g.nl - 1) / g.b;
    g.ncu = g.nu > 0 ? (g.nu - 1) / g.b + 1 : 0;
    g.firstbelow = g.b * g.ncb > g.w ? g.ncb - 1 : g.ncb;
    g.first = (static_cast<SnfTicket*>(f->taskrecords[s]) - tickets);
    g.lval = f->lval + f->xlnz[s];
    g.uval = f->uval + f->xunz[s];
    g.rows = f->lsub + f->xlsub[s];
    g.ucols = geom.ulist(s);
    return g;
  }

  // Where a tile's turn goes once its external producers are through.
  static int64_t internalstart(const Geometry& g, int64_t local) {
    const int64_t lcount = (g.nbl + 1) * g.ncb;
    if (local >= lcount) return g.lid((local - lcount) % g.ncb, 0);  // U tile (a, c): L(a, 0)
    const int64_t j = local / (g.nbl + 1);
    const int64_t a = local % (g.nbl + 1);
    if (a == 0 && j == 0) return kWaiting;
    if (a >= 1 && j >= 1) return g.lid(a, 0);
    return g.lid(0, 0);
  }
  static int64_t internalcount(const Geometry& g, int64_t local) {
    const int64_t lcount = (g.nbl + 1) * g.ncb;
    if (local >= lcount) return (local - lcount) % g.ncb + 1;
    const int64_t j = local / (g.nbl + 1);
    const int64_t a = local % (g.nbl + 1);
    return a > j ? j + 1 : (a == j ? j : a + 1);
  }
  int64_t externals(const Geometry& g, int64_t id) const {
    return static_cast<int64_t>(f->taskcounts[id]) - internalcount(g, id - g.first);
  }

  void prepare(int32_t first, int32_t end) {
    for (int32_t s = first; s < end; ++s) {
      const Geometry g = geometry(s);
      const int64_t count = (g.nbl + 1) * g.ncb + g.ncb * g.ncu;
      for (int64_t local = 0; local < count; ++local) {
        const int64_t id = g.first + local;
        tickets[id].status = externals(g, id) > 0 ? f->tasklists[id][0] : internalstart(g, local);
        tickets[id].marker = kRunMarker;
        f->taskflags[id] = 1;
      }
    }
  }

  std::atomic_ref<int64_t> word(int64_t id) const { return std::atomic_ref<int64_t>(tickets[id].status); }

  bool stopped(const SnfWorkerRec* me) const {
    return abort.load(std::memory_order_relaxed) != 0 || zvtaskstopword(tasks[me->k]) != 0;
  }
  // Waits until the tile's word equals `value`; false when stopped.
  bool waitfor(const SnfWorkerRec* me, int64_t id, int64_t value) const {
    if (word(id).load(std::memory_order_acquire) == value) return true;
    return waituntil(me, id, [&](std::memory_order order) { return word(id).load(order) == value; }, true);
  }
  // Waits until ready(order) holds; false when stopped (the abort flag, and
  // the worker's own stop word when `stops` is set).  `watched` is the tile
  // whose word the wait reads (kGate for the set-up's gates).  A wait first
  // spins on the word for about a microsecond (most hand-ons come that
  // soon), then yields the processor between reads for a while, then sleeps
  // on the worker's own condition, woken by a hand-on of the tile it
  // watches (or any gate's change) and every millisecond to look at the stop
  // words.  The spin is kept short: when the machine has fewer free cores
  // than workers, a longer one takes the time of the worker it waits for.
  template <class Ready>
  bool waituntil(const SnfWorkerRec* me, int64_t watched, Ready&& ready, bool stops) const {
    auto halted = [&] { return stops ? stopped(me) : abort.load(std::memory_order_relaxed) != 0; };
    for (int32_t spin = 0; spin < kSpins; ++spin) {
      if (ready(std::memory_order_acquire)) return true;
      cpurelax();
    }
    Sleeper& mine = sleepers[me->k];
    for (int32_t round = 0;; ++round) {
      if (ready(std::memory_order_acquire)) return true;
      if (halted()) return false;
      if (round < kYields) {
        std::this_thread::yield();
        continue;
      }
      std::unique_lock<std::mutex> lock(mine.lock);
      // Counted and named before the word is read again: a hand-on after
      // that read sees the sleeper (all sequentially consistent) and wakes
      // it.
      asleep.fetch_add(1, std::memory_order_seq_cst);
      mine.watched.store(watched, std::memory_order_seq_cst);
      if (!ready(std::memory_order_seq_cst) && !halted()) mine.wake.wait_for(lock, std::chrono::milliseconds(1));
      mine.watched.store(kNobody, std::memory_order_relaxed);
      asleep.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  static void cpurelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
  void handon(int64_t id, int64_t from, int64_t to) {
    int64_t expected = from;
    word(id).compare_exchange_strong(expected, to, std::memory_order_seq_cst);
    wakesleepers(id);
  }
  void advance(int64_t id, int64_t delta) {
    word(id).fetch_add(delta, std::memory_order_seq_cst);
    wakesleepers(id);
  }
  // The set-up's gates: workers whose U blocks are clear, workers (all but
  // the last) whose range is assembled, and the last worker's word (1: the
  // factorization starts, 2: it does not).
  std::atomic<int32_t> cleared{0};
  std::atomic<int32_t> assembled{0};
  std::atomic<int32_t> released{0};
  void arrive(std::atomic<int32_t>& gate) {
    gate.fetch_add(1, std::memory_order_seq_cst);
    wakesleepers();
  }
  void release(int32_t value) {
    released.store(value, std::memory_order_seq_cst);
    wakesleepers();
  }
  void halt() {
    abort.store(1, std::memory_order_seq_cst);
    wakesleepers();
  }
  // Wakes the sleepers that watch tile `id` (every sleeper for kGate).
  void wakesleepers(int64_t id = kGate) const {
    if (asleep.load(std::memory_order_seq_cst) == 0) return;
    for (Sleeper& sleeper : sleepers) {
      const int64_t watched = sleeper.watched.load(std::memory_order_seq_cst);
      if (watched == kNobody || (watched != id && id != kGate)) continue;
      // Taking the lock orders the notification after the sleeper's last
      // look at the word.
      { std::lock_guard<std::mutex> lock(sleeper.lock); }
      sleeper.wake.notify_one();
    }
  }

  static constexpr int64_t kNobody = INT64_MIN;
  static constexpr int64_t kGate = INT64_MIN + 1;
  static constexpr int32_t kSpins = 64;
  static constexpr int32_t kYields = 64;
  // A worker's sleep: its lock and condition, and the tile it watches while
  // it sleeps (kNobody when awake), on a cache line of its own.
  struct alignas(64) Sleeper {
    std::mutex lock;
    std::condition_variable wake;
    std::atomic<int64_t> watched{kNobody};
  };
  mutable std::vector<Sleeper> sleepers;
  mutable std::atomic<int32_t> asleep{0};
};

// ---- the tile tasks ----------------------------------------------------------------

// L tile (a, c) -= L tile (a, b) * L tile (b, c), the cursor's (i, j, k).
int32_t snftileupdate(const SnfTaskCursor& cur, SnfWorkerRec* me) {
  Engine& e = *me->engine;
  const Geometry& g = *me->geom;
  const int64_t a = cur.i, bb = cur.j, c = cur.k;
  if (!e.waitfor(me, g.lid(a, bb), kFinal) || !e.waitfor(me, g.lid(bb, c), kFinal) ||
      !e.waitfor(me, g.lid(a, c), g.lid(a, bb))) {
    return kSnfStopped;
  }
  snfblas::gemm('N', 'N', static_cast<int>(g.height(a)), static_cast<int>(g.width(c)), static_cast<int>(g.b), -1.0,
                g.ltile(a, bb), static_cast<int>(g.height(a)), g.ltile(bb, c), static_cast<int>(g.b), 1.0,
                g.ltile(a, c), static_cast<int>(g.height(a)));
  if (bb < c - 1) {
    e.advance(g.lid(a, c), g.nbl + 1);
  } else if (a != c) {
    e.advance(g.lid(a, c), (g.nbl + 1) - (a - c));
  } else {
    e.handon(g.lid(a, c), g.lid(a, bb), kWaiting);
  }
  return kSpsOk;
}

int32_t diagonaltile(Engine& e, SnfWorkerRec* me, const Geometry& g, int64_t j) {
  if (!e.waitfor(me, g.lid(j, j), kWaiting)) return kSnfStopped;
  double* tile = g.ltile(j, j);
  const int wj = static_cast<int>(g.width(j));
  const int hj = static_cast<int>(g.height(j));
  const int32_t code = snflublock(wj, wj, tile, hj, e.f->ipiv + e.f->xsup[g.s] + j * g.b, e.f->pivtol, 0, &me->count);
  if (code != 0) return -code;
  if (hj > wj) snfblas::trsm('R', 'U', 'N', 'N', hj - wj, wj, 1.0, tile, hj, tile + wj, hj);
  e.handon(g.lid(j, j), kWaiting, kFinal);
  return kSpsOk;
}

int32_t columnsolve(Engine& e, SnfWorkerRec* me, const Geometry& g, int64_t i, int64_t j) {
  if (!e.waitfor(me, g.lid(j, j), kFinal) || !e.waitfor(me, g.lid(i, j), g.lid(j, j))) return kSnfStopped;
  snfblas::trsm('R', 'U', 'N', 'N', static_cast<int>(g.height(i)), static_cast<int>(g.width(j)), 1.0, g.ltile(j, j),
                static_cast<int>(g.height(j)), g.ltile(i, j), static_cast<int>(g.height(i)));
  e.handon(g.lid(i, j), g.lid(j, j), kFinal);
  return kSpsOk;
}

int32_t rowsolve(Engine& e, SnfWorkerRec* me, const Geometry& g, int64_t j, int64_t k) {
  if (!e.waitfor(me, g.lid(j, j), kFinal) || !e.waitfor(me, g.lid(j, k), g.lid(j, j))) return kSnfStopped;
  const int b = static_cast<int>(g.b);
  snfrowswaps(static_cast<int32_t>(g.width(k)), g.ltile(j, k), b, 0, b, e.f->ipiv + e.f->xsup[g.s] + j * g.b);
  snfblas::trsm('L', 'L', 'N', 'U', b, static_cast<int>(g.width(k)), 1.0, g.ltile(j, j), b, g.ltile(j, k), b);
  e.handon(g.lid(j, k), g.lid(j, j), kFinal);
  return kSpsOk;
}

// U tile (a, c) -= L tile (a, b) * U tile (b, c), the cursor's (i, j, k).
int32_t snfutileupdate(const SnfTaskCursor& cur, SnfWorkerRec* me) {
  Engine& e = *me->engine;
  const Geometry& g = *me->geom;
  const int64_t a = cur.i, bb = cur.j, c = cur.k;
  if (!e.waitfor(me, g.lid(a, bb), kFinal) || !e.waitfor(me, g.uid(bb, c), kFinal) ||
      !e.waitfor(me, g.uid(a, c), g.lid(a, bb))) {
    return kSnfStopped;
  }
  snfblas::gemm('N', 'N', static_cast<int>(g.width(a)), static_cast<int>(g.uwidth(c)), static_cast<int>(g.b), -1.0,
                g.ltile(a, bb), static_cast<int>(g.height(a)), g.utile(bb, c), static_cast<int>(g.b), 1.0,
                g.utile(a, c), static_cast<int>(g.width(a)));
  e.advance(g.uid(a, c), g.nbl + 1);
  return kSpsOk;
}

// The interchanges and the unit lower solve of diagonal tile (a, a) applied
// to U tile (a, c), the cursor's (i, k).
int32_t snfutilesolve(const SnfTaskCursor& cur, SnfWorkerRec* me) {
  Engine& e = *me->engine;
  const Geometry& g = *me->geom;
  const int64_t a = cur.i, c = cur.k;
  if (!e.waitfor(me, g.lid(a, a), kFinal) || !e.waitfor(me, g.uid(a, c), g.lid(a, a))) return kSnfStopped;
  const int wa = static_cast<int>(g.width(a));
  snfrowswaps(static_cast<int32_t>(g.uwidth(c)), g.utile(a, c), wa, 0, wa, e.f->ipiv + e.f->xsup[g.s] + a * g.b);
  snfblas::trsm('L', 'L', 'N', 'U', wa, static_cast<int>(g.uwidth(c)), 1.0, g.ltile(a, a),
                static_cast<int>(g.height(a)), g.utile(a, c), wa);
  e.handon(g.uid(a, c), g.lid(a, a), kFinal);
  return kSpsOk;
}

// One portion of a product: wait for the target tile's turn, subtract,
// hand the turn on to the tile's next producer.
struct Portion {
  int64_t target;
  double* tile;
  int64_t ld;
};
// Rows i0 .. i1-1 of the product sit at tile rows rowpos[i] - roff, columns
// c0 .. c1-1 at tile columns colpos[c] - coff.
int32_t serve(Engine& e, SnfWorkerRec* me, int64_t producer, const Portion& p, const Geometry& tg,
              const double* prod, int64_t ldp, const int32_t* rowpos, int64_t roff, int64_t i0, int64_t i1,
              const int32_t* colpos, int64_t coff, int64_t c0, int64_t c1) {
  if (!e.waitfor(me, p.target, producer)) return kSnfStopped;
  for (int64_t c = c0; c < c1; ++c) {
    double* column = p.tile + (colpos[c] - coff) * p.ld - roff;
    const double* source = prod + c * ldp;
    for (int64_t i = i0; i < i1; ++i) column[rowpos[i]] -= source[i];
  }
  // The next value of the tile's list (entry 0 was its initial status);
  // after the last producer, the start of the tile's own phase.
  const int64_t next = e.f->taskflags[p.target]++;
  const int64_t value = next < e.externals(tg, p.target) ? e.f->tasklists[p.target][next]
                                                           : Engine::internalstart(tg, p.target - tg.first);
  e.handon(p.target, producer, value);
  return kSpsOk;
}

// Subtracts the product P (nrows x ncols, leading dimension nrows) of source
// tile `producer` from the later supernodes: rows[i] are its global rows,
// cols[c] its global columns, both increasing.
int32_t scatter(Engine& e, SnfWorkerRec* me, int64_t producer, const double* prod, int64_t nrows, const int32_t* rows,
                int64_t ncols, const int32_t* cols) {
  const SnfFactor* f = e.f;
  int32_t* rowpos = me->map;          // nrows entries
  int32_t* colpos = me->map + nrows;  // ncols entries
  // Serves columns c0 .. c1-1 and rows i0 .. i1-1 of the product to the
  // L (lower) or U tiles of supernode geometry tg, in portions: target column
  // blocks, then row blocks, increasing.
  auto portions = [&](const Geometry& tg, int64_t c0, int64_t c1, int64_t i0, int64_t i1, bool lower) -> int32_t {
    for (int64_t ca = c0; ca < c1;) {
      const int64_t q = colpos[ca] / tg.b;
      int64_t cb = ca;
      while (cb < c1 && colpos[cb] / tg.b == q) ++cb;
      for (int64_t ia = i0; ia < i1;) {
        const int64_t r = rowpos[ia] / tg.b;
        int64_t ib = ia;
        while (ib < i1 && rowpos[ib] / tg.b == r) ++ib;
        const Portion portion = lower ? Portion{tg.lid(r, q), tg.ltile(r, q), tg.height(r)}
                                      : Portion{tg.uid(r, q), tg.utile(r, q), tg.width(r)};
        const int32_t code =
            serve(e, me, producer, portion, tg, prod, nrows, rowpos, r * tg.b, ia, ib, colpos, q * tg.b, ca, cb);
        if (code != 0) return code;
        ia = ib;
      }
      ca = cb;
    }
    return kSpsOk;
  };
  // ---- L panels: the columns of each supernode t, rows at or below its first ----
  for (int64_t c0 = 0; c0 < ncols;) {
    const int32_t t = f->colsup[cols[c0]];
    const Geometry tg = e.geometry(t);
    int64_t c1 = c0;
    while (c1 < ncols && f->colsup[cols[c1]] == t) ++c1;
    int64_t i0 = 0;
    while (i0 < nrows && rows[i0] < f->xsup[t]) ++i0;
    // Sorted lists: the first row's place by bisection, the rest by a
    // forward merge.
    int64_t p = i0 < nrows ? std::lower_bound(tg.rows, tg.rows + tg.nl, rows[i0]) - tg.rows : 0;
    for (int64_t i = i0; i < nrows; ++i) {
      while (p < tg.nl && tg.rows[p] != rows[i]) ++p;
      if (p == tg.nl) return -kSnfStructure;
      rowpos[i] = static_cast<int32_t>(p);
    }
    for (int64_t c = c0; c < c1; ++c) colpos[c] = cols[c] - f->xsup[t];
    if (const int32_t code = portions(tg, c0, c1, i0, nrows, true); code != 0) return code;
    c0 = c1;
  }
  // ---- U blocks: the rows of each supernode t', columns beyond its last ---------
  for (int64_t i0 = 0; i0 < nrows;) {
    const int32_t t = f->colsup[rows[i0]];
    const Geometry tg = e.geometry(t);
    int64_t i1 = i0;
    while (i1 < nrows && f->colsup[rows[i1]] == t) ++i1;
    int64_t c0 = 0;
    const int32_t tend = f->xsup[t + 1];
    while (c0 < ncols && cols[c0] < tend) ++c0;
    int64_t u = c0 < ncols ? std::lower_bound(tg.ucols, tg.ucols + tg.nu, cols[c0]) - tg.ucols : 0;
    for (int64_t c = c0; c < ncols; ++c) {
      while (u < tg.nu && tg.ucols[u] != cols[c]) ++u;
      if (u == tg.nu) return -kSnfStructure;
      colpos[c] = static_cast<int32_t>(u);
    }
    for (int64_t i = i0; i < i1; ++i) rowpos[i] = rows[i] - f->xsup[t];
    if (const int32_t code = portions(tg, c0, ncols, i0, i1, false); code != 0) return code;
    i0 = i1;
  }
  return kSpsOk;
}

// The external update of L tile (a, j): its rows below the diagonal block
// times each U column block of row block j.
int32_t externalupdate(Engine& e, SnfWorkerRec* me, const Geometry& g, int64_t a, int64_t j) {
  const int64_t offset = std::max<int64_t>(g.w - a * g.b, 0);
  const int64_t nrows = g.height(a) - offset;
  if (nrows <= 0) return kSpsOk;
  const int32_t* rows = g.rows + a * g.b + offset;
  const double* source = g.ltile(a, j) + offset;
  const int64_t lds = g.height(a);
  const int64_t wj = g.width(j);
  for (int64_t c = 0; c < g.ncu; ++c) {
    if (!e.waitfor(me, g.uid(j, c), kFinal)) return kSnfStopped;
    const int64_t ncols = g.uwidth(c);
    const double* u = g.utile(j, c);
    if (g.w == 1) {
      snfouterprod(static_cast<int32_t>(nrows), static_cast<int32_t>(ncols), source, u, me->product);
    } else {
      snfblas::gemm('N', 'N', static_cast<int>(nrows), static_cast<int>(ncols), static_cast<int>(wj), 1.0, source,
                    static_cast<int>(lds), u, static_cast<int>(wj), 0.0, me->product, static_cast<int>(nrows));
    }
    const int32_t code = scatter(e, me, g.lid(a, j), me->product, nrows, rows, ncols, g.ucols + c * g.b);
    if (code != 0) return code;
  }
  return kSpsOk;
}

int32_t belowtask(Engine& e, SnfWorkerRec* me, const Geometry& g, int64_t j, int64_t a) {
  if (a >= g.ncb) {
    int32_t code = columnsolve(e, me, g, a, j);
    if (code != 0) return code;
    for (int64_t c = j + 1; c < g.ncb; ++c) {
      code = snftileupdate(SnfTaskCursor{5, 0, g.s, a, j, c}, me);
      if (code != 0) return code;
    }
  } else if (!e.waitfor(me, g.lid(a, j), kFinal)) {
    return kSnfStopped;
  }
  return externalupdate(e, me, g, a, j);
}

int32_t singletask(Engine& e, SnfWorkerRec* me, const Geometry& g) {
  int32_t code = diagonaltile(e, me, g, 0);
  if (code != 0) return code;
  const bool ucolumns = e.symmetric ? g.nl > g.w : g.nu > 0;
  if (ucolumns) {
    code = snfutilesolve(SnfTaskCursor{6, 0, g.s, 0, 0, 0}, me);
    if (code != 0) return code;
  }
  return g.nl > g.w ? externalupdate(e, me, g, 0, 0) : kSpsOk;
}

int32_t columntask(Engine& e, SnfWorkerRec* me, const Geometry& g, int64_t j, int64_t k) {
  for (int64_t i = j; i < g.ncb; ++i) {
    int32_t code = kSpsOk;
    if (i == j && k == j) {
      code = diagonaltile(e, me, g, j);
    } else if (k == j) {
      code = columnsolve(e, me, g, i, j);
    } else if (i == j) {
      code = rowsolve(e, me, g, j, k);
    } else {
      code = snftileupdate(SnfTaskCursor{3, 0, g.s, i, j, k}, me);
    }
    if (code != 0) return code;
  }
  return kSpsOk;
}

int32_t utask(SnfWorkerRec* me, const Geometry& g, int64_t c) {
  for (int64_t i = 0; i < g.ncb; ++i) {
    for (int64_t bb = 0; bb < i; ++bb) {
      const int32_t code = snfutileupdate(SnfTaskCursor{4, 0, g.s, i, bb, c}, me);
      if (code != 0) return code;
    }
    const int32_t code = snfutilesolve(SnfTaskCursor{4, 0, g.s, i, 0, c}, me);
    if (code != 0) return code;
  }
  return kSpsOk;
}

// The worker's below-region tasks of the cursor's supernode, every T-th one
// of the sequence from row block cur.i of column block cur.j on; the cursor
// ends at the supernode's end with the count of tasks still to be passed
// over in its last index.
int32_t snfcolfinish(SnfTaskCursor& cur, SnfWorkerRec* me) {
  Engine& e = *me->engine;
  const Geometry& g = *me->geom;
  cur.kind = 5;
  for (int64_t j = cur.j; j < g.ncb; ++j) {
    for (int64_t a = j == cur.j ? cur.i : g.firstbelow; a <= g.nbl; ++a) {
      if (cur.k > 0) {
        --cur.k;
        continue;
      }
      cur.k = e.T - 1;
      if (e.stopped(me)) return kSnfStopped;
      const int32_t code = belowtask(e, me, g, j, a);
      if (code != 0) return code;
    }
  }
  return kSpsOk;
}

// Thread entry of a worker: its share of the task sequence, supernodes in
// the schedule's order, each one's tasks numbered on through the whole
// sequence; task t belongs to worker t mod T.  The cursor's last index
// counts down the tasks of the other workers before the next of its own.
int32_t snfworker(SnfWorkerRec* me) {
  Engine& e = *me->engine;
  const SnfFactor* f = e.f;
  SnfTaskCursor cur{-1, 0, 0, 0, 0, me->k};
  auto mine = [&]() {
    if (cur.k > 0) {
      --cur.k;
      return false;
    }
    cur.k = e.T - 1;
    return true;
  };
  for (int32_t pos = 0; pos < f->nsuper; ++pos) {
    const Geometry g = e.geometry(static_cast<int32_t>(f->taskorder[pos]));
    me->geom = &g;
    cur.pos = pos;
    cur.s = g.s;
    int32_t code = kSpsOk;
    auto run = [&](int32_t kind, auto&& body) {
      if (code != 0) return;
      if (e.stopped(me)) {
        code = kSnfStopped;
        return;
      }
      cur.kind = kind;
      code = body();
    };
    if (g.single(e.symmetric)) {
      if (mine()) run(6, [&] { return singletask(e, me, g); });
    } else {
      for (int64_t j = 0; j < g.ncb; ++j) {
        for (int64_t k = j; k < g.ncb; ++k) {
          if (mine()) run(0, [&] { return columntask(e, me, g, j, k); });
        }
      }
      for (int64_t c = 0; c < g.ncu; ++c) {
        if (mine()) run(4, [&] { return utask(me, g, c); });
      }
      if (g.nl > g.w && code == 0) {
        cur.i = g.firstbelow;
        cur.j = 0;
        code = snfcolfinish(cur, me);
      }
    }
    if (code != 0) {
      if (code < 0) me->status = code;
      e.halt();
      return kSnfStopped;
    }
  }
  return kSpsOk;
}

// The set-up of worker k's share, before any worker factors: its range of
// supernodes has its U blocks cleared; once every U block is clear (an
// entry of the range may land in an earlier supernode's U block), the
// range's panels are cleared and assembled and its status records
// prepared.  The last worker (the calling thread) waits for the others'
// set-up and lets the factorization start; the other workers wait for that
// release.  False when the engine was aborted on the way.
bool setup(SnfWorkerRec* me) {
  Engine& e = *me->engine;
  SnfFactor* f = e.f;
  const SnfAssembleTask& part = me->part;
  const int64_t ufirst = f->xunz[part.first];
  const int64_t uend = part.end == f->nsuper ? f->uvalcount : f->xunz[part.end];
  if (uend > ufirst) std::fill(f->uval + ufirst, f->uval + uend, 0.0);
  e.arrive(e.cleared);
  auto gate = [&](const std::atomic<int32_t>& word, int32_t count) {
    return e.waituntil(me, Engine::kGate, [&](std::memory_order order) { return word.load(order) == count; }, false);
  };
  if (!gate(e.cleared, e.T)) return false;
  SnfAssembleTask task = part;
  me->assembly = f->symratio == 1.0 ? snfassemblesym(&task) : snfassemblegen(&task);
  e.prepare(part.first, part.end);
  if (me->k == e.T - 1) return gate(e.assembled, e.T - 1);
  e.arrive(e.assembled);
  if (!e.waituntil(me, Engine::kGate, [&](std::memory_order order) { return e.released.load(order) != 0; }, false)) {
    return false;
  }
  return e.released.load(std::memory_order_acquire) == 1;
}

uint64_t workerentry(void* arg) {
  auto* me = static_cast<SnfWorkerRec*>(arg);
  me->engine->tasks[me->k] = zvcurrenttask(ombhost());
  if (!setup(me)) return kSnfStopped;
  return static_cast<uint64_t>(snfworker(me));
}

// The supernode ranges of the workers' set-up: consecutive ranges of about
// equal value storage (the clearing of the values is most of the set-up).
void splitranges(const SnfFactor* f, std::vector<SnfWorkerRec>& workers) {
  const int32_t T = static_cast<int32_t>(workers.size());
  const int32_t ns = f->nsuper;
  auto size = [f](int32_t s) { return f->xlnz[s] + f->xunz[s]; };
  const double total = static_cast<double>(size(ns));
  int32_t first = 0;
  for (int32_t k = 0; k < T; ++k) {
    int32_t end = ns;
    if (k + 1 < T) {
      const auto goal = static_cast<int64_t>(total * (k + 1) / T);
      int32_t lo = first, hi = ns;
      while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (size(mid) < goal) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      end = lo;
    }
    workers[k].part.first = first;
    workers[k].part.end = end;
    first = end;
  }
}

}  // namespace

int32_t snfparfactor(SpsSolver*, SnfFactor* f, SnfWork* w) {
  const int32_t T = std::max(f->nthreads, 1);
  ZvTask* self = zvcurrenttask(ombhost());
  f->state = 1;
  f->nperturbed = 0;
  Engine e;
  e.f = f;
  e.T = T;
  e.symmetric = f->symratio == 1.0;
  e.tickets = static_cast<SnfTicket*>(f->taskrecords[0]);
  e.tasks.assign(T, self);
  e.sleepers = std::vector<Engine::Sleeper>(T);
  // Worker k's slice of the scratch: its product buffer, then its index
  // map (2 * max(nred, tile) ints), which the set-up uses for the row map
  // and cursors of the assembly.
  const int64_t mapints = 2 * static_cast<int64_t>(std::max<int32_t>(static_cast<int32_t>(f->nred), f->tile));
  const uint64_t slice = ((8 * (static_cast<uint64_t>(f->updsize) + static_cast<uint64_t>(mapints / 2))) + 31) &
                         ~uint64_t{31};
  std::vector<SnfWorkerRec> workers(T);
  for (int32_t k = 0; k < T; ++k) {
    auto* base = reinterpret_cast<uint8_t*>(f->scratch) + k * slice;
    auto* map = reinterpret_cast<int32_t*>(base + 8 * static_cast<uint64_t>(f->updsize));
    workers[k] = SnfWorkerRec{&e, nullptr, k, 0, 0, reinterpret_cast<double*>(base), map};
    workers[k].part = SnfAssembleTask{0, 0, f, w, map};
  }
  splitranges(f, workers);
  // ---- workers 0 .. T-2 on threads of their own, the last one on this thread ----------
  ZvHost* host = ombhost();
  std::vector<ZvThread*> threads(T - 1, nullptr);
  std::vector<void*> events;
  int32_t code = kSpsOk;
  bool startfailed = false;
  for (int32_t k = 0; k < T - 1; ++k) {
    ZvThreadDesc desc{};
    desc.entry = &workerentry;
    desc.arg = &workers[k];
    desc.endevent = f->events[k];
    desc.flags = kZvThreadWorker;
    threads[k] = zvnewthread(host, &desc, "");
    if (threads[k] == nullptr) {
      code = kSnfWaitFailed;
      startfailed = true;
      e.halt();
      break;
    }
    events.push_back(f->events[k]);
  }
  bool started = false;
  if (code == kSpsOk && setup(&workers[T - 1])) {
    // Every range is assembled: the factorization starts unless the
    // assembly met an entry outside the pattern or the caller's task was
    // asked to stop.
    for (const SnfWorkerRec& rec : workers) {
      if (rec.assembly != 0) code = kSnfStructure;
    }
    if (code == kSpsOk && zvtaskstopword(self) != 0) code = kSnfStopped;
    if (code == kSpsOk) {
      started = true;
      e.release(1);
      snfworker(&workers[T - 1]);
    } else {
      e.release(2);
    }
  }
  bool joined = true;
  if (!events.empty()) {
    int64_t area[2] = {};
    const ZvWaitRequest request{static_cast<int64_t>(events.size()), events.data(), area, 1, -1, 2, {0, 0}};
    if (zvtaskwaitrequest(self, &request) != 0) {
      code = kSnfWaitFailed;
      joined = false;
    }
  }
  for (int32_t k = 0; k < T - 1; ++k) {
    if (threads[k] == nullptr) continue;
    zveventreset(f->events[k]);
    zvrelease(threads[k]);
  }
  f->state = -1;
  if (!started) {
    // A run cut short before the factorization started leaves every status
    // record prepared; when a thread could not be started, the set-up of
    // the others may have ended early, and the records are prepared here
    // once every thread has ended.
    if (startfailed && joined) e.prepare(0, f->nsuper);
    return code;
  }
  // ---- results ----------------------------------------------------------------------------
  int32_t perturbed = 0;
  for (const SnfWorkerRec& rec : workers) perturbed += rec.count;
  f->nperturbed = perturbed;
  for (int32_t i = 0; i < f->ntasks; ++i) e.tickets[i] = SnfTicket{0, 0};
  if (code != 0) return code;
  for (const SnfWorkerRec& rec : workers) {
    if (rec.status < 0) {
      zvtaskstop(self, 1, 0);
      return -rec.status;
    }
  }
  if (zvtaskstopword(self) != 0 || e.abort.load(std::memory_order_relaxed) != 0) return kSnfStopped;
  return kSpsOk;
}

}  // namespace omb
