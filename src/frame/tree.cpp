// The library's four key orders of the keyed threaded tree, each with its own
// instance of the eight operations (the comparison compiled into each).
#include <cstdint>
#include <cstring>

#include "frame/model.h"
#include "frame/modelsvc.h"

namespace omb {
namespace {

// ---------------------------------------------------------------------------
// Key orders.  cmp(search key, node key) < 0 when the search key sorts first.
// ---------------------------------------------------------------------------

struct Int4Order {
  // Copying the 16 bytes out lets keys sit at any alignment. The first differing integer decides,
  // compared as signed: {1, 2, 9, 0} sorts before {1, 3, 0, 0}.
  static int cmp(const void* a, const void* b) {
    int32_t x[4], y[4];
    std::memcpy(x, a, sizeof x);
    std::memcpy(y, b, sizeof y);
    for (int k = 0; k < 4; ++k) {
      if (x[k] != y[k]) return x[k] < y[k] ? -1 : 1;
    }
    return 0;
  }
};

// True for all exponent bits set with a nonzero fraction, so infinities are not matched and still
// compare as ordinary values.
inline bool nanbits(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return (bits & 0x7FF0000000000000ull) == 0x7FF0000000000000ull && (bits & 0x000FFFFFFFFFFFFFull) != 0;
}

// Variable binding of a key-list field: type letter at 16, offset at 20, width at 24.
struct KeyField {
  char type;
  int32_t offset;
  int32_t width;
};
// These byte positions are those of type, offset and width in OmbDataVar; a change to that record
// must be repeated here.
inline KeyField keyfield(const void* datavar) {
  const auto* p = static_cast<const unsigned char*>(datavar);
  KeyField f;
  f.type = static_cast<char>(p[16]);
  std::memcpy(&f.offset, p + 20, 4);
  std::memcpy(&f.width, p + 24, 4);
  return f;
}

struct ByKeyOrder {
  // key: {record pointer, key-list pointer}; the key list is
  // {i32 count, pointer to count field bindings}.
  static int cmp(const void* a, const void* b) {
    const unsigned char* reca;
    const unsigned char* recb;
    const unsigned char* keylist;
    // The key list comes from the search key alone and its offsets are applied to both records, so
    // the two must share one layout.
    std::memcpy(&reca, a, 8);
    std::memcpy(&keylist, static_cast<const char*>(a) + 8, 8);
    std::memcpy(&recb, b, 8);
    // Without a key list every pair of records compares equal.
    if (keylist == nullptr) return 0;
    int32_t count;
    void* const* fields;
    std::memcpy(&count, keylist, 4);
    std::memcpy(&fields, keylist + 8, 8);
    for (int32_t k = 0; k < count; ++k) {
      const KeyField f = keyfield(fields[k]);
      int r = 0;
      if (f.type == 'c') {
        // Letter case is ignored for ASCII letters, so "abc" and "ABC" are the same key value.
        r = ombcasecmp(reca + f.offset, recb + f.offset, f.width);
      } else if (f.type == 'n') {
        double x, y;
        std::memcpy(&x, reca + f.offset, 8);
        std::memcpy(&y, recb + f.offset, 8);
        // A missing value matches any value of the field.
        if (!nanbits(x) && !nanbits(y) && x != y) r = x < y ? -1 : 1;
      }
      if (r != 0) return r;
    }
    return 0;
  }
};

struct ListsOrder {
  static int cmplist(const void* la, const void* lb) {
    int32_t na, nb;
    std::memcpy(&na, la, 4);
    std::memcpy(&nb, lb, 4);
    // Count is compared before content, so a shorter list sorts first whatever it holds: {9} comes
    // before {1, 2}. Equal counts also let the loop below use one bound for both arrays.
    if (na != nb) return na < nb ? -1 : 1;
    const uint64_t* ia;
    const uint64_t* ib;
    std::memcpy(&ia, static_cast<const char*>(la) + 8, 8);
    std::memcpy(&ib, static_cast<const char*>(lb) + 8, 8);
    for (int32_t k = 0; k < na; ++k) {
      if (ia[k] != ib[k]) return ia[k] < ib[k] ? -1 : 1;
    }
    return 0;
  }
  static int cmp(const void* a, const void* b) {
    const void* const* ka = static_cast<const void* const*>(a);
    const void* const* kb = static_cast<const void* const*>(b);
    // Each key is a pair of list pointers; the second lists are compared only when the first are
    // equal.
    const int r = cmplist(ka[0], kb[0]);
    return r != 0 ? r : cmplist(ka[1], kb[1]);
  }
};

// Sorts by order, then entry by entry, then by kind, and last by the symbol's position in a list
// of the ODE model.
struct DerivOrder {
  static int cmp(const void* a, const void* b) {
    const auto* x = static_cast<const OmbDerivKey*>(a);
    const auto* y = static_cast<const OmbDerivKey*>(b);
    if (x->order != y->order) return x->order - y->order;
    for (int32_t k = 0; k < x->order; ++k) {
      const int32_t d = ombentryidxcmp(&x->entries[k], &y->entries[k]);
      if (d != 0) return d;
    }
    if (x->kind != y->kind) return x->kind - y->kind;
    const auto* ode = static_cast<const unsigned char*>(x->odemodel);
    // The list is chosen from the search key only. Kinds are equal by now, but the node's key must
    // also agree in odemodel and treeflag for the two positions to be comparable.
    const int listoff = x->kind == 1 ? kOdeListB : (x->treeflag != 0 ? kOdeListY : kOdeListD);
    // Positions 2 and 5 give -3. A symbol missing from the list ranks as -1, ahead of the listed
    // ones.
    return ombptrindex(x->symbol, ode + listoff) - ombptrindex(y->symbol, ode + listoff);
  }
};

}  // namespace

// Both arguments are addresses of pointers into one array of 40-byte entries. The result is the
// distance in entries: pointers 80 bytes apart give 2 or -2.
int32_t ombentryidxcmp(const void* a, const void* b) {
  const char* x;
  const char* y;
  std::memcpy(&x, a, sizeof x);
  std::memcpy(&y, b, sizeof y);
  return static_cast<int32_t>((x - y) / 40);
}

// Each cmp reads raw key bytes by its own layout, so a tree must be given keys built for the order
// whose operations it uses.
const OmbTreeOps ombtreeopsint4 = treeavl::Tree<Int4Order>::ops;
const OmbTreeOps ombtreeopsbykey = treeavl::Tree<ByKeyOrder>::ops;
const OmbTreeOps ombtreeopslists = treeavl::Tree<ListsOrder>::ops;
const OmbTreeOps ombtreeopsderiv = treeavl::Tree<DerivOrder>::ops;

}  // namespace omb
