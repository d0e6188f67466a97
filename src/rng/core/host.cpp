// Built-in host services and the switch between them and an installed host.
#include "rng/core/host.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <unistd.h>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace omb::zvnr {
namespace {

// Answers each host service without a host, and chooses the service table that the library uses.
// The built-in table reports that no option is set and no message object exists, and takes clock,
// processor and identity values from the operating system, CPUID and the C++ library. Callers
// fetch a table through host() and pass its context back to its functions. One atomic pointer
// holds the installed table, and sethost changes nothing else.
int noOptionTest(void*, const char16_t*, int64_t) { return 0; }
// kOptAbsent, unlike a failure status, makes the option readers return their fallbacks without
// reporting an error.
uint32_t noOptionGet(void*, const char16_t*, int64_t, int, void*, uint64_t*) { return kOptAbsent; }
uint32_t noOptionSet(void*, const char16_t*, int64_t, int, const void*, uint64_t) { return 0; }
ZvMessages* noMessages(void*) { return nullptr; }
uint32_t noIssue(void*, ZvMessages*, int, uint32_t, va_list) { return 0; }
uint32_t noPrint(void*, ZvMessages*, int, const char*) { return 0; }

void processElapsed(void*, double* a, double* b) {
  using namespace std::chrono;
  *a = duration<double>(steady_clock::now().time_since_epoch()).count();
  *b = 0.0;
}

// The feature bit is asked once: CPUID is slow under virtualisation and the
// answer cannot change while the process runs.
int cpuRdrand(void*) {
  static const int answer = [] {
#if defined(__x86_64__) || defined(__i386__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Zero means the processor does not offer leaf 1, so ecx holds no feature bits to test.
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return 0;
    return (ecx & bit_RDRND) != 0 ? 1 : 0;
#else
    return 0;
#endif
  }();
  return answer;
}

uint64_t processIdentity(void*) {
  using namespace std::chrono;
  return (static_cast<uint64_t>(getpid()) << 32) ^
         static_cast<uint64_t>(system_clock::now().time_since_epoch().count());
}

uint64_t threadIdentity(void*) { return std::hash<std::thread::id>{}(std::this_thread::get_id()); }

uint32_t widenLatin1(void*, const char* source, int64_t sourceBytes, char16_t* destination, int64_t destinationBytes,
                     int64_t* producedBytes) {
  int64_t n = 0;
  // The room test counts the next unit in full: 3 source bytes into 5 destination bytes convert 2
  // characters and report 4 bytes.
  for (; n < sourceBytes && (n + 1) * 2 <= destinationBytes; ++n)
    destination[n] = static_cast<char16_t>(static_cast<unsigned char>(source[n]));
  *producedBytes = n * 2;
  return 0;
}

void* noPool(void*, ZvPool*, size_t, uint32_t) { return nullptr; }

const HostServices kBuiltin = {nullptr,      noOptionTest,    noOptionGet,    noOptionSet,
                               noMessages,   noIssue,         noPrint,        processElapsed,
                               cpuRdrand,    processIdentity, threadIdentity, widenLatin1,
                               noPool};

// Holds a bare pointer: an installed table must stay alive until it is replaced.
std::atomic<const HostServices*> gInstalled{nullptr};

}  // namespace

const HostServices& builtinhost() { return kBuiltin; }

const HostServices& host() {
  // Acquire pairs with the release in sethost, so a table filled before it was installed is seen
  // complete.
  const HostServices* installed = gInstalled.load(std::memory_order_acquire);
  if (installed != nullptr) return *installed;
  const HostServices* frame = framehost();
  return frame != nullptr ? *frame : kBuiltin;
}

const HostServices* sethost(const HostServices* services) {
  return gInstalled.exchange(services, std::memory_order_acq_rel);
}

}  // namespace omb::zvnr
