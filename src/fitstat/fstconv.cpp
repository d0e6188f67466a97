// Convergence status of the current estimation method: the iteration count
// checked against the active optimizer's limit, and the reason text.

#include <algorithm>
#include <cstring>
#include <string>

#include "fit/fitcalls.h"
#include "fitstat/fitstat.h"
#include "frame/frame.h"
#include "omb_model.h"
#include "omb_options.h"

namespace omb {

namespace {

constexpr uint32_t kFstMsgIterLimit = 0x863fc839u;   // stage name
constexpr uint32_t kFstMsgNotConverged = 0x863fc83au;  // stage name
constexpr uint32_t kFstMsgConverged = 0x863fc98au;

// The stage name without trailing blanks (16 characters at most).
std::string stagename(const OmbThreadCtx* ctx) {
  size_t n = strnlen(ctx->stagename, sizeof ctx->stagename);
  while (n > 0 && ctx->stagename[n - 1] == ' ') --n;
  return std::string(ctx->stagename, n);
}

}  // namespace

void fstconvstatus(OmbThreadCtx* ctx, int32_t* status, char16_t** reason) {
  OmbModel* model = ctx->model;
  const OmbMethodOptions* mo = model->methodopts;
  const std::string name = stagename(ctx);
  bool converged = ctx->converged != 0;
  // The built-in optimizer and the outside service keep an iteration limit
  // (the built-in one in 16 bits); the nonlinear-optimization service has
  // none, but a limit of 0 holds it at its start.
  const int32_t limit = fitoptlimit(ctx);
  if (mo->optimizer == kOptBuiltin || mo->optimizer == kOptVexo || (mo->optimizer == kOptQuem && limit == 0)) {
    if (ctx->iters > limit) {
      ombmsg(static_cast<ZvMessages*>(model->msgs), kZvLevelNote, kFstMsgIterLimit, name.c_str());
      ctx->iters -= 1;
      converged = false;
    }
  }
  constexpr int64_t kReasonChars = 1024;
  auto* text = static_cast<char16_t*>(
      ombpoolalloc(static_cast<ZvPool*>(model->pool), sizeof(char16_t) * (kReasonChars + 1), model));
  int64_t chars = 0;
  ZvLocale* locale = model->instance != nullptr ? model->instance->locale : nullptr;
  if (converged) {
    *status = 0;
    if (text != nullptr && ombmsgtextloc(locale, kFstMsgConverged, text, kReasonChars, &chars) != kZvOk) chars = 0;
  } else {
    *status = 3;
    if (text != nullptr &&
        ombmsgtextloc(locale, kFstMsgNotConverged, text, kReasonChars, &chars, name.c_str()) != kZvOk) {
      chars = 0;
    }
    ombmsg(static_cast<ZvMessages*>(model->msgs), kZvLevelError, kFstMsgNotConverged, name.c_str());
  }
  if (text != nullptr) text[std::clamp<int64_t>(chars, 0, kReasonChars)] = 0;
  *reason = text;
}

}  // namespace omb
