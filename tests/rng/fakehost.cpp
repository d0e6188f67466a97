/*
 * Stands in for the host's service table in tests, with options, messages, printed lines and pool
 * memory held in a FakeHost object. Its constructor installs the table and its destructor puts
 * back the one that sethost returned, so nested instances must end in reverse order of creation.
 * The callbacks receive that object as their context pointer; clock and rdrand queries go to the
 * built-in host unless the test scripts them.
 */
#include "fakehost.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include "buildpaths.h"

namespace omb::testing {
namespace {

FakeHost* self(void* c) { return static_cast<FakeHost*>(c); }
std::u16string key(const char16_t* name, int64_t length) { return std::u16string(name, static_cast<size_t>(length)); }

int optionTest(void* c, const char16_t* name, int64_t length) { return self(c)->options.count(key(name, length)) ? 1 : 0; }

uint32_t optionGet(void* c, const char16_t* name, int64_t length, int type, void* value, uint64_t* size) {
  FakeHost* h = self(c);
  // A nonzero failGet is returned before the lookup, so even an absent option reports that code.
  if (h->failGet != 0) return h->failGet;
  auto it = h->options.find(key(name, length));
  if (it == h->options.end()) return zvnr::kOptAbsent;
  const FakeHost::Value& v = it->second;
  // The requested type must match the stored alternative; nothing is converted, so an integer
  // option read as a double ends at kOptOtherType.
  if (type == zvnr::kOptDouble && std::holds_alternative<double>(v)) {
    std::memcpy(value, &std::get<double>(v), 8);
    *size = 8;
    return 0;
  }
  if (type == zvnr::kOptInteger && std::holds_alternative<int64_t>(v)) {
    std::memcpy(value, &std::get<int64_t>(v), 8);
    *size = 8;
    return 0;
  }
  if (type == zvnr::kOptText && std::holds_alternative<std::u16string>(v)) {
    const std::u16string& t = std::get<std::u16string>(v);
    // On entry *size is the buffer's capacity in bytes, on return the bytes copied. Longer text is
    // cut and no terminator is added: three characters into 4 bytes give two characters.
    uint64_t bytes = std::min<uint64_t>(*size, t.size() * 2);
    std::memcpy(value, t.data(), bytes);
    *size = bytes;
    return 0;
  }
  return zvnr::kOptOtherType;
}

uint32_t optionSet(void* c, const char16_t* name, int64_t length, int type, const void* value, uint64_t size) {
  FakeHost* h = self(c);
  auto k = key(name, length);
  auto it = h->options.find(k);
  FakeHost::Value v;
  if (type == zvnr::kOptDouble) {
    double d;
    std::memcpy(&d, value, 8);
    v = d;
  } else if (type == zvnr::kOptInteger) {
    int64_t i;
    std::memcpy(&i, value, 8);
    v = i;
  } else {
    v = std::u16string(static_cast<const char16_t*>(value), size / 2);
  }
  // An existing option keeps its type: a set with another type is refused before the store,
  // leaving the old value.
  if (it != h->options.end() && it->second.index() != v.index()) return zvnr::kOptOtherType;
  h->options[k] = v;
  return 0;
}

ZvMessages* messagesOf(void* c) {
  // The handle is only a non-null token and must not be dereferenced as a ZvMessages; issue and
  // print work from the context pointer instead.
  return self(c)->hasMessageObject ? reinterpret_cast<ZvMessages*>(c) : nullptr;
}

uint32_t issue(void* c, ZvMessages*, int level, uint32_t number, va_list inserts) {
  std::string text;
  // A number without a catalogue entry is still recorded, with empty text.
  auto it = FakeHost::catalogue().find(number);
  if (it != FakeHost::catalogue().end()) {
    char buffer[1024];
    std::vsnprintf(buffer, sizeof buffer, it->second.c_str(), inserts);
    text = buffer;
  }
  self(c)->messages.push_back({level, number, text});
  return 0;
}

uint32_t print(void* c, ZvMessages*, int level, const char* text) {
  self(c)->lines.emplace_back(level, text);
  return 0;
}

void elapsed(void* c, double* a, double* b) {
  FakeHost* h = self(c);
  if (h->scriptedClock) {
    *a = h->clockValue;
    *b = 0.0;
    // The clock advances after each reading: value 10 with step 2 reads 10, then 12.
    h->clockValue += h->clockStep;
    return;
  }
  zvnr::builtinhost().elapsed(nullptr, a, b);
}

int rdrandFlag(void* c) {
  int r = self(c)->rdrand;
  return r < 0 ? zvnr::builtinhost().rdrandFlag(nullptr) : r;
}
uint64_t processWord(void*) { return 0x1234567u; }
uint64_t taskWord(void*) { return 0x89ABCDEFu; }
uint32_t transcode(void* c, const char* s, int64_t n, char16_t* d, int64_t cap, int64_t* produced) {
  return zvnr::builtinhost().transcode(c, s, n, d, cap, produced);
}
void* poolAlloc(void* c, ZvPool*, size_t bytes, uint32_t) {
  // Blocks come zeroed and live until the FakeHost is destroyed.
  void* p = std::calloc(1, bytes);
  self(c)->allocations.push_back(p);
  return p;
}

}  // namespace

FakeHost::FakeHost() {
  // The initialisers are positional and must follow the member order of the services struct.
  services = {this,     optionTest,  optionGet,   optionSet, messagesOf, issue,    print,
              elapsed,  rdrandFlag,  processWord, taskWord,  transcode,  poolAlloc};
  previous = zvnr::sethost(&services);
}

FakeHost::~FakeHost() {
  zvnr::sethost(previous);
  for (void* p : allocations) std::free(p);
}

std::vector<FakeHost::Message> FakeHost::with(uint32_t number) const {
  std::vector<Message> out;
  for (const auto& m : messages)
    if (m.number == number) out.push_back(m);
  return out;
}

std::vector<uint32_t> FakeHost::numbers() const {
  std::vector<uint32_t> out;
  for (const auto& m : messages) out.push_back(m.number);
  return out;
}

const std::map<uint32_t, std::string>& FakeHost::catalogue() {
  static const std::map<uint32_t, std::string> texts = [] {
    std::map<uint32_t, std::string> t;
    std::ifstream in(std::string(OMBRIX_SOURCE_DIR) + "/host/messages/rng.msg");
    std::string line;
    while (std::getline(in, line)) {
      auto tab = line.find('\t');
      if (tab == std::string::npos) continue;
      // The host writes 8-bit text as %hs; the C library reads it as %s.
      std::string text = line.substr(tab + 1);
      // Dropping the character after the match turns %hs into %s and %*hs into %*s.
      for (const char* form : {"%hs", "*hs"})
        for (size_t at; (at = text.find(form)) != std::string::npos;) text.erase(at + 1, 1);
      // The key before the tab is hexadecimal, so 1F is stored as 31.
      t[static_cast<uint32_t>(std::stoul(line.substr(0, tab), nullptr, 16))] = text;
    }
    return t;
  }();
  return texts;
}

ZvPool* fakepool() {
  static int marker;
  return reinterpret_cast<ZvPool*>(&marker);
}

}  // namespace omb::testing
