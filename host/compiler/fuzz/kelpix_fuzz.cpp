// libFuzzer target: any byte string compiles to a program or to diagnostics,
// and a compiled program runs one observation to a defined status.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "kelpix.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<kelpix::Diagnostic> diags;
  const std::string_view src(reinterpret_cast<const char*>(data), size);
  omb::ZvProgram* p = kelpix::kelpixcompile(src, 1, nullptr, &diags);
  if (p == nullptr) {
    if (diags.empty()) __builtin_trap();
    return 0;
  }
  omb::ZvResetRecord r{};
  p->reset(p, 0, &r);
  omb::FitExecRequest req{};
  req.count = 1;
  const int64_t st = p->run(p, &req);
  if (st != 0 && st != 2 && st != 4 && st != 5) __builtin_trap();
  kelpix::kelpixfree(p);
  kelpix::Script script = kelpix::kelpixparse(src);
  (void)script;
  return 0;
}
