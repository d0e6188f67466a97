// Helpers shared by the stage-output writers: text slots, missing values,
// message texts narrowed to 8-bit, and entry items.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "frame/frame.h"
#include "frame/model.h"
#include "out/out.h"
#include "out/outframe.h"
#include "zvprogram.h"

namespace omb::outpv {

// Smallest magnitude the writers divide by or take as non-zero.
inline constexpr double kTiny = 1.491668147e-154;

// "CONVERGE=": the line of a summary that gives the convergence criterion,
// the fit's and the solve's alike.
inline constexpr uint32_t kMsgConverge = 0x863fc979u;

// Position of element (i, j) of packed symmetric storage (lower triangle by rows).
inline int64_t packidx(int64_t i, int64_t j) {
  const int64_t a = std::max(i, j);
  return a * (a + 1) / 2 + std::min(i, j);
}

inline double missing() { return ombmissing(); }
// -x, keeping a missing value missing (negation would clear its top bit).
inline double negate(double x) { return ombismissing(x) ? x : -x; }
inline double special(char ch) { return ombspecialmiss(static_cast<char16_t>(ch)); }

// Copies at most `cap` bytes of text (n bytes, or up to its terminator when
// n < 0) into a slot already cleared by the caller.
inline void copytext(char* slot, int64_t cap, const char* text, int64_t n = -1) {
  if (text == nullptr) return;
  if (n < 0) n = ombstrlen(text);
  std::memcpy(slot, text, static_cast<size_t>(std::clamp<int64_t>(n, 0, cap)));
}

// The 8-bit text of a message under the instance's locale, with inserts
// (capacity in UTF-16 units); an empty text when the catalogue has none.
inline char* msgtext8(OmbModel* model, int64_t cap, uint32_t number, ...) {
  std::vector<char16_t> wide(static_cast<size_t>(cap) + 1, 0);
  int64_t chars = 0;
  va_list ap;
  va_start(ap, number);
  if (ombvmsgtextloc(outfr::locale(model), number, wide.data(), cap, &chars, ap) != kZvOk) chars = 0;
  va_end(ap);
  return ombnarrow(model, wide.data(), std::clamp<int64_t>(chars, 0, cap));
}

inline constexpr int64_t kLabelCap = 1024;

// Adds an entry to an entry item whose array has room (dropped when full).
inline OutItemEntry* addentry(OutItemList* list, char* label, int32_t type, void* value, uint64_t length,
                              const char* format, int32_t width, int32_t position) {
  if (list == nullptr || list->entries == nullptr || list->count >= list->capacity) return nullptr;
  OutItemEntry& e = static_cast<OutItemEntry*>(list->entries)[list->count++];
  e.label = label;
  e.type = type;
  e.value = value;
  e.length = length;
  e.format = format;
  e.formatcode = kOutNoFormat;
  e.width = width;
  e.position = position;
  return &e;
}

// Value cells from the model's pool (they live as long as the items).
inline int32_t* intcell(OmbModel* model, int32_t v) {
  auto* p = static_cast<int32_t*>(outfr::alloc(model, sizeof(int32_t)));
  if (p != nullptr) *p = v;
  return p;
}
inline double* dblcell(OmbModel* model, double v) {
  auto* p = static_cast<double*>(outfr::alloc(model, sizeof(double)));
  if (p != nullptr) *p = v;
  return p;
}
inline char* textcell(OmbModel* model, const char* text, int64_t n = -1) {
  if (n < 0) n = ombstrlen(text);
  auto* p = static_cast<char*>(outfr::alloc(model, static_cast<uint64_t>(n) + 1));
  if (p != nullptr && n > 0) std::memcpy(p, text, static_cast<size_t>(n));
  return p;
}

inline ZvProgram* program(const OmbModel* model) { return static_cast<ZvProgram*>(model->program); }

// A UTF-16 copy of an 8-bit (ASCII) name, terminated.
inline std::vector<char16_t> widen(const char* text, int64_t n = -1) {
  if (n < 0) n = ombstrlen(text);
  std::vector<char16_t> w(static_cast<size_t>(n) + 1, 0);
  for (int64_t k = 0; k < n; ++k) w[static_cast<size_t>(k)] = static_cast<unsigned char>(text[k]);
  return w;
}

// The container lock of the model (null factory: no lock).
inline void lock(OmbModel* model) {
  auto* c = static_cast<ZvContainers*>(model->containers);
  if (c != nullptr) zvcontainerslock(c);
}
inline void unlock(OmbModel* model) {
  auto* c = static_cast<ZvContainers*>(model->containers);
  if (c != nullptr) zvcontainersunlock(c);
}

// Creates a table under a path name of the caller's (copied to the model's
// pool); `flagged` sets the flag word from the run's stop word.
inline ZvTable* createpath(OmbModel* model, const char16_t* path, bool flagged, const char* columngroup) {
  auto* channel = static_cast<ZvTableChannel*>(model->tablechan);
  const auto create = outmethod<ZvChannelCreateFn>(channel, kChannelCreate);
  if (create == nullptr) return nullptr;
  const int64_t chars = ombwcslen(path);
  auto* copy = static_cast<char16_t*>(outfr::alloc(model, 2 * static_cast<uint64_t>(chars + 1)));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, path, 2 * static_cast<size_t>(chars));
  OutTableDesc desc{};
  desc.pathlen = static_cast<uint64_t>(chars);
  desc.path = copy;
  desc.flag = flagged && ombstoprequested(model) != 0 ? -1 : 0;
  desc.kind = 1;
  desc.columngroup = columngroup;
  return create(channel, &desc, 0);
}

}  // namespace omb::outpv
