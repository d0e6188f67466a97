// Calls of the UTILITY file objects that the residual tests use: the object's
// word k is its method k.  Every call passes a zero control record.  All of
// them may run concurrently on different files.
#pragma once

#include <cstdint>
#include <cstring>

#include "frame/frame.h"

namespace omb::fstfile {

template <class Fn>
Fn word(void* file, int k) {
  void* w;
  std::memcpy(&w, static_cast<char*>(file) + 8 * k, sizeof(w));
  return reinterpret_cast<Fn>(w);
}
using CloseFn = ZvStatus (*)(void* file);
using ReadFn = ZvStatus (*)(void* file, void** buffer, uint32_t* bytes, uint32_t* got, uint64_t, const void* ctl);
using WriteFn = ZvStatus (*)(void* file, const void* buffer, int64_t bytes, uint32_t count, uint64_t, const void* ctl);
using TellFn = ZvStatus (*)(void* file, int64_t* pos, const void* ctl);
using SeekFn = ZvStatus (*)(void* file, const int64_t* pos, int64_t flag, uint64_t);

inline constexpr uint8_t kControl[32] = {};

// Writes at the current position (method 17).
inline ZvStatus write(void* file, const void* buffer, int64_t bytes) {
  return word<WriteFn>(file, 17)(file, buffer, bytes, 0, 0, kControl);
}
// Reads the next `bytes` bytes (method 16); non-zero at the end or on failure.
inline ZvStatus read(void* file, void* buffer, uint32_t bytes) {
  uint32_t got = 0;
  void* buf = buffer;
  return word<ReadFn>(file, 16)(file, &buf, &bytes, &got, 0, kControl);
}
// Current position (method 19).
inline ZvStatus tell(void* file, int64_t* pos) { return word<TellFn>(file, 19)(file, pos, kControl); }
// To the start of the file (method 20, flag 1), or to a byte offset (flag 0).
inline ZvStatus rewind(void* file) {
  int64_t pos = 0;
  return word<SeekFn>(file, 20)(file, &pos, 1, 0);
}
inline ZvStatus seek(void* file, int64_t pos) { return word<SeekFn>(file, 20)(file, &pos, 0, 0); }
inline void close(void*& file) {
  if (file != nullptr) word<CloseFn>(file, 2)(file);
  file = nullptr;
}

// Reads or writes `count` doubles at double offset `at` (seek, then transfer).
inline ZvStatus readat(void* file, int64_t at, double* out, int64_t count) {
  if (count <= 0) return 0;
  const ZvStatus s = seek(file, 8 * at);
  return s != 0 ? s : read(file, out, static_cast<uint32_t>(8 * count));
}
inline ZvStatus writeat(void* file, int64_t at, const double* from, int64_t count) {
  if (count <= 0) return 0;
  const ZvStatus s = seek(file, 8 * at);
  return s != 0 ? s : write(file, from, 8 * count);
}

}  // namespace omb::fstfile
