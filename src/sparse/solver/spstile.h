// The second, tiled analysis of a symmetric pattern: its factor record and
// the tuned rules that choose its thread count, second parallelism count and
// tile size.  Nothing in the library factors with this record; it is a layout
// for callers of their own.
#pragma once

#include <cstdint>

#include "sparse/solver/spsdirect.h"

namespace omb {

// Layout kinds.
inline constexpr int32_t kSpsTileSupernodal = 0;
inline constexpr int32_t kSpsTileVariant = 1;
inline constexpr int32_t kSpsTileColumns = 2;

struct SpsTileFactor {
  int32_t n;              // order
  int32_t nsuper;         // supernodes
  int32_t layout;         // kSpsTile...
  int32_t status;         // 0 after allocation; -1 after a failure and after a supernodal analysis
  int32_t tiled;          // 1 for the tiled parallel layout
  int32_t tile;           // columns and rows per tile; 0 untiled
  int32_t nthreads;       // thread count
  int32_t nlevels;        // second parallelism count
  int64_t indextotal;     // entries of all row-index lists
  int64_t valuetotal;     // factor values to store
  int32_t maxbelow;       // most rows below the diagonal block of any supernode
  int64_t buffersize;     // update buffer (doubles), or b^2 rounded up to 32 when tiled
  int64_t variantmeasure; // variant layout only
  int32_t opt6;           // copy of option 6
  int32_t reserved;
  double pivottol;        // tolerance of the column-layout factorization
  double entries;         // strictly lower factor entries, from the column counts
  double countmeasure;    // sum cc (cc - 1) over the column counts
  double flops;           // the same sum over the final layout
  int32_t ntiles;         // tile slots over all supernodes
  int32_t nblocks;        // column blocks over all supernodes
  int32_t readycount;     // ready supernodes (queue form)
  int32_t* superlist;     // supernode list
  int32_t** tilecounters; // per supernode + 1: its slots' pending counts
  int32_t** tilewords;    // queue form: a second per-slot array
  int32_t queuemode;      // option 23's copy; 1 selects the task-list form
  int32_t queuecap;       // queue capacity
  uint64_t* threadwords;  // per thread
  void* queue;            // the queue record
  void* threadrecords;    // per thread, 192 bytes each
  void** tileentries;     // task-list form: per supernode + 1, 16 bytes per slot
  int32_t** tilelists;    // task-list form: per slot, the start of its dependency list
  int32_t* tilefill;      // task-list form: entries written per list
  void*** tileobjects;    // queue form: per supernode, its slots' host objects
  void* threadblocks;     // per thread, 2404 bytes each
  void** threadobjects;   // per-thread host objects
  int32_t nroots;         // roots of the column-block tree
  int32_t nqueue;         // queue entries written
  int32_t* blockpending;  // per column block (second parallelism count above 1)
  void* queueentries;     // per column block, 16 bytes (second parallelism count above 1)
  int32_t* blockroots;    // column-block tree
  int32_t* nextsibling;
  int32_t* firstchild;
  int32_t* colblock;      // column -> column block
  int32_t* blockfirst;    // first column of each column block
  void* blockentries;     // per column block, 16 bytes
  int32_t** blocklists;   // per column block, the start of its dependency list
  int32_t* blockfill;     // entries written per block list
  ZvEvent** events;       // thread count - 1 worker events
  int32_t* order;         // position -> input number
  int32_t* inverse;       // input number -> position
  int32_t* sparent;       // supernode parents, -1 at a root
  int32_t* xsup;          // supernode first columns, nsuper + 1
  int32_t* colsup;        // column -> supernode
  uint64_t variant;       // nonzero selects the variant layout; nothing sets it
  int64_t* xindex;        // start of each row-index list (column layout: per column + 1)
  int32_t* rowind;        // row indices
  int64_t* xvalue;        // start of each supernode's values (column layout: the tree's parents)
  double* values;         // factor values
  double* buffer;         // update buffer, or the threads' blocks when tiled
};

// The work record of the tiled analysis (the fields its steps use).
struct SpsTileWork {
  int32_t n;
  int32_t n2;              // the order again
  int32_t lowercount;      // n + off-diagonal entries / 2
  uint8_t* base;           // workspace start; the column layout's matrix pointers
  uint8_t* lowerend;       // where the matrix's row indices begin, after room for its values
  uint8_t* valuearea;      // the matrix's values
  uint8_t* workspace;      // the pool block (= base)
  int32_t* graph;          // the graph's lists, later the permuted patterns
  int32_t* scratch;        // first free int of the index area
  uint64_t indexbytes;
  uint64_t valuebytes;
  int32_t variantword;     // 96 in the variant layout
};

// One entry of the column-block queue: a block number and its tag.
struct SpsTileQueueEntry {
  int64_t block;
  int64_t tag;  // kSpsTileQueueTag
};
inline constexpr int64_t kSpsTileQueueTag = 3157;

// The queue record of the queue form (64 bytes): its entry array (capacity
// entries of 24 bytes followed by capacity entries of 4 bytes, one block),
// the second of those arrays, a host object and the capacity.
struct SpsTileQueue {
  uint8_t* entries;
  uint8_t* second;
  ZvContainers* object;
  int32_t capacity;
  int32_t reserved;
  uint64_t spare[4];
};
static_assert(sizeof(SpsTileQueue) == 64);

// ---- the analysis driver ----------------------------------------------------

// The records of one tiled analysis from the handle's pool: a cleared factor
// record (second parallelism count 1), the work record and one workspace of
// an index area of (64 n + 255) bytes rounded down to 32 and a value area of
// max(12 (nnz/2 + n), 4 (n + 1.2 nnz)) bytes.  Both out pointers are cleared
// first and set as each record exists.  0, or 1 (no memory, or a size of
// 2^64 bytes or more); the blocks made before a failure stay in the records
// for spstilefree.
int32_t spstilealloc(SpsSolver* handle, int32_t n, int32_t nnz, SpsTileFactor** factor, SpsTileWork** work);
// The ordering subsystem's name of the same allocation.
inline int32_t ordallocfactor(SpsSolver* handle, int32_t n, int32_t nnz, SpsTileFactor** factor,
                              SpsTileWork** work) {
  return spstilealloc(handle, n, nnz, factor, work);
}

// Analyses the n x n pattern (colptr n + 1, rowind colptr[n]) of a matrix
// whose pattern is symmetric, both triangles stored, every column holding its
// diagonal once: ordering (option 7 in and out, option 2 asks for the
// minimum-degree refinement of a dissection), postordered elimination tree,
// column counts, and then either the column layout (little work per factor
// entry) or the tiled supernodal layout with its schedule, per-thread buffers
// and worker events.  Computes no values.  The records go to the out
// arguments as soon as they exist, whatever the result; release them with
// spstilefree.  0; 1 no memory; 2 a schedule count mismatch; 4 a factor of
// 2^64 entries or more; 9 a null argument or a pattern that is not as stated
// (nothing allocated when the column pointers are already wrong); other codes
// of the ordering unchanged.  The record's status is -1 after a failure and
// after a supernodal analysis, 0 after a column layout.
int32_t spstileanalyse(int32_t n, const int32_t* colptr, const int32_t* rowind, SpsSolver* handle,
                       SpsTileFactor** factor, SpsTileWork** work);

// The column layout from the column counts cc (diagonal included): row-index
// and value arrays of n + entries slots from the handle's pool and the index
// pointers (the record's xindex must point at n + 1 slots).  0, or 1.
int32_t spsfactoralloc(const int32_t* cc, SpsTileFactor* factor, SpsSolver* handle);

// Releases the host objects and every block of a tiled analysis (the records
// and the workspace too) and nulls both pointers; either may point to null.
void spstilefree(SpsSolver* handle, SpsTileFactor** factor, SpsTileWork** work);

// ---- the tile schedule ---------------------------------------------------------
// Tiles: supernode s splits its w columns into column blocks of b (the tile
// size) and the c positions of its row list into row blocks of b; tile (i, j)
// is row block i of column block j, kept in slot j * ceil(c / b) + i (real
// when i >= j).  Tiles and column blocks are numbered globally, supernode
// after supernode.  A pending count is the number of completions a tile or
// block waits for.

// Tile slots and column blocks per supernode, the column -> column block map,
// the pending-count arrays (and, in the queue form, the tile objects and
// words), the largest below-count and the buffer size.  scratch: one int per
// supernode.  0; 1 no memory; 2 the slots do not add up.
int32_t spstilecount(ZvPool* pool, SpsTileFactor* factor, int32_t* scratch);
// The pending count of every tile: updates inside its supernode and from the
// supernodes below it.
void spstilerows(SpsTileFactor* factor, SpsTileWork* work);
// The column-block tree, the supernode list and, with a second parallelism
// count above 1, the block pending counts and queue entries; in the task-list
// form the queue order and supernode order.  Uses the work record's scratch
// (one int per column block).  0; 1 no memory; 2 a block count mismatch.
int32_t spsschedalloc(ZvPool* pool, SpsTileFactor* factor, SpsTileWork* work);
// Queue form: the ready supernodes and ready column blocks.
void spsreadylist(SpsTileFactor* factor, SpsTileWork* work);
// Task-list form: every tile's dependency list, the tiles it waits for (as
// many entries as its pending count, then -1).  0; 1 no memory or lists of
// 2^31 - 1 bytes or more (refused before anything is allocated).
int32_t spsupdatelists(SpsTileFactor* factor, SpsTileWork* work, ZvPool* pool);
// Task-list form with a second parallelism count above 1: every column
// block's list of the blocks it waits for, in queue order.  0 or 1 as above.
int32_t spssucclists(SpsTileFactor* factor, ZvPool* pool);

// The supernodal structure of the tiled layout from the postordered tree
// (parent, -1 at a root), the column counts cc (diagonal included) and the
// first pattern (for each column j the columns i < j of row j): fundamental
// supernodes, relaxed amalgamation, the rules, the chain merge of small
// subtrees for the tiled layout, index and value pointers and the row-index
// lists (from the handle's pool).  The record's sparent, xsup, colsup,
// xindex and xvalue must point at n + 1 entries each; scratch: 7n + 7 ints.
// 0, 1 (no row-index array) or 4 (values of 2^64 bytes or more).
int32_t spstilesupernodes(const SpsSolver* handle, const SpsPattern* first, const int32_t* parent, const int32_t* cc,
                          SpsTileFactor* factor, SpsTileWork* work, int32_t* scratch);

// Thread count, tiled flag and, in some cases, the queue-mode flag of the
// tiled layout from the handle's thread count (option 0) and ordering class
// (option 1), the record's entry count, flop measure and queue-mode flag.
// variant: 1 for the variant layout.  x: the flop measure per strictly lower
// entry of the matrix (read by the variant only).
void spsrulethreads(const SpsSolver* handle, SpsTileFactor* factor, int32_t variant, double x);
// Second parallelism count.
void spsrulelevels(const SpsSolver* handle, SpsTileFactor* factor, int32_t variant);
// Tile size from the thread count, ordering class o1, queue-mode flag and the
// count measure per factor entry.
void spsruleblock(SpsTileFactor* factor, int32_t variant, int32_t o1);

}  // namespace omb
