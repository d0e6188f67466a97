// System information (host entry 33): the clock, the processor's features and
// a word that differs between processes.
#include <cpuid.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "hostimpl.h"

namespace ombhost {
namespace {

double monotonicseconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Taken when the library first asks, or at start-up through the table.
const double g_start = monotonicseconds();

struct FeatureRecord {
  unsigned char bytes[omb::kZvFeatureRecordBytes];
};

const FeatureRecord* features() {
  static FeatureRecord record = [] {
    FeatureRecord r{};
    // +0 (u32) stays 0: the record is valid.
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & (1u << 30)) != 0)
      r.bytes[omb::kZvFeatureRdrandByte] |= omb::kZvFeatureRdrandBit;
    return r;
  }();
  return &record;
}

uint64_t processword() {
  static uint64_t word = [] {
    auto ns = static_cast<uint64_t>(
        std::chrono::system_clock::now().time_since_epoch().count());
    return static_cast<uint64_t>(getpid()) ^ ns;
  }();
  return word;
}

}  // namespace

ZvStatus hostsysinfo(int32_t cls, void* record, uint32_t request) {
  if (record == nullptr) return omb::kZvBadArgument;
  auto* bytes = static_cast<unsigned char*>(record);
  if (cls == omb::kZvInfoClassTime && request == omb::kZvInfoElapsed) {
    double now = monotonicseconds();
    std::memcpy(bytes, &now, 8);
    std::memcpy(bytes + 8, &g_start, 8);
    return omb::kZvOk;
  }
  if (cls == omb::kZvInfoClassTime && request == omb::kZvInfoFeatures) {
    const FeatureRecord* f = features();
    std::memcpy(bytes + omb::kZvInfoFeaturesOffset, &f, sizeof f);
    return omb::kZvOk;
  }
  if (cls == omb::kZvInfoClassProcess && request == omb::kZvInfoProcessWord) {
    uint64_t w = processword();
    std::memcpy(bytes + omb::kZvInfoProcessWordOffset, &w, 8);
    return omb::kZvOk;
  }
  return omb::kZvBadArgument;
}

}  // namespace ombhost
