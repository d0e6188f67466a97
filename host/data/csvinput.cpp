// CSV input data sets: the check-and-index pass over the file, the
// description, and the reader parts that decode one observation on demand.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <unordered_map>

#include "hostdata.h"

namespace ombhost {

using omb::OmbDataDesc;
using omb::OmbDataVar;
using omb::OmbDataVarNode;
using omb::OmbKeyList;
using omb::OmbObsCursor;
using omb::OmbReaderPart;

namespace {

constexpr uint64_t kMissingTop = 0xFFFF000000000000u;
constexpr uint64_t kStandard = 0xD1;
constexpr uint64_t kUnderscore = 0xD2;
constexpr uint64_t kLetterA = 0xBE;  // B 0xBD ... Z 0xA5

double missingof(uint64_t code) {
  const uint64_t bits = kMissingTop | (code << 40);
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// "NA" or "NaN" in any case: how other statistics programs and data-frame
// libraries write a missing number.  Read as the standard missing value.
bool notavailable(const std::string& cell) {
  const auto is = [&](const char* word) {
    const size_t n = std::strlen(word);
    if (cell.size() != n) return false;
    for (size_t k = 0; k < n; ++k)
      if (std::toupper(static_cast<unsigned char>(cell[k])) != word[k]) return false;
    return true;
  };
  return is("NA") || is("NAN");
}

// A missing code: ".", "._", ".A" to ".Z" (either case), or "NA" / "NaN".
bool missingcode(const std::string& cell, double* value) {
  if (cell == "." || notavailable(cell)) {
    *value = missingof(kStandard);
    return true;
  }
  if (cell.size() != 2 || cell[0] != '.') return false;
  const char c = cell[1];
  if (c == '_') {
    *value = missingof(kUnderscore);
    return true;
  }
  const char up = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  if (up < 'A' || up > 'Z') return false;
  *value = missingof(kLetterA - static_cast<uint64_t>(up - 'A'));
  return true;
}

}  // namespace

bool parsenumber(const std::string& cell, double* value) {
  if (cell.empty()) {
    *value = missingof(kStandard);
    return true;
  }
  if (missingcode(cell, value)) return true;
  // Plain decimal or exponent notation only: no blanks, hex or inf.
  for (char c : cell) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || c == 'e' || c == 'E')) return false;
  }
  // A leading '+' (which the fast reader does not take) may not be followed
  // by another sign.
  const char* first = cell.data();
  const char* last = cell.data() + cell.size();
  if (*first == '+') {
    ++first;
    if (first == last || *first == '+' || *first == '-') return false;
  }
  double v = 0;
  const auto [end, ec] = std::from_chars(first, last, v);
  if (ec == std::errc::result_out_of_range) {
    // Beyond the double range: overflow is refused below, underflow reads as
    // the nearest value, as the C library gives it.
    char* cend = nullptr;
    v = std::strtod(cell.c_str(), &cend);
    if (cend != cell.c_str() + cell.size()) return false;
  } else if (ec != std::errc() || end != last) {
    return false;
  }
  if (!std::isfinite(v)) return false;
  *value = v;
  return true;
}

std::string formatnumber(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  if ((bits & kMissingTop) == kMissingTop) {
    const uint64_t code = (bits >> 40) & 0xFF;
    if (code == kUnderscore) return "._";
    if (code <= kLetterA && code >= kLetterA - 25) return std::string(".") + static_cast<char>('A' + (kLetterA - code));
    return ".";
  }
  if (std::isnan(value)) return ".";
  // The shortest text that reads back the same bits, plain or in exponent
  // form, whichever is shorter (10, not 1e+01).
  char buf[40];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc()) {
    std::snprintf(buf, sizeof buf, "%.17g", value);
    return buf;
  }
  return std::string(buf, end);
}

namespace {

// One CSV record at a time from a file, RFC 4180 quoting; CRLF or LF ends.
// Where the scanner takes its characters.  A stream read in order from its
// start: one thread at a time reads it, so without the stream lock.
struct StreamSource {
  std::FILE* file;
  int get() { return getc_unlocked(file); }
  void unget(int c) { std::ungetc(c, file); }
};

// A window of a file read with pread at any position.  The rows of a part
// are spread over the file (every n-th row, say), so a buffered stream
// would seek, and refill its buffer, for every row; the window serves
// every row that falls inside it.
struct FileWindow {
  static constexpr size_t kBytes = size_t{1} << 16;
  int fd = -1;
  std::vector<char> bytes;
  int64_t start = 0;  // file position of bytes[0]
  int64_t length = 0; // bytes held
  // The byte at pos, or EOF past the end of the file or on a read error.
  int at(int64_t pos) {
    if (pos < start || pos >= start + length) {
      if (bytes.empty()) bytes.resize(kBytes);
      ssize_t n;
      do {
        n = ::pread(fd, bytes.data(), bytes.size(), pos);
      } while (n < 0 && errno == EINTR);
      start = pos;
      length = n > 0 ? n : 0;
      if (length == 0) return EOF;
    }
    return static_cast<unsigned char>(bytes[static_cast<size_t>(pos - start)]);
  }
};

struct WindowSource {
  FileWindow* window;
  int64_t pos;
  int get() {
    const int c = window->at(pos);
    if (c != EOF) ++pos;
    return c;
  }
  void unget(int) { --pos; }
};

// Reads records from a source, keeping the file position itself: asking a
// stream for its position costs a system call per record.
template <typename Source>
class CsvScanner {
 public:
  CsvScanner(Source source, int64_t pos) : src_(source), pos_(pos) {}
  // Reads the next record into fields; false at the end of the file.  On a
  // quoting fault returns true with *fault set.
  bool next(std::vector<std::string>* fields, std::string* fault) {
    fields->clear();
    fault->clear();
    int c = get();
    if (c == EOF) return false;
    std::string cell;
    bool quoted = false;
    bool afterquote = false;
    for (;; c = get()) {
      if (quoted) {
        if (c == EOF) {
          *fault = "a quoted field is not closed";
          fields->push_back(cell);
          return true;
        }
        if (c == '"') {
          const int d = get();
          if (d == '"') {
            cell.push_back('"');
          } else {
            quoted = false;
            afterquote = true;
            if (d != EOF) unget(d);
          }
        } else {
          cell.push_back(static_cast<char>(c));
        }
        continue;
      }
      if (c == EOF || c == '\n') {
        if (!afterquote && !cell.empty() && cell.back() == '\r') cell.pop_back();
        fields->push_back(cell);
        return true;
      }
      if (c == '\r' && afterquote) continue;
      if (c == ',') {
        fields->push_back(cell);
        cell.clear();
        afterquote = false;
        continue;
      }
      if (afterquote) {
        *fault = "text follows a closing quote";
        consumeline();
        fields->push_back(cell);
        return true;
      }
      if (c == '"' && cell.empty()) {
        quoted = true;
        continue;
      }
      cell.push_back(static_cast<char>(c));
    }
  }
  // The file position of the next character to be read.
  int64_t tell() const { return pos_; }

 private:
  int get() {
    const int c = src_.get();
    if (c != EOF) ++pos_;
    return c;
  }
  void unget(int c) {
    src_.unget(c);
    --pos_;
  }
  void consumeline() {
    int c;
    while ((c = get()) != EOF && c != '\n') {
    }
  }
  Source src_;
  int64_t pos_;
};

struct Column {
  std::string name;
  char type = 0;       // 'n' or 'c'; 0 while undecided
  bool forced = false;
  int32_t width = 0;   // character width
  bool widthgiven = false;
};

// A variable's entry in a map by name: the exact spelling, else the one
// spelling that matches it without regard to case (variable names are not
// case-sensitive; a program gives them in upper case).
template <typename Map>
typename Map::const_iterator findname(const Map& map, const std::string& name) {
  if (auto it = map.find(name); it != map.end()) return it;
  const auto same = [&](const std::string& a) {
    return a.size() == name.size() && std::equal(a.begin(), a.end(), name.begin(), [](char x, char y) {
             return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
  };
  for (auto it = map.begin(); it != map.end(); ++it)
    if (same(it->first)) return it;
  return map.end();
}

// A cell as a message shows it: control bytes but the tab (NUL among them)
// escaped as \xHH, so the message is printable text whole.
std::string shown(const std::string& text) {
  std::string out;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 0x20 && b != 0x7F) || c == '\t') {
      out.push_back(c);
    } else {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02X", b);
      out += esc;
    }
  }
  return out;
}

std::string rowcol(const std::string& path, int64_t row, const std::string& col) {
  return path + ": row " + std::to_string(row) + ", column " + col + ": ";
}

// Key of a row's BY values, for the grouping check.
std::string bykey(const std::vector<std::string>& fields, const std::vector<int32_t>& byidx) {
  std::string k;
  for (int32_t i : byidx) {
    k += fields[static_cast<size_t>(i)];
    k.push_back('\0');
  }
  return k;
}

}  // namespace

struct InputDataSet::Impl {
  struct Part {
    OmbReaderPart object{};  // must stay first: the library holds its address
    InputDataSet::Impl* owner = nullptr;
    FileWindow window;             // its own descriptor of the file
    std::vector<int64_t> offsets;  // file position of each row
    std::vector<int64_t> rows;     // data row (0-based)
    std::vector<int64_t> groups;   // group number of each row
    std::vector<std::string> fields;
  };
  std::vector<Column> columns;
  std::vector<OmbDataVarNode> nodes;
  std::vector<std::unique_ptr<Part>> parts;
  std::vector<OmbObsCursor> cursors;
  std::vector<std::vector<uint8_t>> buffers;
  std::vector<OmbDataVar*> byvars;
  std::vector<OmbDataVar*> keyvars;
  OmbKeyList bylist{};
  OmbKeyList keylist{};
  std::vector<std::vector<void*>> addrs;
  int32_t groupoff = -1;
  int32_t obsoff = -1;
  int32_t reclen = 0;
  std::string path;

  // Decodes the fields of one row into a record.
  void encode(const std::vector<std::string>& fields, int64_t row, int64_t group, uint8_t* rec) const {
    for (size_t j = 0; j < columns.size(); ++j) {
      const OmbDataVar& v = nodes[j].var;
      if (columns[j].type == 'n') {
        double x = 0;
        parsenumber(fields[j], &x);
        std::memcpy(rec + v.offset, &x, sizeof x);
      } else {
        std::memset(rec + v.offset, ' ', static_cast<size_t>(v.width));
        std::memcpy(rec + v.offset, fields[j].data(), std::min<size_t>(fields[j].size(), static_cast<size_t>(v.width)));
      }
    }
    if (groupoff > 0) std::memcpy(rec + groupoff, &group, 8);
    const int64_t obs = row + 1;
    std::memcpy(rec + obsoff, &obs, 8);
  }
};

namespace {

const void* const kPartOps[8] = {};

int32_t partread(void* object, int64_t k, void* buf) {
  auto* part = reinterpret_cast<InputDataSet::Impl::Part*>(object);
  if (k < 0 || k >= static_cast<int64_t>(part->offsets.size())) return 1;
  const int64_t at = part->offsets[static_cast<size_t>(k)];
  CsvScanner<WindowSource> scan(WindowSource{&part->window, at}, at);
  std::string fault;
  if (!scan.next(&part->fields, &fault) || !fault.empty() || part->fields.size() != part->owner->columns.size())
    return 3;  // the file changed since it was checked
  part->owner->encode(part->fields, part->rows[static_cast<size_t>(k)], part->groups[static_cast<size_t>(k)],
                      static_cast<uint8_t*>(buf));
  return 0;
}

void* const* partops() {
  static void* const* const table = [] {
    static void* ops[8] = {};
    ops[omb::kReaderRead] = reinterpret_cast<void*>(&partread);
    return static_cast<void* const*>(ops);
  }();
  return table;
}

}  // namespace

InputDataSet::~InputDataSet() {
  if (impl_ == nullptr) return;
  for (auto& p : impl_->parts)
    if (p->window.fd >= 0) ::close(p->window.fd);
  if (desc_.vars != nullptr) desc_.vars->release(desc_.vars);
}

std::unique_ptr<InputDataSet> opencsv(const std::string& path, const CsvOptions& options, std::string* error) {
  auto fail = [&](const std::string& message) {
    *error = message;
    return std::unique_ptr<InputDataSet>();
  };
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return fail(path + ": cannot be opened: " + std::strerror(errno));
  struct Closer {
    std::FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{file};
  // A UTF-8 byte-order mark, which some spreadsheets write first, is no
  // part of the first variable's name.  The rows' file positions count
  // from the start of the file all the same.
  int64_t start = 0;
  {
    unsigned char mark[3] = {};
    const size_t got = std::fread(mark, 1, sizeof mark, file);
    if (got == 3 && mark[0] == 0xEF && mark[1] == 0xBB && mark[2] == 0xBF) start = 3;
    if (std::fseek(file, start, SEEK_SET) != 0) return fail(path + ": cannot be read: " + std::strerror(errno));
  }
  CsvScanner<StreamSource> scan(StreamSource{file}, start);
  std::vector<std::string> fields;
  std::string fault;

  // ---- header
  if (!scan.next(&fields, &fault) || (fields.size() == 1 && fields[0].empty()))
    return fail(path + ": the header row is missing (the file is empty)");
  if (!fault.empty()) return fail(path + ": row 1: " + fault);
  // A file saved with semicolons or tabs between its fields reads as one
  // column whose name holds the separators: say so, rather than fail later
  // on a variable the program cannot find.
  if (fields.size() == 1) {
    const std::string& name = fields[0];
    const char* sep = name.find(';') != std::string::npos    ? "semicolons"
                      : name.find('\t') != std::string::npos ? "tabs"
                                                             : nullptr;
    if (sep != nullptr)
      return fail(path + ": row 1: the header is one field, \"" + shown(name) + "\", that holds " + sep +
                  ": the fields of a data file are separated by commas; save the file as comma-separated " +
                  "values (CSV) with commas between the fields");
  }
  auto impl = std::make_unique<InputDataSet::Impl>();
  impl->path = path;
  std::set<std::string> seen;
  for (size_t j = 0; j < fields.size(); ++j) {
    double x;
    const std::string& name = fields[j];
    if (name.empty() || (parsenumber(name, &x) && !notavailable(name)))
      return fail(path + ": the header row is missing: column " + std::to_string(j + 1) + " of row 1 is \"" + shown(name) +
                  "\", not a variable name");
    std::string key = name;  // names are not case-sensitive
    for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (!seen.insert(key).second) return fail(path + ": row 1: the variable name " + name + " is given twice");
    Column col;
    col.name = name;
    if (auto it = findname(options.types, name); it != options.types.end()) {
      if (it->second != 'n' && it->second != 'c')
        return fail(path + ": variable " + name + ": type '" + std::string(1, it->second) + "' is neither 'n' nor 'c'");
      col.type = it->second;
      col.forced = true;
    }
    if (auto it = findname(options.widths, name); it != options.widths.end()) {
      if (it->second < 1) return fail(path + ": variable " + name + ": width must be at least 1");
      col.width = it->second;
      col.widthgiven = true;
    }
    impl->columns.push_back(col);
  }
  auto index = [&](const std::string& name) -> int32_t {
    for (size_t j = 0; j < impl->columns.size(); ++j)
      if (impl->columns[j].name == name) return static_cast<int32_t>(j);
    return -1;
  };
  std::vector<int32_t> byidx;
  for (const auto& name : options.by) {
    const int32_t j = index(name);
    if (j < 0) return fail(path + ": the BY variable " + name + " is not in the header row");
    byidx.push_back(j);
  }
  std::vector<int32_t> keyidx;
  for (const auto& name : options.keys) {
    const int32_t j = index(name);
    if (j < 0) return fail(path + ": the key variable " + name + " is not in the header row");
    keyidx.push_back(j);
  }

  // ---- check every row, decide the types and widths, index the rows
  std::vector<int64_t> offsets;
  std::vector<int64_t> groups;
  std::set<std::string> endedgroups;
  std::vector<std::string> grouplabels;
  std::vector<std::vector<std::string>> groupvalues;
  std::vector<InputDataSet::HugeCell> hugecells;
  int64_t hugerows = 0;
  std::string currentgroup;
  int64_t group = -1;
  const size_t ncols = impl->columns.size();
  for (int64_t row = 0;; ++row) {
    const int64_t at = scan.tell();
    if (!scan.next(&fields, &fault)) break;
    const int64_t fileRow = row + 2;
    if (!fault.empty()) return fail(path + ": row " + std::to_string(fileRow) + ": " + fault);
    if (fields.size() == 1 && fields[0].empty() && ncols > 1) {  // a blank line ends nothing; skip it
      --row;
      continue;
    }
    if (fields.size() != ncols)
      return fail(path + ": row " + std::to_string(fileRow) + " has " + std::to_string(fields.size()) +
                  " fields where the header has " + std::to_string(ncols));
    bool hugerow = false;
    for (size_t j = 0; j < ncols; ++j) {
      Column& col = impl->columns[j];
      const std::string& cell = fields[j];
      double x;
      if (col.type == 0 && !cell.empty() && !missingcode(cell, &x)) col.type = parsenumber(cell, &x) ? 'n' : 'c';
      if (col.type == 'n' && !parsenumber(cell, &x))
        return fail(rowcol(path, fileRow, shown(col.name)) + "\"" + shown(cell) + "\" is not a number");
      if (col.type == 'n' && std::isfinite(x) && std::fabs(x) >= InputDataSet::kHugeValue) {
        const auto read = findname(options.types, col.name);
        if (options.types.empty() || (read != options.types.end() && read->second == 'n')) {
          if (!hugerow && hugecells.size() < InputDataSet::kHugeShown) hugecells.push_back({fileRow, col.name, cell});
          hugerow = true;
        }
      }
      if (col.widthgiven && static_cast<int32_t>(cell.size()) > col.width && col.type != 'n')
        return fail(rowcol(path, fileRow, col.name) + "the text is " + std::to_string(cell.size()) +
                    " bytes long, wider than the width " + std::to_string(col.width));
      if (!col.widthgiven) col.width = std::max<int32_t>(col.width, static_cast<int32_t>(cell.size()));
    }
    if (!byidx.empty()) {
      const std::string key = bykey(fields, byidx);
      if (group < 0 || key != currentgroup) {
        if (group >= 0) endedgroups.insert(currentgroup);
        if (endedgroups.count(key) != 0)
          return fail(path + ": row " + std::to_string(fileRow) + ": the BY variables come back to values of an " +
                      "earlier group; the data must be grouped by " + options.by.front() +
                      (options.by.size() > 1 ? " and the other BY variables" : ""));
        currentgroup = key;
        ++group;
        std::string label;
        for (size_t b = 0; b < byidx.size(); ++b)
          label += (b > 0 ? " " : "") + impl->columns[static_cast<size_t>(byidx[b])].name + "=" +
                   fields[static_cast<size_t>(byidx[b])];
        grouplabels.push_back(std::move(label));
        groupvalues.emplace_back();
        for (const int32_t b : byidx) groupvalues.back().push_back(fields[static_cast<size_t>(b)]);
      }
    } else {
      group = 0;
    }
    if (hugerow) ++hugerows;
    offsets.push_back(at);
    groups.push_back(group);
  }
  // A column whose cells a character check (width) skipped when it proved numeric later is fine.
  for (size_t j = 0; j < ncols; ++j) {
    Column& col = impl->columns[j];
    if (col.type == 0) col.type = 'n';  // every cell empty or missing
    if (col.type == 'c' && col.width < 1) col.width = 1;
  }

  // ---- the description
  auto ds = std::unique_ptr<InputDataSet>(new InputDataSet());
  ds->path_ = path;
  ds->nobs_ = static_cast<int64_t>(offsets.size());
  ds->hugecells_ = std::move(hugecells);
  ds->hugerows_ = hugerows;
  ds->grouplabels_ = std::move(grouplabels);
  ds->groupvalues_ = std::move(groupvalues);
  for (const int32_t b : byidx) ds->bynumeric_.push_back(impl->columns[static_cast<size_t>(b)].type == 'n');
  OmbDataDesc& d = ds->desc_;
  d.vars = newvarset();
  impl->nodes.resize(ncols);
  int32_t off = 0;
  const int32_t nparts = std::max<int32_t>(1, options.nparts);
  for (size_t j = 0; j < ncols; ++j) {
    OmbDataVarNode& node = impl->nodes[j];
    const Column& col = impl->columns[j];
    node.var.name = col.name.c_str();
    node.var.namelen = static_cast<int32_t>(col.name.size());
    node.var.type = static_cast<uint8_t>(col.type);
    node.var.width = col.type == 'n' ? 8 : col.width;
    node.var.offset = off;
    node.var.tag = 0xFFFFFFFFu;
    if (auto it = options.flags.find(col.name); it != options.flags.end()) node.var.flags = it->second;
    off += node.var.width;
    d.vars->insert(&d.vars->rec, &node);
  }
  if (!byidx.empty()) {
    impl->groupoff = off;
    off += 8;
  }
  impl->obsoff = off;
  off += 8;
  impl->reclen = off;
  d.reclen = off;
  d.nparts = nparts;
  d.name = impl->path.c_str();
  d.ngroups = static_cast<int32_t>(byidx.empty() ? (offsets.empty() ? 0 : 1) : group + 1);
  d.obsoff = impl->obsoff;
  d.fieldoff = -1;
  d.nexttaskoff = -1;
  for (int32_t j : byidx) impl->byvars.push_back(&impl->nodes[static_cast<size_t>(j)].var);
  for (int32_t j : keyidx) impl->keyvars.push_back(&impl->nodes[static_cast<size_t>(j)].var);
  if (!byidx.empty()) {
    impl->bylist.count = static_cast<int32_t>(byidx.size());
    impl->bylist.vars = impl->byvars.data();
    impl->bylist.groupoff = impl->groupoff;
    d.by = &impl->bylist;
  }
  if (!keyidx.empty()) {
    impl->keylist.count = static_cast<int32_t>(keyidx.size());
    impl->keylist.vars = impl->keyvars.data();
    d.keys = &impl->keylist;
  }

  // ---- parts, cursors and buffers (each current buffer is two records long)
  impl->parts.resize(static_cast<size_t>(nparts));
  for (int32_t p = 0; p < nparts; ++p) {
    auto part = std::make_unique<InputDataSet::Impl::Part>();
    part->object.ops = partops();
    part->owner = impl.get();
    part->window.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (part->window.fd < 0) return fail(path + ": cannot be opened: " + std::strerror(errno));
    impl->parts[static_cast<size_t>(p)] = std::move(part);
  }
  const int64_t n = ds->nobs_;
  for (int64_t r = 0; r < n; ++r) {
    int32_t p = options.partof ? options.partof(r, groups[static_cast<size_t>(r)])
                               : static_cast<int32_t>(r * nparts / std::max<int64_t>(n, 1));
    if (p < 0 || p >= nparts) return fail(path + ": row " + std::to_string(r + 2) + " was given to no part");
    auto& part = *impl->parts[static_cast<size_t>(p)];
    part.offsets.push_back(offsets[static_cast<size_t>(r)]);
    part.rows.push_back(r);
    part.groups.push_back(groups[static_cast<size_t>(r)]);
  }
  impl->cursors.resize(static_cast<size_t>(nparts));
  impl->buffers.resize(static_cast<size_t>(2 * nparts));
  for (int32_t p = 0; p < nparts; ++p) {
    OmbObsCursor& c = impl->cursors[static_cast<size_t>(p)];
    auto& cur = impl->buffers[static_cast<size_t>(2 * p)];
    auto& prev = impl->buffers[static_cast<size_t>(2 * p + 1)];
    cur.assign(static_cast<size_t>(2 * off), 0);
    prev.assign(static_cast<size_t>(off), 0);
    c.desc = &d;
    c.part = &impl->parts[static_cast<size_t>(p)]->object;
    c.curbuf = cur.data();
    c.prevbuf = prev.data();
  }
  d.cursors = impl->cursors.data();
  // Each variable's value addresses: one per part, in the part's current record.
  impl->addrs.resize(ncols);
  for (size_t j = 0; j < ncols; ++j) {
    impl->addrs[j].resize(static_cast<size_t>(nparts));
    for (int32_t p = 0; p < nparts; ++p)
      impl->addrs[j][static_cast<size_t>(p)] = impl->cursors[static_cast<size_t>(p)].curbuf + impl->nodes[j].var.offset;
    impl->nodes[j].var.addrs = impl->addrs[j].data();
  }
  ds->impl_ = std::move(impl);
  return ds;
}

// Count of a reader part (the data service's query).
int64_t partcount(const void* part) {
  return static_cast<int64_t>(reinterpret_cast<const InputDataSet::Impl::Part*>(part)->offsets.size());
}

}  // namespace ombhost
