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
#include <limits>
#include <memory>
#include <set>
#include <unordered_map>

#include "csvparse.h"
#include "hostdata.h"
#include "utf8.h"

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

// Two variable names alike without regard to case.
bool samename(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k)
    if (std::toupper(static_cast<unsigned char>(a[k])) != std::toupper(static_cast<unsigned char>(b[k]))) return false;
  return true;
}

}  // namespace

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
  // form, whichever is shorter (10, not 1e+01); a whole number that a double
  // holds exactly (below 2^53) in all its digits (100000, not 1e+05), as a
  // count is read.
  char buf[40];
  const bool whole = value == std::trunc(value) && std::fabs(value) < 9007199254740992.0;
  const auto [end, ec] = whole ? std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed)
                               : std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc()) {
    std::snprintf(buf, sizeof buf, "%.17g", value);
    return buf;
  }
  return std::string(buf, end);
}

// A cell as a message shows it: control bytes but the tab (NUL among them)
// escaped as \xHH, so the message is printable text whole; a long text cut
// to its first bytes (never inside a UTF-8 character) and its length, so a
// stray megabyte cell does not flood the message.
using ombhost::utf8length;

std::string shown(const std::string& text) {
  constexpr size_t kShownBytes = 80;  // a text this long is shown whole
  constexpr size_t kShownLead = 64;   // of a longer one, this many bytes
  size_t keep = text.size();
  if (keep > kShownBytes) {
    keep = kShownLead;
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  }
  std::string out;
  for (size_t k = 0; k < keep; ++k) {
    const char c = text[k];
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) {
      // A whole, well-formed UTF-8 sequence is shown as it is; any other
      // byte above 0x7F is escaped, so a message is always valid text.
      if (const size_t n = utf8length(text, k, keep); n > 0) {
        out.append(text, k, n);
        k += n - 1;
        continue;
      }
    }
    if ((b >= 0x20 && b < 0x7F) || c == '\t') {
      out.push_back(c);
    } else {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02X", b);
      out += esc;
    }
  }
  if (keep < text.size()) out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

int64_t negativecells(const CsvParse& parse, const std::string& name, int64_t* firstrow) {
  *firstrow = 0;
  size_t j = 0;
  while (j < parse.columns.size() && !samename(parse.columns[j].name, name)) ++j;
  if (j == parse.columns.size() || parse.columns[j].type != 'n' || parse.store == nullptr) return 0;
  const CsvColumn& col = parse.columns[j];
  RowStore::RowWindow window;
  int64_t count = 0;
  for (int64_t r = 0; r < parse.store->rows(); ++r) {
    const uint64_t* slots = parse.store->row(r, &window);
    if (slots == nullptr) break;
    double x = 0;
    if (r >= col.firstnumberrow) std::memcpy(&x, &slots[j], sizeof x);
    else if (!parsecell(parse.store->text(slots[j]), &x)) continue;
    if (!(x < 0)) continue;  // a missing value is a NaN
    if (count++ == 0) *firstrow = fileline(parse, r);
  }
  return count;
}

int64_t fileline(const CsvParse& parse, int64_t row) {
  const auto& d = parse.linedeltas;
  auto it = std::upper_bound(d.begin(), d.end(), row,
                             [](int64_t r, const std::pair<int64_t, int64_t>& e) { return r < e.first; });
  return row + (it == d.begin() ? 2 : std::prev(it)->second);
}

std::vector<std::string> keptcolumn(const CsvParse& parse, const std::string& name, std::string* spelling) {
  std::vector<std::string> cells;
  for (size_t k = 0; k < parse.kept.size(); ++k) {
    const std::string& header = parse.columns[static_cast<size_t>(parse.kept[k])].name;
    if (!samename(header, name)) continue;
    if (spelling != nullptr) *spelling = header;
    const int32_t count = parse.keptcells.count;
    const int64_t rows = count > 0 ? static_cast<int64_t>(parse.keptcells.ends.size()) / count : 0;
    cells.reserve(static_cast<size_t>(rows));
    for (int64_t r = 0; r < rows; ++r) cells.emplace_back(parse.keptcells.cell(r, static_cast<int32_t>(k)));
    break;
  }
  return cells;
}

size_t utf8cut(std::string_view text, size_t width) {
  if (text.size() <= width) return text.size();
  // Back from the cut to the lead byte of the character it falls in.
  size_t lead = width;
  while (lead > 0 && width - lead < 3 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
  if (lead < width && utf8length(text, lead, text.size()) > width - lead)
    return lead;
  return width;
}

namespace {

// The text of a BY value as the program holds it, for the grouping and the
// group's label: a number as an output writes it (0 for -0), a text cut to
// `cut` bytes (0: not cut) without its trailing blanks.
std::string byvalue(std::string_view cell, char type, int32_t cut) {
  double x = 0;
  if (type != 'c' && parsecell(cell, &x)) return formatnumber(x == 0 ? 0.0 : x);
  if (cut > 0) cell = cell.substr(0, utf8cut(cell, static_cast<size_t>(cut)));
  while (!cell.empty() && cell.back() == ' ') cell.remove_suffix(1);
  return std::string(cell);
}

}  // namespace

bool groupby(const CsvParse& parse, const std::vector<std::string>& by, const std::map<std::string, int32_t>& cuts,
             ByGroups* out, std::string* error) {
  *out = ByGroups();
  std::vector<int32_t> at;     // each BY variable's place among the kept cells
  std::vector<char> types;     // its column's type
  std::vector<int32_t> cutat;  // the program's length for it, 0 for none
  for (const std::string& name : by) {
    int32_t j = -1;
    for (size_t c = 0; c < parse.columns.size(); ++c)
      if (parse.columns[c].name == name) j = static_cast<int32_t>(c);
    if (j < 0) {
      *error = parse.path + ": the BY variable " + name + " is not in the header row";
      return false;
    }
    const auto it = std::find(parse.kept.begin(), parse.kept.end(), j);
    if (it == parse.kept.end()) {
      *error = parse.path + ": the BY variable " + name + " was not kept when the file was read";
      return false;
    }
    at.push_back(static_cast<int32_t>(it - parse.kept.begin()));
    types.push_back(parse.columns[static_cast<size_t>(j)].type);
    const auto cut = findname(cuts, name);
    cutat.push_back(cut != cuts.end() ? cut->second : 0);
  }
  const KeptCells& cells = parse.keptcells;
  const int64_t rows = cells.count == 0 ? 0 : static_cast<int64_t>(cells.ends.size()) / cells.count;
  out->groups.reserve(static_cast<size_t>(rows));
  std::set<std::string> ended;
  std::string current, key;
  std::vector<std::string> values(at.size());
  int64_t group = -1;
  for (int64_t r = 0; r < rows; ++r) {
    // Key of the row's BY values, for the grouping check.
    key.clear();
    for (size_t b = 0; b < at.size(); ++b) {
      values[b] = byvalue(cells.cell(r, at[b]), types[b], cutat[b]);
      key.append(values[b]);
      key.push_back('\0');
    }
    if (group < 0 || key != current) {
      if (group >= 0) ended.insert(current);
      if (ended.count(key) != 0) {
        *error = parse.path + ": row " + std::to_string(fileline(parse, r)) + ": the BY variables come back to values of an " +
                 "earlier group; the data must be grouped by " + by.front() +
                 (by.size() > 1 ? " and the other BY variables" : "");
        return false;
      }
      current = key;
      ++group;
      std::string label;
      for (size_t b = 0; b < at.size(); ++b) label += (b > 0 ? " " : "") + by[b] + "=" + values[b];
      out->labels.push_back(std::move(label));
      out->values.push_back(values);
    }
    out->groups.push_back(group);
  }
  out->count = group + 1;
  return true;
}

std::vector<std::string> keptvalues(const CsvParse& parse, const std::string& name,
                                    const std::map<std::string, int32_t>& cuts, std::string* spelling) {
  std::string header;
  std::vector<std::string> cells = keptcolumn(parse, name, &header);
  if (cells.empty()) return cells;
  char type = 'c';
  for (const CsvColumn& c : parse.columns)
    if (c.name == header) type = c.type;
  const auto cut = findname(cuts, header);
  for (std::string& cell : cells) cell = byvalue(cell, type, cut != cuts.end() ? cut->second : 0);
  if (spelling != nullptr) *spelling = header;
  return cells;
}

std::string bygroupsfault(const CsvParse& parse, const std::vector<std::string>& by,
                          const std::map<std::string, int32_t>& cuts) {
  if (by.empty()) return {};
  ByGroups groups;
  std::string error;
  return groupby(parse, by, cuts, &groups, &error) ? std::string() : error;
}

namespace {

constexpr std::size_t kCacheLine = 64;

}  // namespace

struct InputDataSet::Impl {
  // Consecutive data rows of one group that a part reads one after the
  // other: its observations at .. at + count - 1 are the data rows row ..
  // row + count - 1.  A part holds its rows as such runs, not row by row, so
  // that dealing a large file over the parts costs little time and memory.
  struct Run {
    int64_t at = 0;     // the part's observation number of the first row
    int64_t row = 0;    // data row (0-based) of the first row
    int64_t count = 0;
    int64_t group = 0;  // group number of its rows
    bool lead = false;  // its rows are only the lead-in of the run after it
  };
  // Each part on cache lines of its own, as its cursor and its records
  // (below): a part is read on its own thread, a record at a time.
  struct alignas(kCacheLine) Part {
    OmbReaderPart object{};  // must stay first: the library holds its address
    InputDataSet::Impl* owner = nullptr;
    RowStore::RowWindow window;  // its own view of a spilled copy
    std::vector<Run> runs;       // in observation order
    int64_t count = 0;           // observations
    size_t last = 0;             // the run last found: reads go forward

    // Takes data row `row` of group `group` as the next observation.
    void add(int64_t row, int64_t group, bool lead) {
      if (!runs.empty()) {
        Run& back = runs.back();
        if (back.lead == lead && back.group == group && back.row + back.count == row) {
          ++back.count;
          ++count;
          return;
        }
      }
      runs.push_back(Run{count, row, 1, group, lead});
      ++count;
    }
    // The run of observation k, 0 <= k < count.
    const Run& find(int64_t k) {
      if (last >= runs.size()) last = 0;
      const Run* at = &runs[last];
      if (k >= at->at && k < at->at + at->count) return *at;
      if (last + 1 < runs.size() && k >= runs[last + 1].at && k < runs[last + 1].at + runs[last + 1].count)
        return runs[++last];
      const auto it = std::upper_bound(runs.begin(), runs.end(), k, [](int64_t x, const Run& r) { return x < r.at; });
      last = static_cast<size_t>(it - runs.begin()) - 1;
      return runs[last];
    }
  };
  // Frees a block of aligned_alloc.
  struct FreeBytes {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::shared_ptr<const CsvParse> parse;
  std::vector<OmbDataVarNode> nodes;
  std::vector<std::unique_ptr<Part>> parts;
  // One block on cache lines: the parts' cursors, side by side on lines of
  // their own, then every part's current and previous records, each part's
  // on lines of its own.  The parts are read on different threads, a record
  // at a time, and each thread moves its cursor at every record.
  std::unique_ptr<uint8_t[], FreeBytes> buffers;
  OmbObsCursor* cursors = nullptr;  // at the head of `buffers`
  std::vector<OmbDataVar*> byvars;
  std::vector<OmbDataVar*> keyvars;
  OmbKeyList bylist{};
  OmbKeyList keylist{};
  std::vector<std::vector<void*>> addrs;
  const RowStore* store = nullptr;
  std::vector<int32_t> cuts;       // per column: the program's length of its text, 0 for none
  std::vector<int32_t> byzeros;    // offsets of the numeric BY variables (a -0 is held as 0)
  int32_t groupoff = -1;
  int32_t obsoff = -1;
  int32_t reclen = 0;
  // From this row on every column is a number stored as it is, at offset
  // 8 j of the record (a file whose columns are all numeric): a row's
  // values are its slots, copied at once.
  int64_t plainfrom = std::numeric_limits<int64_t>::max();
  std::string path;

  // Decodes one row of the binary copy into a record.
  void encode(const uint64_t* slots, int64_t row, int64_t group, uint8_t* rec) const {
    if (row >= plainfrom) {
      std::memcpy(rec, slots, 8 * parse->columns.size());
    } else {
      encodecells(slots, row, rec);
    }
    for (const int32_t off : byzeros) {
      double x;
      std::memcpy(&x, rec + off, sizeof x);
      if (x == 0) std::memset(rec + off, 0, sizeof x);
    }
    if (groupoff > 0) std::memcpy(rec + groupoff, &group, 8);
    const int64_t obs = row + 1;
    std::memcpy(rec + obsoff, &obs, 8);
  }

  void encodecells(const uint64_t* slots, int64_t row, uint8_t* rec) const {
    for (size_t j = 0; j < parse->columns.size(); ++j) {
      const OmbDataVar& v = nodes[j].var;
      const CsvColumn& col = parse->columns[j];
      if (col.type == 'n') {
        if (row >= col.firstnumberrow) {
          std::memcpy(rec + v.offset, &slots[j], 8);
        } else {
          double x = 0;
          parsecell(store->text(slots[j]), &x);
          std::memcpy(rec + v.offset, &x, sizeof x);
        }
      } else if (col.unread) {
        std::memset(rec + v.offset, ' ', static_cast<size_t>(v.width));
      } else {
        const std::string_view text = store->text(slots[j]);
        const size_t width = static_cast<size_t>(v.width);
        size_t n = std::min(text.size(), width);
        if (cuts[j] > 0) n = std::min(n, utf8cut(text, static_cast<size_t>(cuts[j])));
        std::memcpy(rec + v.offset, text.data(), n);
        std::memset(rec + v.offset + n, ' ', width - n);
      }
    }
  }
};

namespace {

int32_t partread(void* object, int64_t k, void* buf) {
  auto* part = reinterpret_cast<InputDataSet::Impl::Part*>(object);
  if (k < 0 || k >= part->count) return 1;
  const InputDataSet::Impl::Run& run = part->find(k);
  const int64_t row = run.row + (k - run.at);
  const uint64_t* slots = part->owner->store->row(row, &part->window);
  if (slots == nullptr) return 3;  // the temporary copy cannot be read
  part->owner->encode(slots, row, run.group, static_cast<uint8_t*>(buf));
  return 0;
}

// The lead-in rows from observation k on.
int64_t partleadrows(void* object, int64_t k) {
  auto* part = reinterpret_cast<InputDataSet::Impl::Part*>(object);
  int64_t n = 0;
  while (k + n >= 0 && k + n < part->count) {
    const InputDataSet::Impl::Run& run = part->find(k + n);
    if (!run.lead) break;
    n = run.at + run.count - k;
  }
  return n;
}

const omb::OmbReaderOps* partops() {
  static const omb::OmbReaderOps ops = [] {
    omb::OmbReaderOps o{};
    o.read = &partread;
    o.leadrows = &partleadrows;
    return o;
  }();
  return &ops;
}

}  // namespace

InputDataSet::~InputDataSet() {
  if (impl_ == nullptr) return;
  if (desc_.vars != nullptr) desc_.vars->release(desc_.vars);
}

std::unique_ptr<InputDataSet> opencsv(const std::string& path, const CsvOptions& options, std::string* error) {
  const std::shared_ptr<const CsvParse> parse = parsecsv(path, options, error);
  if (parse == nullptr) return nullptr;
  return opencsv(parse, options, error);
}

std::unique_ptr<InputDataSet> opencsv(const std::shared_ptr<const CsvParse>& parsed, const CsvOptions& options,
                                      std::string* error) {
  const std::string& path = parsed->path;
  auto fail = [&](const std::string& message) {
    *error = message;
    return std::unique_ptr<InputDataSet>();
  };
  auto impl = std::make_unique<InputDataSet::Impl>();
  impl->parse = parsed;
  impl->store = parsed->store.get();
  impl->path = path;
  const std::vector<CsvColumn>& columns = parsed->columns;
  const size_t ncols = columns.size();
  auto index = [&](const std::string& name) -> int32_t {
    for (size_t j = 0; j < ncols; ++j)
      if (columns[j].name == name) return static_cast<int32_t>(j);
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
    // A column the parse did not keep would read blank in every row: one run
    // of equal keys.
    if (columns[static_cast<size_t>(j)].unread)
      return fail(path + ": the key variable " + name + " was not kept when the file was read");
    keyidx.push_back(j);
  }
  ByGroups bygroups;
  if (!byidx.empty() && !groupby(*parsed, options.by, options.cuts, &bygroups, error)) return nullptr;
  // Without BY variables every row is of group 0.
  const std::vector<int64_t>& bygroup = bygroups.groups;
  const auto groupof = [&](int64_t r) { return byidx.empty() ? int64_t{0} : bygroup[static_cast<size_t>(r)]; };

  // ---- the description
  auto ds = std::unique_ptr<InputDataSet>(new InputDataSet());
  ds->path_ = path;
  ds->nobs_ = parsed->store->rows();
  ds->hugecells_ = parsed->hugecells;
  ds->hugerows_ = parsed->hugerows;
  for (const CsvColumn& col : parsed->columns)
    if (col.type != 'n') ds->textwidths_.emplace_back(col.name, col.width);
  ds->grouplabels_ = std::move(bygroups.labels);
  ds->groupvalues_ = std::move(bygroups.values);
  for (const int32_t b : byidx) ds->bynumeric_.push_back(columns[static_cast<size_t>(b)].type == 'n');
  OmbDataDesc& d = ds->desc_;
  d.vars = newvarset();
  impl->nodes.resize(ncols);
  impl->cuts.assign(ncols, 0);
  int32_t off = 0;
  const int32_t nparts = std::max<int32_t>(1, options.nparts);
  for (size_t j = 0; j < ncols; ++j) {
    OmbDataVarNode& node = impl->nodes[j];
    const CsvColumn& col = columns[j];
    node.var.name = col.name.c_str();
    node.var.namelen = static_cast<int32_t>(col.name.size());
    node.var.type = static_cast<uint8_t>(col.type);
    node.var.width = col.type == 'n' ? 8 : col.width;
    node.var.offset = off;
    node.var.tag = 0xFFFFFFFFu;
    if (auto it = options.flags.find(col.name); it != options.flags.end()) node.var.flags = it->second;
    if (const auto cut = findname(options.cuts, col.name); col.type != 'n' && cut != options.cuts.end())
      impl->cuts[j] = std::max<int32_t>(cut->second, 0);
    off += node.var.width;
    d.vars->insert(&d.vars->rec, &node);
  }
  if (std::all_of(columns.begin(), columns.end(), [](const CsvColumn& c) { return c.type == 'n'; })) {
    impl->plainfrom = 0;
    for (size_t j = 0; j < ncols; ++j) {
      if (impl->nodes[j].var.offset != static_cast<int32_t>(8 * j)) impl->plainfrom = std::numeric_limits<int64_t>::max();
      impl->plainfrom = std::max(impl->plainfrom, columns[j].firstnumberrow);
    }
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
  d.ngroups = static_cast<int32_t>(byidx.empty() ? (ds->nobs_ == 0 ? 0 : 1) : bygroups.count);
  d.obsoff = impl->obsoff;
  d.fieldoff = -1;
  d.nexttaskoff = -1;
  for (int32_t j : byidx) {
    impl->byvars.push_back(&impl->nodes[static_cast<size_t>(j)].var);
    if (columns[static_cast<size_t>(j)].type == 'n') impl->byzeros.push_back(impl->nodes[static_cast<size_t>(j)].var.offset);
  }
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
  // With runs of equal keys kept whole, a row whose key fields hold the same
  // bytes as the row before it (in the same group) goes to that row's part:
  // the records of both rows are formed as a reader forms them and their
  // key fields compared as the cursor compares them.
  const bool keepruns = options.keepkeyruns && !keyidx.empty() && nparts > 1;
  std::vector<uint8_t> keyrecs(keepruns ? 2 * static_cast<size_t>(off) : 0);
  RowStore::RowWindow keywindow;
  int32_t prevpart = -1;
  for (int64_t r = 0; r < n; ++r) {
    const int64_t g = groupof(r);
    int32_t p = options.partof ? options.partof(r, g) : static_cast<int32_t>(r * nparts / std::max<int64_t>(n, 1));
    if (keepruns) {
      uint8_t* rec = keyrecs.data() + static_cast<size_t>(r & 1) * static_cast<size_t>(off);
      const uint8_t* before = keyrecs.data() + static_cast<size_t>((r + 1) & 1) * static_cast<size_t>(off);
      const uint64_t* slots = impl->store->row(r, &keywindow);
      if (slots == nullptr) return fail(path + ": the temporary copy of the rows cannot be read");
      impl->encode(slots, r, g, rec);
      bool same = r > 0 && prevpart >= 0 && groupof(r - 1) == g;
      for (size_t i = 0; same && i < impl->keyvars.size(); ++i) {
        const OmbDataVar* v = impl->keyvars[i];
        same = std::memcmp(rec + v->offset, before + v->offset, static_cast<size_t>(v->width)) == 0;
      }
      if (same) p = prevpart;
    }
    prevpart = p;
    if (p < 0 || p >= nparts) return fail(path + ": row " + std::to_string(fileline(*parsed, r)) + " was given to no part");
    auto& part = *impl->parts[static_cast<size_t>(p)];
    // A run of the part that starts inside its group takes the rows of the
    // group just before it as its lead-in.
    if (options.leadrows > 0) {
      const InputDataSet::Impl::Run* back = part.runs.empty() ? nullptr : &part.runs.back();
      const bool runstart = back == nullptr || back->row + back->count != r || back->group != g;
      int64_t first = r;
      while (runstart && first > 0 && r - first < options.leadrows && groupof(first - 1) == g) --first;
      for (int64_t b = first; b < r; ++b) part.add(b, g, true);
    }
    part.add(r, g, false);
  }
  // A part's current record is two records long, its previous record one.
  const size_t line = kCacheLine;
  const auto inlines = [line](size_t bytes) { return (bytes + line - 1) / line * line; };
  const size_t head = inlines(sizeof(OmbObsCursor) * static_cast<size_t>(nparts));
  const size_t stride = inlines(static_cast<size_t>(3 * off));
  const size_t total = head + stride * static_cast<size_t>(nparts);
  impl->buffers.reset(static_cast<uint8_t*>(std::aligned_alloc(line, total)));
  if (impl->buffers == nullptr) return fail(path + ": no memory for the records of the data set's parts");
  std::memset(impl->buffers.get(), 0, total);
  impl->cursors = reinterpret_cast<OmbObsCursor*>(impl->buffers.get());
  for (int32_t p = 0; p < nparts; ++p) {
    OmbObsCursor& c = impl->cursors[p];
    uint8_t* cur = impl->buffers.get() + head + stride * static_cast<size_t>(p);
    c.desc = &d;
    c.part = &impl->parts[static_cast<size_t>(p)]->object;
    c.curbuf = cur;
    c.prevbuf = cur + 2 * off;
  }
  d.cursors = impl->cursors;
  // Each variable's value addresses: one per part, in the part's current record.
  impl->addrs.resize(ncols);
  for (size_t j = 0; j < ncols; ++j) {
    impl->addrs[j].resize(static_cast<size_t>(nparts));
    for (int32_t p = 0; p < nparts; ++p)
      impl->addrs[j][static_cast<size_t>(p)] = impl->cursors[p].curbuf + impl->nodes[j].var.offset;
    impl->nodes[j].var.addrs = impl->addrs[j].data();
  }
  ds->impl_ = std::move(impl);
  return ds;
}

// Count of a reader part (the data service's query).
int64_t partcount(const void* part) { return reinterpret_cast<const InputDataSet::Impl::Part*>(part)->count; }

}  // namespace ombhost
