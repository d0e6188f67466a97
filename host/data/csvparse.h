// The pieces of CSV input below the data set: the record scanner, which cuts
// a buffer of file bytes into the cells of one record without copying them,
// and the row store, the binary copy of a data set that every pass reads
// instead of the file.  File-local to host/data.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hostdata.h"

namespace ombhost {

// The cell rules of CSV input (csvinput.cpp).  parsecell: a number or a
// missing code ("", ".", "._", ".A" to ".Z", "NA", "NaN"), false for any other
// text; missingcode: a missing code other than the empty cell.
bool parsecell(std::string_view cell, double* value);
bool missingcode(std::string_view cell, double* value);
// "NA" or "NaN" in any case.
bool notavailable(std::string_view cell);
// The bytes of `text` kept when it is cut to `width` bytes: `width`, less
// the bytes of a UTF-8 character that the cut would break.
size_t utf8cut(std::string_view text, size_t width);
// A cell as a message shows it: control bytes but the tab escaped as \xHH.
std::string shown(const std::string& text);

// A variable's entry in a map by name: the exact spelling, else the one
// spelling that matches it without regard to case (variable names are not
// case-sensitive; a program gives them in upper case).
template <typename Map>
typename Map::const_iterator findname(const Map& map, const std::string& name) {
  if (auto it = map.find(name); it != map.end()) return it;
  const auto same = [&](const std::string& a) {
    if (a.size() != name.size()) return false;
    for (size_t k = 0; k < a.size(); ++k)
      if (std::toupper(static_cast<unsigned char>(a[k])) != std::toupper(static_cast<unsigned char>(name[k])))
        return false;
    return true;
  };
  for (auto it = map.begin(); it != map.end(); ++it)
    if (same(it->first)) return it;
  return map.end();
}

// Cuts records (RFC 4180 quoting; CRLF or LF ends a record) out of a buffer.
// A cell is a view into the buffer, or, for a quoted cell holding doubled
// quotes, into the scanner's own scratch text; either stays valid until the
// next call or until the buffer changes.
class RecordScanner {
 public:
  enum Result { kRecord, kMore, kEnd };
  // Scans the record that starts at `begin`.  `eof` says that the file ends
  // at `end`.
  // kRecord: *cells holds its cells, *stop the first byte after it, and
  //   *fault null or the quoting fault the record has (its cells are then
  //   not to be used); kMore: the record runs past `end` and the file does
  //   not end there: call again with more bytes from the same `begin`;
  //   kEnd: nothing is left.
  Result next(const char* begin, const char* end, bool eof, std::vector<std::string_view>* cells,
              const char** stop, const char** fault);
  // Whether cell i of the last record was quoted in the file ("" is an
  // empty text, an empty unquoted cell a missing value).
  bool quoted(size_t i) const;

 private:
  std::string scratch_;
  std::vector<size_t> quoted_;  // indices of the quoted cells, ascending
};

// Reads a file in large blocks for a RecordScanner: the bytes from the
// start of the current record on stay in the buffer until it is consumed.
// Made with an offset, it reads the file from there with pread (the file
// must then be a regular one) and, with `until`, reads little past that
// offset: the reader of one chunk of the file.
class BlockReader {
 public:
  explicit BlockReader(int fd, int64_t offset = -1, int64_t until = -1)
      : fd_(fd), pread_(offset >= 0), base_(offset >= 0 ? offset : 0), until_(until) {}
  // The next record's cells, or false at the end of the file.  On a read
  // error returns false with *readerror set (errno's text).
  bool next(RecordScanner* scanner, std::vector<std::string_view>* cells, const char** fault,
            std::string* readerror);
  // Skips n bytes at the start (a byte-order mark); false on a read error.
  bool startswith(const char* bytes, size_t n);
  // File offset of the next record (of the first byte not yet consumed).
  int64_t position() const { return base_ + static_cast<int64_t>(head_); }
  // The bytes read and not yet consumed.
  std::string_view held() const { return {buffer_.get() + head_, tail_ - head_}; }

 private:
  bool fill(std::string* readerror);
  int fd_;
  bool pread_;
  int64_t base_;   // file offset of buffer_[0]
  int64_t until_;  // reads stop soon after this offset (-1: read on)
  // Never filled beforehand: only the bytes read into it are looked at, and a
  // small file's parse does not pay for clearing a block it never uses.
  // From malloc, so that it grows by realloc.
  struct FreeChars {
    void operator()(char* p) const { std::free(p); }
  };
  std::unique_ptr<char, FreeChars> buffer_;
  size_t size_ = 0;  // the buffer's length
  size_t head_ = 0;  // first byte of the current record
  size_t tail_ = 0;  // end of the bytes held
  bool eof_ = false;
};

// The binary copy of a data set: one row of 8-byte slots per data row, one
// slot per column.  A slot holds a number's bits, or the offset of a text
// in the store's text area.  Rows live in memory while the rows' bytes stay
// within the memory budget; past it, every block of rows goes to a
// temporary file that has no name from the moment it is made (it vanishes
// with its descriptor, whichever way the process ends).  Appends come from
// one thread; once finish() is called, rows are read from any number of
// threads, each with its own RowWindow.  A store may also be built from
// the stores of consecutive chunks of the file (adopt), each of which keeps
// its texts in its own text area.
class RowStore {
 public:
  // `area`: the text area the store's own texts go to (a chunk's number);
  // `blockbytes`: the most bytes of rows a block holds.
  RowStore(int32_t slots, int64_t budget, int32_t area = 0, int64_t blockbytes = int64_t{1} << 21);
  ~RowStore();
  RowStore(const RowStore&) = delete;
  RowStore& operator=(const RowStore&) = delete;

  // A new row's slots (uninitialised), or null when the temporary file
  // could not be written (*error says why).
  uint64_t* append(std::string* error);
  // Keeps a text; the result goes into a slot.
  uint64_t addtext(std::string_view text);
  // Writes the last rows out when the store spilled; false on a failure.
  bool finish(std::string* error);
  // Takes the rows of `chunk` (in memory, like this store) after its own,
  // with the chunk's text area.
  void adopt(RowStore&& chunk);
  // Row r's slots for rewriting, in a store held in memory.
  uint64_t* at(int64_t r);
  // Bytes of rows held in memory.
  int64_t bytes() const;
  // Gives back the unused end of the last block (a chunk's store, once
  // its rows are all in); no row is appended after.
  void trim();

  // What one reader keeps between reads: the run of rows last found.
  struct RowWindow {
    std::vector<uint64_t> slots;    // a spilled store's rows read
    const uint64_t* base = nullptr;  // slots of row `first`
    int64_t first = 0;  // data row of base[0]
    int64_t count = 0;  // rows held
  };
  // Row r's slots, or null when the temporary file cannot be read.
  const uint64_t* row(int64_t r, RowWindow* window) const;
  std::string_view text(uint64_t slot) const;

  int64_t rows() const { return rows_; }
  bool spilled() const { return fd_ >= 0; }

 private:
  bool spill(std::string* error);
  bool writeblock(const uint64_t* block, int64_t rows, std::string* error);
  int32_t slots_;
  int64_t budget_;
  int64_t rows_ = 0;
  struct FreeBlock {
    void operator()(uint64_t* block) const;
  };
  using Block = std::unique_ptr<uint64_t[], FreeBlock>;
  Block newblock() const;
  int64_t blockrows_;
  bool small_;  // blocks smaller than a huge page
  std::vector<Block> blocks_;  // in memory: every block; spilled: the one filling
  std::vector<int64_t> blockfirst_;  // in memory: the first row of each block
  int32_t area_;
  bool trimmed_ = false;
  std::vector<std::vector<char>> texts_;  // text areas by number, from area_ on
  int fd_ = -1;
  int64_t written_ = 0;  // rows in the file
};

// Cells of some columns as the file writes them, row after row: the BY
// values a data set opened from a parse is grouped by.
struct KeptCells {
  int32_t count = 0;           // cells kept per row
  std::vector<char> bytes;
  std::vector<uint64_t> ends;  // end of cell row * count + k in bytes
  void add(std::string_view cell) {
    bytes.insert(bytes.end(), cell.begin(), cell.end());
    ends.push_back(bytes.size());
  }
  std::string_view cell(int64_t row, int32_t k) const {
    const size_t i = static_cast<size_t>(row * count + k);
    const size_t from = i == 0 ? 0 : ends[i - 1];
    return {bytes.data() + from, ends[i] - from};
  }
  void append(const KeptCells& more) {
    const uint64_t shift = bytes.size();
    bytes.insert(bytes.end(), more.bytes.begin(), more.bytes.end());
    for (const uint64_t e : more.ends) ends.push_back(e + shift);
  }
};

// A column of a CSV file as the pass over it finds it.
struct CsvColumn {
  std::string name;
  char type = 0;       // 'n' or 'c'; 0 while undecided
  bool forced = false;
  int32_t width = 0;   // character width
  bool widthgiven = false;
  bool quotedempty = false;  // a "" cell was read while the type was undecided
  // Data rows before this one hold the text of their cell in the binary
  // copy (cells read before the type was known); the rows from it on hold
  // a number in a numeric column.
  int64_t firstnumberrow = 0;
  bool huge = false;  // its numbers count towards the huge cells
  // Nobody reads it: its cells are checked (the row's shape, quoting, NUL
  // bytes, a given width) but not kept; it reads as a blank text of width 1.
  bool unread = false;
};

// A CSV file parsed once: its columns, the binary copy of its rows, the
// cells kept for grouping, and the huge numbers met.  Shared, read-only,
// by every data set opened from it.
struct CsvParse {
  std::string path;
  std::vector<CsvColumn> columns;
  std::unique_ptr<RowStore> store;
  std::vector<int32_t> kept;  // the column of each kept cell of a row
  KeptCells keptcells;
  std::vector<InputDataSet::HugeCell> hugecells;
  int64_t hugerows = 0;
  // Where data rows and the file's lines part (blank lines, and quoted
  // cells holding line breaks): data row r starts on line r + d, d that of
  // the last entry (row, d) at or before r; none: d = 2 (the header is
  // line 1).  See fileline.
  std::vector<std::pair<int64_t, int64_t>> linedeltas;
};

// The BY groups of a parse's kept cells (csvinput.cpp): per row its group
// number (BY groups in file order), and per group its label and values.
// Rows are of one group when their BY values are equal as the program
// holds them: numbers by value (1 and 1.0, 0 and -0; every spelling of the
// standard missing value alike, each special missing value apart), texts
// cut to the program's length for them, trailing blanks aside.  A label
// shows each value as an output data set writes it.
struct ByGroups {
  std::vector<int64_t> groups;
  std::vector<std::string> labels;
  std::vector<std::vector<std::string>> values;
  int64_t count = 0;
};
// Groups the rows the parse kept cells of by the BY variables `by` (header
// spellings, among the kept cells).  False with *error naming the row where
// the BY values come back to an earlier group, or a BY variable not kept.
// `cuts`: the program's lengths of text variables (CsvOptions::cuts).
bool groupby(const CsvParse& parse, const std::vector<std::string>& by, const std::map<std::string, int32_t>& cuts,
             ByGroups* out, std::string* error);
// groupby's fault, or "" (also without BY variables).
std::string bygroupsfault(const CsvParse& parse, const std::vector<std::string>& by,
                          const std::map<std::string, int32_t>& cuts);

}  // namespace ombhost
