// Streams: generator selection by name (with aliases, the named option and the
// MTHYBRID default), opening a stream (family, seed, stream number, messages)
// and reseeding it.
#include <cmath>
#include <cstring>

#include "rng/core/common.h"
#include "rng/core/host.h"

namespace omb {
namespace {

using Installer = void (*)(ZvnrMethod*);

// Several names can share one installer. zvnrselect compares the install pointer rather than the
// name, so a check on one installer covers each of its aliases.
struct FamilyName {
  const char16_t* name;
  Installer install;
};

// Accepted names and aliases, grouped by first letter in the order tried.
const FamilyName kNames[] = {
    {u"FRY2X32", zvnr::installfry2x32},      {u"FRY2X64", zvnr::installfry2x64},
    {u"FRY4X64", zvnr::installfry4x64},      {u"HARD", zvnr::installrdrand},
    {u"HARDWARE", zvnr::installrdrand},      {u"MH3", zvnr::installmh3},
    {u"MT", zvnr::installmt64},              {u"MT1998", zvnr::installmt1998},
    {u"MT2002", zvnr::installmt32},          {u"MT32", zvnr::installmt32},
    {u"MT64", zvnr::installmt64},            {u"MTHYBRID", zvnr::installmthybrid},
    {u"PCG", zvnr::installpcg64i},           {u"PCG32I", zvnr::installpcg32i},
    {u"PCG64I", zvnr::installpcg64i},        {u"RANMCG", zvnr::installranmcg},
    {u"RDRAND", zvnr::installrdrand},        {u"SUBKEY32", zvnr::installsubkey32},
    {u"SUBKEY64", zvnr::installsubkey64},    {u"TF", zvnr::installfry4x64},
    {u"TF2", zvnr::installfry2x64},          {u"TF4", zvnr::installfry4x64},
    {u"THREEFRY", zvnr::installfry4x64},     {u"THREEFRY2X32", zvnr::installfry2x32},
    {u"THREEFRY2X64", zvnr::installfry2x64}, {u"THREEFRY4X64", zvnr::installfry4x64},
    {u"TRNG", zvnr::installrdrand},          {u"XOR64", zvnr::installxor64},
    {u"XOR128", zvnr::installxor128},        {u"XOR1024", zvnr::installxor1024},
    {u"XOR4096", zvnr::installxor4096},      {u"XORGENS", zvnr::installxorgens},
};

const char16_t kMethodOption[] = u"OSENV.OMBRIX_RNG_METHOD";

// MTHYBRID is installed on errors too, so the caller gets a usable method along with a nonzero
// status. Status 0 means no name was given and the default is a normal result.
uint32_t fallback(ZvnrMethod* method, uint32_t status) {
  zvnr::installmthybrid(method);
  return status;
}

// Double to unsigned 64 bits for values already known to be whole and >= 0.
uint64_t wholeu64(double v) { return v >= zvnr::kTwo64 ? UINT64_MAX : static_cast<uint64_t>(v); }

struct Label {
  char text[80];
  explicit Label(const char16_t* wide) { zvnr::u16toutf8(wide, zvnr::u16len(wide), text, sizeof text); }
};

// The first problem is kept. A later one still sends its message but does not replace the status.
void setstatus(ZvnrStream* s, uint32_t status) {
  if (s->status == 0) s->status = status;
}

}  // namespace

// Length counts source bytes, while the return value counts UTF-16 units. The destination must
// hold length units, which is enough because UTF-8 never needs fewer bytes than UTF-16 needs
// units.
int64_t zvnrnameutf16(const char* source, char16_t* destination, int64_t length) {
  const auto& h = zvnr::host();
  int64_t produced = 0;
  uint32_t status = h.transcode(h.context, source, length, destination, 2 * length, &produced);
  if (status != 0) zvnr::issuedirect(4, status);
  return produced / 2;
}

// Flag bit 0 says the name is UTF-16, otherwise it is bytes to be converted. A negative length
// means the name is zero-terminated. Only outer spaces are trimmed: "  MT64 " has n = 6 after the
// tail and first = 2, which leaves 4 characters.
uint32_t zvnrselect(const void* name, int64_t length, ZvnrMethod* method, uint64_t flags) {
  if (method == nullptr) return 0;
  char16_t wide[16] = {};
  int64_t chars = 0;
  // ---- trimmed requested name ----
  if (flags & 1u) {
    const char16_t* text = static_cast<const char16_t*>(name);
    int64_t n = text == nullptr ? 0 : (length < 0 ? zvnr::u16len(text) : length);
    while (n > 0 && text[n - 1] == u' ') --n;
    int64_t first = 0;
    while (first < n && text[first] == u' ') ++first;
    // At most 15 characters may remain, because wide has 16 places and the terminator needs one.
    if (n - first >= 16) return fallback(method, kZvnrBadName);
    chars = n - first;
    if (chars > 0) std::memcpy(wide, text + first, static_cast<size_t>(chars) * 2);
  } else {
    const char* text = static_cast<const char*>(name);
    int64_t n = text == nullptr ? 0 : (length < 0 ? static_cast<int64_t>(std::strlen(text)) : length);
    while (n > 0 && text[n - 1] == ' ') --n;
    int64_t first = 0;
    while (first < n && text[first] == ' ') ++first;
    if (n - first >= 16) return fallback(method, kZvnrBadName);
    if (n - first > 0) chars = zvnrnameutf16(text + first, wide, n - first);
  }
  // ---- no name: the named option, else the default ----
  if (chars == 0) {
    // The option's value goes through the same table as a requested name, so it accepts the same
    // aliases and can fail in the same ways.
    chars = zvnrtget(kMethodOption, -1, wide, 15);
    if (chars == 0) return fallback(method, 0);
  }
  wide[chars] = 0;
  // ---- dispatch ----
  Installer install = nullptr;
  for (const FamilyName& f : kNames) {
    if (zvnr::u16upper(f.name[0]) != zvnr::u16upper(wide[0])) continue;
    if (zvnr::u16equalnocase(f.name, zvnr::u16len(f.name), wide, chars)) {
      install = f.install;
      break;
    }
  }
  if (install == nullptr) return fallback(method, kZvnrBadName);
  // The check comes before the install, so a processor without the instruction ends up with
  // MTHYBRID and a status instead of a hardware method.
  if (install == zvnr::installrdrand && !zvnrrdrandok()) return fallback(method, kZvnrNoRdrand);
  install(method);
  return 0;
}

// Problems with the family, seed or stream number do not stop the opening. They are recorded in
// status, the stream is still seeded at the end, and the caller must look at the returned value.
uint32_t zvnropen(ZvnrStream* s) {
  if (s == nullptr) return kZvnrOutOfMemory;
  s->magic = kZvnrStreamMagic;
  s->status = 0;
  s->gaveUp = 0;
  if (s->messages == nullptr) {
    const auto& h = zvnr::host();
    s->messages = h.messages(h.context);
  }
  if (s->method == nullptr) s->method = &s->embeddedMethod;
  ZvnrMethod* m = s->method;

  // ---- installation (a reopened stream keeps its family) ----
  if (s->requestedName != static_cast<const void*>(m->name)) {
    // The request is saved first because requestedName then serves as the marker that the test
    // above compares with m->name.
    const void* requested = s->requestedName;
    s->requestedName = m->name;
    // A name given by the caller asks for the seed note (bit 2, value 4) and clears the mark that
    // it was already issued (bit 1, value 2). A family from the option or the default does not ask
    // for it.
    if (requested != nullptr) {
      s->options |= 4u;
      s->options &= ~2ull;
    }
    // Even when this returns an error, a method has been installed, so the slots read below are
    // those of the fallback.
    s->status = zvnrselect(requested, -1, m, s->options);
    s->draw = m->uniform;
    s->stateBytes = m->stateSize != nullptr ? m->stateSize() : 0;
    std::memcpy(s->methodName, m->wideName, sizeof s->methodName);
    s->ready = 0;
  }
  Label family(s->methodName);

  // ---- seed ----
  double x = s->seedValue;
  // A missing value counts as 0, meaning "not given", and is written back so that a later open
  // sees 0 as well.
  if (zvnr::isMissing(x)) s->seedValue = x = 0.0;
  if (m->capabilities & (kZvnrCapSeed32 | kZvnrCapSeed64)) {
    // A nonzero seedValue replaces the integer seed, while 0 leaves a seed set directly in place.
    // If the result is still 0, a default of the generator's width is drawn. The message below is
    // for given seeds that were changed: 2.5 can never equal a whole seed, so it is reported when
    // it maps to a nonzero one.
    if (x != 0.0) s->seed = wholeu64(zvnrseedmap(x, m->seedLimit));
    if (s->seed == 0) {
      s->seed = m->outputBits <= 32 ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(zvnrseed31())))
                                    : zvnrseed64();
    } else if (x != 0.0 && x != static_cast<double>(s->seed)) {
      zvnrmsg(3, kZvnrMsgSeedMapped, x, static_cast<unsigned long long>(m->seedLimit), family.text,
              static_cast<unsigned long long>(s->seed), static_cast<unsigned long long>(s->seed));
    }
  } else if (x != 0.0 || s->seed != 0) {
    setstatus(s, kZvnrSeedIgnored);
    zvnrmsg(3, kZvnrMsgSeedIgnored, x != 0.0 ? x : static_cast<double>(s->seed), family.text);
  }

  // ---- stream number ----
  double y = s->streamValue;
  if (zvnr::isMissing(y)) s->streamValue = y = 0.0;
  if (m->capabilities & (kZvnrCapStream32 | kZvnrCapStream64)) {
    // The last test is needed when the limit is UINT64_MAX, which becomes 2^64 as a double. A
    // value of exactly 2^64 is then not greater than the limit, yet does not fit in 64 bits.
    if (y < 0.0 || y > static_cast<double>(m->streamLimit) || y != std::floor(y) || y >= zvnr::kTwo64) {
      setstatus(s, kZvnrStreamRange);
      zvnrmsg(4, kZvnrMsgStreamValue, y, static_cast<unsigned long long>(m->streamLimit), family.text);
    } else {
      if (y != 0.0) s->streamNumber = wholeu64(y);
      // This integer test covers numbers set directly and values the double test lets through.
      // With a limit of 2^63 - 1, which rounds to 2^63, y = 2^63 passes above and is caught here.
      if (s->streamNumber > m->streamLimit) {
        setstatus(s, kZvnrStreamRange);
        zvnrmsg(4, kZvnrMsgStreamLimit, static_cast<unsigned long long>(s->streamNumber),
                static_cast<unsigned long long>(m->streamLimit), family.text);
      }
    }
  } else if (y != 0.0 || s->streamNumber != 0) {
    setstatus(s, kZvnrNoStreams);
    zvnrmsg(3, kZvnrMsgStreamIgnored, y != 0.0 ? y : static_cast<double>(s->streamNumber), family.text);
  }

  // ---- seed note ----
  if ((s->options & 4u) && !(s->options & 2u)) {
    s->options |= 2u;
    const char* label = (m->capabilities & kZvnrCapDescription) ? m->description : m->name;
    auto seed = static_cast<unsigned long long>(s->seed);
    auto stream = static_cast<unsigned long long>(s->streamNumber);
    if (s->streamNumber == 0 && s->seed == 0)
      zvnrmsg(2, kZvnrMsgSeedNote, label);
    else if (s->streamNumber == 0)
      zvnrmsg(2, kZvnrMsgSeedNoteSeed, label, seed, seed);
    else
      zvnrmsg(2, kZvnrMsgSeedNoteStream, label, seed, seed, stream, stream);
  }
  zvnrreseed(s);
  return s->status;
}

// Restarts the sequence from the stored seed, position and stream number. The seed must go in
// first because the other slots modify the seeded state. In the twister families both rehash it,
// so swapping position and stream would give different numbers. Status is not cleared, so earlier
// problems are returned again.
uint32_t zvnrreseed(ZvnrStream* s) {
  if (s == nullptr) return kZvnrOutOfMemory;
  ZvnrMethod* m = s->method;
  if (m != nullptr) {
    const bool narrow = m->outputBits <= 32;
    const uint64_t caps = m->capabilities;
    void* st = s->state;
    if (caps & (kZvnrCapSeed32 | kZvnrCapSeed64)) {
      if (narrow)
        m->seed32(st, static_cast<uint32_t>(s->seed));
      else
        m->seed64(st, s->seed);
    }
    const bool streams = (caps & (kZvnrCapStream32 | kZvnrCapStream64)) != 0;
    if (caps & (kZvnrCapPosition32 | kZvnrCapPosition64)) {
      if (narrow)
        m->position32(st, static_cast<uint32_t>(s->position));
      else
        m->position64(st, s->position);
      if (streams) {
        if (narrow)
          m->stream32(st, static_cast<uint32_t>(s->streamNumber));
        else
          m->stream64(st, s->streamNumber);
      }
    } else if (streams) {
      // No positions: the stream number and the position share one word.
      const uint64_t limit = narrow ? 1023u : 1048575u;
      if (s->streamNumber > limit) {
        Label family(s->methodName);
        setstatus(s, kZvnrStreamRange);
        zvnrmsg(4, kZvnrMsgStreamLimit, static_cast<unsigned long long>(s->streamNumber),
                static_cast<unsigned long long>(limit), family.text);
      }
      if (narrow)
        m->stream32(st, static_cast<uint32_t>((s->streamNumber << 21) | s->position));
      else
        m->stream64(st, (s->streamNumber << 43) | s->position);
    }
  }
  // Values cached from the old sequence must not appear in the new one.
  zvnr::resetvariatecaches(s);
  s->ready = 1;
  return s->status;
}

}  // namespace omb
