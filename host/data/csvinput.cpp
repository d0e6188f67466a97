// CSV input data sets: the one pass over the file that checks it and makes
// its binary copy, the description, and the reader parts that decode one
// observation of the copy on demand.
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

#include "csvparse.h"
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
bool notavailable(std::string_view cell) {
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
bool missingcode(std::string_view cell, double* value) {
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

// parsenumber on a cell in place.
bool parsecell(std::string_view cell, double* value) {
  if (cell.empty()) {
    *value = missingof(kStandard);
    return true;
  }
  // Plain decimal or exponent notation only: no blanks, hex or inf.  The
  // missing codes are the cells that start with '.' or 'n' and are short.
  const char lead = cell[0];
  if ((lead == '.' || lead == 'n' || lead == 'N') && cell.size() <= 3 && missingcode(cell, value)) return true;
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
    const std::string text(cell);
    char* cend = nullptr;
    v = std::strtod(text.c_str(), &cend);
    if (cend != text.c_str() + text.size()) return false;
  } else if (ec != std::errc() || end != last) {
    return false;
  }
  if (!std::isfinite(v)) return false;
  *value = v;
  return true;
}

}  // namespace

bool parsenumber(const std::string& cell, double* value) { return parsecell(cell, value); }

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

struct Column {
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

}  // namespace

struct InputDataSet::Impl {
  struct Part {
    OmbReaderPart object{};  // must stay first: the library holds its address
    InputDataSet::Impl* owner = nullptr;
    RowStore::RowWindow window;    // its own view of a spilled copy
    std::vector<int64_t> rows;     // data row (0-based)
    std::vector<int64_t> groups;   // group number of each row
    std::vector<uint8_t> lead;     // 1: the row is only the lead-in of the run after it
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
  std::unique_ptr<RowStore> store;
  int32_t groupoff = -1;
  int32_t obsoff = -1;
  int32_t reclen = 0;
  std::string path;

  // Decodes one row of the binary copy into a record.
  void encode(const uint64_t* slots, int64_t row, int64_t group, uint8_t* rec) const {
    for (size_t j = 0; j < columns.size(); ++j) {
      const OmbDataVar& v = nodes[j].var;
      const Column& col = columns[j];
      if (col.type == 'n') {
        if (row >= col.firstnumberrow) {
          std::memcpy(rec + v.offset, &slots[j], 8);
        } else {
          double x = 0;
          parsecell(store->text(slots[j]), &x);
          std::memcpy(rec + v.offset, &x, sizeof x);
        }
      } else {
        const std::string_view text = store->text(slots[j]);
        const size_t width = static_cast<size_t>(v.width);
        const size_t n = std::min(text.size(), width);
        std::memcpy(rec + v.offset, text.data(), n);
        std::memset(rec + v.offset + n, ' ', width - n);
      }
    }
    if (groupoff > 0) std::memcpy(rec + groupoff, &group, 8);
    const int64_t obs = row + 1;
    std::memcpy(rec + obsoff, &obs, 8);
  }
};

namespace {

int32_t partread(void* object, int64_t k, void* buf) {
  auto* part = reinterpret_cast<InputDataSet::Impl::Part*>(object);
  if (k < 0 || k >= static_cast<int64_t>(part->rows.size())) return 1;
  const int64_t row = part->rows[static_cast<size_t>(k)];
  const uint64_t* slots = part->owner->store->row(row, &part->window);
  if (slots == nullptr) return 3;  // the temporary copy cannot be read
  part->owner->encode(slots, row, part->groups[static_cast<size_t>(k)], static_cast<uint8_t*>(buf));
  return 0;
}

int64_t partleadrows(void* object, int64_t k) {
  const auto* part = reinterpret_cast<const InputDataSet::Impl::Part*>(object);
  int64_t n = 0;
  while (k + n >= 0 && k + n < static_cast<int64_t>(part->lead.size()) && part->lead[static_cast<size_t>(k + n)] != 0)
    ++n;
  return n;
}

void* const* partops() {
  static void* const* const table = [] {
    static void* ops[8] = {};
    ops[omb::kReaderRead] = reinterpret_cast<void*>(&partread);
    ops[omb::kReaderLeadRows] = reinterpret_cast<void*>(&partleadrows);
    return static_cast<void* const*>(ops);
  }();
  return table;
}

}  // namespace

InputDataSet::~InputDataSet() {
  if (impl_ == nullptr) return;
  if (desc_.vars != nullptr) desc_.vars->release(desc_.vars);
}

std::unique_ptr<InputDataSet> opencsv(const std::string& path, const CsvOptions& options, std::string* error) {
  auto fail = [&](const std::string& message) {
    *error = message;
    return std::unique_ptr<InputDataSet>();
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(path + ": cannot be opened: " + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  BlockReader reader(fd);
  RecordScanner scan;
  std::vector<std::string_view> fields;
  const char* fault = nullptr;
  std::string readerror;
  const auto unreadable = [&] { return fail(path + ": cannot be read: " + readerror); };
  // A UTF-8 byte-order mark, which some spreadsheets write first, is no
  // part of the first variable's name.
  if (!reader.startswith("\xEF\xBB\xBF", 3)) {
    readerror = std::strerror(errno);
    return unreadable();
  }

  // ---- header
  const bool header = reader.next(&scan, &fields, &fault, &readerror);
  if (!readerror.empty()) return unreadable();
  if (!header || (fields.size() == 1 && fields[0].empty()))
    return fail(path + ": the header row is missing (the file is empty)");
  if (fault != nullptr) return fail(path + ": row 1: " + fault);
  // A file saved with semicolons or tabs between its fields reads as one
  // column whose name holds the separators: say so, rather than fail later
  // on a variable the program cannot find.
  if (fields.size() == 1) {
    const std::string name(fields[0]);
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
    const std::string name(fields[j]);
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

  // ---- one pass over the rows: check every cell, decide the types and
  // widths, and keep each cell in the binary copy (a number's bits once its
  // column is known to be numeric, else the cell's text)
  const size_t ncols = impl->columns.size();
  impl->store = std::make_unique<RowStore>(static_cast<int32_t>(ncols), options.memorybudget);
  RowStore& store = *impl->store;
  std::vector<int64_t> groups;
  std::set<std::string> endedgroups;
  std::vector<std::string> grouplabels;
  std::vector<std::vector<std::string>> groupvalues;
  std::vector<InputDataSet::HugeCell> hugecells;
  int64_t hugerows = 0;
  std::string currentgroup;
  std::string rowgroup;
  int64_t group = -1;
  std::string storeerror;
  for (int64_t row = 0;; ++row) {
    if (!reader.next(&scan, &fields, &fault, &readerror)) {
      if (!readerror.empty()) return unreadable();
      break;
    }
    const int64_t fileRow = row + 2;
    if (fault != nullptr) return fail(path + ": row " + std::to_string(fileRow) + ": " + fault);
    if (fields.size() == 1 && fields[0].empty() && ncols > 1) {  // a blank line ends nothing; skip it
      --row;
      continue;
    }
    if (fields.size() != ncols)
      return fail(path + ": row " + std::to_string(fileRow) + " has " + std::to_string(fields.size()) +
                  " fields where the header has " + std::to_string(ncols));
    bool hugerow = false;
    uint64_t* slots = store.append(&storeerror);
    if (slots == nullptr) return fail(path + ": " + storeerror);
    for (size_t j = 0; j < ncols; ++j) {
      Column& col = impl->columns[j];
      const std::string_view cell = fields[j];
      double x;
      if (col.type == 0 && !cell.empty() && !missingcode(cell, &x)) {
        col.type = parsecell(cell, &x) ? 'n' : 'c';
        col.firstnumberrow = row;
      }
      if (col.type == 0 && cell.empty() && scan.quoted(j)) col.quotedempty = true;
      if (col.type == 'n') {
        if (!parsecell(cell, &x))
          return fail(rowcol(path, fileRow, shown(col.name)) + "\"" + shown(std::string(cell)) + "\" is not a number");
        if (std::isfinite(x) && std::fabs(x) >= InputDataSet::kHugeValue) {
          const auto read = findname(options.types, col.name);
          if (options.types.empty() || (read != options.types.end() && read->second == 'n')) {
            if (!hugerow && hugecells.size() < InputDataSet::kHugeShown)
              hugecells.push_back({fileRow, col.name, std::string(cell)});
            hugerow = true;
          }
        }
        if (row >= col.firstnumberrow) {
          std::memcpy(&slots[j], &x, sizeof x);
          continue;
        }
      }
      if (col.widthgiven && static_cast<int32_t>(cell.size()) > col.width && col.type != 'n')
        return fail(rowcol(path, fileRow, col.name) + "the text is " + std::to_string(cell.size()) +
                    " bytes long, wider than the width " + std::to_string(col.width));
      if (!col.widthgiven) col.width = std::max<int32_t>(col.width, static_cast<int32_t>(cell.size()));
      slots[j] = store.addtext(cell);
    }
    if (!byidx.empty()) {
      // Key of the row's BY values, for the grouping check.
      rowgroup.clear();
      for (const int32_t b : byidx) {
        rowgroup.append(fields[static_cast<size_t>(b)]);
        rowgroup.push_back('\0');
      }
      if (group < 0 || rowgroup != currentgroup) {
        if (group >= 0) endedgroups.insert(currentgroup);
        if (endedgroups.count(rowgroup) != 0)
          return fail(path + ": row " + std::to_string(fileRow) + ": the BY variables come back to values of an " +
                      "earlier group; the data must be grouped by " + options.by.front() +
                      (options.by.size() > 1 ? " and the other BY variables" : ""));
        currentgroup = rowgroup;
        ++group;
        std::string label;
        for (size_t b = 0; b < byidx.size(); ++b)
          label += (b > 0 ? " " : "") + impl->columns[static_cast<size_t>(byidx[b])].name + "=" +
                   std::string(fields[static_cast<size_t>(byidx[b])]);
        grouplabels.push_back(std::move(label));
        groupvalues.emplace_back();
        for (const int32_t b : byidx) groupvalues.back().emplace_back(fields[static_cast<size_t>(b)]);
      }
    } else {
      group = 0;
    }
    if (hugerow) ++hugerows;
    groups.push_back(group);
  }
  if (!store.finish(&storeerror)) return fail(path + ": " + storeerror);
  for (size_t j = 0; j < ncols; ++j) {
    Column& col = impl->columns[j];
    if (col.type == 0 && col.quotedempty) {
      // Every cell empty or missing and some written "": a text column of
      // empty texts (as a data set written with blank names reads back).
      col.type = 'c';
    } else if (col.type == 0) {  // every cell empty or missing
      col.type = 'n';
      col.firstnumberrow = store.rows();
    }
    if (col.type == 'c' && col.width < 1) col.width = 1;
  }

  // ---- the description
  auto ds = std::unique_ptr<InputDataSet>(new InputDataSet());
  ds->path_ = path;
  ds->nobs_ = store.rows();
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
  d.ngroups = static_cast<int32_t>(byidx.empty() ? (ds->nobs_ == 0 ? 0 : 1) : group + 1);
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
    impl->parts[static_cast<size_t>(p)] = std::move(part);
  }
  const int64_t n = ds->nobs_;
  for (int64_t r = 0; r < n; ++r) {
    int32_t p = options.partof ? options.partof(r, groups[static_cast<size_t>(r)])
                               : static_cast<int32_t>(r * nparts / std::max<int64_t>(n, 1));
    if (p < 0 || p >= nparts) return fail(path + ": row " + std::to_string(r + 2) + " was given to no part");
    auto& part = *impl->parts[static_cast<size_t>(p)];
    const int64_t g = groups[static_cast<size_t>(r)];
    // A run of the part that starts inside its group takes the rows of the
    // group just before it as its lead-in.
    const bool runstart = part.rows.empty() || part.rows.back() != r - 1 || part.groups.back() != g;
    if (options.leadrows > 0 && runstart) {
      int64_t first = r;
      while (first > 0 && r - first < options.leadrows && groups[static_cast<size_t>(first - 1)] == g) --first;
      for (int64_t b = first; b < r; ++b) {
        part.rows.push_back(b);
        part.groups.push_back(g);
        part.lead.resize(part.rows.size(), 0);
        part.lead.back() = 1;
      }
    }
    part.rows.push_back(r);
    part.groups.push_back(g);
    if (!part.lead.empty()) part.lead.resize(part.rows.size(), 0);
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
  return static_cast<int64_t>(reinterpret_cast<const InputDataSet::Impl::Part*>(part)->rows.size());
}

}  // namespace ombhost
