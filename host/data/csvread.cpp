// CSV input, the first pass: the file read and checked once into the binary
// copy of its rows.  A large regular file is cut into chunks, each starting
// at a record's start, parsed on many threads and joined in file order; a
// file with a fault in it is read again on one thread, so that the message
// is the one pass's message.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <set>
#include <thread>

#include "csvparse.h"

namespace ombhost {

namespace {

using HugeCell = InputDataSet::HugeCell;

// Chunks are numbered text areas of the row store: at most this many.
constexpr int64_t kMostChunks = 60000;
// The bytes read at a time when looking for a chunk's first record.
constexpr size_t kLookBytes = size_t{1} << 16;

std::string rowcol(const std::string& path, int64_t row, const std::string& col) {
  return path + ": row " + std::to_string(row) + ", column " + col + ": ";
}

// The lines of the file a record takes: one, and one more for each line
// break within its quoted cells.
int64_t recordlines(const std::vector<std::string_view>& fields) {
  int64_t lines = 1;
  for (const std::string_view f : fields) lines += std::count(f.begin(), f.end(), '\n');
  return lines;
}

// The lines of the data rows as a pass meets them: each change of the
// difference between a row's line and its number (CsvParse::linedeltas).
struct LineTrack {
  int64_t line = 0;  // where the next record starts
  std::vector<std::pair<int64_t, int64_t>> deltas;
  void datarow(int64_t row) {
    if (deltas.empty() || deltas.back().second != line - row) deltas.emplace_back(row, line - row);
  }
};

// One pass over a run of consecutive rows: each column's state as the rows
// go by, and the huge numbers met.  On the whole file (one run) every
// fault is final and named.  On a chunk, a column the chunk itself found
// numeric and then meets a text is only marked (mixed): whether that is a
// fault depends on the chunks before; any other fault just fails the
// chunk, and the one pass over the file names it.
class RowPass {
 public:
  enum Take { kRow, kBlank, kFault };

  RowPass(const std::string& path, std::vector<CsvColumn> columns, const std::vector<int32_t>& kept, bool chunk)
      : columns(std::move(columns)), mixed(this->columns.size(), 0), path_(path), kept_(kept), chunk_(chunk) {}

  // Takes one record as data row `row` of the run (shown as file row
  // `filerow`): its cells into a new row of `store`, the kept cells into
  // `keep`.  kBlank: a blank line, which is no row; kFault: *error says why.
  Take take(const std::vector<std::string_view>& fields, const char* fault, const RecordScanner& scan, int64_t row,
            int64_t filerow, RowStore* store, KeptCells* keep, std::string* error) {
    const size_t ncols = columns.size();
    if (fault != nullptr) {
      // The scanner keeps the cells up to the faulty one, which is last.
      const size_t j = fields.size() - 1;
      *error = rowcol(path_, filerow, j < ncols ? shown(columns[j].name) : std::to_string(j + 1)) + fault;
      return kFault;
    }
    if (fields.size() == 1 && fields[0].empty() && ncols > 1) return kBlank;  // a blank line ends nothing
    if (fields.size() != ncols) {
      *error = path_ + ": row " + std::to_string(filerow) + " has " + std::to_string(fields.size()) +
               " fields where the header has " + std::to_string(ncols);
      return kFault;
    }
    std::string storeerror;
    uint64_t* slots = store->append(&storeerror);
    if (slots == nullptr) {
      *error = path_ + ": " + storeerror;
      return kFault;
    }
    bool hugerow = false;
    for (size_t j = 0; j < ncols; ++j) {
      CsvColumn& col = columns[j];
      const std::string_view cell = fields[j];
      if (col.unread) {
        if (!checktext(col, cell, filerow, error)) return kFault;
        slots[j] = 0;  // nothing reads it: its text is not kept
        continue;
      }
      double x;
      if (col.type == 0 && !cell.empty() && !missingcode(cell, &x)) {
        col.type = parsecell(cell, &x) ? 'n' : 'c';
        col.firstnumberrow = row;
      }
      if (col.type == 0 && cell.empty() && scan.quoted(j)) col.quotedempty = true;
      if (col.type == 'n') {
        if (!parsecell(cell, &x)) {
          if (chunk_ && !col.forced) {
            mixed[j] = 1;
            slots[j] = 0;
            continue;
          }
          *error = rowcol(path_, filerow, shown(col.name)) + "\"" + shown(std::string(cell)) + "\" is not a number";
          return kFault;
        }
        if (col.huge && std::isfinite(x) && std::fabs(x) >= InputDataSet::kHugeValue) {
          if (!hugerow && hugecells.size() < InputDataSet::kHugeShown)
            hugecells.push_back({filerow, shown(col.name), shown(std::string(cell))});
          hugerow = true;
        }
        if (row >= col.firstnumberrow) {
          std::memcpy(&slots[j], &x, sizeof x);
          continue;
        }
      }
      if (!checktext(col, cell, filerow, error)) return kFault;
      if (!col.widthgiven) col.width = std::max<int32_t>(col.width, static_cast<int32_t>(cell.size()));
      slots[j] = store->addtext(cell);
    }
    for (const int32_t k : kept_) keep->add(fields[static_cast<size_t>(k)]);
    if (hugerow) ++hugerows;
    return kRow;
  }

  std::vector<CsvColumn> columns;
  std::vector<uint8_t> mixed;  // a chunk's numeric column met a text
  std::vector<HugeCell> hugecells;
  int64_t hugerows = 0;

 private:
  // The checks of a cell held as text: false with *error on a fault.
  bool checktext(const CsvColumn& col, std::string_view cell, int64_t filerow, std::string* error) const {
    // A NUL byte ends a text wherever a text is a C string (an output
    // file's cell, a BY group's label): a file holding one is refused.
    if (std::memchr(cell.data(), '\0', cell.size()) != nullptr) {
      *error = rowcol(path_, filerow, shown(col.name)) + "\"" + shown(std::string(cell)) +
               "\" holds a NUL byte (\\x00); a data file holds text, not binary bytes";
      return false;
    }
    if (col.widthgiven && static_cast<int32_t>(cell.size()) > col.width && col.type != 'n') {
      *error = rowcol(path_, filerow, shown(col.name)) + "the text is " + std::to_string(cell.size()) +
               " bytes long, wider than the width " + std::to_string(col.width);
      return false;
    }
    return true;
  }

  const std::string& path_;
  const std::vector<int32_t>& kept_;
  bool chunk_;
};

// The rows of the file from the reader's position to the end, on this
// thread: the one pass.  False with *error on the first fault.
bool serialrows(BlockReader* reader, RowPass* pass, RowStore* store, KeptCells* keep, const std::string& path,
                LineTrack* lines, std::string* error) {
  RecordScanner scan;
  std::vector<std::string_view> fields;
  const char* fault = nullptr;
  std::string readerror;
  for (int64_t row = 0;;) {
    if (!reader->next(&scan, &fields, &fault, &readerror)) {
      if (!readerror.empty()) {
        *error = path + ": cannot be read: " + readerror;
        return false;
      }
      break;
    }
    switch (pass->take(fields, fault, scan, row, lines->line, store, keep, error)) {
      case RowPass::kRow:
        lines->datarow(row);
        ++row;
        break;
      case RowPass::kBlank:
        break;
      case RowPass::kFault:
        return false;
    }
    lines->line += recordlines(fields);
  }
  return store->finish(error) || (*error = path + ": " + *error, false);
}

// ---------------------------------------------------------------------------
// Chunks
// ---------------------------------------------------------------------------

// One chunk of the file: the records that start in [begin, end).  Its rows
// are numbered from 0; its columns' state is what the chunk alone shows.
struct Chunk {
  int64_t begin = 0;
  int64_t end = 0;
  int64_t stop = 0;  // where its last record ends: the next chunk's begin
  bool failed = false;
  bool rerun = false;  // parsed again under the file's column types
  int64_t rows = 0;
  std::unique_ptr<RowStore> store;
  KeptCells keep;
  std::unique_ptr<RowPass> pass;
  LineTrack lines;  // from 0 at the chunk's begin
};

struct ChunkJob {
  int fd = -1;
  const std::string* path = nullptr;
  const std::vector<int32_t>* kept = nullptr;
  std::atomic<int64_t> held{0};  // bytes of the chunks' rows in memory
  int64_t budget = 0;
  int64_t chunkbytes = 0;
  std::atomic<bool> abandon{false};  // past the budget: the one pass spills
};

// Parses chunk k (text area k + 1) from its begin, with the columns'
// state `columns` at its start.  Runs concurrently with other chunks.
void parsechunk(ChunkJob* job, const std::vector<CsvColumn>& columns, int32_t k, Chunk* chunk) {
  chunk->failed = false;
  chunk->rows = 0;
  chunk->stop = chunk->begin;
  chunk->keep = KeptCells();
  chunk->keep.count = static_cast<int32_t>(job->kept->size());
  chunk->lines = LineTrack();
  try {
    // A row takes at least a byte a cell in the file: a chunk's rows never
    // need much more than eight times its bytes.
    const auto slots = static_cast<int32_t>(columns.size());
    const int64_t most = std::min<int64_t>(chunk->end - chunk->begin, job->chunkbytes) * 8 + int64_t{slots} * 8;
    chunk->store = std::make_unique<RowStore>(slots, std::numeric_limits<int64_t>::max(), k + 1, most);
    chunk->pass = std::make_unique<RowPass>(*job->path, columns, *job->kept, true);
    BlockReader reader(job->fd, chunk->begin, chunk->end);
    RecordScanner scan;
    std::vector<std::string_view> fields;
    const char* fault = nullptr;
    std::string readerror, error;
    while (reader.position() < chunk->end) {
      if ((chunk->rows & 4095) == 0 && job->abandon.load(std::memory_order_relaxed)) {
        chunk->failed = true;
        return;
      }
      if (!reader.next(&scan, &fields, &fault, &readerror)) {
        chunk->failed = !readerror.empty();
        break;
      }
      const RowPass::Take took = chunk->pass->take(fields, fault, scan, chunk->rows, chunk->lines.line,
                                                   chunk->store.get(), &chunk->keep, &error);
      if (took == RowPass::kFault) {
        chunk->failed = true;
        return;
      }
      if (took == RowPass::kRow) chunk->lines.datarow(chunk->rows++);
      chunk->lines.line += recordlines(fields);
    }
    chunk->stop = reader.position();
    chunk->store->trim();
    if (job->held.fetch_add(chunk->store->bytes()) + chunk->store->bytes() > job->budget) job->abandon = true;
  } catch (const std::exception&) {
    chunk->failed = true;  // out of memory: the one pass reports it as it does
  }
}

// Runs work(i) for i in [0, n) on up to `threads` threads, the caller's among them.
template <typename Work>
void onthreads(int32_t threads, size_t n, const Work& work) {
  std::atomic<size_t> next{0};
  const auto worker = [&] {
    for (size_t i = next++; i < n; i = next++) work(i);
  };
  std::vector<std::thread> helpers;
  const size_t extra = std::min(n, static_cast<size_t>(std::max(threads, 1))) - (n > 0 ? 1 : 0);
  for (size_t t = 0; t < extra; ++t) helpers.emplace_back(worker);
  worker();
  for (std::thread& t : helpers) t.join();
}

// The first byte after the first line break at or after `from` (the file's
// size when there is none): where a chunk's first record is taken to start.
int64_t recordafter(int fd, int64_t from, int64_t size) {
  // Left unfilled: only the bytes read are looked at.
  const std::unique_ptr<char[]> look(new char[kLookBytes]);
  for (int64_t at = from; at < size;) {
    const ssize_t n = ::pread(fd, look.get(), kLookBytes, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return size;
    if (const void* nl = std::memchr(look.get(), '\n', static_cast<size_t>(n)); nl != nullptr)
      return at + (static_cast<const char*>(nl) - look.get()) + 1;
    at += n;
  }
  return size;
}

// The rows from `datastart` on, in chunks on up to `threads` threads, into
// *parse (store, columns, kept cells, huge cells).  False when the chunks
// cannot give the one pass's result: a fault (the one pass names it), or a
// copy past the memory budget (the one pass spills it).
bool chunkedrows(int fd, int64_t datastart, int64_t firstline, int64_t size, const CsvOptions& options,
                 const std::vector<CsvColumn>& columns, CsvParse* parse) {
  const int64_t data = size - datastart;
  const int64_t chunkbytes = std::max<int64_t>({options.chunkbytes, 1, data / kMostChunks + 1});
  const int64_t nchunks = (data + chunkbytes - 1) / chunkbytes;
  const size_t ncols = columns.size();
  ChunkJob job;
  job.fd = fd;
  job.path = &parse->path;
  job.kept = &parse->kept;
  job.budget = options.memorybudget;
  job.chunkbytes = chunkbytes;
  const int32_t threads = std::max(options.threads, 1);

  // ---- where each chunk starts: after the first line break at or past its
  // share of the bytes (a guess where a quoted cell holds line breaks,
  // checked below)
  std::vector<Chunk> chunks(static_cast<size_t>(nchunks));
  chunks[0].begin = datastart;
  for (int64_t k = 1; k < nchunks; ++k)
    chunks[static_cast<size_t>(k)].begin = recordafter(fd, datastart + k * chunkbytes - 1, size);
  for (int64_t k = 0; k < nchunks; ++k)
    chunks[static_cast<size_t>(k)].end =
        k + 1 < nchunks ? chunks[static_cast<size_t>(k + 1)].begin : std::numeric_limits<int64_t>::max();

  // ---- every chunk on its own, each column's type what the chunk shows
  onthreads(threads, chunks.size(), [&](size_t k) { parsechunk(&job, columns, static_cast<int32_t>(k), &chunks[k]); });

  // ---- a chunk that did not start where the one before it stopped (its
  // guessed start fell inside a quoted cell) is parsed again from there
  for (size_t k = 1; k < chunks.size(); ++k) {
    if (job.abandon || chunks[k - 1].failed) return false;
    if (chunks[k].begin == chunks[k - 1].stop) continue;
    chunks[k].begin = chunks[k - 1].stop;
    parsechunk(&job, columns, static_cast<int32_t>(k), &chunks[k]);
  }
  if (job.abandon || chunks.back().failed) return false;

  // ---- each column's type: the first chunk that decides it decides it
  std::vector<char> type(ncols, 0);
  for (size_t j = 0; j < ncols; ++j) {
    bool quotedempty = false;
    for (const Chunk& c : chunks) {
      const CsvColumn& local = c.pass->columns[j];
      quotedempty = quotedempty || local.quotedempty;
      if (local.type != 0) {
        type[j] = local.type;
        break;
      }
    }
    if (type[j] == 0) type[j] = quotedempty ? 'c' : 'n';
  }
  // A chunk whose numeric column turns out to be text is parsed again under
  // the file's types; a text in a numeric column is a fault.
  for (Chunk& c : chunks) {
    for (size_t j = 0; j < ncols; ++j) {
      const CsvColumn& local = c.pass->columns[j];
      if (type[j] == 'n' && (local.type == 'c' || c.pass->mixed[j] != 0)) return false;
      if (type[j] == 'c' && local.type == 'n') c.rerun = true;
    }
  }
  std::vector<CsvColumn> known = columns;
  for (size_t j = 0; j < ncols; ++j) {
    known[j].type = type[j];
    known[j].forced = true;
    known[j].firstnumberrow = 0;
  }
  onthreads(threads, chunks.size(), [&](size_t k) {
    Chunk& c = chunks[k];
    if (c.rerun) {
      const int64_t stop = c.stop;
      parsechunk(&job, known, static_cast<int32_t>(k), &c);
      c.failed = c.failed || c.stop != stop;
      return;
    }
    // The cells of a numeric column a chunk read before it knew the type
    // hold their text: their numbers, as the one pass reads them later.
    for (size_t j = 0; j < ncols; ++j) {
      const CsvColumn& local = c.pass->columns[j];
      if (type[j] != 'n' || local.forced) continue;
      const int64_t upto = local.type == 'n' ? local.firstnumberrow : c.rows;
      for (int64_t r = 0; r < upto; ++r) {
        uint64_t* slots = c.store->at(r);
        double x = 0;
        parsecell(c.store->text(slots[j]), &x);
        std::memcpy(&slots[j], &x, sizeof x);
      }
    }
  });
  for (const Chunk& c : chunks)
    if (c.failed) return false;
  if (job.abandon) return false;

  // ---- the chunks joined in file order
  parse->columns = known;
  parse->store = std::make_unique<RowStore>(static_cast<int32_t>(ncols), options.memorybudget);
  parse->keptcells.count = static_cast<int32_t>(parse->kept.size());
  int64_t first = 0;
  int64_t line = firstline;  // where the chunk's first record starts
  for (Chunk& c : chunks) {
    for (size_t j = 0; j < ncols; ++j) {
      CsvColumn& col = parse->columns[j];
      col.forced = columns[j].forced;
      if (!col.widthgiven) col.width = std::max(col.width, c.pass->columns[j].width);
    }
    for (HugeCell& h : c.pass->hugecells) {
      if (parse->hugecells.size() == InputDataSet::kHugeShown) break;
      h.row += line;
      parse->hugecells.push_back(std::move(h));
    }
    for (const auto& [row, delta] : c.lines.deltas)
      if (parse->linedeltas.empty() || parse->linedeltas.back().second != delta + line - first)
        parse->linedeltas.emplace_back(first + row, delta + line - first);
    line += c.lines.line;
    parse->hugerows += c.pass->hugerows;
    parse->store->adopt(std::move(*c.store));
    parse->keptcells.append(c.keep);
    c = Chunk();
    first = parse->store->rows();
  }
  return true;
}

}  // namespace

std::shared_ptr<const CsvParse> parsecsv(const std::string& path, const CsvOptions& options, std::string* error) {
  auto fail = [&](const std::string& message) {
    *error = message;
    return std::shared_ptr<const CsvParse>();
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
  if (fault != nullptr) return fail(rowcol(path, 1, std::to_string(fields.size())) + fault);
  const int64_t firstline = 1 + recordlines(fields);  // the first data row's
  // Lines that end in a carriage return alone run together into one row,
  // whose header cells then hold carriage returns: say why.
  for (const std::string_view field : fields)
    if (field.find('\r') != std::string_view::npos)
      return fail(path + ": row 1: the lines of the file end in a carriage return alone (CR); a data file's lines "
                  "end in a line feed (LF, or CR LF): save it with those line ends");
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
  auto parse = std::make_shared<CsvParse>();
  parse->path = path;
  std::vector<CsvColumn>& columns = parse->columns;
  std::set<std::string> seen;
  for (size_t j = 0; j < fields.size(); ++j) {
    double x;
    const std::string name(fields[j]);
    // A file written with row names has an unnamed first column.
    if (j == 0 && name.empty() && fields.size() > 1)
      return fail(path + ": row 1, column 1: the first header cell is empty, as a file written with row names has "
                  "it: write the file without row names, or give the first column a name");
    if (name.find('\0') != std::string::npos)
      return fail(path + ": row 1, column " + std::to_string(j + 1) + ": the header cell \"" + shown(name) +
                  "\" holds a NUL byte (\\x00), which no variable name holds");
    if (name.empty() || (parsecell(name, &x) && !notavailable(name)))
      return fail(path + ": the header row is missing: column " + std::to_string(j + 1) + " of row 1 is \"" +
                  shown(name) + "\", not a variable name");
    std::string key = name;  // names are not case-sensitive
    for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (!seen.insert(key).second) return fail(path + ": row 1: the variable name " + shown(name) + " is given twice");
    CsvColumn col;
    col.name = name;
    const auto read = findname(options.types, name);
    if (read != options.types.end()) {
      if (read->second != 'n' && read->second != 'c')
        return fail(path + ": variable " + name + ": type '" + std::string(1, read->second) + "' is neither 'n' nor 'c'");
      col.type = read->second;
      col.forced = true;
    } else if (!options.readable.empty() && options.readable.count(key) == 0) {
      // Nobody reads it: its cells are checked, whatever they hold, and
      // not kept (unless kept for grouping, below).
      col.type = 'c';
      col.forced = true;
      col.unread = true;
    }
    if (auto it = findname(options.widths, name); it != options.widths.end()) {
      if (it->second < 1) return fail(path + ": variable " + name + ": width must be at least 1");
      col.width = it->second;
      col.widthgiven = true;
    }
    // Huge numbers count in the variables the program reads as numbers
    // (every column when it names none).
    col.huge = options.types.empty() || (read != options.types.end() && read->second == 'n');
    columns.push_back(col);
  }
  auto index = [&](const std::string& name) -> int32_t {
    for (size_t j = 0; j < columns.size(); ++j)
      if (columns[j].name == name) return static_cast<int32_t>(j);
    return -1;
  };
  for (const auto& name : options.by) {
    const int32_t j = index(name);
    if (j < 0) return fail(path + ": the BY variable " + name + " is not in the header row");
    if (std::find(parse->kept.begin(), parse->kept.end(), j) == parse->kept.end()) parse->kept.push_back(j);
  }
  for (const auto& name : options.keys)
    if (index(name) < 0) return fail(path + ": the key variable " + name + " is not in the header row");
  for (const auto& name : options.keep) {
    for (size_t j = 0; j < columns.size(); ++j) {
      const std::string& have = columns[j].name;
      const bool same = have.size() == name.size() && std::equal(have.begin(), have.end(), name.begin(), [](char x, char y) {
                          return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
                        });
      if (same && std::find(parse->kept.begin(), parse->kept.end(), static_cast<int32_t>(j)) == parse->kept.end())
        parse->kept.push_back(static_cast<int32_t>(j));
    }
  }
  parse->keptcells.count = static_cast<int32_t>(parse->kept.size());
  for (const int32_t k : parse->kept) columns[static_cast<size_t>(k)].unread = false;
  for (const auto& name : options.keys) columns[static_cast<size_t>(index(name))].unread = false;

  // ---- the rows: in chunks on many threads where the file is large and
  // regular (and its copy fits in memory), else in one pass
  const size_t ncols = columns.size();
  const std::vector<CsvColumn> named = columns;  // each column as the header row gives it
  struct stat st {};
  const int64_t datastart = reader.position();
  BlockReader again(fd, datastart);
  BlockReader* rows = &reader;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      st.st_size - datastart > std::max<int64_t>(options.chunkbytes, 1)) {
    // The copy's size guessed from the rows of the bytes read so far.
    const std::string_view held = reader.held();
    const auto lines = static_cast<double>(std::count(held.begin(), held.end(), '\n'));
    const double guess = held.empty() ? 0.0
                                      : static_cast<double>(st.st_size - datastart) * lines /
                                            static_cast<double>(held.size()) * static_cast<double>(ncols) * 8.0;
    if (guess < 0.8 * static_cast<double>(options.memorybudget) &&
        chunkedrows(fd, datastart, firstline, st.st_size, options, named, parse.get()))
      rows = nullptr;
    else
      rows = &again;  // the one pass, from the first data row again
  }
  if (rows != nullptr) {
    parse->keptcells = KeptCells();
    parse->keptcells.count = static_cast<int32_t>(parse->kept.size());
    parse->store = std::make_unique<RowStore>(static_cast<int32_t>(ncols), options.memorybudget);
    RowPass pass(parse->path, named, parse->kept, false);
    std::string why;
    LineTrack lines;
    lines.line = firstline;
    const bool ok = serialrows(rows, &pass, parse->store.get(), &parse->keptcells, path, &lines, &why);
    parse->linedeltas = std::move(lines.deltas);
    parse->columns = std::move(pass.columns);
    parse->hugecells = std::move(pass.hugecells);
    parse->hugerows = pass.hugerows;
    if (!ok) {
      // A BY group that came back before the fault is the first fault.
      const std::string bywhy = bygroupsfault(*parse, options.by, options.cuts);
      return fail(bywhy.empty() ? why : bywhy);
    }
  }

  // ---- columns every cell of which is empty or missing
  for (CsvColumn& col : parse->columns) {
    if (col.type == 0 && col.quotedempty) {
      // Every cell empty or missing and some written "": a text column of
      // empty texts (as a data set written with blank names reads back).
      col.type = 'c';
    } else if (col.type == 0) {  // every cell empty or missing
      col.type = 'n';
      col.firstnumberrow = parse->store->rows();
    }
    if (col.type == 'c' && col.width < 1) col.width = 1;
  }
  // Rows copied from another file: messages name that file and the lines
  // the rows start on there.
  if (!options.origin.empty() && options.originlines.size() == static_cast<size_t>(parse->store->rows())) {
    parse->path = options.origin;
    parse->linedeltas.clear();
    for (size_t r = 0; r < options.originlines.size(); ++r) {
      const int64_t row = static_cast<int64_t>(r), delta = options.originlines[r] - row;
      if (r == 0 ? delta != 2 : delta != options.originlines[r - 1] - (row - 1))
        parse->linedeltas.emplace_back(row, delta);
    }
  }
  // Grouped by the options' BY variables: their groups must be together.
  if (const std::string bywhy = bygroupsfault(*parse, options.by, options.cuts); !bywhy.empty()) return fail(bywhy);
  return parse;
}

}  // namespace ombhost
