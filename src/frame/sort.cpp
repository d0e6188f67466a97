// The shared in-place sort: a three-way quicksort with insertion passes for
// short ranges, an explicit range stack instead of recursion, and a check for
// ranges that are already in order.  Two forms share one algorithm: ombsort
// works on an array of fixed-size elements, ombsortidx on items of any caller
// structure that are addressed by index only.  The sort is not stable.
#include "frame/model.h"

#include <cstring>

namespace omb {
namespace {

// Element access of ombsort: compare and exchange by element index.
class ArrayItems {
 public:
  ArrayItems(void* base, uint64_t size, OmbSortCompare compare)
      : base_(static_cast<unsigned char*>(base)), size_(size), compare_(compare) {
    const bool words = (reinterpret_cast<uintptr_t>(base) % 4 == 0) && (size % 4 == 0);
    mode_ = !words ? kBytes : (size == 4 ? kOneWord : kWords);
  }
  int32_t cmp(uint64_t i, uint64_t j) const { return compare_(at(i), at(j)); }
  void swap(uint64_t i, uint64_t j) const {
    unsigned char* a = at(i);
    unsigned char* b = at(j);
    switch (mode_) {
      case kOneWord: swapwords(a, b, 1); break;
      case kWords: swapwords(a, b, size_ / 4); break;
      case kBytes:
        for (uint64_t k = 0; k < size_; ++k) {
          const unsigned char t = a[k];
          a[k] = b[k];
          b[k] = t;
        }
        break;
    }
  }

 private:
  enum Mode { kOneWord, kWords, kBytes };
  unsigned char* at(uint64_t i) const { return base_ + i * size_; }
  static void swapwords(unsigned char* a, unsigned char* b, uint64_t words) {
    for (uint64_t k = 0; k < words; ++k) {
      uint32_t x, y;
      std::memcpy(&x, a + 4 * k, 4);
      std::memcpy(&y, b + 4 * k, 4);
      std::memcpy(a + 4 * k, &y, 4);
      std::memcpy(b + 4 * k, &x, 4);
    }
  }
  unsigned char* base_;
  uint64_t size_;
  OmbSortCompare compare_;
  Mode mode_;
};

// Item access of ombsortidx: both callbacks receive the two caller words.
class IndexedItems {
 public:
  IndexedItems(void* context, void* aux, OmbSortIdxCompare compare, OmbSortIdxExchange exchange)
      : context_(context), aux_(aux), compare_(compare), exchange_(exchange) {}
  int32_t cmp(uint64_t i, uint64_t j) const { return compare_(context_, aux_, i, j); }
  void swap(uint64_t i, uint64_t j) const { exchange_(context_, aux_, i, j); }

 private:
  void* context_;
  void* aux_;
  OmbSortIdxCompare compare_;
  OmbSortIdxExchange exchange_;
};

constexpr uint64_t kShortRange = 8;    // ranges below this length get an insertion pass only
constexpr uint64_t kMedianOfNine = 41; // from this length the pivot is a median of nine
constexpr int kStackDepth = 64;

struct Range {
  uint64_t lo;
  uint64_t n;
  bool no_exchange;  // the partition that produced the range made no exchange
};

// Insertion pass over (lo, n) that gives up after `limit` exchanges (0: no
// limit).  Returns true when the range was left sorted, false when the limit
// was reached (the exchanges made so far stay).
template <class Items>
bool insertionpass(const Items& items, uint64_t lo, uint64_t n, uint64_t limit) {
  uint64_t exchanges = 0;
  for (uint64_t i = lo + 1; i < lo + n; ++i) {
    for (uint64_t j = i; j > lo && items.cmp(j - 1, j) > 0; --j) {
      items.swap(j - 1, j);
      if (limit != 0 && ++exchanges >= limit) return false;
    }
  }
  return true;
}

template <class Items>
uint64_t median3(const Items& items, uint64_t a, uint64_t b, uint64_t c) {
  const int32_t ab = items.cmp(a, b);
  if (ab == 0) return b;
  if (ab > 0) {
    const uint64_t t = a;
    a = b;
    b = t;
  }
  if (items.cmp(b, c) <= 0) return b;
  if (items.cmp(a, c) <= 0) return c;
  return a;
}

// Three-way partition of (lo, n) around a pivot chosen by median of three or
// of nine.  Returns the left and right parts and whether an out-of-place pair
// was exchanged (moving items equal to the pivot does not count).
template <class Items>
bool partition(const Items& items, uint64_t lo, uint64_t n, Range* left, Range* right) {
  const uint64_t last = lo + n - 1;
  const uint64_t end = lo + n;
  const uint64_t mid = lo + n / 2;

  // ---- pivot choice
  uint64_t pivot;
  if (n < kMedianOfNine) {
    pivot = median3(items, lo, mid, last);
  } else {
    const uint64_t d = n / 8;
    const uint64_t m1 = median3(items, lo, lo + d, lo + 2 * d);
    const uint64_t m2 = median3(items, mid - d, mid, mid + d);
    const uint64_t m3 = median3(items, last - 2 * d, last - d, last);
    pivot = median3(items, m1, m2, m3);
  }
  items.swap(lo, pivot);

  // ---- scans: items equal to the pivot collect at both ends
  uint64_t pa = lo + 1, pb = lo + 1, pc = last, pd = last;
  bool exchanged = false;
  for (;;) {
    while (pb <= pc) {
      const int32_t r = items.cmp(pb, lo);
      if (r > 0) break;
      if (r == 0) {
        items.swap(pa, pb);
        ++pa;
      }
      ++pb;
    }
    while (pb <= pc) {
      const int32_t r = items.cmp(pc, lo);
      if (r < 0) break;
      if (r == 0) {
        items.swap(pc, pd);
        --pd;
      }
      --pc;
    }
    if (pb > pc) break;
    items.swap(pb, pc);
    exchanged = true;
    ++pb;
    --pc;
  }

  // ---- move the equal groups between the two parts
  uint64_t s = pa - lo < pb - pa ? pa - lo : pb - pa;
  for (uint64_t t = 0; t < s; ++t) items.swap(lo + t, pb - s + t);
  s = pd - pc < last - pd ? pd - pc : last - pd;
  for (uint64_t t = 0; t < s; ++t) items.swap(pb + t, end - s + t);

  left->lo = lo;
  left->n = pb - pa;
  right->n = pd - pc;
  right->lo = end - right->n;
  left->no_exchange = right->no_exchange = !exchanged;
  return exchanged;
}

template <class Items>
void sortitems(const Items& items, uint64_t n) {
  if (n < 2) return;
  Range stack[kStackDepth];
  int depth = 0;
  Range cur{0, n, false};
  bool first = true;
  for (;;) {
    // ---- process one range; `split` tells whether it must be partitioned
    bool split = false;
    if (cur.n < kShortRange) {
      insertionpass(items, cur.lo, cur.n, 0);
    } else if (first) {
      split = !insertionpass(items, cur.lo, cur.n, 1);
    } else if (cur.no_exchange) {
      split = !insertionpass(items, cur.lo, cur.n, cur.n);
    } else {
      split = true;
    }
    first = false;

    if (split) {
      Range left, right;
      partition(items, cur.lo, cur.n, &left, &right);
      // The larger part waits on the stack; the smaller one goes next, so the
      // stack never grows past log2(n) entries.
      if (left.n > right.n) {
        stack[depth++] = left;
        cur = right;
      } else {
        stack[depth++] = right;
        cur = left;
      }
      continue;
    }
    if (depth == 0) break;
    cur = stack[--depth];
  }
}

}  // namespace

void ombsort(void* base, uint64_t n, uint64_t size, OmbSortCompare compare) {
  if (n < 2 || size == 0) return;
  sortitems(ArrayItems(base, size, compare), n);
}

void ombsortidx(void* context, void* aux, uint64_t n, OmbSortIdxCompare compare,
                OmbSortIdxExchange exchange) {
  if (n < 2) return;
  sortitems(IndexedItems(context, aux, compare, exchange), n);
}

}  // namespace omb
