// Message objects and the message catalogue.
//
// The catalogue maps a message number to a UTF-16 template with printf
// directives for the message's inserts.  It is read from every *.msg file of
// the messages directory: one message a line, "0xNNNNNNNN<TAB>text"; blank
// lines and lines that begin with '#' are skipped.  A number the catalogue
// does not hold renders as "message 0xNNNNNNNN": without a template its
// inserts cannot be decoded, but the number is never lost.
//
// Issuing and writing are serialised by one mutex, so lines from different
// threads never interleave.  In test mode every issue and write is kept as a
// MessageRecord (level, number, inserts rendered one by one) instead of being
// printed.
#include <atomic>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <fstream>
#include <map>
#include <mutex>
#include <new>
#include <optional>

#include "hostimpl.h"

#ifndef OMBRIX_HOST_MESSAGES_DIR
#define OMBRIX_HOST_MESSAGES_DIR ""
#endif

namespace ombhost {
namespace {

struct Catalogue {
  std::mutex mutex;
  std::map<uint32_t, std::u16string> texts;
  bool loaded = false;
};

Catalogue& catalogue() {
  static Catalogue c;
  return c;
}

std::mutex g_output;  // serialises issuing, writing and the recorder
std::FILE* g_sink = nullptr;
std::atomic<int64_t> g_errors{0};  // error-level messages issued so far
std::map<uint32_t, int64_t> g_errorsbynumber;  // the same by message number; under g_output
bool g_recording = false;
std::vector<MessageRecord> g_records;
MessageView g_view;  // empty: every message as issued

struct MessagesImpl {
  ZvMessages pub{};
  bool isdefault = false;
};

std::string exedir() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  std::string s(path, static_cast<size_t>(n));
  size_t slash = s.rfind('/');
  return slash == std::string::npos ? std::string() : s.substr(0, slash);
}

bool isdir(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  closedir(d);
  return true;
}

// Loads into `texts`; returns the messages read or -1.
int loaddir(const std::string& dir, std::map<uint32_t, std::u16string>& texts,
            std::vector<std::string>* problems) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  std::vector<std::string> files;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".msg") == 0) files.push_back(name);
  }
  closedir(d);
  std::sort(files.begin(), files.end());  // a fixed order whatever the directory gives
  int count = 0;
  for (const std::string& file : files) {
    std::ifstream in(dir + "/" + file);
    std::string line;
    int lineno = 0;
    while (std::getline(in, line)) {
      ++lineno;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty() || line[0] == '#') continue;
      auto where = [&] { return file + ":" + std::to_string(lineno) + ": "; };
      size_t tab = line.find('\t');
      uint32_t number = 0;
      bool ok = tab != std::string::npos && tab > 2 && tab <= 10 && line[0] == '0' &&
                (line[1] == 'x' || line[1] == 'X');
      for (size_t k = 2; ok && k < tab; ++k) {
        char c = line[k];
        int v = c >= '0' && c <= '9' ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (v < 0) ok = false;
        else number = number * 16 + static_cast<uint32_t>(v);
      }
      if (!ok) {
        if (problems != nullptr) problems->push_back(where() + "not \"0xNNNNNNNN<TAB>text\"");
        continue;
      }
      if (texts.count(number) != 0) {
        if (problems != nullptr) problems->push_back(where() + "number given twice: " + line.substr(0, tab));
        continue;
      }
      texts[number] = hostutf16(std::string_view(line).substr(tab + 1));
      ++count;
    }
  }
  return count;
}

Catalogue& loadedcatalogue() {
  Catalogue& c = catalogue();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (!c.loaded) {
    c.loaded = true;
    // Beside the program in a build tree; under share/ombrix once installed
    // (the program in bin/); else the source tree's.
    const std::string beside = exedir() + "/messages";
    const std::string installed = exedir() + "/../share/ombrix/messages";
    const std::string dir = isdir(beside)      ? beside
                            : isdir(installed) ? installed
                                               : std::string(OMBRIX_HOST_MESSAGES_DIR);
    loaddir(dir, c.texts, nullptr);
  }
  return c;
}

std::u16string templateof(uint32_t number) {
  std::optional<std::u16string> t = hostcataloguetext(number);
  if (t) return *t;
  char text[32];
  std::snprintf(text, sizeof text, "message 0x%08x", number);
  return hostutf16(text);
}

// Renders a template with its inserts into a string.
std::u16string render(const std::u16string& fmt, va_list ap, std::vector<std::string>* inserts) {
  int64_t need = hostvformat(fmt.data(), static_cast<int64_t>(fmt.size()), nullptr, 0, ap);
  std::u16string out(static_cast<size_t>(need), u'\0');
  hostvformat(fmt.data(), static_cast<int64_t>(fmt.size()), out.data(), need, ap, inserts);
  return out;
}

const char* prefix(int32_t level) {
  switch (level) {
    case omb::kZvLevelError: return "ERROR: ";
    case omb::kZvLevelWarning: return "WARNING: ";
    case omb::kZvLevelNote: return "NOTE: ";
    default: return "";
  }
}

// Prints or records one rendered line.  Under g_output.
void emit(ZvMessages* object, int32_t level, uint32_t number, const std::u16string& text,
          std::vector<std::string> inserts) {
  if (level >= omb::kZvLevelError) {
    g_errors.fetch_add(1, std::memory_order_relaxed);
    ++g_errorsbynumber[number];
  }
  // The view may show a note or a warning at another level, or not at all;
  // an error is always shown as issued.
  if (g_view && level < omb::kZvLevelError) {
    level = std::min(g_view(level, number), omb::kZvLevelWarning);
    if (level < 0) return;
  }
  if (g_recording) {
    g_records.push_back(MessageRecord{object, level, number, std::move(inserts), hostutf8(text)});
    return;
  }
  std::FILE* sink = g_sink != nullptr ? g_sink : stdout;
  std::string line = prefix(level) + hostutf8(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), sink);
  std::fflush(sink);
}

// Copies a rendered text into a caller's buffer: at most cap characters, a
// terminator when there is room; *outlen = the whole length.
void deliver(const std::u16string& text, char16_t* buf, int64_t cap, int64_t* outlen) {
  int64_t n = static_cast<int64_t>(text.size());
  if (buf != nullptr && cap > 0) {
    int64_t k = std::min(n, cap);
    std::copy(text.begin(), text.begin() + k, buf);
    if (n < cap) buf[n] = 0;
  }
  if (outlen != nullptr) *outlen = n;
}

ZvStatus msgrelease(ZvMessages* m) {
  if (m == nullptr) return omb::kZvBadArgument;
  auto* impl = static_cast<MessagesImpl*>(m->head.hostdata);
  if (!impl->isdefault) delete impl;
  return omb::kZvOk;
}

ZvStatus msgformat(ZvMessages* m, const char16_t* fmt, int64_t len, char16_t* buf, int64_t cap,
                   int64_t* outlen, va_list ap) {
  if (m == nullptr || fmt == nullptr || (buf == nullptr && cap > 0)) return omb::kZvBadArgument;
  int64_t n = hostvformat(fmt, len, buf, cap, ap);
  if (outlen != nullptr) *outlen = n;
  return omb::kZvOk;
}

ZvStatus msgwrite(ZvMessages* m, int32_t level, const char16_t* text, int64_t len, va_list ap) {
  if (m == nullptr || text == nullptr) return omb::kZvBadArgument;
  std::vector<std::string> inserts;
  std::u16string fmt(text, static_cast<size_t>(hostwlen(text, len)));
  std::u16string line = render(fmt, ap, &inserts);
  std::lock_guard<std::mutex> lock(g_output);
  emit(m, level, 0, line, std::move(inserts));
  return omb::kZvOk;
}

ZvStatus msgtext(ZvMessages* m, uint32_t number, char16_t* buf, int64_t cap, int64_t* outlen,
                 va_list ap) {
  if (m == nullptr || (buf == nullptr && cap > 0)) return omb::kZvBadArgument;
  deliver(render(templateof(number), ap, nullptr), buf, cap, outlen);
  return omb::kZvOk;
}

ZvStatus msgissue(ZvMessages* m, int32_t level, uint32_t number, va_list ap) {
  if (m == nullptr) return omb::kZvBadArgument;
  std::vector<std::string> inserts;
  std::u16string line = render(templateof(number), ap, &inserts);
  std::lock_guard<std::mutex> lock(g_output);
  emit(m, level, number, line, std::move(inserts));
  return omb::kZvOk;
}

MessagesImpl* newmessages() {
  auto* m = new (std::nothrow) MessagesImpl;
  if (m == nullptr) return nullptr;
  m->pub.head.kind = kKindMessages;
  m->pub.head.hostdata = m;
  m->pub.release = msgrelease;
  m->pub.format = msgformat;
  m->pub.write = msgwrite;
  m->pub.text = msgtext;
  m->pub.issue = msgissue;
  return m;
}

}  // namespace

ZvMessages* hostnewmessagesentry(ZvHost*, const void*, uint64_t, const char16_t*) {
  MessagesImpl* m = newmessages();
  return m != nullptr ? &m->pub : nullptr;
}

ZvMessages* hostdefaultmessages() {
  static MessagesImpl* object = [] {
    MessagesImpl* m = newmessages();
    m->isdefault = true;
    return m;
  }();
  return &object->pub;
}

ZvStatus hostformatentry(ZvHost*, const omb::ZvFormatContext*, const char16_t* fmt, int64_t len,
                         char16_t* buf, int64_t cap, int64_t* outlen, uint64_t, va_list ap) {
  if (fmt == nullptr || (buf == nullptr && cap > 0)) return omb::kZvBadArgument;
  int64_t n = hostvformat(fmt, len, buf, cap, ap);
  if (outlen != nullptr) *outlen = n;
  return omb::kZvOk;
}

ZvStatus hostmsgtextentry(ZvHost*, const omb::ZvFormatContext*, uint32_t number, char16_t* buf,
                          int64_t cap, int64_t* outlen, va_list ap) {
  if (buf == nullptr && cap > 0) return omb::kZvBadArgument;
  deliver(render(templateof(number), ap, nullptr), buf, cap, outlen);
  return omb::kZvOk;
}

ZvStatus hostissue(ZvMessages* msgs, int32_t level, uint32_t number, ...) {
  if (msgs == nullptr) msgs = hostdefaultmessages();
  va_list ap;
  va_start(ap, number);
  ZvStatus s = msgs->issue(msgs, level, number, ap);
  va_end(ap);
  return s;
}

int64_t hosterrorcount() { return g_errors.load(std::memory_order_relaxed); }

int64_t hosterrorcount(uint32_t number) {
  std::lock_guard<std::mutex> lock(g_output);
  auto it = g_errorsbynumber.find(number);
  return it != g_errorsbynumber.end() ? it->second : 0;
}

void hostrecordmessages(bool on) {
  std::lock_guard<std::mutex> lock(g_output);
  g_recording = on;
  g_records.clear();
}

std::vector<MessageRecord> hostmessagerecords(ZvMessages* object) {
  std::lock_guard<std::mutex> lock(g_output);
  if (object == nullptr) return g_records;
  std::vector<MessageRecord> out;
  for (const MessageRecord& r : g_records)
    if (r.object == object) out.push_back(r);
  return out;
}

void hostclearmessagerecords() {
  std::lock_guard<std::mutex> lock(g_output);
  g_records.clear();
}

void hostsetmessagesink(std::FILE* sink) {
  std::lock_guard<std::mutex> lock(g_output);
  g_sink = sink;
}

void hostsetmessageview(MessageView view) {
  std::lock_guard<std::mutex> lock(g_output);
  g_view = std::move(view);
}

int hostloadcatalogue(const std::string& dir, std::vector<std::string>* problems) {
  std::map<uint32_t, std::u16string> texts;
  int n = loaddir(dir, texts, problems);
  if (n < 0) return -1;
  Catalogue& c = catalogue();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.texts = std::move(texts);
  c.loaded = true;
  return n;
}

std::optional<std::u16string> hostcataloguetext(uint32_t number) {
  Catalogue& c = loadedcatalogue();
  std::lock_guard<std::mutex> lock(c.mutex);
  auto it = c.texts.find(number);
  if (it == c.texts.end()) return std::nullopt;
  return it->second;
}

}  // namespace ombhost
