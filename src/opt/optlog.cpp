// Iteration log of the built-in optimizer: a header naming the parameter
// columns and one line per iteration, written through the core's log sink.
#include <cstdio>
#include <cstring>

#include "opt/optint.h"

namespace omb {
namespace {

constexpr int kLogCap = 1024;

// Formats a double into a column of the given printf spec; a missing value is
// shown as a period right-aligned in the column width.
int putnum(char* buf, int cap, const char* spec, int width, double v) {
  if (cap <= 1) return 0;
  int len = optla::ismissing(v) ? std::snprintf(buf, size_t(cap), "%*s", width, ".")
                                : std::snprintf(buf, size_t(cap), spec, v);
  if (len < 0) return 0;
  return len < cap ? len : cap - 1;
}

}  // namespace

int32_t optbiloghead(OptCore* core) {
  char buf[kLogCap + 1];
  const char* head = "EstType  Iter  NObs     R Objective NSubit";
  int len = int(std::strlen(head));
  std::memcpy(buf, head, size_t(len) + 1);
  int32_t columns = 0;
  for (int32_t i = 0; i < core->npar && len < kLogCap; ++i) {
    const char* name = core->parmnames != nullptr && core->parmnames[i] != nullptr ? core->parmnames[i] : "";
    int w = std::snprintf(buf + len, size_t(kLogCap - len + 1), "%6s", name);
    if (w < 0) break;
    len += w < kLogCap - len ? w : kLogCap - len;
    ++columns;
  }
  buf[len] = '\0';
  core->logcolumns = columns;
  if (core->logsink != nullptr) core->logsink(core->logcontext, buf);
  core->logfn = optbilogline;
  return 0;
}

int32_t optbilogline(OptCore* core) {
  char buf[kLogCap + 1];
  const char* label = core->stagelabel != nullptr ? core->stagelabel : "";
  int len = std::snprintf(buf, sizeof buf, "%.8s%5i%6li ", label, int(core->iter), long(core->nobs));
  if (len < 0 || len > kLogCap) len = kLogCap;
  len += putnum(buf + len, kLogCap + 1 - len, "%5.2g", 5, core->relcrit);
  len += std::snprintf(buf + len, size_t(kLogCap + 1 - len), "  ");
  len += putnum(buf + len, kLogCap + 1 - len, "%8.4g", 8, core->obj);
  if (len < kLogCap) {
    int w = std::snprintf(buf + len, size_t(kLogCap + 1 - len), "%7i", int(core->nsubit));
    if (w > 0) len += w < kLogCap - len ? w : kLogCap - len;
  }
  for (int32_t i = 0; i < core->logcolumns && i < core->npar && len < kLogCap; ++i) {
    if (len < kLogCap) buf[len++] = ' ';
    len += putnum(buf + len, kLogCap + 1 - len, "%5.2g", 5, core->xtrial[i]);
  }
  buf[len < kLogCap ? len : kLogCap] = '\0';
  if (core->logsink != nullptr) core->logsink(core->logcontext, buf);
  return 0;
}

}  // namespace omb
