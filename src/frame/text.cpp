// Small operations on 8-bit texts, UTF-16 texts, byte ranges and lists.
// None of them allocates or reports an error.
#include "frame/frame.h"

#include <cstring>

namespace omb {

int64_t ombstrlen(const char* text) {
  return text == nullptr ? 0 : static_cast<int64_t>(std::strlen(text));
}

int64_t ombwcslen(const char16_t* text) {
  if (text == nullptr) return 0;
  int64_t length = 0;
  while (text[length] != 0) ++length;
  return length;
}

// A negative length means the text ends at its NUL and is measured first. Only spaces are trimmed,
// so "ab  " with length 4 gives 2, and an all-blank text gives 0.
int32_t ombtrimlen(const char* text, int32_t length) {
  if (text == nullptr) return 0;
  int64_t end = length < 0 ? ombstrlen(text) : length;
  while (end > 0 && text[end - 1] == ' ') --end;
  return static_cast<int32_t>(end);
}

int32_t ombfindbyte(const void* bytes, int32_t n, uint8_t ch) {
  if (bytes == nullptr || n < 1) return -1;
  const void* hit = std::memchr(bytes, ch, static_cast<size_t>(n));
  return hit == nullptr ? -1 : static_cast<int32_t>(static_cast<const uint8_t*>(hit) - static_cast<const uint8_t*>(bytes));
}

// Same search as ombfindbyte, but with a 64-bit length and result for ranges whose index may not
// fit in an int32_t.
int64_t ombmemindex(const void* bytes, int64_t n, uint8_t ch) {
  if (bytes == nullptr || n <= 0) return -1;
  const void* hit = std::memchr(bytes, ch, static_cast<size_t>(n));
  return hit == nullptr ? -1 : static_cast<const uint8_t*>(hit) - static_cast<const uint8_t*>(bytes);
}

int32_t ombptrindex(const void* value, const void* list) {
  if (list == nullptr) return -1;
  const auto* head = static_cast<const OmbPtrList*>(list);
  if (head->count < 1 || head->items == nullptr) return -1;
  for (int32_t i = 0; i < head->count; ++i) {
    if (head->items[i] == value) return i;
  }
  return -1;
}

// An empty range counts as all equal: with n of 0 or less the result is 1 and the bytes are not
// read.
int ombbytesall(uint8_t ch, const void* bytes, int64_t n) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  for (int64_t i = 0; i < n; ++i) {
    if (p[i] != ch) return 0;
  }
  return 1;
}

// Capacity counts from start, not from position, and the returned position feeds the next call.
// Text that does not fit is cut: with capacity 8 and position at start + 6, "abc" stores "ab" and
// returns start + 8, after which further calls store nothing. No NUL is written, so the caller
// must keep room for one if it needs it.
char* ombstrput(char* start, char* position, const char* text, int32_t capacity) {
  const int64_t room = static_cast<int64_t>(capacity) - (position - start);
  if (room <= 0 || text == nullptr) return position;
  int64_t count = 0;
  while (count < room && text[count] != 0) ++count;
  std::memcpy(position, text, static_cast<size_t>(count));
  return position + count;
}

void ombwfill(char16_t* target, char16_t ch, int64_t n) {
  for (int64_t i = 0; i < n; ++i) target[i] = ch;
}

// The new node's own link is left untouched, so the caller must have set it to null for the list
// to end there. *tail is read only when *head is not null.
void ombappend(void* node, int32_t next_offset, void** head, void** tail) {
  if (*head == nullptr) {
    *head = node;
  } else {
    void* last = *tail;
    std::memcpy(static_cast<char*>(last) + next_offset, &node, sizeof node);
  }
  *tail = node;
}

namespace {
inline uint8_t ascii_upper(uint8_t b) { return (b >= 'a' && b <= 'z') ? static_cast<uint8_t>(b - 32) : b; }
}  // namespace

int ombcasecmp(const void* a, const void* b, int32_t n) {
  // Tested before the pointers, so two null texts of length 0 compare equal.
  if (n == 0) return 0;
  if (a == nullptr || b == nullptr || n < 0) return -1;
  const auto* pa = static_cast<const uint8_t*>(a);
  const auto* pb = static_cast<const uint8_t*>(b);
  for (int32_t i = 0; i < n; ++i) {
    const uint8_t ua = ascii_upper(pa[i]);
    const uint8_t ub = ascii_upper(pb[i]);
    if (ua != ub) return ua < ub ? -1 : 1;
  }
  return 0;
}

int ombwcompare(const char16_t* a, const char16_t* b, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

void ombupper8(void* bytes, int64_t n) {
  auto* p = static_cast<uint8_t*>(bytes);
  for (int64_t i = 0; i < n; ++i) p[i] = ascii_upper(p[i]);
}

void ombwupper(char16_t* text, int64_t n) {
  ZvCharServices* services = ombhostcharservices();
  for (int64_t i = 0; i < n; ++i) {
    const char16_t unit = text[i];
    // Units up to 127 go through ombcasemap even when the host services exist; it also handles the
    // higher units when they do not.
    if (services != nullptr && unit > 127) {
      text[i] = ombcharupper(services, unit);
    } else {
      text[i] = ombcasemap(unit, OmbCaseDirection::kUpper);
    }
  }
}

char16_t ombwupperchar(char16_t ch) {
  char16_t copy = ch;
  ombwupper(&copy, 1);
  return copy;
}

// Unequal lengths settle the answer before either text is read. Folding is to lower case through
// ombcasemap alone, without the host services that ombwupper uses.
int ombwequalnocase(const char16_t* a, int64_t na, const char16_t* b, int64_t nb) {
  if (na != nb) return 0;
  for (int64_t i = 0; i < na; ++i) {
    if (ombcasemap(a[i], OmbCaseDirection::kLower) != ombcasemap(b[i], OmbCaseDirection::kLower)) return 0;
  }
  return 1;
}

}  // namespace omb
