// The host services of the random-number library wired to the host interface
// table: options (entries 13 to 15), the default message object (26), system
// information (33: clock, processor features, process word), the current
// task's seed word (11) and the default context's transcoder (35).
#include <cstring>

#include "frame/frame.h"
#include "rng/core/host.h"
#include "zvhost.h"

namespace omb {
namespace {

// The table given to zvnrhost, else the one the frame stored at load.
ZvHost* table(void* context) { return context != nullptr ? static_cast<ZvHost*>(context) : ombhost(); }

// Room for every system-information record the library asks for.
struct alignas(16) InfoRecord {
  uint8_t bytes[512];
};

int optionTest(void* c, const char16_t* name, int64_t length) {
  return zvoptionisset(table(c), name, length) ? 1 : 0;
}

uint32_t optionGet(void* c, const char16_t* name, int64_t length, int type, void* value, uint64_t* size) {
  // The table interface counts bytes in a signed 64-bit value and HostServices in an unsigned one,
  // so the size goes through a local copy. A negative result is passed on as 0, not as a huge
  // unsigned size.
  int64_t bytes = static_cast<int64_t>(*size);
  ZvStatus status = zvnamevalueget(table(c), name, length, type, value, &bytes);
  *size = bytes < 0 ? 0 : static_cast<uint64_t>(bytes);
  return status;
}

uint32_t optionSet(void* c, const char16_t* name, int64_t length, int type, const void* value, uint64_t size) {
  return zvnamevalueset(table(c), name, length, type, value, static_cast<int64_t>(size));
}

ZvMessages* messages(void* c) { return table(c)->defaultmessages; }

uint32_t issue(void*, ZvMessages* m, int level, uint32_t number, va_list inserts) {
  return zvvmsgissue(m, level, number, inserts);
}

// Exists to turn one argument into the va_list that zvvmsgwrite takes. The text travels as an
// insert of a fixed format, so percent signs in it are not read as format directives.
uint32_t writeline(ZvMessages* m, int level, ...) {
  va_list ap;
  va_start(ap, level);
  ZvStatus status = zvvmsgwrite(m, level, u"%hs", 0, ap);
  va_end(ap);
  return status;
}

uint32_t print(void*, ZvMessages* m, int level, const char* text) { return writeline(m, level, text); }

void elapsed(void* c, double* a, double* b) {
  InfoRecord record{};
  zvsysinfo(table(c), kZvInfoClassTime, &record, kZvInfoElapsed);
  std::memcpy(a, record.bytes, 8);
  std::memcpy(b, record.bytes + 8, 8);
}

int rdrandFlag(void* c) {
  InfoRecord record{};
  if (zvsysinfo(table(c), kZvInfoClassTime, &record, kZvInfoFeatures) != 0) return 0;
  const uint8_t* features;
  std::memcpy(&features, record.bytes + kZvInfoFeaturesOffset, sizeof features);
  if (features == nullptr) return 0;
  uint32_t valid;
  std::memcpy(&valid, features, 4);
  // The leading 32-bit word must be 0 for the feature bytes to count; with any other value the
  // answer is 0 even if the RDRAND bit is set.
  return valid == 0 && (features[kZvFeatureRdrandByte] & kZvFeatureRdrandBit) != 0 ? 1 : 0;
}

uint64_t processWord(void* c) {
  InfoRecord record{};
  zvsysinfo(table(c), kZvInfoClassProcess, &record, kZvInfoProcessWord);
  uint64_t word;
  std::memcpy(&word, record.bytes + kZvInfoProcessWordOffset, 8);
  return word;
}

uint64_t taskWord(void* c) {
  ZvTask* task = zvcurrenttask(table(c));
  // Without a current task the word is 0, and a clock seed then rests on the time and the process
  // word.
  return task != nullptr ? task->seedword : 0;
}

uint32_t transcode(void* c, const char* source, int64_t sourceBytes, char16_t* destination, int64_t destinationBytes,
                   int64_t* producedBytes) {
  ZvLocale** context = table(c)->defaultcontext;
  // Each pointer is tested before the next is followed. A missing link falls back to the built-in
  // Latin-1 widening, so conversion does not depend on a default context being present.
  if (context == nullptr || *context == nullptr || (*context)->transcoder == nullptr)
    return zvnr::builtinhost().transcode(nullptr, source, sourceBytes, destination, destinationBytes, producedBytes);
  return zvtranscode((*context)->transcoder, source, sourceBytes, destination, destinationBytes, producedBytes);
}

void* poolAlloc(void*, ZvPool* pool, size_t bytes, uint32_t flags) { return zvpoolalloc(pool, bytes, flags); }

// The single table behind zvnrhost: a later call with another host overwrites it in place, so
// references already obtained from host() see the new host.
zvnr::HostServices gServices;

// Services on whatever table the frame holds (context null).
const zvnr::HostServices kFrameServices = {nullptr,  optionTest, optionGet,   optionSet, messages,  issue,    print,
                                           elapsed,  rdrandFlag, processWord, taskWord,  transcode, poolAlloc};

}  // namespace

namespace zvnr {
// The functions in the table use ombhost() without a null test of their own, so kFrameServices is
// offered only once that pointer is set.
const HostServices* framehost() { return ombhost() != nullptr ? &kFrameServices : nullptr; }
}  // namespace zvnr

void zvnrhost(ZvHost* host) {
  if (host == nullptr) {
    zvnr::sethost(nullptr);
    return;
  }
  gServices = {host,    optionTest, optionGet,   optionSet, messages,  issue,    print,
               elapsed, rdrandFlag, processWord, taskWord,  transcode, poolAlloc};
  // Installed last, after the fields are filled, because sethost publishes the pointer to other
  // threads.
  zvnr::sethost(&gServices);
}

}  // namespace omb
