// libFuzzer target: any byte string read as a CSV data set is either
// refused with a message or opened, in one part and in three with lead-in
// rows, to the same number of observations; with the first column declared
// as text of width 2 and the second grouped (BY), the same holds.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "hostdata.h"

namespace {

// The bytes as a file without touching the disk: a memory file named by
// its descriptor.
class MemoryFile {
 public:
  MemoryFile(const uint8_t* data, size_t size) : fd_(memfd_create("csvfuzz", 0)) {
    if (fd_ < 0) __builtin_trap();
    for (size_t done = 0; done < size;) {
      const ssize_t n = write(fd_, data + done, size - done);
      if (n <= 0) __builtin_trap();
      done += static_cast<size_t>(n);
    }
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~MemoryFile() { close(fd_); }
  const std::string& path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

// Opens the file under the options; the observation count, or -1 when it is
// refused (with a message, which must not be empty).
int64_t observations(const std::string& path, const ombhost::CsvOptions& options) {
  std::string error;
  const auto parsed = ombhost::parsecsv(path, options, &error);
  if (parsed == nullptr) {
    if (error.empty()) __builtin_trap();
    return -1;
  }
  const auto data = ombhost::opencsv(parsed, options, &error);
  if (data == nullptr) {
    if (error.empty()) __builtin_trap();
    return -1;
  }
  return data->nobs();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const MemoryFile file(data, size);
  // A small memory budget: the inputs are small, and a larger one would
  // have the reader reserve more than a run needs.
  ombhost::CsvOptions one;
  one.memorybudget = int64_t{1} << 20;
  ombhost::CsvOptions three = one;
  three.nparts = 3;
  three.leadrows = 1;
  const int64_t n = observations(file.path(), one);
  if (observations(file.path(), three) != n) __builtin_trap();

  // The header's first two names, if it has them, as a text column and a
  // BY variable: a refusal is fine (text too wide, groups apart), a crash
  // or a silent failure is not.
  const std::string text(reinterpret_cast<const char*>(data), size);
  const size_t eol = text.find('\n');
  const std::string header = text.substr(0, eol);
  const size_t comma = header.find(',');
  if (comma != std::string::npos && comma > 0) {
    ombhost::CsvOptions typed = one;
    const std::string first = header.substr(0, comma);
    typed.types[first] = 'c';
    typed.widths[first] = 2;
    const size_t next = header.find(',', comma + 1);
    const std::string second = header.substr(comma + 1, next == std::string::npos ? std::string::npos : next - comma - 1);
    if (!second.empty() && second != first) typed.by.push_back(second);
    typed.nparts = 2;
    (void)observations(file.path(), typed);
  }
  return 0;
}
