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
constexpr size_t kLineBytes = 64;

}  // namespace

// A text's slot: its area's number in the top bits, its offset in the area
// below them.
constexpr int kAreaShift = 48;
constexpr uint64_t kOffsetMask = (uint64_t{1} << kAreaShift) - 1;

RowStore::RowStore(int32_t slots, int64_t budget, int32_t area, int64_t blockbytes)
    : slots_(std::max<int32_t>(slots, 1)),
      budget_(budget),
      blockrows_(std::max<int64_t>(1, std::min<int64_t>(blockbytes, kBlockBytes) / (slots_ * 8))),
      small_(blockbytes < static_cast<int64_t>(kBlockBytes)),
      area_(area),
      texts_(1) {}

void RowStore::FreeBlock::operator()(uint64_t* block) const { std::free(block); }

RowStore::Block RowStore::newblock() const {
  const size_t bytes = static_cast<size_t>(blockrows_ * slots_ * 8);
  if (small_) {
    // A small store (a small chunk of a file) takes no whole huge page.
    void* block = std::aligned_alloc(kLineBytes, (bytes + kLineBytes - 1) / kLineBytes * kLineBytes);
    if (block == nullptr) throw std::bad_alloc();
    return Block(static_cast<uint64_t*>(block));
  }
  const size_t rounded = (bytes + kBlockBytes - 1) / kBlockBytes * kBlockBytes;
  void* block = std::aligned_alloc(kBlockBytes, rounded);
  if (block == nullptr) throw std::bad_alloc();
  ::madvise(block, rounded, MADV_HUGEPAGE);
  return Block(static_cast<uint64_t*>(block));
}

void RowStore::trim() {
  if (fd_ >= 0 || blocks_.empty()) return;
  const int64_t rows = rows_ - blockfirst_.back();
  if (rows == blockrows_) return;
  const size_t bytes = static_cast<size_t>(std::max<int64_t>(rows, 1) * slots_ * 8);
  void* block = std::aligned_alloc(kLineBytes, (bytes + kLineBytes - 1) / kLineBytes * kLineBytes);
  if (block == nullptr) return;  // the block stays as it is
  std::memcpy(block, blocks_.back().get(), static_cast<size_t>(rows * slots_ * 8));
  blocks_.back() = Block(static_cast<uint64_t*>(block));
  trimmed_ = true;
}

RowStore::~RowStore() {
  if (fd_ >= 0) ::close(fd_);
}

bool RowStore::writeblock(const uint64_t* block, int64_t rows, std::string* error) {
  const size_t bytes = static_cast<size_t>(rows) * static_cast<size_t>(slots_) * 8;
  const int err = pwriteall(fd_, block, bytes, static_cast<off_t>(written_) * slots_ * 8);
  if (err != 0) {
    *error = std::string("the binary copy of the data cannot be written: ") + std::strerror(err);
    return false;
  }
  written_ += rows;
  return true;
}

bool RowStore::spill(std::string* error) {
  fd_ = namelesstemporary(error);
  if (fd_ < 0) return false;
  // Every block held so far is full: write them in order, keep one to fill.
  for (auto& block : blocks_)
    if (!writeblock(block.get(), blockrows_, error)) return false;
  blocks_.resize(1);
  blockfirst_.clear();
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
      blockfirst_.push_back(rows_);
    }
  }
  uint64_t* block = fd_ >= 0 ? blocks_[0].get() : blocks_.back().get();
  ++rows_;
  return block + within * slots_;
}

uint64_t RowStore::addtext(std::string_view text) {
  std::vector<char>& area = texts_.back();
  const uint64_t at = area.size();
  const auto length = static_cast<uint32_t>(text.size());
  area.resize(area.size() + sizeof length + text.size());
  std::memcpy(area.data() + at, &length, sizeof length);
  if (!text.empty()) std::memcpy(area.data() + at + sizeof length, text.data(), text.size());
  return (static_cast<uint64_t>(area_) << kAreaShift) | at;
}

std::string_view RowStore::text(uint64_t slot) const {
  const std::vector<char>& area = texts_[static_cast<size_t>(slot >> kAreaShift) - static_cast<size_t>(area_)];
  const char* at = area.data() + (slot & kOffsetMask);
  uint32_t length;
  std::memcpy(&length, at, sizeof length);
  return std::string_view(at + sizeof length, length);
}

void RowStore::adopt(RowStore&& chunk) {
  for (size_t b = 0; b < chunk.blocks_.size(); ++b) {
    blocks_.push_back(std::move(chunk.blocks_[b]));
    blockfirst_.push_back(rows_ + chunk.blockfirst_[b]);
  }
  rows_ += chunk.rows_;
  // This store's areas are numbered from its own (0): the chunk's goes to its number.
  const auto at = static_cast<size_t>(chunk.area_ - area_);
  if (texts_.size() < at + 1) texts_.resize(at + 1);
  texts_[at] = std::move(chunk.texts_.back());
  chunk.blocks_.clear();
  chunk.blockfirst_.clear();
  chunk.rows_ = 0;
}

uint64_t* RowStore::at(int64_t r) {
  const auto b = static_cast<size_t>(std::upper_bound(blockfirst_.begin(), blockfirst_.end(), r) - blockfirst_.begin() - 1);
  return blocks_[b].get() + (r - blockfirst_[b]) * slots_;
}

int64_t RowStore::bytes() const {
  int64_t n = 0;
  for (const auto& area : texts_) n += static_cast<int64_t>(area.size());
  return n + static_cast<int64_t>(trimmed_ ? rows_ : static_cast<int64_t>(blocks_.size()) * blockrows_) * slots_ * 8;
}

bool RowStore::finish(std::string* error) {
  if (fd_ < 0) return true;
  if (rows_ > written_ && !writeblock(blocks_[0].get(), rows_ - written_, error)) return false;
  blocks_.clear();
  return true;
}

const uint64_t* RowStore::row(int64_t r, RowWindow* window) const {
  if (r >= window->first && r < window->first + window->count) return window->base + (r - window->first) * slots_;
  if (fd_ < 0) {
    // The block of row r: blocks of consecutive chunks need not be full.
    const auto b =
        static_cast<size_t>(std::upper_bound(blockfirst_.begin(), blockfirst_.end(), r) - blockfirst_.begin() - 1);
    window->base = blocks_[b].get();
    window->first = blockfirst_[b];
    window->count = (b + 1 < blockfirst_.size() ? blockfirst_[b + 1] : rows_) - blockfirst_[b];
    return window->base + (r - window->first) * slots_;
  }
  {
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
    window->base = window->slots.data();
    window->first = r;
    window->count = count;
  }
  return window->base + (r - window->first) * slots_;
}

}  // namespace ombhost
