// Fill-reducing orderings and matchings of the sparse direct solver.
//
// Graphs and matrices are held by compressed columns with 32-bit starts and
// indices from 0; permutations as two arrays, perm[k] the vertex at position k
// and inverse[v] the position of v.  No routine here allocates: every array
// belongs to the caller, and each routine states its sizes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace omb {
struct ZvTask;
struct ZvPool;
struct SpsSolver;  // the sparse direct solver's handle (its pool is the first word)
}  // namespace omb

namespace omb::order {

// Result codes shared with the factorization.
inline constexpr int32_t kOrdOk = 0;
inline constexpr int32_t kOrdMemory = 1;        // memory cannot be had
inline constexpr int32_t kOrdInconsistent = 2;  // list structure does not hold
inline constexpr int32_t kOrdStalled = 3;       // coarsening stalls; identity: empty or dense
inline constexpr int32_t kOrdUnmatchable = 5;   // a matrix that cannot be matched
inline constexpr int32_t kOrdStopped = 13;      // the current task was asked to stop

// ordpostorder: depth-first numbering of the elimination forest, children
// before parents, the child with the largest front last among its siblings.
//   Inputs (not modified): n; parent[n] (-1 for a root); size[n] (only nodes
//     of size > 0 take part); front[n]; map and group (both null, or a node's
//     group is group[map[x]] and a parent of another group counts as none).
//   Output: post[n], the number of each node of the forest, -1 for the others.
//   Scratch: child[n], sibling[n], stack[n].
// n <= 0 writes nothing.
void ordpostorder(int32_t n, const int32_t* parent, const int32_t* size, const int32_t* front,
                  int32_t* post, int32_t* child, int32_t* sibling, int32_t* stack,
                  const int32_t* map, const int32_t* group);

// ordposttree: numbers the tree below `root` from k on (child lists as built by
// ordpostorder, emptied on the way); returns the next free number.
int32_t ordposttree(int32_t root, int32_t k, int32_t* child, const int32_t* sibling,
                    int32_t* post, int32_t* stack);

// Finishing step of the minimum-degree orderings: turns the postorder of the
// forest into the inverse permutation `next` (vertex -> position) and the
// permutation `prev` (position -> vertex).  Absorbed vertices (size 0, parent
// set) take the first places of their element's block in increasing vertex
// order, the element the last; dense vertices (size 0, no parent) come after
// everything else in increasing order.  head[n] is scratch.
void ordfinishperm(int32_t n, const int32_t* parent, const int32_t* size, const int32_t* post,
                   int32_t* next, int32_t* prev, int32_t* head);

// ordamd: approximate-minimum-degree ordering by integer fill scores on the
// quotient graph, with optional vertex groups (all of a lower group are
// eliminated before any of a higher one).
//   Inputs: n >= 0; start[n], len[n], lists[listcap] hold the symmetric
//     adjacency (no self-loops, no repeats); freepos is the first free slot of
//     `lists`; listcap >= freepos + n; group[n] in 0 .. n-1, or null; kind 0
//     divides fill scores by 2*sqrt(size), any other kind by 2*size.
//   Outputs: next[n] the position of each vertex, prev[n] the vertex at each
//     position, order[n] the vertices sorted by group; start becomes the
//     parent of each element / representative of each absorbed vertex, mark
//     the postorder number of the forest's nodes.
//   Scratch (contents on entry ignored): size, nelem, degree, score (n each),
//     head (n + 1).  `lists` and `len` are destroyed.
// Returns 0, or 2 when the lists prove inconsistent.
int32_t ordamd(int32_t n, int32_t* start, int32_t* lists, int32_t* len, int64_t listcap,
               int64_t freepos, const int32_t* group, int32_t* size, int32_t* next, int32_t* prev,
               int32_t* head, int32_t* nelem, int32_t* degree, int32_t* mark, int32_t* score,
               int32_t* order, int32_t kind);

// ordmindeg / ordminfill: the same elimination without groups, pivoting on the
// smallest approximate external degree (ordmindeg) or the smallest integer
// fill score (ordminfill).  start has n + 1 entries, start[n] the total list
// length; head has n entries for ordmindeg, n + 1 for ordminfill.  `quasi`
// nonzero first removes quasi-dense vertices (degree far above the mean) and
// places them last; otherwise a vertex is dense above 50*trunc(start[n]/n)
// when kind is 1 or 2 and force is 0, above min(max(16, 10*sqrt(n)), n) else.
// `task` is the caller's current task: its stop word is read before every
// pivot and ends the call with 13; null means no task (never stopped).
// Other arguments as for ordamd.  Returns 0, 2 (inconsistent lists) or 13.
int32_t ordmindeg(int32_t n, int32_t* start, int32_t* lists, int32_t* len, int64_t listcap,
                  int64_t freepos, int32_t* size, int32_t* next, int32_t* prev, int32_t* head,
                  int32_t* nelem, int32_t* degree, int32_t* mark, int32_t quasi, int32_t kind,
                  int32_t force, const ZvTask* task);
int32_t ordminfill(int32_t n, int32_t* start, int32_t* lists, int32_t* len, int64_t listcap,
                   int64_t freepos, int32_t* size, int32_t* next, int32_t* prev, int32_t* head,
                   int32_t* nelem, int32_t* degree, int32_t* mark, int32_t* score, int32_t quasi,
                   int32_t kind, int32_t force, const ZvTask* task);

// ordlogweights: maximum-product matching of a square matrix by an
// epsilon-scaling forward auction on base-2 logarithmic weights.
//   Inputs: m == n; colptr[n+1], rowind[nnz] (distinct rows in a column).
//   values[nnz]: scaled, then overwritten by the weights (pass a copy).
//   Outputs: match[m], the column of each row (a permutation on status 0);
//     price[m], the final row prices.
//   Scratch: list[n].
//   epsmin: the smallest bid increment and relative duality-gap tolerance.
// Returns 0; 5 for a column without entries or with zeros only, or a row
// without a nonzero; a negative count when the auction ends without a perfect
// matching (no perfect matching exists on the nonzero entries).
int32_t ordlogweights(int32_t m, int32_t n, const int32_t* colptr, const int32_t* rowind,
                      double* values, int32_t* match, double* price, double epsmin,
                      int32_t* list);

}  // namespace omb::order

namespace omb::order {

// A binary min-heap of (key, id) pairs with a caller-owned position array
// (id -> slot), so that an id's key can be lowered in place.  Ties never
// swap: every comparison is strict.  The minimum is read at entries[0].
struct OrdHeapEntry {
  double key;
  int32_t id;
};
struct OrdHeap {
  int32_t count;
  int32_t capacity;
  OrdHeapEntry* entries;  // from the pool, owned by the heap
  int32_t* positions;     // the caller's; the heap only writes into it
};

// Returns 1 when the pool gives no memory (entries null, count 0), else 0.
int32_t ordheapcreate(ZvPool* pool, OrdHeap* heap, int32_t capacity, int32_t* positions);
void ordheapfree(ZvPool* pool, OrdHeap* heap);
// Live ids get position -1, count 0.
void ordheapreset(OrdHeap* heap);
void ordheapinsert(OrdHeap* heap, int32_t id, double key);
void ordheappopmin(OrdHeap* heap);
void ordheapdecrease(OrdHeap* heap, int32_t id, double key);

// ordmaxprodmatch: weighted bipartite matching of a square matrix that makes
// the product of the matched magnitudes large, by minimum-cost assignment on
// ln(column maximum / |a|): an initial pass on the tight entries of the dual
// reduced costs, then shortest augmenting paths.
//   Inputs: pool (for the heap), n, colptr[n+1], rowind[nnz]; strict nonzero
//     makes a column without an augmenting path an error.
//   values[nnz]: overwritten by the reduced costs (also on failure once the
//     costs are written).
//   Outputs: rowmatch[n]; colmatch is intwork[0 .. n); count, the pairs
//     matched through stored nonzeros.  Without `strict`, leftover columns
//     take leftover rows in increasing order, so both arrays are permutations.
//   Scratch: intwork[5n], realwork[2n].
// Returns 0; 1 when the heap cannot be allocated; 5 for a column or row
// without a nonzero, or (strict) a column that cannot be matched.
int32_t ordmaxprodmatch(ZvPool* pool, int32_t n, const int32_t* colptr, const int32_t* rowind,
                        double* values, int32_t strict, int32_t* rowmatch, int32_t* count,
                        int32_t* intwork, double* realwork);

// The two passes of ordmaxprodmatch, for m rows and n columns (m >= n for the
// augmenting phase).  ordmatchinit: costs in, reduced costs out; u[m] row
// duals; heads[n] scratch; 0, or 5 for a row without a finite cost.
int32_t ordmatchinit(int32_t m, int32_t n, const int32_t* colptr, const int32_t* rowind,
                     double* costs, double* u, int32_t* colmatch, int32_t* rowmatch,
                     int32_t* count, int32_t* heads);
// ordmatchaugment: intscratch[n + 3m], dist[m]; 0, 1 (heap), or 5 (strict).
int32_t ordmatchaugment(ZvPool* pool, int32_t m, int32_t n, const int32_t* colptr,
                        const int32_t* rowind, int32_t strict, const double* costs,
                        int32_t* colmatch, int32_t* rowmatch, int32_t* count,
                        int32_t* intscratch, double* dist);

}  // namespace omb::order

namespace omb::order {

// A graph of the nested dissection and its multilevel bisection.  A graph
// owns its graph memory block, its partition memory block and its global
// numbers; the adjacency arrays of the top-level graph are the caller's.
struct OrdGraph {
  int32_t* graphmem;      // vertex weights, edge-weight sums, coarse map, edge weights
  int32_t* partmem;       // a bisection's partition
  int32_t nvtxs;
  int32_t nedges;         // adjacency entries (twice the edges)
  int32_t* xadj;          // nvtxs + 1 starts
  int32_t* vwgt;
  int32_t* adjncy;
  int32_t* adjwgt;        // null marks a component ordered directly
  int32_t* adjwgtsum;
  int32_t* label;         // number of each vertex in the top-level graph
  int32_t* cmap;
  int32_t mincut;         // separator weight, -1 before a bisection
  int32_t* where;         // 0, 1 or 2 (separator)
  int32_t* pwgts;         // 3 part weights
  int32_t nbnd;
  int32_t* bndptr;
  int32_t* bndind;
  int32_t* id;
  int32_t* ed;
  int32_t* nrinfo;
  OrdGraph* coarser;
  OrdGraph* finer;
};

// ordsetupgraph: the top-level ordering graph.  Vertices of degree at least
// densefactor * trunc(starts[n] / n) (densefactor itself when that quotient
// is 0) are set aside; the others keep their order and their adjacency is
// compacted in place in starts/list.  maps[0 .. n) receives the input number
// of each new number (set-aside vertices from the end, smallest input last),
// maps[n .. 2n) the new number of each input vertex.  Unit vertex and edge
// weights; weights must be null.  The graph memory block and the global
// numbers come from `pool`.
// Returns 0; 1 when memory cannot be had; 2 when the compacted adjacency
// exceeds its bound (an unsymmetric pattern).  n = 0 gives an empty graph.
int32_t ordsetupgraph(OrdGraph* graph, int32_t n, int32_t* starts, int32_t* list, int32_t* maps,
                      double densefactor, const int32_t* weights, ZvPool* pool);

// ordcompress: merges vertices with the same closed neighbourhood into one
// weighted vertex, when that leaves fewer than 0.85 m vertices; the graph is
// rewritten in place (compare its vertex count before and after).  The
// members of compressed vertex g are members[groupstarts[g] ..
// groupstarts[g+1]).  groupstarts m + 1, members m, scratch 3m ints.
void ordcompress(OrdGraph* graph, int32_t* groupstarts, int32_t* members, int32_t* scratch);

// ordfindcomps: connected components of a bisected graph without its
// separator (the boundary list), numbered by their smallest vertex, members
// in breadth-first order.  touched m, cstarts m + 1, members m ints.
// Returns the number of components, at least 1 (one empty component when
// every vertex is in the separator).
int32_t ordfindcomps(const OrdGraph* graph, int32_t* touched, int32_t* cstarts, int32_t* members);

// Releases the blocks a graph owns (graph memory, partition memory, global
// numbers) and nulls their pointers.
void ordfreegraph(OrdGraph* graph, ZvPool* pool);

}  // namespace omb::order

namespace omb::order {

// Control record of one nested-dissection (or subdomain) run.  A driver
// fills one per call, zeroed first, and releases its work-space block
// before it returns.
struct OrdCtrl {
  int32_t nvtxs;          // vertices of the graph handed to the dissection
  int32_t coarsento;      // coarsening target of the current bisection run
  int32_t maxvwgt;        // heaviest coarse vertex a matching may form
  int32_t nseps;          // ordering mode: entries in the separator list
  uint64_t seed;          // random state of the bisection (zvnrlehmer)
  double ubfactor;        // unbalance factor of the bisection
  int32_t dolabels;       // domain mode
  int32_t docomps;        // split bisected graphs into connected components
  int32_t nruns;          // 2 or more: two bisection runs on large graphs
  int32_t sepcounter;     // domain mode: separators labelled so far
  int32_t leafcounter;    // domain mode: next leaf label
  int32_t* labels;        // domain mode output, by global number
  int32_t* wspace;        // base of the work-space stack of ints
  int64_t wspacecap;      // its size in ints
  int64_t wspacetop;      // ints in use
  void* wspaceblock;      // the pool block holding scratch and stack
  int32_t* wspacestart;   // scratch at the start of the block (at least 2 nvtxs + 1 ints)
  int32_t* refinespace;   // the separator refinement's arrays at the end of the block
  int64_t refinecap;      // the vertices they serve (the set-up graph's count)
  int32_t* compwork;      // 3n + 1 ints for the component search
  int32_t* seplist;       // ordering mode: separator vertices in numbering order
  const ZvTask* task;     // its stop word is read between steps
  SpsSolver* solver;      // the solver handle; its first word is the pool
};

// The pool of a run: the first word of its solver handle.
inline ZvPool* ordpool(const OrdCtrl* ctrl) {
  return *reinterpret_cast<ZvPool* const*>(ctrl->solver);
}

// ordwspacesetup: the work space of a run on `graph`: one pool block with a
// scratch area of at least 2 nvtxs + 1 ints at its start, then the stack,
// then the separator refinement's arrays (kRefineInts per vertex, set up
// once here and left clean by every refinement, so that no bisection of the
// run allocates or clears its own).
// Returns 0, 1 when memory cannot be had (or the size does not fit a 64-bit
// count), 2 when the block would be too small for its parts.
int32_t ordwspacesetup(OrdCtrl* ctrl, const OrdGraph* graph);
inline constexpr int64_t kRefineInts = 14;
// The refinement's arrays of m vertices: positions (2m ints at offset 4m)
// -1 and locks (m ints at offset 6m) 0; the rest need no initial values.
void ordrefinespaceclear(int32_t* space, int64_t m);
// Releases the work-space block (null afterwards); no-op when there is none.
void ordwspacefree(OrdCtrl* ctrl);
// Pushes n ints on the stack; null when the stack has no room for them.
int32_t* ordwspacepush(OrdCtrl* ctrl, int64_t n);
void ordwspacepop(OrdCtrl* ctrl, int64_t n);

// ordnodebisect: a vertex separator of the graph by multilevel bisection:
// coarsening by random (first level) and heavy-edge matching down to the
// coarsening target, greedy growing of the coarsest graph towards targets[0]
// and targets[1], the cut edges' ends as the separator, refinement on every
// level back up; parts stay within ctrl->ubfactor times their targets where
// the moves allow.  Two runs on graphs of 5000 vertices or more when
// ctrl->nruns asks for them, the smaller separator kept.  On success the
// graph holds its partition: where (0, 1, 2), pwgts, mincut = pwgts[2], the
// separator ascending in bndind (bndptr its index, -1 elsewhere) and each
// separator vertex's neighbour weight in part 0 and 1 in nrinfo.
// Returns 0 (also when it ends early on the stop word: the caller tests it),
// 1 when memory cannot be had, 3 when the first coarse level keeps 90% of
// ctrl->nvtxs vertices and the mean degree is below 200, 13 when the stop
// word is set after the initial bisection.  Coarse graphs are released on
// every path.
int32_t ordnodebisect(OrdCtrl* ctrl, OrdGraph* graph, const int32_t* targets);

// ordnesteddiss: nested-dissection ordering of `graph` (at least one vertex).
// Ordering mode: order[global number] receives positions last - n .. last - 1,
// each separator above its parts (the separator vertex of the smallest
// number highest) and recorded in ctrl->seplist.  Domain mode: labels per
// leaf and per separator instead.  Parts of at most 200 vertices (components
// of fewer than 200) are ordered by minimum degree.  The graph's blocks are
// released on every path.  Returns 0, 1 (memory), 13 (stopped), or a code of
// the bisection.
int32_t ordnesteddiss(OrdCtrl* ctrl, OrdGraph* graph, int32_t* order, int32_t last);

// ordsubgraph: the subgraph of `g` induced on members[0 .. m), renumbered in
// member order, neighbours in g's separator (where = 2) dropped; vertex
// weights and global numbers copied, edge weights 1 when `edgeweights` (else
// null).  In domain mode a graph below 200 vertices gets only its global
// numbers.  `map` (g's vertex count) is scratch.  Returns 0, or 1 with
// nothing left allocated in `sub`.
int32_t ordsubgraph(OrdCtrl* ctrl, const OrdGraph* g, const int32_t* members, int32_t m,
                    bool edgeweights, int32_t* map, OrdGraph* sub);

// ordsplitsep: the two parts of a bisected graph (where 0 and where 1), each
// in ascending vertex order.  Returns 0, or 1 with nothing left allocated in
// either record.  The graph itself is left as it is.
int32_t ordsplitsep(OrdCtrl* ctrl, const OrdGraph* graph, OrdGraph* part0, OrdGraph* part1);

// ordsplitcomps: the subgraphs induced on the components of a bisected graph
// (members[starts[c] .. starts[c+1]) of component c).  Returns 0, or 1 with
// nothing left allocated in the records.
int32_t ordsplitcomps(OrdCtrl* ctrl, OrdGraph* graph, OrdGraph* comps, int32_t ncomps,
                      const int32_t* starts, const int32_t* members);

}  // namespace omb::order

namespace omb::order {

// Byte offsets of the two settings the driver reads from the solver handle:
// the kind (integer option 1) and the domain-labelling flag (integer option
// 2).  The handle begins with its pool and message object (8 bytes each),
// then the kind, the ordering method, the thread count and the flag, 32-bit
// each; the handle's own definition asserts the same offsets.
inline constexpr size_t kOrdSolverKindOffset = 16;
inline constexpr size_t kOrdSolverDomainOffset = 28;

// ordselect: the fill-reducing ordering of a symmetric pattern without
// diagonal (n vertices; the neighbours of v are list[starts[v] ..
// starts[v+1])).
//   Solver: its pool (first word), its kind and its domain-labelling flag.
//   Working storage (overwritten): starts[n+1], list[capacity] with capacity
//     at least starts[n] + n; work[8n + 2].
//   Inputs: weights (null: unit weights); quasidense (ordminfill's switch
//     and the alternative branch of the decision tree); unbalance (0.0: tuned
//     by kind); seplast (1: separators after all other kept vertices);
//     densefactor (-1.0 stands for 50.0).
//   In and out: *method, -1 to let the decision tree choose; afterwards
//     0 (ordmindeg), 1 (ordminfill, also after a stalled dissection), 2, 3
//     or 4 as given (nested dissection), 3 (identity: empty or dense graph).
//   Outputs: permutation[n] (position -> vertex), inverse[n] (vertex ->
//     position); *setaside (dissection only: vertices set aside as dense,
//     placed last in decreasing input number); labels[n] or null (domain
//     mode, when the solver's flag is set: a label per kept vertex, leaves
//     first, and the permutation lists kept then set-aside vertices).
// Returns 0; 1 when memory cannot be had; 2 for a malformed call (negative
// n, a null array, starts not from 0 or decreasing, an entry out of range or
// a self-loop, capacity below starts[n] + n) or an unsymmetric pattern found
// by the graph set-up; 13 when the current task was asked to stop; another
// code of the dissection unchanged.  n = 0 gives method 3 and writes nothing.
int32_t ordselect(SpsSolver* solver, int32_t n, int32_t* starts, int32_t* list, int32_t capacity,
                  const int32_t* weights, int32_t quasidense, int32_t* permutation,
                  int32_t* inverse, int32_t* setaside, int32_t* method, double unbalance,
                  int32_t seplast, double densefactor, int32_t* labels, int32_t* work);

}  // namespace omb::order

namespace omb::order {

// ordkwaydomains: k subdomains of a symmetric pattern without diagonal,
// separated by vertex separators.  Dense vertices are set aside as for
// ordselect; connected components above 1.1 times the target size m / k are
// bisected recursively into their share of subdomains, smaller ones are
// packed whole.
//   Solver: its pool (first word).  n, starts[n+1], list as for ordselect
//   (starts and list are overwritten); work[4n + 2].
//   Inputs: unbalance (0.0 stands for 1.1), densefactor (-1.0 for 50.0),
//   seed (0 for 4321).
//   Outputs: labels[n], 0 for separator and set-aside vertices, else the
//   subdomain 1 .. k (a number may go unused); *setaside, the vertices set
//   aside.  k < 2 labels every vertex 1 and writes nothing else.
// Fewer kept vertices than subdomains count sizes in single vertices.
// Returns 0; 1 when memory cannot be had; 2 for a malformed call or an
// unsymmetric pattern found by the set-up; 3 when a bisection stalls; 13
// when the current task was asked to stop.
int32_t ordkwaydomains(SpsSolver* solver, int32_t n, int32_t* starts, int32_t* list, int32_t k,
                       int32_t* setaside, int32_t* labels, double unbalance, double densefactor,
                       uint64_t seed, int32_t* work);

// ordkwaybisect: bisects `graph` into k >= 2 subdomains, depth first, part 0
// before part 1, writing ctrl->labels (0 for separators, subdomain numbers
// from ctrl->leafcounter + 1 on) and advancing the leaf counter and the
// separator count.  With k = 3 the smaller part stays whole.  Consumes the
// graph's blocks, except on code 3, when the graph keeps its graph memory
// and global numbers for the caller to release.
int32_t ordkwaybisect(OrdCtrl* ctrl, OrdGraph* graph, int32_t k);

}  // namespace omb::order
