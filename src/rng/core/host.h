// The host services that the random-number library calls: the named-option
// store, the default message object, the clock, the processor feature record,
// two varying words for clock seeds, the 8-bit to UTF-16 transcoder and pool
// allocation.  Everything reaches the host through this one table, so that the
// host wiring is a few lines and tests can install a recording host.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "rng/rng.h"

namespace omb::zvnr {

// Option value types of the named-option store.
inline constexpr int kOptDouble = 2;
inline constexpr int kOptInteger = 3;
inline constexpr int kOptText = 4;
// Option store statuses.
inline constexpr uint32_t kOptAbsent = 0x803fc26au;
inline constexpr uint32_t kOptOtherType = 0x803fc009u;
inline constexpr uint32_t kOptOtherType2 = 0x803fc264u;

struct HostServices {
  void* context;
  // Nonzero when the option is set.
  int (*optionTest)(void* context, const char16_t* name, int64_t nameLength);
  // Reads an option of `type` into `value`; `size` holds the buffer size in
  // bytes and receives the value's size.  0, kOptAbsent, kOptOtherType[2] or a failure.
  uint32_t (*optionGet)(void* context, const char16_t* name, int64_t nameLength, int type, void* value,
                        uint64_t* size);
  uint32_t (*optionSet)(void* context, const char16_t* name, int64_t nameLength, int type, const void* value,
                        uint64_t size);
  // The default message object, or null (then nothing is issued or printed).
  ZvMessages* (*messages)(void* context);
  // Issues numbered message `number` at `level` with printf-style inserts.
  uint32_t (*issue)(void* context, ZvMessages* messages, int level, uint32_t number, va_list inserts);
  // Writes one formatted text line at `level`.
  uint32_t (*print)(void* context, ZvMessages* messages, int level, const char* text);
  // Elapsed time as two doubles; seconds = a - b.
  void (*elapsed)(void* context, double* a, double* b);
  // 1 when the processor feature record is valid and reports RDRAND, else 0.
  int (*rdrandFlag)(void* context);
  uint64_t (*processWord)(void* context);  // differs between processes
  uint64_t (*taskWord)(void* context);     // the current task's word
  // Converts `sourceBytes` bytes of 8-bit text; 0 on success.
  uint32_t (*transcode)(void* context, const char* source, int64_t sourceBytes, char16_t* destination,
                        int64_t destinationBytes, int64_t* producedBytes);
  void* (*poolAlloc)(void* context, ZvPool* pool, size_t bytes, uint32_t flags);
};

// The services in force: those installed by sethost (tests, zvnrhost), else
// those on the host table the frame stored at load, else the built-in ones.
const HostServices& host();

// Installs `services` (null restores the built-in ones); returns the previous.
const HostServices* sethost(const HostServices* services);

// The built-in services: no options, no message object, the process clock,
// CPUID for RDRAND, process and thread identity words, Latin-1 widening.
const HostServices& builtinhost();

// The services on the frame's host table, or null before the table is stored.
const HostServices* framehost();

}  // namespace omb::zvnr
