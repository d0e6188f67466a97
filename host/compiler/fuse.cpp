// Fusion of common instruction sequences into one instruction each.
//
// A model program's code is dominated by a few sequences: the terms of a
// linear predictor (push parameter, push variable, multiply, add), the
// derivative stores of such a predictor (push variable, store derivative)
// and the residual of a normalized equation.  Running each as one
// instruction saves the dispatch and the stack traffic of its parts; runs of
// the same fused instruction loop inside one dispatch.
//
// The fused code keeps every instruction at its position: a fused
// instruction stands where its sequence starts, and the machine steps over
// the rest.  Jump targets, return addresses and the source line of each
// instruction therefore stay those of the plain code.  A sequence is fused
// only when no jump lands inside it.  A fused instruction does the
// operations of its sequence in their order, with the same treatment of
// missing values, so its results are those of the plain code to the bit.
#include "internal.h"

namespace kelpix {

namespace {

// Positions that control can reach other than from the instruction before:
// jump targets and the return address after each LINK.
std::vector<bool> entrypoints(const std::vector<Ins>& code) {
  std::vector<bool> entry(code.size() + 1, false);
  for (size_t i = 0; i < code.size(); ++i) {
    const Ins& in = code[i];
    switch (in.code) {
      case kJmp:
      case kJf:
      case kJt:
      case kCountLoop:
      case kLoopBack:
      case kDerivSkip:
        if (in.a >= 0 && static_cast<size_t>(in.a) <= code.size()) entry[static_cast<size_t>(in.a)] = true;
        break;
      case kLinkC:
        if (in.a >= 0 && static_cast<size_t>(in.a) <= code.size()) entry[static_cast<size_t>(in.a)] = true;
        entry[i + 1] = true;
        break;
      default:
        break;
    }
  }
  return entry;
}

bool isarith(Code c) { return c == kAdd || c == kSub || c == kMul; }
bool isload(Code c) { return c == kPush || c == kPushK; }
uint8_t konstflag(const Ins& in, uint8_t bit) { return in.code == kPushK ? bit : 0; }

}  // namespace

void fusecode(CodeBlock* block) {
  const std::vector<Ins>& code = block->code;
  const size_t n = code.size();
  block->run = code;
  if (n == 0) return;
  const std::vector<bool> entry = entrypoints(code);
  std::vector<Ins>& run = block->run;
  // Whether positions at+1 .. at+len-1 exist and none is entered by a jump.
  auto closed = [&](size_t at, size_t len) {
    if (at + len > n) return false;
    for (size_t k = at + 1; k < at + len; ++k)
      if (entry[k]) return false;
    return true;
  };
  auto fused = [](Code c, int32_t a, int32_t b, uint8_t flags, uint16_t op) {
    Ins in;
    in.code = c;
    in.a = a;
    in.b = b;
    in.n = flags;
    in.aux = op;
    return in;
  };

  // ---- single sequences, longest first
  for (size_t i = 0; i < n;) {
    const Ins& x = code[i];
    if (isload(x.code) && closed(i, 4) && isload(code[i + 1].code) && code[i + 2].code == kMul &&
        (code[i + 3].code == kAdd || code[i + 3].code == kSub)) {
      run[i] = fused(kFMulAcc, x.a, code[i + 1].a, konstflag(x, 1) | konstflag(code[i + 1], 2), code[i + 3].code);
      i += 4;
    } else if (isload(x.code) && closed(i, 3) && isload(code[i + 1].code) && isarith(code[i + 2].code)) {
      run[i] = fused(kFPushOp, x.a, code[i + 1].a, konstflag(x, 1) | konstflag(code[i + 1], 2), code[i + 2].code);
      i += 3;
    } else if (x.code == kPush && closed(i, 3) && code[i + 1].code == kPushResBase && code[i + 2].code == kSub) {
      run[i] = fused(kFResid, x.a, code[i + 1].a, 0, 0);
      i += 3;
    } else if (x.code == kPush && closed(i, 2) && code[i + 1].code == kStore) {
      run[i] = fused(kFCopy, x.a, code[i + 1].a, 0, 0);
      i += 2;
    } else if (x.code == kPush && closed(i, 2) && code[i + 1].code == kEqStore) {
      run[i] = fused(kFEqStoreV, x.a, code[i + 1].a, 0, 0);
      i += 2;
    } else if (isload(x.code) && closed(i, 2) && isarith(code[i + 1].code)) {
      run[i] = fused(kFOpV, x.a, 0, konstflag(x, 1), code[i + 1].code);
      i += 2;
    } else {
      ++i;
    }
  }

  // ---- runs: consecutive copies, consecutive multiply-accumulates
  auto chain = [&](Code single, Code many, size_t stride) {
    for (size_t i = 0; i < n;) {
      if (run[i].code != single) {
        ++i;
        continue;
      }
      size_t count = 1;
      while (count < 0xFFFF && i + count * stride < n && run[i + count * stride].code == single &&
             !entry[i + count * stride])
        ++count;
      // The first term stays in place with the count; each later term keeps
      // its own fused instruction, which the run reads.
      if (count > 1) {
        run[i].code = many;
        run[i].aux = static_cast<uint16_t>(count);
      }
      i += count * stride;
    }
  };
  chain(kFCopy, kFCopyRun, 2);
  // A multiply-accumulate run keeps each term's operation and operand
  // flags: the term's flags in bits 0-1 of n and its operation (kAdd or
  // kSub) in bits 2-7.
  for (size_t i = 0; i < n; ++i)
    if (run[i].code == kFMulAcc) run[i].n = static_cast<uint8_t>(run[i].n | (run[i].aux << 2));
  chain(kFMulAcc, kFMulAccRun, 4);
}

}  // namespace kelpix
