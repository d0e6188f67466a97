// The lexer of the modelling language over the library's keyword list.
//
// Names are case-blind and upper-cased; a name directly followed by '.' and
// another name forms one prefixed name ("RESID.Y").  Each name and operator
// carries its keyword token number when the keyword list has the word (or the
// word with the alias mark '$').  Keywords are not reserved: the parser gives
// a name its keyword meaning only where a statement expects one.
#include <cmath>
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "internal.h"

namespace omb {
OmbGrammar* ombgrammar(OmbGrammar* grammar);
}

namespace kelpix {

Vocabulary::Vocabulary(const omb::OmbGrammar* g) {
  const int n = g->nkeywords;
  words_.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const uint16_t* w = g->words + g->wordpos[i];
    std::string word;
    for (uint16_t k = 0; k < w[0]; ++k) word.push_back(static_cast<char>(w[1 + k]));
    words_.push_back(std::move(word));
  }
  sortedbegin_ = g->ntokenwords;
}

int Vocabulary::lookup(std::string_view upperword) const {
  // Words after the token words are in ascending byte order (the last is the
  // end mark): bisection, first for the word, then for its alias form.
  auto search = [&](std::string_view key) -> int {
    int lo = sortedbegin_;
    int hi = static_cast<int>(words_.size()) - 2;
    while (lo <= hi) {
      const int mid = (lo + hi) / 2;
      const int c = std::string_view(words_[static_cast<size_t>(mid)]).compare(key);
      if (c == 0) return mid + 1;
      if (c < 0) lo = mid + 1;
      else hi = mid - 1;
    }
    return 0;
  };
  int t = search(upperword);
  if (t == 0 && !upperword.empty() && upperword.size() < 64) {
    std::string alias(upperword);
    alias.push_back('$');
    t = search(alias);
  }
  return t;
}

const Vocabulary& vocabulary(omb::OmbGrammar* (*filler)(omb::OmbGrammar*)) {
  static std::once_flag once;
  static std::unique_ptr<Vocabulary> vocab;
  std::call_once(once, [&] {
    omb::OmbGrammar g{};
    (filler != nullptr ? filler : &omb::ombgrammar)(&g);
    vocab = std::make_unique<Vocabulary>(&g);
  });
  return *vocab;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

namespace {

bool namestart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool namechar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Operators, longest first.
constexpr std::string_view kOps[] = {"**", "<=", ">=", "<>", "><", "^=", "~=", "||", "!!", "^<", "^>",
                                     "~<", "~>", "+=", "=",  "<",  ">",  "+",  "-",  "*",  "/",  "(",
                                     ")",  "[",  "]",  "{",  "}",  ",",  ";",  ":",  "&",  "|",  "!",
                                     "^",  "~",  "$",  "@",  "%"};

// The bytes of the character at i that is not valid here: a whole UTF-8
// sequence when the bytes make one, else the single byte.
size_t badcharlength(std::string_view src, size_t i) {
  const auto lead = static_cast<unsigned char>(src[i]);
  const size_t n = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead <= 0xDF ? 2 : 1;
  if (n == 1 || i + n > src.size()) return 1;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(src[i + k]) & 0xC0) != 0x80) return 1;
  return n;
}

// The character as a message shows it: control bytes (NUL among them) and
// bytes that are no UTF-8 character escaped as \xHH, so the message is
// printable text whole.
std::string badchartext(std::string_view ch) {
  const auto b = static_cast<unsigned char>(ch[0]);
  if (ch.size() > 1 || (b >= 0x20 && b < 0x7F)) return std::string(ch);
  char text[8];
  std::snprintf(text, sizeof text, "\\x%02X", b);
  return text;
}

}  // namespace

std::vector<Token> lex(std::string_view src, const Vocabulary& vocab, std::vector<Diagnostic>* diags) {
  std::vector<Token> out;
  // about one token per three characters of a model program: room for most
  // programs without regrowing the vector (a token holds its text)
  out.reserve(src.size() / 3 + 16);
  size_t i = 0;
  int line = 1;
  size_t linestart = 0;
  bool stmtstart = true;
  auto col = [&](size_t at) { return static_cast<int>(at - linestart) + 1; };
  auto newline = [&](size_t at) {
    ++line;
    linestart = at + 1;
  };
  auto lineend = [&](size_t at) { return lineendat(src, at); };
  // a UTF-8 byte-order mark is no part of the program; columns count after it
  if (src.substr(0, 3) == "\xEF\xBB\xBF") i = linestart = 3;
  while (i < src.size()) {
    const char c = src[i];
    if (lineend(i)) {
      newline(i);
      ++i;
      continue;
    }
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    // ---- comments: /* ... */ anywhere, "* ... ;" as a whole statement
    if (c == '/' && i + 1 < src.size() && src[i + 1] == '*') {
      const int l0 = line, c0 = col(i);
      i += 2;
      while (i + 1 < src.size() && !(src[i] == '*' && src[i + 1] == '/')) {
        if (lineend(i)) newline(i);
        ++i;
      }
      if (i + 1 >= src.size()) {
        diags->push_back(mkdiag(kMsgUnclosed, l0, c0, "/*"));
        i = src.size();
      } else {
        i += 2;
      }
      continue;
    }
    if (c == '*' && stmtstart) {
      while (i < src.size() && src[i] != ';') {
        if (lineend(i)) newline(i);
        ++i;
      }
      if (i < src.size()) ++i;
      continue;
    }
    Token t;
    t.line = line;
    t.column = col(i);
    // ---- names, with prefixed forms
    if (namestart(c)) {
      size_t j = i;
      while (j < src.size() && namechar(src[j])) ++j;
      while (j + 1 < src.size() && src[j] == '.' && namestart(src[j + 1])) {
        ++j;
        while (j < src.size() && namechar(src[j])) ++j;
      }
      t.kind = kTokName;
      t.text = upper(src.substr(i, j - i));
      t.keyword = vocab.lookup(t.text);
      i = j;
    } else if (std::isdigit(static_cast<unsigned char>(c)) ||
               (c == '.' && i + 1 < src.size() && std::isdigit(static_cast<unsigned char>(src[i + 1])))) {
      size_t j = i;
      while (j < src.size() && std::isdigit(static_cast<unsigned char>(src[j]))) ++j;
      if (j < src.size() && src[j] == '.') {
        ++j;
        while (j < src.size() && std::isdigit(static_cast<unsigned char>(src[j]))) ++j;
      }
      if (j < src.size() && (src[j] == 'e' || src[j] == 'E')) {
        size_t k = j + 1;
        if (k < src.size() && (src[k] == '+' || src[k] == '-')) ++k;
        if (k < src.size() && std::isdigit(static_cast<unsigned char>(src[k]))) {
          while (k < src.size() && std::isdigit(static_cast<unsigned char>(src[k]))) ++k;
          j = k;
        }
      }
      t.kind = kTokNumber;
      t.text = std::string(src.substr(i, j - i));
      t.number = std::strtod(t.text.c_str(), nullptr);
      t.keyword = 5;  // NBR
      if (j < src.size() && namestart(src[j])) {
        // "2SLS", "3SLS" and similar words begin with a digit.
        size_t k = j;
        while (k < src.size() && namechar(src[k])) ++k;
        const std::string word = upper(src.substr(i, k - i));
        const int kw = vocab.lookup(word);
        if (kw != 0) {
          t.kind = kTokName;
          t.text = word;
          t.keyword = kw;
          j = k;
        }
      }
      // beyond the range of a double: refused, as a data file's value is
      if (t.kind == kTokNumber && !std::isfinite(t.number))
        diags->push_back(mkdiag(kMsgSyntax, t.line, t.column, t.text, "a number below 1.8e308 in magnitude"));
      i = j;
    } else if (c == '.') {
      // missing-value literal: ".", "._", ".A" .. ".Z"
      t.kind = kTokMissing;
      t.keyword = 11;
      t.number = missingvalue();
      t.text = ".";
      if (i + 1 < src.size() && (std::isalpha(static_cast<unsigned char>(src[i + 1])) || src[i + 1] == '_') &&
          !(i + 2 < src.size() && namechar(src[i + 2]))) {
        const char m = static_cast<char>(std::toupper(static_cast<unsigned char>(src[i + 1])));
        t.number = m == '_' ? missingcode(0xD2) : missingcode(static_cast<uint8_t>(0xBE - (m - 'A')));
        t.text.push_back(m);
        i += 2;
      } else {
        i += 1;
      }
    } else if (c == '\'' || c == '"') {
      size_t j = i + 1;
      std::string text;
      bool closed = false;
      while (j < src.size()) {
        if (src[j] == c) {
          if (j + 1 < src.size() && src[j + 1] == c) {
            text.push_back(c);
            j += 2;
            continue;
          }
          closed = true;
          ++j;
          break;
        }
        if (lineend(j)) newline(j);
        text.push_back(src[j]);
        ++j;
      }
      if (!closed) diags->push_back(mkdiag(kMsgUnclosed, t.line, t.column, std::string(1, c)));
      t.kind = kTokString;
      t.keyword = 3;  // QS
      t.text = std::move(text);
      i = j;
    } else {
      bool matched = false;
      for (std::string_view op : kOps) {
        if (src.substr(i, op.size()) == op) {
          t.kind = kTokOp;
          t.text = std::string(op);
          t.keyword = vocab.lookup(t.text);
          i += op.size();
          matched = true;
          break;
        }
      }
      if (!matched) {
        const size_t n = badcharlength(src, i);
        diags->push_back(mkdiag(kMsgBadChar, t.line, t.column, badchartext(src.substr(i, n))));
        i += n;
        continue;
      }
    }
    stmtstart = t.kind == kTokOp && t.text == ";";
    out.push_back(std::move(t));
  }
  Token end;
  end.kind = kTokEnd;
  end.line = line;
  end.column = col(i);
  out.push_back(end);
  return out;
}

}  // namespace kelpix
