// The record scanner against a reference that reads one character at a
// time, on a table of awkward records and on many random ones, whole and
// cut at every byte (as a block of the file may end anywhere).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "csvparse.h"

namespace {

// One record read a character at a time: RFC 4180 quoting, a quote opens a
// quoted cell only as the cell's first character, carriage returns after a
// closing quote are passed over, one before the line's end is dropped;
// text after a closing quote is a fault that runs to the line's end.
struct Reference {
  std::vector<std::string> cells;
  std::string fault;
  size_t stop = 0;
  bool end = false;
};

Reference readone(const std::string& s, size_t pos) {
  Reference r;
  if (pos == s.size()) {
    r.end = true;
    return r;
  }
  std::string cell;
  bool quoted = false, afterquote = false;
  size_t i = pos;
  auto done = [&](size_t stop) {
    r.cells.push_back(cell);
    r.stop = stop;
    return r;
  };
  for (;; ++i) {
    if (i == s.size()) {
      if (quoted) {
        r.fault = "a quoted field is not closed";
        return done(i);
      }
      if (!afterquote && !cell.empty() && cell.back() == '\r') cell.pop_back();
      return done(i);
    }
    const char c = s[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < s.size() && s[i + 1] == '"') {
          cell.push_back('"');
          ++i;
        } else {
          quoted = false;
          afterquote = true;
        }
      } else {
        cell.push_back(c);
      }
      continue;
    }
    if (c == '\n') {
      if (!afterquote && !cell.empty() && cell.back() == '\r') cell.pop_back();
      return done(i + 1);
    }
    if (c == '\r' && afterquote) continue;
    if (c == ',') {
      r.cells.push_back(cell);
      cell.clear();
      afterquote = false;
      continue;
    }
    if (afterquote) {
      r.fault = "text follows a closing quote";
      const size_t nl = s.find('\n', i);
      return done(nl == std::string::npos ? s.size() : nl + 1);
    }
    if (c == '"' && cell.empty()) {
      quoted = true;
      continue;
    }
    cell.push_back(c);
  }
}

struct Scanned {
  ombhost::RecordScanner::Result result;
  std::vector<std::string> cells;
  std::string fault;
  size_t stop = 0;
};

Scanned scanone(ombhost::RecordScanner* scanner, const std::string& s, size_t pos, size_t end, bool eof) {
  std::vector<std::string_view> views;
  const char* stop = nullptr;
  const char* fault = nullptr;
  Scanned out;
  out.result = scanner->next(s.data() + pos, s.data() + end, eof, &views, &stop, &fault);
  if (out.result != ombhost::RecordScanner::kRecord) return out;
  for (auto v : views) out.cells.emplace_back(v);
  if (fault != nullptr) out.fault = fault;
  out.stop = static_cast<size_t>(stop - s.data());
  return out;
}

// Every record of s, read whole and from every cut of the bytes after its
// start, against the reference.
void checktext(const std::string& s) {
  ombhost::RecordScanner scanner;
  size_t pos = 0;
  for (int records = 0;; ++records) {
    ASSERT_LT(records, 1000);
    const Reference want = readone(s, pos);
    const Scanned got = scanone(&scanner, s, pos, s.size(), true);
    if (want.end) {
      EXPECT_EQ(got.result, ombhost::RecordScanner::kEnd);
      return;
    }
    ASSERT_EQ(got.result, ombhost::RecordScanner::kRecord);
    if (want.fault.empty()) { EXPECT_EQ(got.cells, want.cells); }
    EXPECT_EQ(got.fault, want.fault);
    ASSERT_EQ(got.stop, want.stop);
    // A block that ends early: more is asked for, or the same record comes
    // back; a record closed by a line feed inside the block always comes.
    const bool linefed = s[want.stop - 1] == '\n' && want.fault != "a quoted field is not closed";
    for (size_t cut = pos; cut <= s.size(); ++cut) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      const Scanned part = scanone(&scanner, s, pos, cut, false);
      if (part.result == ombhost::RecordScanner::kMore) {
        EXPECT_FALSE(linefed && cut >= want.stop);
        continue;
      }
      ASSERT_EQ(part.result, ombhost::RecordScanner::kRecord);
      if (want.fault.empty()) { EXPECT_EQ(part.cells, want.cells); }
      EXPECT_EQ(part.fault, want.fault);
      EXPECT_EQ(part.stop, want.stop);
    }
    pos = want.stop;
  }
}

TEST(RecordScannerTest, AwkwardRecordsReadAsOneCharacterAtATime) {
  const char* const texts[] = {
      "a,b,c\n1,2,3\n",
      "a,b,c",                       // no line feed at the end
      "a,b,\n,,\n",                  // empty cells, a comma last
      "a,b,",                        // a comma last in the file
      "x\r\ny\r\n",                  // CRLF
      "x\r\r\n",                     // one carriage return is the line break's
      "a\rb,c\n",                    // a carriage return inside a cell stays
      "\"a,b\",\"c\nd\"\n",          // a comma and a line feed inside quotes
      "\"he said \"\"hi\"\"\",x\n",  // doubled quotes
      "\"\"\"\"\n",                  // one quote
      "\"\",\"\"\n",                 // empty quoted cells
      "a\"b,\"c\"\n",                // a quote inside an unquoted cell
      "\"a\"\r,b\n",                 // carriage return after a closing quote
      "\"a\"\r\n\"b\"\r",            // and at the end of the file
      "\"a\"x,b\nc,d\n",             // text after a closing quote
      "\"a\"x,b",                    // the same, without a line feed
      "\"abc\n",                     // a quote not closed
      "\"ab\"\"",                    // not closed after a doubled quote
      "\"",                          // a lone quote
      "\n\n\nx\n",                   // blank lines
      "\r\n",
      "",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(::testing::PrintToString(std::string(text)));
    checktext(text);
  }
}

TEST(RecordScannerTest, RandomRecordsReadAsOneCharacterAtATime) {
  std::mt19937 gen(20261215);
  const char alphabet[] = {'a', '1', ',', ',', '"', '"', '\r', '\n', '\n', '.'};
  std::uniform_int_distribution<int> pick(0, sizeof alphabet - 1);
  std::uniform_int_distribution<int> length(0, 14);
  for (int k = 0; k < 4000; ++k) {
    std::string text;
    for (int n = length(gen); n > 0; --n) text.push_back(alphabet[pick(gen)]);
    SCOPED_TRACE(::testing::PrintToString(text));
    checktext(text);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
