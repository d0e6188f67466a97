// The pieces of CSV input below the data set: the record scanner, which cuts
// a buffer of file bytes into the cells of one record without copying them,
// and the row store, the binary copy of a data set that every pass reads
// instead of the file.  File-local to host/data.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ombhost {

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
class BlockReader {
 public:
  explicit BlockReader(int fd) : fd_(fd) {}
  // The next record's cells, or false at the end of the file.  On a read
  // error returns false with *readerror set (errno's text).
  bool next(RecordScanner* scanner, std::vector<std::string_view>* cells, const char** fault,
            std::string* readerror);
  // Skips n bytes at the start (a byte-order mark); false on a read error.
  bool startswith(const char* bytes, size_t n);

 private:
  bool fill(std::string* readerror);
  int fd_;
  std::vector<char> buffer_;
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
// threads, each with its own RowWindow.
class RowStore {
 public:
  RowStore(int32_t slots, int64_t budget);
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

  // What one reader keeps between reads of a spilled store.
  struct RowWindow {
    std::vector<uint64_t> slots;
    int64_t first = 0;  // data row of slots[0]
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
  std::vector<Block> blocks_;  // in memory: every block; spilled: the one filling
  std::vector<char> text_;
  int fd_ = -1;
  int64_t written_ = 0;  // rows in the file
};

}  // namespace ombhost
