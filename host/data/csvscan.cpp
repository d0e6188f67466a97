// The record scanner and the block reader of CSV input: cells are cut out
// of large blocks of the file in place, with no text made per cell.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "csvparse.h"

namespace ombhost {

namespace {

constexpr size_t kFirstBlock = size_t{1} << 20;
constexpr size_t kPastEnd = size_t{1} << 12;

const char kNotClosed[] = "a quoted field is not closed";
const char kAfterQuote[] = "text follows a closing quote";

}  // namespace

bool RecordScanner::quoted(size_t i) const { return std::binary_search(quoted_.begin(), quoted_.end(), i); }

RecordScanner::Result RecordScanner::next(const char* begin, const char* end, bool eof,
                                          std::vector<std::string_view>* cells, const char** stop,
                                          const char** fault) {
  cells->clear();
  quoted_.clear();
  *fault = nullptr;
  if (begin == end) return eof ? kEnd : kMore;
  // Unescaped cells go to the scratch text; it never holds more than the
  // record's bytes, so with this room it never moves while cells point in.
  scratch_.clear();
  if (scratch_.capacity() < static_cast<size_t>(end - begin)) scratch_.reserve(static_cast<size_t>(end - begin));
  const char* p = begin;
  for (;;) {
    if (*p != '"') {
      // ---- an unquoted cell: up to a comma or the line's end; a quote
      // inside it is an ordinary character
      const char* q = p;
      while (q != end && *q != ',' && *q != '\n') ++q;
      if (q == end && !eof) return kMore;
      if (q != end && *q == ',') {
        cells->emplace_back(p, static_cast<size_t>(q - p));
        p = q + 1;
        if (p == end) {
          if (!eof) return kMore;
          cells->emplace_back();  // a comma last in the file: one more, empty, cell
          *stop = end;
          return kRecord;
        }
        continue;
      }
      // The record ends here; one carriage return before the line feed
      // (or the file's end) belongs to the line break.
      const char* last = q;
      if (last != p && last[-1] == '\r') --last;
      cells->emplace_back(p, static_cast<size_t>(last - p));
      *stop = q == end ? end : q + 1;
      return kRecord;
    }
    // ---- a quoted cell: up to the quote that is not doubled
    quoted_.push_back(cells->size());
    ++p;
    const char* start = p;
    const size_t first = scratch_.size();
    bool copied = false;
    std::string_view cell;
    for (;;) {
      const auto* q = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
      if (q == nullptr) {
        if (!eof) return kMore;
        // The cells so far stay, as the record's reader may name them.
        if (copied) {
          scratch_.append(start, static_cast<size_t>(end - start));
          cells->emplace_back(scratch_.data() + first, scratch_.size() - first);
        } else {
          cells->emplace_back(start, static_cast<size_t>(end - start));
        }
        *fault = kNotClosed;
        *stop = end;
        return kRecord;
      }
      if (q + 1 == end && !eof) return kMore;
      if (q + 1 != end && q[1] == '"') {
        scratch_.append(start, static_cast<size_t>(q + 1 - start));
        copied = true;
        p = q + 2;
        start = p;
        continue;
      }
      if (copied) {
        scratch_.append(start, static_cast<size_t>(q - start));
        cell = std::string_view(scratch_.data() + first, scratch_.size() - first);
      } else {
        cell = std::string_view(start, static_cast<size_t>(q - start));
      }
      p = q + 1;
      break;
    }
    // ---- after the closing quote: carriage returns are passed over, then
    // a comma, the line's end or the file's end; anything else is a fault
    // and the record runs to the line's end
    while (p != end && *p == '\r') ++p;
    if (p == end) {
      if (!eof) return kMore;
      cells->push_back(cell);
      *stop = end;
      return kRecord;
    }
    if (*p == ',') {
      cells->push_back(cell);
      ++p;
      if (p == end) {
        if (!eof) return kMore;
        cells->emplace_back();
        *stop = end;
        return kRecord;
      }
      continue;
    }
    if (*p == '\n') {
      cells->push_back(cell);
      *stop = p + 1;
      return kRecord;
    }
    const auto* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    if (nl == nullptr && !eof) return kMore;
    cells->push_back(cell);
    *fault = kAfterQuote;
    *stop = nl == nullptr ? end : nl + 1;
    return kRecord;
  }
}

bool BlockReader::fill(std::string* readerror) {
  // Keep the current record's bytes, moved to the front; a record longer
  // than the buffer doubles it.
  if (head_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + head_, tail_ - head_);
    tail_ -= head_;
    base_ += static_cast<int64_t>(head_);
    head_ = 0;
  }
  // A larger buffer in place where the heap can (a large one is remapped,
  // not copied), so that a record of many megabytes never takes twice its
  // room while the buffer grows.
  const auto grow = [this](size_t size) {
    void* bigger = std::realloc(buffer_.get(), size);
    if (bigger == nullptr) throw std::bad_alloc();
    (void)buffer_.release();
    buffer_.reset(static_cast<char*>(bigger));
    size_ = size;
  };
  if (size_ == 0) {
    // A chunk's reader starts with room for the chunk, a small one with little.
    const int64_t chunk = std::min<int64_t>(std::max<int64_t>(until_ - base_, 0), kFirstBlock);
    grow(until_ >= 0 ? std::min(static_cast<size_t>(chunk) + kPastEnd, kFirstBlock) : kFirstBlock);
  }
  if (tail_ == size_) grow(2 * size_);
  size_t want = size_ - tail_;
  if (until_ >= 0) {
    // A chunk's reader: the bytes up to its end, and a little more for the
    // record that runs past it.
    const int64_t at = base_ + static_cast<int64_t>(tail_);
    const auto left = static_cast<size_t>(std::max<int64_t>(until_ - at, 0)) + kPastEnd;
    want = std::min(want, left);
  }
  ssize_t n;
  do {
    n = pread_ ? ::pread(fd_, buffer_.get() + tail_, want, static_cast<off_t>(base_ + static_cast<int64_t>(tail_)))
               : ::read(fd_, buffer_.get() + tail_, want);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    *readerror = std::strerror(errno);
    return false;
  }
  if (n == 0) eof_ = true;
  tail_ += static_cast<size_t>(n);
  return true;
}

bool BlockReader::startswith(const char* bytes, size_t n) {
  std::string ignored;
  while (!eof_ && tail_ - head_ < n)
    if (!fill(&ignored)) return false;
  if (tail_ - head_ >= n && std::memcmp(buffer_.get() + head_, bytes, n) == 0) head_ += n;
  return true;
}

bool BlockReader::next(RecordScanner* scanner, std::vector<std::string_view>* cells, const char** fault,
                       std::string* readerror) {
  readerror->clear();
  for (;;) {
    const char* begin = buffer_.get() + head_;
    const char* stop = nullptr;
    switch (scanner->next(begin, buffer_.get() + tail_, eof_, cells, &stop, fault)) {
      case RecordScanner::kRecord:
        head_ = static_cast<size_t>(stop - buffer_.get());
        return true;
      case RecordScanner::kEnd:
        return false;
      case RecordScanner::kMore:
        if (!fill(readerror)) return false;
        break;
    }
  }
}

}  // namespace ombhost
