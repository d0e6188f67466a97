// Batch runs of crossproducts accumulators: a chain of accumulators reading
// one observation source through a callback, with the first one's block
// buffers made on demand, and the shortened update of a row whose leading
// values are already gathered.
#include <cmath>

#include "fitstat/fstsscp.h"
#include "frame/frame.h"
#include "zvhost.h"

namespace omb {

int32_t fstsscprun(FstSscp* first) {
  if (first == nullptr || first->nextobs == nullptr) return 1;

  // ---- the first accumulator's buffers, b x p doubles each
  if (first->blocksize >= 2 && first->rowbuf == nullptr) {
    const uint64_t bytes = sizeof(double) * static_cast<uint64_t>(first->blocksize) * static_cast<uint64_t>(first->p);
    auto* rows = static_cast<double*>(ombpoolalloc(first->pool, bytes, nullptr));
    auto* weighted = rows != nullptr ? static_cast<double*>(ombpoolalloc(first->pool, bytes, nullptr)) : nullptr;
    if (weighted == nullptr) {
      ombpoolfree(rows, first->pool);
      return 1;
    }
    first->rowbuf = rows;
    first->wrowbuf = weighted;
    first->buffered = 0;
  }

  // ---- every observation to every accumulator of the chain
  first->sum = 0.0;
  while (first->nextobs(first) == 0) {
    for (FstSscp* acc = first; acc != nullptr; acc = acc->next) {
      const double w = acc->weightsrc != nullptr ? *acc->weightsrc : 1.0;
      const double f = acc->freqsrc != nullptr ? *acc->freqsrc : 1.0;
      const int32_t k = fstsscpcheck(acc, acc->valuesrc, acc->pointersrc, w, f);
      if (k < 0) {
        if (first->stoponreject != 0) break;
        acc->sum += 0.0;
        continue;
      }
      acc->sum += fstsscpupdate(acc, f * w, k);
    }
  }

  // ---- what the buffers still hold
  for (FstSscp* acc = first; acc != nullptr; acc = acc->next)
    if (acc->buffered > 0) fstsscpflush(acc);
  return 0;
}

double fstsscpaddtail(FstSscp* acc, const double* values, double* const* pointers, double w, double f, int32_t k) {
  // A row without a usable weight cannot be added (the check that would
  // have rejected it is not run here).
  const double wf = w * f;
  if (ombismissing(wf) || !(wf > 0.0)) return 0.0;
  const double bound = kFstValueCap / std::sqrt(wf);
  double* x = acc->row;
  for (auto i = static_cast<int32_t>(acc->nrequired); i < acc->p; ++i) {
    const int32_t given = acc->colmap[i];
    x[i] = values != nullptr ? values[given] : *pointers[given];
    // A missing value is incomplete like one above the bound: it must never
    // reach a sum.
    if (k == 0 && (ombismissing(x[i]) || !(std::fabs(x[i]) <= bound))) k = 1;
  }
  return fstsscpupdate(acc, wf, k);
}

}  // namespace omb
