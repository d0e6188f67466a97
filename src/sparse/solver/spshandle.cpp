// The parameter handle of the sparse direct solver: creation with defaults,
// release, and the range-checked integer and real options.
#include <cstring>

#include "frame/frame.h"
#include "sparse/solver/spsdirect.h"

namespace omb {
namespace {

// Fills every field but the prerequisite word.
void setdefaults(SpsSolver* handle, ZvPool* pool, ZvMessages* msgs) {
  handle->pool = pool;
  handle->msgs = msgs;
  // The direct back end's setanalysisoptions overrides four of these after creation: ordclass
  // becomes 7, matching and pivotfail become 1, and pivotthreshold takes the object's singularity
  // tolerance. Its handles keep the other values, including the single thread.
  handle->ordclass = 1;
  handle->ordmethod = -1;
  handle->threads = 1;
  handle->ordaid = 0;
  handle->opt6 = 1;
  handle->matching = 0;
  handle->opt4 = 0;
  handle->opt5 = 0;
  handle->pivotfail = 0;
  handle->opt9 = 0;
  handle->refinekind = 1;
  handle->pivotthreshold = kSpsDefaultPivotThreshold;
  handle->opt14 = 0;
  handle->refineiters = 64;
  handle->gmresinner = 4;
  handle->gmresrestart = 16;
  handle->gmresvariant = 0;
  handle->refinetol = kSpsDefaultRefineTol;
  handle->refineresults[0] = 0.0;
  handle->refineresults[1] = 0.0;
  handle->opt23 = 1;
  handle->opt24 = -1;
  handle->opt26 = 1;
  handle->taskservice = nullptr;
  handle->opt29 = 0;
}

// The thread cap: the host's "host.cpucorecount" when it is set and positive,
// else 1.
int32_t corecap() {
  static constexpr char16_t kName[] = u"host.cpucorecount";
  // The array size counts the terminating zero, so one is taken off: 18 elements give a length of
  // 17.
  static constexpr int64_t kLen = sizeof kName / sizeof kName[0] - 1;
  ZvHost* host = ombhost();
  if (host == nullptr || !zvoptionisset(host, kName, kLen)) return 1;
  int64_t value = 0;
  int64_t size = sizeof value;
  if (zvnamevalueget(host, kName, kLen, kZvTypeInt, &value, &size) != kZvOk || value < 1) return 1;
  // The option is read as 64 bits, so a larger count is clamped before the narrowing cast.
  return value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
}

// Stores value into a 0/1 field, or reports 9 and keeps the field.
int32_t setflag(uint32_t* field, int32_t value) {
  if (value != 0 && value != 1) return kSpsBadOption;
  *field = static_cast<uint32_t>(value);
  return kSpsOk;
}
int32_t setatleast(int32_t* field, int32_t value, int32_t least) {
  if (value < least) return kSpsBadOption;
  *field = value;
  return kSpsOk;
}
// Both bounds are inclusive: with 0 and 7, a value of 7 is stored and 8 is refused with the field
// unchanged.
int32_t setrange(int32_t* field, int32_t value, int32_t low, int32_t high) {
  if (value < low || value > high) return kSpsBadOption;
  *field = value;
  return kSpsOk;
}

using ReleaseFn = ZvStatus (*)(void*);

}  // namespace

// A null pool is reported like a failed allocation, and status may be null. The block is not
// zero-filled, so a field added to the record needs a value in setdefaults or here.
SpsSolver* spssolvernew(ZvPool* pool, ZvMessages* msgs, int32_t* status) {
  auto* handle = pool != nullptr ? static_cast<SpsSolver*>(zvpoolalloc(pool, sizeof(SpsSolver), 0)) : nullptr;
  if (handle == nullptr) {
    if (status != nullptr) *status = kSpsNoMemory;
    return nullptr;
  }
  setdefaults(handle, pool, msgs);
  handle->prerequisite = 0;
  if (status != nullptr) *status = kSpsOk;
  return handle;
}

// Resets a handle in storage the caller provides. The prerequisite word keeps its value, and
// option 29 later depends on it. An attached task service is detached without being released, so
// spsenginefree has to run first.
int32_t spssolverinit(SpsSolver* handle, ZvPool* pool, ZvMessages* msgs) {
  if (handle == nullptr || pool == nullptr) return kSpsBadOption;
  setdefaults(handle, pool, msgs);
  return kSpsOk;
}

void spsenginefree(SpsSolver* handle) {
  if (handle == nullptr || handle->taskservice == nullptr) return;
  auto* record = static_cast<SpsTaskService*>(handle->taskservice);
  zvpoolfree(handle->pool, record->buffer);
  for (void* object : record->objects) {
    if (object != nullptr) reinterpret_cast<ReleaseFn*>(object)[2](object);
  }
  // The record goes last because the buffer and the objects are reached through it. Clearing the
  // pointer makes a repeated call return at once.
  zvpoolfree(handle->pool, record);
  handle->taskservice = nullptr;
}

void spssolverfree(SpsSolver** handle) {
  if (handle == nullptr || *handle == nullptr) return;
  // This must come before the handle is freed, since it reads the pool and the task service from
  // it.
  spsenginefree(*handle);
  zvpoolfree((*handle)->pool, *handle);
  *handle = nullptr;
}

int32_t spssetint(SpsSolver* handle, int32_t id, int32_t value) {
  if (handle == nullptr) return kSpsBadOption;
  switch (id) {
    case 0: {
      if (value < 0) return kSpsBadOption;
      const int32_t wanted = value == 0 ? 1 : value;
      const int32_t cap = corecap();
      // A request above the cap is lowered without an error: 16 with a cap of 8 stores 8, and 0
      // stores 1.
      handle->threads = wanted < cap ? wanted : cap;
      return kSpsOk;
    }
    case 1: return setrange(&handle->ordclass, value, 0, 7);
    case 2: return setflag(&handle->ordaid, value);
    case 3: return setflag(&handle->matching, value);
    case 4: return setflag(&handle->opt4, value);
    case 5: return setatleast(&handle->opt5, value, 0);
    case 6: return setatleast(&handle->opt6, value, 1);
    case 7: return setrange(&handle->ordmethod, value, -1, 4);
    case 8: return setflag(&handle->pivotfail, value);
    case 9: return setflag(&handle->opt9, value);
    case 14: return setflag(&handle->opt14, value);
    case 15: return setflag(&handle->refinekind, value);
    case 16: return setatleast(&handle->refineiters, value, 0);
    case 17: return setatleast(&handle->gmresinner, value, 1);
    case 18: return setatleast(&handle->gmresrestart, value, 1);
    case 19: return setrange(&handle->gmresvariant, value, 0, 2);
    case 23: return setflag(&handle->opt23, value);
    case 24:
      // Negative values are accepted, as the default of -1 requires; zero alone is refused.
      if (value == 0) return kSpsBadOption;
      handle->opt24 = value;
      return kSpsOk;
    case 26: return setatleast(&handle->opt26, value, 1);
    case 29:
      if (value != 0 && value != 1) return kSpsBadOption;
      // Unlike the other refusals, this one changes the field: a flag set earlier is cleared.
      // Switching the option off needs no prerequisite.
      if (value == 1 && handle->prerequisite == 0) {
        handle->opt29 = 0;
        return kSpsNoPrerequisite;
      }
      handle->opt29 = static_cast<uint32_t>(value);
      return kSpsOk;
    // Ids 13 and 20 hold reals and take effect through spssetreal.
    default:
      // 10-13, 20-22, 25, 27 and 28 are accepted and ignored.
      return id >= 0 && id <= 29 ? kSpsOk : kSpsBadOption;
  }
}

int32_t spssetreal(SpsSolver* handle, int32_t id, double value) {
  if (handle == nullptr || id < 0 || id > 29) return kSpsBadOption;
  double* field = id == 13 ? &handle->pivotthreshold : id == 20 ? &handle->refinetol : nullptr;
  // This precedes the value check, so for other ids in range even a negative value or a NaN
  // returns success and stores nothing.
  if (field == nullptr) return kSpsOk;
  if (!(value >= 0.0)) return kSpsBadOption;  // a NaN is no valid threshold either
  *field = value;
  return kSpsOk;
}

}  // namespace omb
