// The run's error flag and the atomic primitives on 64-bit words.  Every
// operation is sequentially consistent; the words live outside the library
// or in shared records, so they are reached through std::atomic_ref.
#include "frame/frame.h"

#include <atomic>

namespace omb {
namespace {

int64_t* flag_word(const OmbRunOptions* runopts) {
  return runopts != nullptr ? runopts->errorflag : nullptr;
}

std::atomic_ref<uintptr_t> head_word(void** head) {
  return std::atomic_ref<uintptr_t>(*reinterpret_cast<uintptr_t*>(head));
}

constexpr uintptr_t kLockBit = 1;

}  // namespace

int64_t ombtesterror(const OmbRunOptions* runopts) {
  int64_t* word = flag_word(runopts);
  return word == nullptr ? 0 : std::atomic_ref<int64_t>(*word).load();
}

int32_t ombseterror(OmbRunOptions* runopts) {
  int64_t* word = flag_word(runopts);
  return word != nullptr && ombcas(word, 0, 1) ? 1 : 0;
}

int32_t ombclearerror(OmbRunOptions* runopts) {
  int64_t* word = flag_word(runopts);
  return word != nullptr && ombcas(word, 1, 0) ? 1 : 0;
}

int32_t ombcas(int64_t* word, int64_t expected, int64_t desired) {
  return std::atomic_ref<int64_t>(*word).compare_exchange_strong(expected, desired) ? 1 : 0;
}

int64_t ombatomicadd(int64_t* word, int64_t n) {
  // Wrapping addition: the word is changed as unsigned so that no signed
  // overflow is ever relied on.
  auto ref = std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(word));
  return static_cast<int64_t>(ref.fetch_add(static_cast<uint64_t>(n)) + static_cast<uint64_t>(n));
}

void ombatomicand(uint64_t* word, uint64_t mask) { std::atomic_ref<uint64_t>(*word).fetch_and(mask); }

void ombatomicor(uint64_t* word, uint64_t mask) { std::atomic_ref<uint64_t>(*word).fetch_or(mask); }

void* ombpush(void** head, void* node, int64_t nextoffset) {
  auto ref = head_word(head);
  auto* next_slot = reinterpret_cast<void**>(static_cast<char*>(node) + nextoffset);
  for (;;) {
    // Expecting the unlocked value makes the swap fail while the list is locked.
    uintptr_t expected = ref.load() & ~kLockBit;
    *next_slot = reinterpret_cast<void*>(expected);
    if (ref.compare_exchange_strong(expected, reinterpret_cast<uintptr_t>(node))) {
      return reinterpret_cast<void*>(expected);
    }
  }
}

void* ombpop(void** head, int64_t nextoffset) {
  auto ref = head_word(head);
  for (;;) {
    uintptr_t expected = ref.load() & ~kLockBit;
    if (expected == 0) return nullptr;
    // Lock the list on the node we saw, then unlink it by storing its next.
    if (ref.compare_exchange_strong(expected, expected | kLockBit)) {
      auto* node = reinterpret_cast<void*>(expected);
      void* next = *reinterpret_cast<void**>(static_cast<char*>(node) + nextoffset);
      ref.store(reinterpret_cast<uintptr_t>(next));
      return node;
    }
  }
}

int64_t ombbsearch(int32_t key, const void* base, int64_t n, int64_t stride) {
  if (n < 1 || base == nullptr) return -1;
  const auto* records = static_cast<const char*>(base);
  int64_t lo = 0;
  int64_t hi = n - 1;
  while (lo <= hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    int32_t probe;
    __builtin_memcpy(&probe, records + mid * stride, sizeof probe);
    if (probe == key) return mid;
    if (key > probe) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return -1;
}

}  // namespace omb
