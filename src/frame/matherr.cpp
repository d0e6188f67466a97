// Math-error reporting.  A raised condition goes to the process-wide raiser
// (the host's exception raiser once the host table is stored); the raise is
// continuable, so the caller goes on with the value its contract defines.
#include "frame/frame.h"
#include "omb_fpe.h"

namespace omb {

double ombmatherrval() {
  // An overflow is reported instead of being forced in hardware: library
  // code never depends on a trap.
  ombfpraise(kFpOverflow, 0, 0, nullptr);
  return ombmissing();
}

double ombmatherr(int32_t type, const char* name, double arg1, double arg2, double result) {
  const OmbMathErr err{type, name, arg1, arg2, result};
  ombmathraise(&err);
  return err.result;
}

int32_t ombmathraise(const OmbMathErr* err) {
  if (err == nullptr || err->type == kOmbMathNone) return 0;
  if (err->type == kOmbMathOverflow) {
    ombfpraise(kFpOverflow, 0, 0, nullptr);
  } else {
    const uint64_t arg = kFpInvalidDomainArg;
    ombfpraise(kFpInvalid, 0, 1, &arg);
  }
  return 0;
}

}  // namespace omb
