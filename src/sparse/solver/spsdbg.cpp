// Debug files of the solver objects: one value per line, written through the
// instance's input/output service with the file reference "UTILITY".
#include <cstdio>
#include <cstring>

#include "frame/frame.h"
#include "sparse/solver/spsinternal.h"

namespace omb {

namespace {

template <class Fn>
Fn slot(void* object, int k) {
  void* word = nullptr;
  std::memcpy(&word, static_cast<char*>(object) + 8 * k, sizeof word);
  return reinterpret_cast<Fn>(word);
}

// "name.ext" for the first object, "nameK.ext" for the K-th.
int64_t filename(const char* name, uint32_t number, char16_t* out, int64_t cap) {
  char narrow[128];
  const char* dot = std::strrchr(name, '.');
  const int stem = dot != nullptr ? static_cast<int>(dot - name) : static_cast<int>(std::strlen(name));
  int length = number <= 1 ? std::snprintf(narrow, sizeof narrow, "%s", name)
                           : std::snprintf(narrow, sizeof narrow, "%.*s%u%s", stem, name, number, dot != nullptr ? dot : "");
  if (length < 0) return 0;
  if (length >= static_cast<int>(sizeof narrow)) length = static_cast<int>(sizeof narrow) - 1;
  int64_t chars = 0;
  for (; chars < length && chars + 1 < cap; ++chars) out[chars] = static_cast<unsigned char>(narrow[chars]);
  out[chars] = 0;
  return chars;
}

}  // namespace

SpsDbgFile spsdbgopen(OmbModel* model, const char* name, std::atomic<uint32_t>* sequence) {
  SpsDbgFile dbg{nullptr, model};
  if (!spsruntrace(model) || model->instance == nullptr || model->instance->zvjirt == nullptr) return dbg;
  ZvFileService* service = model->instance->zvjirt;
  auto open = service->open;
  if (open == nullptr) return dbg;
  // Each tracing object writes a file of its own, so that the lines of two
  // objects never mix.
  const uint32_t number = sequence->fetch_add(1, std::memory_order_relaxed) + 1;
  char16_t wide[160];
  const int64_t length = filename(name, number, wide, 160);
  alignas(8) unsigned char attributes[kSpsFileAttributesBytes] = {};
  const uint32_t three = 3, one = 1;
  std::memcpy(attributes + 16, &three, 4);
  std::memcpy(attributes + 32, &one, 4);
  std::memcpy(attributes + 120, &one, 4);
  // A status the service must clear: a service that does not provide the
  // method leaves it, and its result is then not a file.
  uint32_t status = kZvNotBuilt;
  auto* file = static_cast<SpsFileObject*>(open(service, wide, length, attributes, 0, 0, u"UTILITY", &status, 0));
  if (file != nullptr && status == kZvOk) dbg.file = file;
  return dbg;
}

void spsdbgwrite(SpsDbgFile* dbg, double value) {
  if (dbg->file == nullptr) return;
  char line[256];
  const int64_t bytes = ombformat8(dbg->model, line, sizeof line, u"%g\n", value);
  if (bytes <= 0) return;
  SpsFileWriteControl control{};
  slot<SpsFileWriteFn>(dbg->file, kSpsFileWriteSlot)(dbg->file, line, bytes, 0, 0, &control);
}

void spsdbgclose(SpsDbgFile* dbg) {
  if (dbg->file == nullptr) return;
  slot<SpsFileCloseFn>(dbg->file, kSpsFileCloseSlot)(dbg->file);
  dbg->file = nullptr;
}

}  // namespace omb
