// A strict JSON reader for the tests: the whole text must be one value
// (RFC 8259: no trailing commas, no bare words, no leading zeros, strings with
// their escapes, one value and white space only), read into a tree.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace e2e {

// Parses JSON text into a tree of nodes, where kind tells which of the other fields holds the
// value. JsonReader walks the text once by recursive descent: value() looks at the first character
// and hands over to the reader for that kind, while array() and object() call value() again for
// their children. All of them share one position, at_, and one error text. Each returns false as
// soon as something is wrong, which unwinds the whole descent.
struct Json {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<Json> items;
  std::vector<std::pair<std::string, Json>> members;  // in document order

  bool isnull() const { return kind == Kind::kNull; }
  // A member by name (a null value when missing).
  const Json& operator[](const std::string& name) const {
    // Static, so the returned reference outlives the call and lookups can be chained: j["a"]["b"]
    // gives a null node even when "a" is missing or j is no object.
    static const Json none;
    // With duplicate names the first in document order wins.
    for (const auto& [key, value] : members)
      if (key == name) return value;
    return none;
  }
  // Throws std::out_of_range past the end, unlike the lookup by name.
  const Json& operator[](size_t k) const { return items.at(k); }
  // Scalars have no members, so their size is 0.
  size_t size() const { return kind == Kind::kArray ? items.size() : members.size(); }
};

class JsonReader {
 public:
  // The value of `text`; false with `error` set (and its byte offset) when
  // the text is not exactly one JSON value.
  static bool read(const std::string& text, Json* value, std::string* error) {
    // The readers append to text, items and members without clearing them, so the caller passes a
    // fresh Json. After a failure it may hold a partial tree.
    JsonReader r(text);
    const bool ok = r.value(value, 0) && (r.space(), r.at_ == text.size());
    // An empty error_ here means that value() succeeded and something other than white space
    // follows it.
    if (!ok && error != nullptr)
      *error = (r.error_.empty() ? std::string("text after the value") : r.error_) + " at byte " + std::to_string(r.at_);
    return ok;
  }

 private:
  explicit JsonReader(const std::string& text) : s_(text) {}

  bool fail(const char* why) {
    // The first message is kept; the false result lets callers write return fail(...).
    if (error_.empty()) error_ = why;
    return false;
  }
  void space() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) ++at_;
  }
  bool literal(const char* word) {
    const std::string w(word);
    if (s_.compare(at_, w.size(), w) != 0) return fail("bad literal");
    at_ += w.size();
    return true;
  }
  bool value(Json* v, int depth) {
    // The outermost value has depth 0, so 201 nested arrays pass and a value inside the innermost
    // fails. The limit bounds the recursion on the stack.
    if (depth > 200) return fail("nested too deep");
    space();
    if (at_ >= s_.size()) return fail("unexpected end");
    const char ch = s_[at_];
    if (ch == '{') return object(v, depth);
    if (ch == '[') return array(v, depth);
    if (ch == '"') {
      v->kind = Json::Kind::kString;
      return string(&v->text);
    }
    if (ch == 't' || ch == 'f') {
      v->kind = Json::Kind::kBool;
      v->boolean = ch == 't';
      return literal(ch == 't' ? "true" : "false");
    }
    if (ch == 'n') {
      v->kind = Json::Kind::kNull;
      return literal("null");
    }
    // Any other character ends up here, so a stray one, such as the ] in "[1,]", is reported as
    // "bad number".
    return number(v);
  }
  bool digits() {
    const size_t from = at_;
    while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
    return at_ > from;
  }
  bool number(Json* v) {
    const size_t from = at_;
    if (s_[at_] == '-') ++at_;
    if (at_ < s_.size() && s_[at_] == '0') {
      // A leading zero stands alone: "01" stops after the 0, and the caller then rejects the 1 as
      // unexpected text.
      ++at_;
    } else if (at_ >= s_.size() || s_[at_] < '1' || s_[at_] > '9' || !digits()) {
      return fail("bad number");
    }
    if (at_ < s_.size() && s_[at_] == '.') {
      ++at_;
      if (!digits()) return fail("bad fraction");
    }
    if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
      ++at_;
      if (at_ < s_.size() && (s_[at_] == '+' || s_[at_] == '-')) ++at_;
      if (!digits()) return fail("bad exponent");
    }
    v->kind = Json::Kind::kNumber;
    // strtod alone would also take forms such as hex or "inf", so it sees only the span checked
    // above.
    v->number = std::strtod(s_.substr(from, at_ - from).c_str(), nullptr);
    return true;
  }
  bool hex4(uint32_t* cp) {
    if (at_ + 4 > s_.size()) return fail("short escape");
    *cp = 0;
    for (int k = 0; k < 4; ++k) {
      const char h = s_[at_++];
      *cp <<= 4;
      if (h >= '0' && h <= '9') *cp |= static_cast<uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f') *cp |= static_cast<uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') *cp |= static_cast<uint32_t>(h - 'A' + 10);
      else return fail("bad hex digit");
    }
    return true;
  }
  bool string(std::string* out) {
    ++at_;  // the opening quote
    while (at_ < s_.size()) {
      // Unsigned, since bytes from 0x80 up could otherwise be negative and fail the control
      // character test below.
      const auto ch = static_cast<unsigned char>(s_[at_++]);
      if (ch == '"') return true;
      if (ch < 0x20) return fail("control character in a string");
      if (ch != '\\') {
        out->push_back(static_cast<char>(ch));
        continue;
      }
      // Leaves the loop, so a text ending in a backslash counts as unterminated.
      if (at_ >= s_.size()) break;
      const char e = s_[at_++];
      switch (e) {
        case '"': out->push_back('"'); break;
        case '\\': out->push_back('\\'); break;
        case '/': out->push_back('/'); break;
        case 'b': out->push_back('\b'); break;
        case 'f': out->push_back('\f'); break;
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        case 't': out->push_back('\t'); break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(&cp)) return false;
          if (cp < 0x80) {
            out->push_back(static_cast<char>(cp));
          } else if (cp < 0x800) {
            out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
          } else {
            // Three-byte UTF-8: 20AC becomes E2 82 AC.
            out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
          }
          break;
        }
        default: return fail("bad escape");
      }
    }
    return fail("unterminated string");
  }
  bool array(Json* v, int depth) {
    v->kind = Json::Kind::kArray;
    ++at_;
    space();
    if (at_ < s_.size() && s_[at_] == ']') {
      ++at_;
      return true;
    }
    for (;;) {
      v->items.emplace_back();
      // The pointer stays valid during the recursion, which adds only to the child's own vectors.
      if (!value(&v->items.back(), depth + 1)) return false;
      space();
      if (at_ >= s_.size()) return fail("unterminated array");
      if (s_[at_] == ']') {
        ++at_;
        return true;
      }
      // at_ moves on before the test, so "[1 2]" reports byte 4, one past the 2.
      if (s_[at_++] != ',') return fail("expected , or ]");
    }
  }
  bool object(Json* v, int depth) {
    v->kind = Json::Kind::kObject;
    ++at_;
    space();
    if (at_ < s_.size() && s_[at_] == '}') {
      ++at_;
      return true;
    }
    for (;;) {
      space();
      // Checked after each comma too, which rejects a trailing one.
      if (at_ >= s_.size() || s_[at_] != '"') return fail("expected a member name");
      std::string key;
      if (!string(&key)) return false;
      space();
      if (at_ >= s_.size() || s_[at_++] != ':') return fail("expected :");
      v->members.emplace_back(std::move(key), Json{});
      if (!value(&v->members.back().second, depth + 1)) return false;
      space();
      if (at_ >= s_.size()) return fail("unterminated object");
      if (s_[at_] == '}') {
        ++at_;
        return true;
      }
      if (s_[at_++] != ',') return fail("expected , or }");
    }
  }

  // A reference, not a copy: the reader lives only inside read(), whose caller keeps the text
  // alive.
  const std::string& s_;
  size_t at_ = 0;
  std::string error_;
};

}  // namespace e2e
