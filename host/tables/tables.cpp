// The table sibling's methods: open a channel, create and find tables, add
// columns, copy values into the pending row, emit rows, attach, close.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "tablesimpl.h"

namespace ombhost {
namespace tables {
namespace {

using omb::OutColumnDesc;
using omb::OutTableDesc;
using omb::ZvTable;
using omb::ZvTableChannel;
using omb::ZvTableColumn;

// Gathers result tables that a caller builds through arrays of function pointers, then renders
// them in one go when their channel closes. A caller opens a channel, creates tables in it, adds
// columns, copies values into a table's pending row and emits that row; closing writes the output
// and frees the channel with its tables, columns and rows. Each channel and table has its own
// mutex, while the output settings below are shared by the whole process under this one. Code that
// calls a sink or CSV callback first copies it under the lock and then calls it unlocked.
std::mutex g_outputmutex;
TableFormat g_format = TableFormat::kText;
std::function<void(std::string_view)> g_sink;
std::function<std::string(int64_t)> g_heading;
TableRunInfo g_run;
std::function<void(const std::string&, std::string_view)> g_csvwriter;
std::function<bool()> g_csvcommit;
bool g_document = false;     // a document is open on the sink
int64_t g_documentruns = 0;  // runs it holds so far
bool g_textprinted = false;   // text tables went to the sink since the document or output began

// Group number: the integer that ends the path name, else -1.
int64_t pathnumber(const std::string& path) {
  // Scans back over the trailing digits, then accepts them only as a whole word: "CovB Fit 12"
  // gives 12 and "CovB Fit -1" gives -1, but "CovB0" gives -1 because a letter stands before the
  // digit.
  size_t end = path.size();
  size_t start = end;
  while (start > 0 && path[start - 1] >= '0' && path[start - 1] <= '9') --start;
  if (start == end) return -1;
  if (start > 0 && path[start - 1] == '-') --start;
  if (start > 0 && path[start - 1] != ' ') return -1;
  return std::strtoll(path.c_str() + start, nullptr, 10);
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

// ---- column: 3 copy value
uint64_t copyvalue(ZvTableColumn* handle, int32_t, const void* value) {
  auto* column = static_cast<Column*>(handle);
  Table* table = column->table;
  Cell cell;
  cell.type = column->type;
  // A null value still replaces the pending cell, leaving it unset but carrying the column's type.
  if (value != nullptr) {
    cell.set = true;
    switch (column->type) {
      case omb::kOutInt32: std::memcpy(&cell.integer, value, 4); break;
      case omb::kOutDouble: std::memcpy(&cell.number, value, 8); break;
      case omb::kOutText8: {
        const auto* bytes = static_cast<const char*>(value);
        // The width bounds the scan, so a fixed-width field that fills its whole width needs no
        // terminating NUL.
        cell.text = trimmed(std::string(bytes, strnlen(bytes, column->width)));
        break;
      }
      case omb::kOutText16:
        // The width counts bytes and utf8 counts 16-bit units, hence the halving: a width of 16
        // reads at most 8 units.
        cell.text = trimmed(utf8(static_cast<const char16_t*>(value), column->width / 2));
        break;
      case kTableMixed: {
        const auto* mixed = static_cast<const TableMixedValue*>(value);
        cell.type = mixed->type;
        cell.digits = mixed->digits;
        cell.integer = mixed->integer;
        cell.number = mixed->number;
        // Any type other than the two numeric ones is stored as text, so a renderer meets only
        // three cell types from a mixed column. A null text pointer makes the cell unset.
        if (mixed->type != omb::kOutInt32 && mixed->type != omb::kOutDouble) {
          cell.type = omb::kOutText8;
          if (mixed->text == nullptr) cell.set = false;
          else cell.text = mixed->text;
        }
        break;
      }
      default: cell.set = false; break;
    }
  }
  std::lock_guard<std::mutex> lock(table->mutex);
  // Columns may have been added since the pending row was last sized, so it grows here before
  // being indexed. Copying twice to one column before the row is emitted keeps the later value.
  if (table->pending.size() < table->columns.size()) table->pending.resize(table->columns.size());
  table->pending[column->index] = std::move(cell);
  return 0;
}

// The position in the array is the method number, so the null entries must stay to keep the later
// slots in place.
void* const kColumnMethods[] = {nullptr, nullptr, nullptr, reinterpret_cast<void*>(&copyvalue)};

// ---- table: 1 add column, 2 emit row, 3 end of columns, 8 attach
ZvTableColumn* addcolumn(ZvTable* handle, const OutColumnDesc* desc, uint64_t) {
  if (handle == nullptr || desc == nullptr) return nullptr;
  auto* table = static_cast<Table*>(handle);
  auto column = std::make_unique<Column>();
  column->methods = kColumnMethods;
  column->word = kDefaultDigits;
  column->bind = desc->bind;
  column->next = nullptr;
  column->table = table;
  column->name = desc->name != nullptr ? desc->name : "";
  column->label = desc->label != nullptr ? utf8(desc->label, omb::kOutLabelChars) : "";
  column->type = desc->type;
  column->width = desc->width;
  std::lock_guard<std::mutex> lock(table->mutex);
  // The index is the position the column is about to take, 0 for the first one; copyvalue uses it
  // to address the pending row, so columns must never be reordered or removed.
  column->index = table->columns.size();
  // Columns are also chained through first and next for callers that walk the list. The link must
  // be made before the push, while back() is still the preceding column.
  if (!table->columns.empty()) table->columns.back()->next = column.get();
  else table->first = column.get();
  table->columns.push_back(std::move(column));
  // The vector holds owning pointers, so this address stays valid when the vector grows.
  return table->columns.back().get();
}

uint64_t emitrow(ZvTable* handle) {
  if (handle == nullptr) return 0;
  auto* table = static_cast<Table*>(handle);
  std::lock_guard<std::mutex> lock(table->mutex);
  // Columns that received no value get unset cells here, so a row has a cell for each column known
  // at this moment; rows emitted before a later addcolumn stay shorter.
  table->pending.resize(table->columns.size());
  table->rows.push_back(std::move(table->pending));
  // A moved-from vector has unspecified contents, so the pending row is rebuilt with unset cells.
  // Without this, values could carry over into the next row.
  table->pending.assign(table->columns.size(), Cell{});
  return 0;
}

uint64_t endcolumns(ZvTable* handle) {
  if (handle == nullptr) return 0;
  auto* table = static_cast<Table*>(handle);
  std::lock_guard<std::mutex> lock(table->mutex);
  table->columnsdone = true;
  return 0;
}

uint64_t attach(ZvTable* handle, ZvTable* found) {
  // A table cannot be its own parent.
  if (handle == nullptr || found == nullptr || handle == found) return 0;
  auto* table = static_cast<Table*>(handle);
  auto* other = static_cast<Table*>(found);
  {
    // The two tables' locks are taken one after the other and never held together, so attaching a
    // to b while another thread attaches b to a cannot deadlock.
    std::lock_guard<std::mutex> lock(other->mutex);
    // The first parent wins, which keeps a table from being shown twice.
    if (other->isattached) return 0;
    other->isattached = true;
    // An attached table is shown under its parent and belongs to the
    // parent's group, whatever number ends its own path.
    other->number = table->number;
  }
  std::lock_guard<std::mutex> lock(table->mutex);
  // The list does not own the table; the channel does, so both tables must live until the channel
  // closes.
  table->attached.push_back(other);
  return 0;
}

void* const kTableMethods[] = {nullptr,
                               reinterpret_cast<void*>(&addcolumn),
                               reinterpret_cast<void*>(&emitrow),
                               reinterpret_cast<void*>(&endcolumns),
                               nullptr,
                               nullptr,
                               nullptr,
                               nullptr,
                               reinterpret_cast<void*>(&attach)};

// ---- channel: 1 close, 3 find, 4 create
ZvTable* createtable(ZvTableChannel* handle, const OutTableDesc* desc, uint64_t) {
  if (handle == nullptr || desc == nullptr || desc->path == nullptr) return nullptr;
  auto* channel = static_cast<Channel*>(handle);
  auto table = std::make_unique<Table>();
  table->methods = kTableMethods;
  table->first = nullptr;
  table->path = utf8(desc->path, desc->pathlen);
  if (desc->title != nullptr) table->title = utf8(desc->title, desc->titlelen);
  table->incomplete = desc->flag == -1;
  if (desc->columngroup != nullptr) table->columngroup = desc->columngroup;
  // Provisional: attach overwrites it with the parent's number.
  table->number = pathnumber(table->path);
  std::lock_guard<std::mutex> lock(channel->mutex);
  // Numbering and insertion happen under one lock, so the sequence matches the position in the
  // channel's list. Paths are not checked for duplicates.
  table->sequence = channel->nextsequence++;
  channel->tables.push_back(std::move(table));
  return channel->tables.back().get();
}

ZvTable* findtable(ZvTableChannel* handle, const char16_t* path, int64_t len, uint64_t) {
  if (handle == nullptr || path == nullptr) return nullptr;
  auto* channel = static_cast<Channel*>(handle);
  // A length of zero or less means the path runs to its NUL, so the unit limit is lifted.
  const std::string wanted = utf8(path, len > 0 ? static_cast<size_t>(len) : SIZE_MAX);
  std::lock_guard<std::mutex> lock(channel->mutex);
  for (const auto& table : channel->tables) {
    // Among tables with the same path, the one created first is returned.
    if (table->path == wanted) return table.get();
  }
  return nullptr;
}

void closechannel(ZvTableChannel** field) {
  // The caller passes the address of its pointer, which is cleared below, so closing through the
  // same field again does nothing.
  if (field == nullptr || *field == nullptr) return;
  auto* channel = static_cast<Channel*>(*field);
  *field = nullptr;
  TableFormat format;
  std::function<void(std::string_view)> sink;
  std::function<void(const std::string&, std::string_view)> writer;
  std::function<bool()> commit;
  bool document = false;
  int64_t before = 0;
  bool textprinted = false;
  bool printed = false;
  {
    // The settings are copied and the lock released before rendering, because groupheading and
    // runinfo take this same mutex and a sink may call the setters.
    std::lock_guard<std::mutex> lock(g_outputmutex);
    format = g_format;
    sink = g_sink;
    writer = g_csvwriter;
    commit = g_csvcommit;
    document = g_document;
    before = g_documentruns;
    textprinted = g_textprinted;
  }
  auto put = [&sink](std::string_view text) {
    if (text.empty()) return;
    if (sink) {
      sink(text);
    } else {
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
    }
  };
  // CSV without a file writer falls through to the other branch and is rendered as a single text.
  if (format == TableFormat::kCsv && writer) {
    // One file per table; the sink gets the index rows once the files are
    // in place (the commit lists none it did not write).
    std::string index;
    for (const CsvFile& file : csvfiles(*channel, false)) {
      writer(file.name, file.content);
      index += file.indexrow;
    }
    // The index is held back until commit reports success; with no commit function it is written
    // straight away.
    if (!commit || commit()) put(index);
  } else {
    std::string text = tablesrender(channel, format);
    // A run of a JSON document follows the one before it after a comma; in
    // text, a blank line parts it from the tables printed before it.
    if (format == TableFormat::kJson && document && before > 0 && !text.empty()) text.insert(0, ",\n");
    // The first non-empty text run gets no blank line, since the flag is still false then.
    if (format == TableFormat::kText && textprinted && !text.empty()) text.insert(text.begin(), '\n');
    printed = !text.empty();
    put(text);
  }
  {
    std::lock_guard<std::mutex> lock(g_outputmutex);
    // Closes are counted outside a document too, which is harmless because tablesbegindocument
    // sets the count back to zero.
    ++g_documentruns;
    if (format == TableFormat::kText && printed) g_textprinted = true;
  }
  // This must come last: rendering reads the tables, and every table and column pointer handed out
  // by this channel dangles from here on.
  delete channel;
}

void* const kChannelMethods[] = {nullptr, reinterpret_cast<void*>(&closechannel), nullptr,
                                 reinterpret_cast<void*>(&findtable), reinterpret_cast<void*>(&createtable)};

// ---- sibling: 10 open; a channel needs the library's descriptor (its 1 at byte 16)
ZvTableChannel* openchannel(omb::ZvTableService*, const omb::OutChannelDesc* desc, omb::ZvMessages*) {
  if (desc == nullptr || desc->one != 1) return nullptr;
  // The non-throwing form turns a failed allocation into a null result instead of an exception
  // crossing the function-pointer interface.
  auto* channel = new (std::nothrow) Channel;
  if (channel == nullptr) return nullptr;
  channel->methods = kChannelMethods;
  return channel;
}

}  // namespace

std::string utf8(const char16_t* text, size_t maxunits) {
  std::string out;
  if (text == nullptr) return out;
  // Stops at a NUL or after maxunits UTF-16 units, whichever comes first, and tests the limit
  // before reading the unit.
  for (size_t i = 0; i < maxunits && text[i] != 0; ++i) {
    uint32_t cp = text[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < maxunits && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      // Joins a surrogate pair, ten bits from each half: D83D DE00 gives 0x10000 + 0xF400 + 0x200
      // = 0x1F600. The extra increment skips the second half.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp < 0xE000) {
      // A surrogate without its partner has no valid UTF-8 form, so the replacement character
      // stands in for it. A pair cut in two by maxunits ends up here as well.
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      // The lead byte carries the high bits and each following byte six more: U+00E9 becomes C3
      // A9.
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

PathParts splitpath(const std::string& path) {
  PathParts parts;
  // For "CovB Stage A 2" the name is "CovB", the group 2 and the stage "Stage A"; for "CovB 2" the
  // stage is empty.
  const size_t blank = path.find(' ');
  parts.name = path.substr(0, blank);
  if (blank == std::string::npos) return parts;
  std::string rest = path.substr(blank + 1);
  const size_t last = rest.find_last_of(' ');
  const std::string tail = last == std::string::npos ? rest : rest.substr(last + 1);
  // A minus sign is accepted only in front, so "-1" is a group, while "1-2" and "-" remain part of
  // the stage.
  const bool number = !tail.empty() && tail.find_first_not_of("-0123456789") == std::string::npos &&
                      tail.find('-', 1) == std::string::npos && tail != "-";
  if (number) {
    parts.group = std::strtoll(tail.c_str(), nullptr, 10);
    rest = last == std::string::npos ? std::string() : rest.substr(0, last);
  }
  while (!rest.empty() && rest.back() == ' ') rest.pop_back();
  while (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
  parts.stage = rest;
  return parts;
}

namespace {

// The place of a table among the results of one stage, in the order the
// estimation results are written: the Hessian, the minimization and
// convergence summaries, the residual summary, the estimates, the matrices
// of the estimates, the ESTIMATE statements' results, the summary statistics
// and the tests.  0: a name of no fixed place (it keeps the place of the
// table made before it).
int resultplace(const std::string& name) {
  // Exact names are tried before the prefixes below, so "CovB" gets 8 while "CovB0" gets 10.
  static const std::pair<const char*, int> kPlaces[] = {
      {"Hessian", 1},       {"MinSummary", 2},      {"ConvCrit", 3},       {"VEXOConvCrit", 3},
      {"ResidSummary", 4},  {"ParameterEstimates", 5}, {"CovResiduals", 6}, {"CorrResiduals", 7},
      {"CovB", 8},          {"CorrB", 9},           {"EstSummaryStats", 11}, {"EstSummaryMiss", 11},
      {"TestResults", 12}};
  for (const auto& [known, place] : kPlaces)
    if (name == known) return place;
  // TermEstimates0, CovB0, CorrB1, ...: an ESTIMATE statement's results.
  for (const char* prefix : {"TermEstimates", "CovB", "CorrB"}) {
    const size_t n = std::strlen(prefix);
    // At least one character must follow the prefix, and only digits may: "CovBx" has no fixed
    // place.
    if (name.size() > n && name.compare(0, n, prefix) == 0 &&
        name.find_first_not_of("0123456789", n) == std::string::npos)
      return 10;
  }
  return 0;
}

}  // namespace

std::vector<const Table*> ordered(const Channel& channel) {
  std::vector<const Table*> top;
  for (const auto& t : channel.tables) {
    if (!t->isattached) top.push_back(t.get());
  }
  // Creation order is needed before the loop below, which ranks stages by first appearance and
  // lets a table inherit its predecessor's place.
  std::sort(top.begin(), top.end(), [](const Table* a, const Table* b) { return a->sequence < b->sequence; });
  // Stages in the order they made their first table; each table's place
  // among its stage's results, an unplaced one taking its predecessor's.
  std::vector<std::string> stages;
  std::vector<size_t> stagerank(top.size());
  std::vector<int> place(top.size());
  std::vector<std::pair<std::pair<int64_t, size_t>, int>> lastplace;  // (group, stage) -> place
  for (size_t k = 0; k < top.size(); ++k) {
    const PathParts parts = splitpath(top[k]->path);
    size_t rank = 0;
    if (!parts.stage.empty()) {
      auto found = std::find(stages.begin(), stages.end(), parts.stage);
      if (found == stages.end()) found = stages.insert(stages.end(), parts.stage);
      // Rank 0 is kept for tables without a stage, so they sort first. Ranks are shared by the
      // whole channel: a stage has the same rank in every group.
      rank = static_cast<size_t>(found - stages.begin()) + 1;
    }
    stagerank[k] = rank;
    const std::pair<int64_t, size_t> key{top[k]->number, rank};
    auto last = std::find_if(lastplace.begin(), lastplace.end(), [&](const auto& e) { return e.first == key; });
    int p = resultplace(parts.name);
    // With places 2, none, 8, none in one group and stage, the results are 2, 2, 8, 8. An unplaced
    // table with no predecessor gets 0 and leads its stage.
    if (p == 0) p = last != lastplace.end() ? last->second : 0;
    if (last != lastplace.end()) last->second = p;
    else lastplace.push_back({key, p});
    place[k] = p;
  }
  // Indices are sorted rather than the tables, so that top, stagerank and place stay aligned.
  std::vector<size_t> order(top.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  // Stability keeps creation order among equal keys, which holds an unplaced table behind the one
  // whose place it took. Run-level tables, numbered -1, come ahead of group 0.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (top[a]->number != top[b]->number) return top[a]->number < top[b]->number;
    if (stagerank[a] != stagerank[b]) return stagerank[a] < stagerank[b];
    return place[a] < place[b];
  });
  std::vector<const Table*> out;
  for (size_t k : order) {
    out.push_back(top[k]);
    for (const Table* a : top[k]->attached) out.push_back(a);
  }
  return out;
}

std::function<std::string(int64_t)> groupheading() {
  std::lock_guard<std::mutex> lock(g_outputmutex);
  return g_heading;
}

TableRunInfo runinfo() {
  std::lock_guard<std::mutex> lock(g_outputmutex);
  return g_run;
}

}  // namespace tables

void buildtables(omb::ZvSibling* handle) {
  // The handle is reinterpreted without a check, so it must really be a table service. Only its
  // open entry is set; the other methods are reached through the channel that open returns.
  reinterpret_cast<omb::ZvTableService*>(handle)->open = &tables::openchannel;
}

void tablessetgroupheadings(std::function<std::string(int64_t)> heading) {
  std::lock_guard<std::mutex> lock(tables::g_outputmutex);
  tables::g_heading = std::move(heading);
}

void tablessetrun(TableRunInfo info) {
  std::lock_guard<std::mutex> lock(tables::g_outputmutex);
  tables::g_run = std::move(info);
}

void tablessetcsvfiles(std::function<void(const std::string& name, std::string_view content)> writer,
                       std::function<bool()> commit) {
  // Both functions are replaced under one lock, so a closing channel never pairs a new writer with
  // an old commit.
  std::lock_guard<std::mutex> lock(tables::g_outputmutex);
  tables::g_csvwriter = std::move(writer);
  tables::g_csvcommit = std::move(commit);
}

// The head and tail go to the sink as the channels' texts do.
void tablesbegindocument(const std::string& program) {
  std::function<void(std::string_view)> sink;
  std::string head;
  {
    std::lock_guard<std::mutex> lock(tables::g_outputmutex);
    tables::g_document = true;
    tables::g_documentruns = 0;
    tables::g_textprinted = false;
    sink = tables::g_sink;
    // The lock is held during this call and std::mutex is not recursive, so documenthead must not
    // call groupheading or runinfo. The same holds for documenttail below.
    head = tables::documenthead(tables::g_format, program);
  }
  // The document counts as open even when its format has no head.
  if (head.empty()) return;
  if (sink) sink(head);
  else std::fwrite(head.data(), 1, head.size(), stdout);
}

void tablesenddocument() {
  std::function<void(std::string_view)> sink;
  std::string tail;
  {
    std::lock_guard<std::mutex> lock(tables::g_outputmutex);
    // Ending without an open document, or ending twice, writes nothing.
    if (!tables::g_document) return;
    tables::g_document = false;
    sink = tables::g_sink;
    // The tail follows the format in force now, so the format must not change between begin and
    // end if head and tail are to match.
    tail = tables::documenttail(tables::g_format);
  }
  if (tail.empty()) return;
  if (sink) {
    sink(tail);
  } else {
    std::fwrite(tail.data(), 1, tail.size(), stdout);
    std::fflush(stdout);
  }
}

void tablessetoutput(TableFormat format, std::function<void(std::string_view)> sink) {
  std::lock_guard<std::mutex> lock(tables::g_outputmutex);
  tables::g_format = format;
  tables::g_sink = std::move(sink);
  // A new output has no earlier text tables to be parted from. An open document and its run count
  // are left as they are.
  tables::g_textprinted = false;
}

bool tablesparseformat(std::string_view name, TableFormat* format) {
  static const std::pair<std::string_view, TableFormat> kNames[] = {
      {"text", TableFormat::kText}, {"csv", TableFormat::kCsv}, {"json", TableFormat::kJson},
      {"html", TableFormat::kHtml}};
  for (const auto& [word, value] : kNames) {
    // The match is exact and case-sensitive. An unknown name leaves the caller's format untouched,
    // and a null pointer merely tests the name.
    if (name == word) {
      if (format != nullptr) *format = value;
      return true;
    }
  }
  return false;
}

}  // namespace ombhost
