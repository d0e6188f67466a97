// The work space of a nested-dissection or subdomain run: one pool block
// with a scratch area at its start (the minimum-degree fallback of the
// ordering driver uses its first 2q ints) followed by a stack of ints that
// the bisection and the component split push on and pop from.
#include <algorithm>
#include <cassert>
#include <cstring>

#include "include/zvhost.h"
#include "sparse/order/order.h"

namespace omb::order {

int32_t ordwspacesetup(OrdCtrl* ctrl, const OrdGraph* graph) {
  ctrl->wspace = nullptr;
  ctrl->wspacecap = 0;
  ctrl->wspacetop = 0;
  ctrl->wspaceblock = nullptr;
  ctrl->wspacestart = nullptr;
  ctrl->refinespace = nullptr;
  ctrl->refinecap = 0;
  const int64_t m = graph->nvtxs;
  if (m < 0) return 2;
  // Scratch: the fallback's two arrays of m ints.  Stack: the best partition
  // of a two-run bisection and the renumbering map of a split (m each), with
  // room for the refinements' arrays on top.
  const uint64_t scratch = 2 * static_cast<uint64_t>(m) + 1;
  const uint64_t stack = 6 * static_cast<uint64_t>(m) + 64;
  const uint64_t refine = static_cast<uint64_t>(kRefineInts) * static_cast<uint64_t>(m > 0 ? m : 1);
  const uint64_t ints = scratch + stack + refine;
  if (ints > (UINT64_MAX / sizeof(int32_t))) return 1;
  ZvPool* pool = ordpool(ctrl);
  void* block = pool->alloc(pool, ints * sizeof(int32_t), 0);
  if (block == nullptr) return 1;
  ctrl->wspaceblock = block;
  ctrl->wspacestart = static_cast<int32_t*>(block);
  ctrl->wspace = ctrl->wspacestart + scratch;
  ctrl->wspacecap = static_cast<int64_t>(stack);
  ctrl->refinespace = ctrl->wspace + stack;
  ctrl->refinecap = m > 0 ? m : 1;
  ordrefinespaceclear(ctrl->refinespace, ctrl->refinecap);
  return 0;
}

void ordrefinespaceclear(int32_t* space, int64_t m) {
  std::fill(space + 4 * m, space + 6 * m, -1);
  std::fill(space + 6 * m, space + 7 * m, 0);
}

void ordwspacefree(OrdCtrl* ctrl) {
  if (ctrl->wspaceblock != nullptr) {
    ZvPool* pool = ordpool(ctrl);
    pool->free(pool, ctrl->wspaceblock);
  }
  ctrl->wspaceblock = nullptr;
  ctrl->wspacestart = nullptr;
  ctrl->wspace = nullptr;
  ctrl->wspacecap = 0;
  ctrl->wspacetop = 0;
  ctrl->refinespace = nullptr;
  ctrl->refinecap = 0;
}

int32_t* ordwspacepush(OrdCtrl* ctrl, int64_t n) {
  if (ctrl->wspace == nullptr || n < 0 || ctrl->wspacetop + n > ctrl->wspacecap) return nullptr;
  int32_t* p = ctrl->wspace + ctrl->wspacetop;
  ctrl->wspacetop += n;
  return p;
}

void ordwspacepop(OrdCtrl* ctrl, int64_t n) {
  assert(n >= 0 && n <= ctrl->wspacetop);
  ctrl->wspacetop -= n;
}

}  // namespace omb::order
