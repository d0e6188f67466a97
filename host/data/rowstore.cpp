// The row store: the binary copy of an input data set, in memory within a
// budget, else in a nameless temporary file.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "csvparse.h"

namespace ombhost {

namespace {

// Blocks of rows are whole huge pages where the system has them: a fresh
// block is written once, row by row, and faulting it in a small page at a
// time costs more than parsing the numbers that fill it.
constexpr size_t kBlockBytes = size_t{2} << 20;
constexpr size_t kWindowBytes = size_t{1} << 16;

// A temporary file in $TMPDIR (else /tmp), unlinked at once: nothing is left
// behind however the process ends.  -1 on a failure.
int nameless_tempfile(std::string* error) {
  const char* dir = std::getenv("TMPDIR");
  std::string pattern = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/ombrixrowsXXXXXX";
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) {
    *error = pattern + ": cannot be made: " + std::strerror(errno);
    return -1;
  }
  ::unlink(pattern.c_str());
  return fd;
}

}  // namespace

RowStore::RowStore(int32_t slots, int64_t budget)
    : slots_(std::max<int32_t>(slots, 1)),
      budget_(budget),
      blockrows_(std::max<int64_t>(1, static_cast<int64_t>(kBlockBytes) / (slots_ * 8))) {}

void RowStore::FreeBlock::operator()(uint64_t* block) const { std::free(block); }

RowStore::Block RowStore::newblock() const {
  const size_t bytes = static_cast<size_t>(blockrows_ * slots_ * 8);
  const size_t rounded = (bytes + kBlockBytes - 1) / kBlockBytes * kBlockBytes;
  void* block = std::aligned_alloc(kBlockBytes, rounded);
  if (block == nullptr) throw std::bad_alloc();
  ::madvise(block, rounded, MADV_HUGEPAGE);
  return Block(static_cast<uint64_t*>(block));
}

RowStore::~RowStore() {
  if (fd_ >= 0) ::close(fd_);
}

bool RowStore::writeblock(const uint64_t* block, int64_t rows, std::string* error) {
  const auto* bytes = reinterpret_cast<const char*>(block);
  size_t left = static_cast<size_t>(rows) * static_cast<size_t>(slots_) * 8;
  off_t at = static_cast<off_t>(written_) * slots_ * 8;
  while (left > 0) {
    const ssize_t n = ::pwrite(fd_, bytes, left, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = std::string("the binary copy of the data cannot be written: ") + std::strerror(n < 0 ? errno : ENOSPC);
      return false;
    }
    bytes += n;
    at += n;
    left -= static_cast<size_t>(n);
  }
  written_ += rows;
  return true;
}

bool RowStore::spill(std::string* error) {
  fd_ = nameless_tempfile(error);
  if (fd_ < 0) return false;
  // Every block held so far is full: write them in order, keep one to fill.
  for (auto& block : blocks_)
    if (!writeblock(block.get(), blockrows_, error)) return false;
  blocks_.resize(1);
  return true;
}

uint64_t* RowStore::append(std::string* error) {
  const int64_t within = rows_ % blockrows_;
  if (within == 0) {
    if (fd_ >= 0) {
      // The filling block is full (or the first): out to the file.
      if (rows_ > written_ && !writeblock(blocks_[0].get(), blockrows_, error)) return nullptr;
      if (blocks_.empty()) blocks_.push_back(newblock());
    } else if (static_cast<int64_t>(blocks_.size() + 1) * blockrows_ * slots_ * 8 > budget_ && rows_ > 0) {
      if (!spill(error)) return nullptr;
    } else {
      blocks_.push_back(newblock());
    }
  }
  uint64_t* block = fd_ >= 0 ? blocks_[0].get() : blocks_.back().get();
  ++rows_;
  return block + within * slots_;
}

uint64_t RowStore::addtext(std::string_view text) {
  const uint64_t at = text_.size();
  const auto length = static_cast<uint32_t>(text.size());
  text_.resize(text_.size() + sizeof length + text.size());
  std::memcpy(text_.data() + at, &length, sizeof length);
  if (!text.empty()) std::memcpy(text_.data() + at + sizeof length, text.data(), text.size());
  return at;
}

std::string_view RowStore::text(uint64_t slot) const {
  uint32_t length;
  std::memcpy(&length, text_.data() + slot, sizeof length);
  return std::string_view(text_.data() + slot + sizeof length, length);
}

bool RowStore::finish(std::string* error) {
  if (fd_ < 0) return true;
  if (rows_ > written_ && !writeblock(blocks_[0].get(), rows_ - written_, error)) return false;
  blocks_.clear();
  return true;
}

const uint64_t* RowStore::row(int64_t r, RowWindow* window) const {
  if (fd_ < 0) return blocks_[static_cast<size_t>(r / blockrows_)].get() + (r % blockrows_) * slots_;
  if (r < window->first || r >= window->first + window->count) {
    const int64_t fit = std::max<int64_t>(1, static_cast<int64_t>(kWindowBytes) / (slots_ * 8));
    const int64_t count = std::min(fit, rows_ - r);
    window->slots.resize(static_cast<size_t>(fit * slots_));
    auto* bytes = reinterpret_cast<char*>(window->slots.data());
    size_t left = static_cast<size_t>(count * slots_ * 8);
    off_t at = static_cast<off_t>(r) * slots_ * 8;
    window->count = 0;
    while (left > 0) {
      const ssize_t n = ::pread(fd_, bytes, left, at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return nullptr;
      bytes += n;
      at += n;
      left -= static_cast<size_t>(n);
    }
    window->first = r;
    window->count = count;
  }
  return window->slots.data() + (r - window->first) * slots_;
}

}  // namespace ombhost
