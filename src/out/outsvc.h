// Records that cross the boundary between the library's output layer and the
// host's table-output sibling `zvgrun`.  The front end's data-set service and
// its writers are described in omb_data.h.
//
// The table sibling is a sibling handle: its method k is word k (method 10
// opens a channel).  Every object the service returns (a channel, a table, a
// column) starts with a pointer to its method list; method k of such an object is entry k of that list.  A null
// object, list or entry makes the library skip the call and take a null (0)
// result.  The few data words the library reads directly follow the list
// pointer at the offsets checked below.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zvhost.h"

namespace omb {

// ---------------------------------------------------------------------------
// Descriptors handed to the table service
// ---------------------------------------------------------------------------

// Channel descriptor: 40 zero bytes but a 32-bit 1 at byte 16.
struct OutChannelDesc {
  uint8_t zero0[16];
  int32_t one;  // 16: 1
  uint8_t zero20[20];
};
static_assert(sizeof(OutChannelDesc) == 40);
static_assert(offsetof(OutChannelDesc, one) == 16);

// Table descriptor (80 bytes, zeroed before use).
struct OutTableDesc {
  int32_t zero0;
  int32_t pad4;
  uint64_t pathlen;        // 8: path name length in UTF-16 units
  uint64_t titlelen;       // 16: title length in UTF-16 units, 0 without a title
  const char16_t* path;    // 24: "%s %hs %d", zero-terminated
  const char16_t* title;   // 32: or null
  int32_t flag;            // 40: -1 when the run's stop word was set at creation
  uint8_t zero44[16];
  int32_t kind;            // 60: always 1
  const char* columngroup; // 64: 8-bit name of the model-dependent trailing columns, or null
  uint64_t zero72;
};
static_assert(sizeof(OutTableDesc) == 80);
static_assert(offsetof(OutTableDesc, pathlen) == 8);
static_assert(offsetof(OutTableDesc, titlelen) == 16);
static_assert(offsetof(OutTableDesc, path) == 24);
static_assert(offsetof(OutTableDesc, title) == 32);
static_assert(offsetof(OutTableDesc, flag) == 40);
static_assert(offsetof(OutTableDesc, kind) == 60);
static_assert(offsetof(OutTableDesc, columngroup) == 64);

// Column types and the width of their value slot.
inline constexpr int32_t kOutInt32 = 0;   // 4 bytes
inline constexpr int32_t kOutDouble = 3;  // 8 bytes, missing codes allowed
inline constexpr int32_t kOutText8 = 4;   // 8-bit text, blank-padded, width = bytes
inline constexpr int32_t kOutText16 = 5;  // UTF-16 text, width = 2 x characters

// Longest column label in UTF-16 units (its buffer holds 64 bytes).
inline constexpr int64_t kOutLabelChars = 32;

struct OutColumnBind;

// Column descriptor (72 bytes, zeroed before use).
struct OutColumnDesc {
  uint64_t zero0;
  const char* name;        // 8: 8-bit column name
  const char16_t* label;   // 16: UTF-16 label, at most 32 units, not always terminated
  uint64_t zero24;
  int32_t type;            // 32: kOutInt32 .. kOutText16
  int32_t pad36;
  uint64_t width;          // 40: slot width in bytes
  uint8_t zero48[16];
  OutColumnBind* bind;     // 64: filled by the library after add-column returns
};
static_assert(sizeof(OutColumnDesc) == 72);
static_assert(offsetof(OutColumnDesc, name) == 8);
static_assert(offsetof(OutColumnDesc, label) == 16);
static_assert(offsetof(OutColumnDesc, type) == 32);
static_assert(offsetof(OutColumnDesc, width) == 40);
static_assert(offsetof(OutColumnDesc, bind) == 64);

// Binding of a column to its value slot (16 bytes).
struct OutColumnBind {
  void* column;  // the handle add-column returned (null when the table is null)
  void* value;   // the value slot, read at every row
};
static_assert(sizeof(OutColumnBind) == 16);

// ---------------------------------------------------------------------------
// Objects of the table service
// ---------------------------------------------------------------------------

// Method numbers.
inline constexpr int kTableSvcOpen = 10;      // sibling word: (service, OutChannelDesc*, ZvMessages*) -> channel
inline constexpr int kChannelClose = 1;       // (address of the model's channel field)
inline constexpr int kChannelFind = 3;        // (channel, UTF-16 path, length, 0) -> table
inline constexpr int kChannelCreate = 4;      // (channel, OutTableDesc*, 0) -> table
inline constexpr int kTableAddColumn = 1;     // (table, OutColumnDesc*, 0) -> column
inline constexpr int kTableEmitRow = 2;       // (table)
inline constexpr int kTableEndColumns = 3;    // (table): the column declaration is complete
inline constexpr int kTableAttach = 8;        // (table, table found by path)
inline constexpr int kColumnCopyValue = 3;    // (column, column word, value address)

struct ZvTableColumn {
  void* const* methods;   // 0
  int32_t word;           // 8: the column's 32-bit word, handed back to copy-value
  int32_t pad12;
  OutColumnBind* bind;    // 16: the descriptor's binding record
  ZvTableColumn* next;    // 24: next column of the table, or null
};
static_assert(offsetof(ZvTableColumn, word) == 8);
static_assert(offsetof(ZvTableColumn, bind) == 16);
static_assert(offsetof(ZvTableColumn, next) == 24);

struct ZvTable {
  void* const* methods;   // 0
  ZvTableColumn* first;   // 8: first column, or null
};
static_assert(offsetof(ZvTable, first) == 8);

struct ZvTableChannel {
  void* const* methods;   // 0
};

// The table-output sibling `zvgrun`: method 10 opens the run's channel.
struct ZvTableService {
  ZvObjectHead head;                                                                       // 0, 1
  ZvStatus (*release)(ZvTableService*);                                                    // 2
  void* w3[7];                                                                             // 3..9
  ZvTableChannel* (*open)(ZvTableService*, const OutChannelDesc* desc, ZvMessages* msgs);  // 10
};
static_assert(offsetof(ZvTableService, release) == 16);
static_assert(offsetof(ZvTableService, open) == 8 * kTableSvcOpen);

using ZvTableCopyFn = uint64_t (*)(ZvTableColumn* column, int32_t word, const void* value);
using ZvTableEmitFn = uint64_t (*)(ZvTable* table);
using ZvTableAddFn = ZvTableColumn* (*)(ZvTable* table, const OutColumnDesc* desc, uint64_t zero);
using ZvTableAttachFn = uint64_t (*)(ZvTable* table, ZvTable* found);
using ZvChannelCreateFn = ZvTable* (*)(ZvTableChannel* channel, const OutTableDesc* desc, uint64_t zero);
using ZvChannelFindFn = ZvTable* (*)(ZvTableChannel* channel, const char16_t* path, int64_t len, uint64_t zero);
using ZvChannelCloseFn = void (*)(ZvTableChannel** field);

// Method k of an object that starts with its method list, or null.
template <class Fn, class Object>
inline Fn outmethod(const Object* object, int k) {
  if (object == nullptr || object->methods == nullptr) return nullptr;
  return reinterpret_cast<Fn>(object->methods[k]);
}

}  // namespace omb
