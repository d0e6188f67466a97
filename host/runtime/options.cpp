// Named options: a process-wide store of typed values (double, 64-bit
// integer, UTF-16 text) keyed by exact UTF-16 names.  Seeded from the
// environment ("OSENV.X" holds variable X as text) and with
// "host.cpucorecount", the number of online processors; the front end adds
// "name=value" assignments from its command line.
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <variant>

#include "hostimpl.h"

// Keeps options in one map that fills itself on first use, with each read or write of the map done
// under its mutex. Callers reach it through `seeded()`, which seeds if needed and gives its lock
// back, so they lock again for their own work. Two ways of writing differ: `hostnamevalueset`
// refuses to change the type of an existing option, while `put`, behind the other setters,
// replaces value and type alike. A reset drops everything set since and seeds anew.
extern char** environ;

namespace ombhost {
namespace {

using Value = std::variant<double, int64_t, std::u16string>;

struct Store {
  std::mutex mutex;
  std::map<std::u16string, Value> values;
  bool seeded = false;
};

Store& store() {
  static Store s;
  return s;
}

int32_t valuetype(const Value& v) {
  if (std::holds_alternative<double>(v)) return omb::kZvTypeDouble;
  if (std::holds_alternative<int64_t>(v)) return omb::kZvTypeInt;
  return omb::kZvTypeText;
}

void seed(Store& s) {  // under s.mutex
  s.values.clear();
  long cores = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf gives -1 when it cannot tell, so the count stored is at least 1.
  s.values[u"host.cpucorecount"] = static_cast<int64_t>(cores > 0 ? cores : 1);
  for (char** env = environ; env != nullptr && *env != nullptr; ++env) {
    const char* eq = std::strchr(*env, '=');
    // Skips an entry with no '=' or with an empty name. "A=b=c" splits at the first '=', giving
    // OSENV.A the text "b=c".
    if (eq == nullptr || eq == *env) continue;
    std::u16string name = u"OSENV." + hostutf16(std::string_view(*env, static_cast<size_t>(eq - *env)));
    s.values[name] = hostutf16(eq + 1);
  }
  s.seeded = true;
}

// The lock ends on return and the mutex is not recursive, so this must not be called with
// `s.mutex` held.
Store& seeded() {
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.seeded) seed(s);
  return s;
}

void put(std::u16string_view name, Value v) {
  // Seeding has to come first: `seed` clears the map, so a value stored before it would be lost at
  // the next access.
  Store& s = seeded();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.values[std::u16string(name)] = std::move(v);
}

}  // namespace

uint8_t hostoptionisset(ZvHost*, const char16_t* name, int64_t len) {
  if (name == nullptr) return 0;
  std::u16string key(name, static_cast<size_t>(hostwlen(name, len)));
  Store& s = seeded();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.values.count(key) != 0 ? 1 : 0;
}

// `*size` counts bytes, not characters: capacity on entry, the value's length on return. When the
// capacity is too small nothing is copied and `*size` becomes the length needed; `buf` must be
// non-null even then. No conversion is done, so asking for an integer as a double gives
// kZvWrongType.
ZvStatus hostnamevalueget(ZvHost*, const char16_t* name, int64_t len, int32_t type, void* buf,
                          int64_t* size) {
  if (name == nullptr || buf == nullptr || size == nullptr) return omb::kZvBadArgument;
  if (type != omb::kZvTypeDouble && type != omb::kZvTypeInt && type != omb::kZvTypeText)
    return omb::kZvWrongType;
  std::u16string key(name, static_cast<size_t>(hostwlen(name, len)));
  Store& s = seeded();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.values.find(key);
  if (it == s.values.end()) return omb::kZvNotFound;
  if (valuetype(it->second) != type) return omb::kZvWrongType;
  if (type == omb::kZvTypeText) {
    const auto& text = std::get<std::u16string>(it->second);
    int64_t bytes = static_cast<int64_t>(text.size() * sizeof(char16_t));
    if (*size < bytes) {
      *size = bytes;
      return omb::kZvBadArgument;
    }
    std::memcpy(buf, text.data(), static_cast<size_t>(bytes));
    // The terminator is written only when it fits and is never counted: "abc" needs 6 bytes, gets
    // a terminator from 8 up, and reports 6 either way.
    if (*size >= bytes + 2) static_cast<char16_t*>(buf)[text.size()] = 0;
    *size = bytes;
    return omb::kZvOk;
  }
  if (*size < 8) {
    *size = 8;
    return omb::kZvBadArgument;
  }
  if (type == omb::kZvTypeDouble) std::memcpy(buf, &std::get<double>(it->second), 8);
  else std::memcpy(buf, &std::get<int64_t>(it->second), 8);
  *size = 8;
  return omb::kZvOk;
}

ZvStatus hostnamevalueset(ZvHost*, const char16_t* name, int64_t len, int32_t, int32_t type,
                          const void* value, int64_t size, uint64_t, uint64_t) {
  if (name == nullptr || value == nullptr || size < 0) return omb::kZvBadArgument;
  Value v;
  if (type == omb::kZvTypeDouble || type == omb::kZvTypeInt) {
    if (size < 8) return omb::kZvBadArgument;
    if (type == omb::kZvTypeDouble) {
      double d;
      std::memcpy(&d, value, 8);
      v = d;
    } else {
      int64_t i;
      std::memcpy(&i, value, 8);
      v = i;
    }
  } else if (type == omb::kZvTypeText) {
    // `size` is in bytes; an odd last byte is dropped, so 7 bytes give 3 characters.
    v = std::u16string(static_cast<const char16_t*>(value), static_cast<size_t>(size) / 2);
  } else {
    return omb::kZvWrongType;
  }
  std::u16string key(name, static_cast<size_t>(hostwlen(name, len)));
  Store& s = seeded();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.values.find(key);
  if (it != s.values.end() && valuetype(it->second) != type) return omb::kZvWrongType;
  s.values[key] = std::move(v);
  return omb::kZvOk;
}

// The names read by the program or the library: the processor count that
// caps the sparse solver's threads, the random-number generator's seed, and
// the settings of the generator otherwise taken from the environment.
constexpr std::string_view kKnownOptions[] = {
    "host.cpucorecount",           "zvbug.RNGSEED",
    "OSENV.OMBRIX_RNG_METHOD",     "OSENV.OMBRIX_RNG_DEBUG",
    "OSENV.OMBRIX_RNG_SEVERITY",   "OSENV.OMBRIX_RNG_MESSAGES",
    "OSENV.OMBRIX_RNG_NOTE_LIMIT", "OSENV.OMBRIX_RNG_ERROR_LIMIT",
};

bool hostknownoption(std::string_view name) {
  for (std::string_view known : kKnownOptions)
    if (name == known) return true;
  return false;
}

std::string hostknownoptions() {
  std::string list;
  for (std::string_view known : kKnownOptions) {
    if (!list.empty()) list += ", ";
    list += known;
  }
  return list;
}

// The text decides the type: integer first, then double, else text, and a number must use up the
// whole text. "n=42" is an integer; "n=4.5" stops at the '.' as an integer and becomes a double;
// "n=4x" and "n=" are text. An integer too large for 64 bits falls through to double.
bool hostsetoptionarg(std::string_view assignment) {
  size_t eq = assignment.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  std::u16string name = hostutf16(assignment.substr(0, eq));
  std::string_view text = assignment.substr(eq + 1);
  const char* first = text.data();
  const char* last = text.data() + text.size();
  int64_t i = 0;
  auto ri = std::from_chars(first, last, i);
  if (!text.empty() && ri.ec == std::errc() && ri.ptr == last) {
    put(name, i);
    return true;
  }
  double d = 0;
  auto rd = std::from_chars(first, last, d);
  if (!text.empty() && rd.ec == std::errc() && rd.ptr == last) {
    put(name, d);
    return true;
  }
  put(name, hostutf16(text));
  return true;
}

void hostsetoptionint(std::u16string_view name, int64_t value) { put(name, value); }
void hostsetoptiondouble(std::u16string_view name, double value) { put(name, value); }
void hostsetoptiontext(std::u16string_view name, std::u16string_view value) {
  put(name, std::u16string(value));
}

// Removing an absent name does nothing. A seeded name stays gone until `hostresetoptions`, because
// the store still counts as seeded.
void hostremoveoption(std::u16string_view name) {
  Store& s = seeded();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.values.erase(std::u16string(name));
}

void hostresetoptions() {
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  seed(s);
}

}  // namespace ombhost
