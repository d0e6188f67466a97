// Model-context routines of the frame that other subsystems call: the shared
// sort, the keyed tree's four key orders, the grammar record filler, the task
// layout and the stop requests.  The run framework's routines (task cursors
// and lead-in, model context and run start, the parallel work) are declared
// in frame/run.h.  Records that cross the host boundary live in src/include/
// (omb_grammar.h, omb_model.h, omb_options.h, omb_tree.h); the records of the
// parallel work in omb_thread.h.
#pragma once

#include <cstdint>

#include "omb_grammar.h"
#include "omb_hostcall.h"
#include "omb_tree.h"
#include "omb_model.h"
#include "omb_thread.h"
#include "zvhost.h"

namespace omb {

// ---------------------------------------------------------------------------
// Sorting
// ---------------------------------------------------------------------------

// compare(a, b) receives the addresses of two elements and returns a negative
// number, zero or a positive number when a sorts before, with, or after b.
using OmbSortCompare = int32_t (*)(const void* a, const void* b);
using OmbSortIdxCompare = int32_t (*)(void* context, void* aux, uint64_t i, uint64_t j);
using OmbSortIdxExchange = void (*)(void* context, void* aux, uint64_t i, uint64_t j);

// Sorts the n elements of `size` bytes at base in place into ascending order of
// compare.  Not stable; allocates nothing; n < 2 calls no callback.
void ombsort(void* base, uint64_t n, uint64_t size, OmbSortCompare compare);

// Sorts items 0..n-1 of a caller structure reached only through the two
// callbacks, which receive context and aux unchanged and 64-bit indexes.
void ombsortidx(void* context, void* aux, uint64_t n, OmbSortIdxCompare compare,
                OmbSortIdxExchange exchange);

// Four key orders (keys at node byte 16):
//   int4   four signed 32-bit integers, compared in order;
//   bykey  {data record pointer, key-list pointer}: the key list's fields in
//          order, 'c' case-blind bytes, 'n' doubles with missing = anything;
//   lists  {OmbPtrList*, OmbPtrList*}: count then items as unsigned, per list;
//   deriv  derivative key {order, entries, kind, symbol, ODE model, tree flag}.
extern const OmbTreeOps ombtreeopsint4;
extern const OmbTreeOps ombtreeopsbykey;
extern const OmbTreeOps ombtreeopslists;
extern const OmbTreeOps ombtreeopsderiv;

// Key of the derivative order.  `entries` holds `order` pointers into one
// array of 40-byte entries; `odemodel` is the ODE binding record whose symbol
// lists give symbol positions.
struct OmbDerivKey {
  int32_t order;
  void** entries;
  int32_t kind;
  void* symbol;
  void* odemodel;
  int32_t treeflag;
};

// Byte offsets, inside the ODE binding record, of its three symbol lists the
// derivative order reads: B (dependent variables), Y (states), D (derivatives).
// Each list begins {u32 count, symbol array}.  The record's own header keeps
// these offsets.
inline constexpr int kOdeListD = 136;
inline constexpr int kOdeListY = 160;
inline constexpr int kOdeListB = 208;

// (address of a - address of b) / 40, truncated: orders entry pointers of one
// array of 40-byte entries.
int32_t ombentryidxcmp(const void* a, const void* b);

// ---------------------------------------------------------------------------
// Grammar record
// ---------------------------------------------------------------------------

// Fills the 344-byte grammar record at `grammar` and returns it.  Allocates
// nothing; every call gives the same bytes.
OMB_HOSTCALL OmbGrammar* ombgrammar(OmbGrammar* grammar);

// ---------------------------------------------------------------------------
// Task layout.  Every operation reads the mode word: 1 estimation (thread
// contexts x blocks x sub-tasks), any other value solving (job groups x jobs).
// ---------------------------------------------------------------------------

// Shares, level counts and schemes chosen for the model's layout.
struct OmbLayoutChoice {
  double share[3];
  uint32_t count[3];  // solving: count0, count1, 1
  int32_t scheme1;
  int32_t scheme2;
  int64_t ntasks;
};

// Chooses the layout from the worker count, the layout record and the options.
OmbLayoutChoice ombchooselayout(const OmbModel* model);
// Callback slot 20: chooses the layout, stores shares and counts in the
// counts record (when there is one) and the schemes, and notes the task count.
void ombtasklayout(OmbModel* model);

// Stored counts; a missing counts record counts as one everywhere.
uint32_t ombcount0(const OmbModel* model);
uint32_t ombcount1(const OmbModel* model);
uint32_t omblevel0(const OmbModel* model);
uint32_t omblevel1(const OmbModel* model);
uint32_t omblevel2n(const OmbModel* model);  // 1 when solving

// Product of the level counts of n shares (doubles), against the stored
// estimation shares' total; omblevelcount against the solving shares' total.
int64_t ombtaskcount(const OmbModel* model, int32_t n, ...);
int64_t omblevelcount(const OmbModel* model, int32_t n, ...);

int64_t ombntasks(const OmbModel* model);   // slot 21
int64_t ombnctx(const OmbModel* model);     // slot 22
int64_t ombnouter(const OmbModel* model);   // slot 4
int64_t ombscheme1(const OmbModel* model);  // slot 5
int64_t ombscheme2(const OmbModel* model);  // slot 6
void ombschemesize(const OmbModel* model, int32_t scheme, int32_t* count, int32_t* stride);  // slot 8
int64_t ombmaptask(const OmbModel* model, int32_t scheme, int64_t a, int64_t b, int64_t c, int64_t d);  // slot 15

// Job i of a solving run: its outer index, first inner item and inner count.
void ombjobsplit(const OmbModel* model, int64_t job, int32_t* outer, int32_t* first, int32_t* count);
int64_t ombjobreps(const OmbModel* model, int64_t group);
int64_t ombjobouter(const OmbModel* model, int64_t a, int64_t b);
int64_t ombjobinner(const OmbModel* model, int64_t a);

int64_t ombitemsperpart(const OmbModel* model);
int64_t ombnblocks(const OmbModel* model);
int64_t ombnsubtasks(const OmbModel* model);
int64_t ombnslots(const OmbModel* model);

// Global task id = context index x sub-tasks per context + sub-task record index.
int64_t ombctxofsub(const OmbModel* model, int64_t id);
int64_t ombsubindex(const OmbModel* model, int64_t id);
OmbSubTask* ombsubtask(const OmbModel* model, int64_t id);
int64_t ombsubtaskid(const OmbSubTask* sub);
int64_t ombsubblock(const OmbSubTask* sub);
int64_t ombblockfirst(const OmbThreadCtx* ctx, int64_t block);
int64_t ombblockend(const OmbThreadCtx* ctx, int64_t block);
int64_t ombctxindex(const OmbThreadCtx* ctx);
int64_t ombctxtaskfirst(const OmbThreadCtx* ctx, int64_t block);
int64_t ombctxtaskend(const OmbThreadCtx* ctx, int64_t block);
int64_t ombctxgroupno(const OmbThreadCtx* ctx);

// ---------------------------------------------------------------------------
// Stop requests
// ---------------------------------------------------------------------------
// Each thread context keeps the stop request of the BY group it runs: its
// sequencer clears it at the group start and its stages set and read it for
// their own decisions.  The run options' stop word only says that some
// context stopped: it is raised atomically with every request and never
// cleared by a context, so one context's group start cannot erase another's
// request, and the front end reads the run's outcome from it.
int32_t ombctxstopped(const OmbThreadCtx* ctx);  // the context's own request
void ombctxstop(OmbThreadCtx* ctx);               // sets it, and the run's word
void ombctxgo(OmbThreadCtx* ctx);                 // clears it; the run's word stays
// The request that output made on the calling thread reflects: that of the
// thread's own context when it runs one, else the run's stop word.
int32_t ombstoprequested(OmbModel* model);

// A part of the run that this build does not carry was reached: reports it
// (message 0x863fcf10 with `what`) and raises the run's error flag; never
// skipped in silence.  Returns the message number.
inline constexpr uint32_t kOmbNotAvailable = 0x863fcf10u;
int64_t ombunavailable(OmbModel* model, const char* what);

}  // namespace omb
