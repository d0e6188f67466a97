// The front end's data service: input data sets read from CSV files and
// handed to the library as data descriptions with one reader part per task,
// the data-set service object (observation counts, writers, close) whose
// writers take whole records from many threads and whose close writes every
// output data set as a CSV file, and the tree objects that hold a
// description's variables.
//
// Input files: a header row of variable names, then one row per observation
// (RFC 4180 quoting).  A column is numeric when its first cell that is not
// empty and not a missing code is a number, else character; the caller may
// force either type and a character width.  Numeric cells are doubles; "." and
// an empty cell are the standard missing value, "._" the underscore missing
// value and ".A" to ".Z" the letter missing values.  Character cells are
// blank-padded to the column's width (the longest cell unless given).
//
// Records: the variables in header order ('n' 8 bytes, 'c' the width), then
// the 8-byte group number (with BY variables), then the 8-byte observation
// number (1 for the first data row).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "omb_data.h"

namespace ombhost {

// ---------------------------------------------------------------------------
// Trees
// ---------------------------------------------------------------------------

// A variable set: a tree of OmbDataVarNode keyed by {name, length}, ordered
// by the name's bytes and then its length.  Released through its word 2.
omb::ZvTree* newvarset();

// The balanced-tree service: an object whose method 9 (service, ZvTreeDesc,
// 0, 0) makes a tree run by the descriptor's operation table.  One object per
// process, never released.
omb::ZvTreeService* treeservice();

// ---------------------------------------------------------------------------
// Input data sets
// ---------------------------------------------------------------------------

struct CsvOptions {
  std::map<std::string, char> types;     // variable -> 'n' or 'c'
  std::map<std::string, int32_t> widths; // character variable -> width in bytes
  // Text variable -> the length the program holds it in (bytes): a longer
  // text is read, grouped and written cut to that length, never inside a
  // UTF-8 character.
  std::map<std::string, int32_t> cuts;
  std::vector<std::string> by;           // BY variables, in order
  std::vector<std::string> keys;         // key (ID) variables, in order
  std::map<std::string, uint8_t> flags;  // variable -> kVarActual / kVarNoBind
  // The variables (upper case) that a run may read, when the caller knows
  // them: a column of another name is read by nobody, so its cells are
  // checked as text (quoting, NUL bytes, a given width) but not kept, and it
  // reads as a blank text of width 1 (unless kept or a key variable).
  // Empty: any column may be read.
  std::set<std::string> readable;
  int32_t nparts = 1;
  // Part of a data row (0-based row, 0-based BY group); unset: the rows are
  // cut into nparts contiguous runs of near-equal size.
  std::function<int32_t(int64_t row, int64_t group)> partof;
  // Lead-in rows: a part's run of rows that does not start its BY group is
  // preceded in the part by up to this many rows of the group before it (the
  // rows that prime the program's lags); a reader finds how many through
  // the part's lead-in operation.  0: every part holds only its own rows.
  int64_t leadrows = 0;
  // Rows of one run of equal key values (consecutive rows of a group whose
  // key fields agree) go to the part of the run's first row, so that no
  // part holds a piece of a run.
  bool keepkeyruns = false;
  // Bytes of the binary copy of the rows kept in memory; a larger copy goes
  // to a temporary file that nothing outlives.
  int64_t memorybudget = int64_t{1} << 30;
  // Variables (any case; those the file lacks are passed over) whose cells
  // the parse keeps as the file writes them, so that a data set opened
  // later from the same parse may be grouped by them.  The BY variables'
  // cells are kept too.
  std::vector<std::string> keep;
  // Threads the first pass may use.  A regular file of more than
  // `chunkbytes` of rows is parsed in chunks of about that many bytes, on
  // up to this many threads; the result does not depend on either.
  int32_t threads = 1;
  int64_t chunkbytes = int64_t{8} << 20;
  // The rows are a copy of rows of another file: the parse's messages and
  // the data sets opened from it name `origin` and the line of that file
  // each row starts on (originlines[r] for data row r; it must have a line
  // for every row, or the file is named as it is).
  std::string origin;
  std::vector<int64_t> originlines;
};

// A CSV file read and checked once (the binary copy of its rows and what
// the pass learnt of its columns), from which data sets are opened.
struct CsvParse;

// An input data set opened for reading.  The file is read and parsed once,
// into a binary copy of its rows (in memory within the options' budget,
// else in a temporary file); every read decodes a row of that copy.  Per
// part: the data rows and group numbers of its rows and one record; reads
// of one part come from one thread at a time.
class InputDataSet {
 public:
  ~InputDataSet();
  omb::OmbDataDesc* desc() { return &desc_; }
  int64_t nobs() const { return nobs_; }
  int64_t ngroups() const { return desc_.ngroups; }
  // Per BY group, in group order: "NAME=value" of each BY variable as an
  // output data set writes it, joined by blanks; empty without BY variables.
  const std::vector<std::string>& grouplabels() const { return grouplabels_; }
  // Per BY group, in group order: each BY variable's value as an output
  // data set writes it; and per BY variable whether its column is numeric.
  const std::vector<std::vector<std::string>>& groupvalues() const { return groupvalues_; }
  const std::vector<bool>& bynumeric() const { return bynumeric_; }
  const std::string& path() const { return path_; }
  // Cells of the variables the program reads as numbers (every numeric
  // column without such a list) whose value is kHugeValue or more in
  // magnitude: the first few, in file order, and the number of rows with one.
  // The estimation counts such an observation as missing.
  struct HugeCell {
    int64_t row = 0;       // the header is row 1
    std::string column;
    std::string text;      // the cell as the file writes it
  };
  static constexpr double kHugeValue = 2.6196213420787266e101;
  static constexpr size_t kHugeShown = 5;
  const std::vector<HugeCell>& hugecells() const { return hugecells_; }
  int64_t hugerows() const { return hugerows_; }
  // The text columns: name (header spelling) and the length of the longest text.
  const std::vector<std::pair<std::string, int32_t>>& textwidths() const { return textwidths_; }
  struct Impl;

 private:
  friend std::unique_ptr<InputDataSet> opencsv(const std::shared_ptr<const CsvParse>&, const CsvOptions&,
                                               std::string*);
  InputDataSet() = default;
  omb::OmbDataDesc desc_{};
  std::string path_;
  std::vector<std::string> grouplabels_;
  std::vector<std::vector<std::string>> groupvalues_;
  std::vector<bool> bynumeric_;
  int64_t nobs_ = 0;
  std::vector<HugeCell> hugecells_;
  int64_t hugerows_ = 0;
  std::vector<std::pair<std::string, int32_t>> textwidths_;
  std::unique_ptr<Impl> impl_;
};

// Reads and checks the whole file, then opens it for reading.  On a fault
// (no file, no header row, duplicate names, a ragged row, a bad number in a
// numeric column, text wider than its width, a bad quote, BY groups not
// together, a header of one field holding semicolons or tabs) returns null and sets *error to a message naming the file, the
// row (the header is row 1) and the column.
std::unique_ptr<InputDataSet> opencsv(const std::string& path, const CsvOptions& options, std::string* error);

// The two halves of opencsv.  parsecsv reads and checks the whole file
// under the options' types, widths, BY and key variables (the BY groups
// must be together), keeping the cells of the BY variables and of
// options.keep; null and *error as opencsv.  opencsv on a parse opens a
// data set of it without reading the file again: its types and widths are
// the parse's (the options' are not looked at); its BY variables must be
// among the cells the parse kept.  A parse may serve any number of data
// sets, each of which holds it.
std::shared_ptr<const CsvParse> parsecsv(const std::string& path, const CsvOptions& options, std::string* error);
std::unique_ptr<InputDataSet> opencsv(const std::shared_ptr<const CsvParse>& parsed, const CsvOptions& options,
                                      std::string* error);
// The rows of a parse whose numeric column `name` (any case) holds a number
// below 0: how many, and the file line (fileline) of the first.  0 when the column is
// not numeric or not there.
int64_t negativecells(const CsvParse& parse, const std::string& name, int64_t* firstrow);
// The line of the file on which data row `row` (from 0) of a parse starts,
// the header's first line being 1: the "row" a message names.  Blank lines
// and the line breaks within a quoted cell count, as an editor counts them.
int64_t fileline(const CsvParse& parse, int64_t row);
// Column `name`'s cell (any case) in each data row of a parse, as the file
// writes it, when the parse kept the column's cells (CsvOptions::keep);
// empty when it did not or the file has no such column.  *spelling (when
// given) gets the header's spelling of the name.
std::vector<std::string> keptcolumn(const CsvParse& parse, const std::string& name, std::string* spelling = nullptr);
// As keptcolumn, each cell as the BY grouping compares it: a number of a
// numeric column by its value (1 and 1.0 alike, 0 for -0), a text cut to
// the program's length for it (`cuts`, CsvOptions::cuts) without its
// trailing blanks.
std::vector<std::string> keptvalues(const CsvParse& parse, const std::string& name,
                                    const std::map<std::string, int32_t>& cuts, std::string* spelling = nullptr);

// ---------------------------------------------------------------------------
// The data service
// ---------------------------------------------------------------------------

// The object placed in the model context (byte 152).  Output descriptions are
// registered with the file each is written to; the library opens writers
// and stores each in a writer entry (cursor) of its description.  Close
// writes each registered data set: the rows of all its writers, ordered by
// group number, then by the observation-number field when the description
// has one (byte 116), then by writer entry and arrival; the same rows give
// the same file whatever the number of writers.
//
// A writer holds at most a chunk of rows in memory: a full chunk goes, in
// that order, to a nameless temporary file (in $TMPDIR, else /tmp), and
// close merges a data set's chunks into its file, so the memory an output
// takes does not grow with its rows.
//
// The library's close only stages: each data set goes to a temporary beside
// its target.  The owner then commits (every temporary renamed into place,
// or none: the files the renames before a failed one replaced are put back)
// or discards.  A replaced file keeps its permission bits; a new one gets
// 0666 less the umask.  A target that is not a regular file is never
// replaced.  Temporaries not committed are removed with the service, and by
// the signal handler of installtemporarycleanup.
class DataService {
 public:
  DataService();
  ~DataService();
  omb::OmbDataService* object();
  void addoutput(omb::OmbDataDesc* desc, const std::string& path);
  // Bytes of rows a writer holds before it sets them aside (at least one
  // row); for writers opened afterwards.
  static constexpr int64_t kChunkBytes = int64_t{1} << 19;
  void setchunkbytes(int64_t bytes);
  // The most bytes written of a text variable's values, by variable name
  // (upper case): the length a program gives a variable it copies from its
  // input unread (an ID variable).  For outputs written afterwards.
  void settextlengths(std::map<std::string, int32_t> lengths);
  // Forgets every registered output and removes what was staged: a later
  // close, by the owner or by the library, writes nothing.  For a run that
  // failed.
  void discard();
  // Writes the outputs to their temporaries (the work of method 1); 0 on
  // success, else the first failure, whose message is error().  Idempotent.
  omb::ZvStatus stage();
  // Renames every staged temporary into place, all or none; after a failed
  // stage, removes them instead.  0 on success, else the failure (error()).
  omb::ZvStatus commit();
  // stage(), then commit().
  omb::ZvStatus close();
  const std::string& error() const;
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------
// Output files
// ---------------------------------------------------------------------------

// The directory part of a path ("." when it has none).
std::string directoryof(const std::string& path);

// Why an output data set cannot be written to `path`, or "" when it can: the
// path must name a regular file (never followed when it is a symbolic link,
// never replaced when it is a device, FIFO, socket or directory) that this
// user may write, or nothing yet, in an existing directory this user can
// write in.  The text follows
// the path in a message ("PATH is a FIFO, ...").  `named` adds, for a
// symbolic link, that --data can name the file it points to.
std::string outputtargetproblem(const std::string& path, bool named = true);

// Creates and opens for writing a new temporary beside `target`, named
// TARGET.ombrix-tmp.PID.XXXXXX, with permission bits `mode` less the umask,
// and holds an exclusive flock on it; sets *name.  Returns the descriptor,
// or -1 with errno set.  With `slot`, the name is registered for the signal
// handler before the file exists (so a signal never leaves it behind); *name
// must then stay unchanged until the slot is forgotten.
int createtemporary(const std::string& target, mode_t mode, std::string* name, int* slot = nullptr);

// Temporaries removed by the signal handler: `path` must stay valid until
// the slot is forgotten.  Returns the slot, or -1 when all are taken (the
// file is then left to the next run's sweep).  Thread-safe.
int registertemporary(const char* path);
void forgettemporary(int slot);
// Removes every registered temporary; async-signal-safe.
void removetemporaries();
// Makes SIGINT, SIGTERM and SIGHUP (unless ignored) remove the registered
// temporaries before the process dies of the signal.
void installtemporarycleanup();
// On: such a signal waits (the handler only notes it); off: a signal that
// came meanwhile takes effect now.  Brackets the replacing of targets.
void holdsignals(bool on);

// Files written to temporaries beside their targets and then renamed into
// place together: all of them or none.  A target must be a regular file or
// nothing yet (outputtargetproblem), before it is written and again when it
// is replaced, so a symbolic link, FIFO or device at its name is never
// followed, opened or replaced.  A replaced file keeps its permission bits, a
// new one gets those of any new file (0666 less the umask).  The output data
// sets of a run and the table files of `--output csv` are written this way.
// Not thread-safe: one writer at a time.
class StagedFiles {
 public:
  // `kind` names the files in messages ("output data set", "table file");
  // `named`: their names can be given with --data (outputtargetproblem).
  StagedFiles(std::string kind, bool named);
  ~StagedFiles();  // removes what was not committed
  StagedFiles(const StagedFiles&) = delete;
  StagedFiles& operator=(const StagedFiles&) = delete;

  // Opens a new temporary for `target` and returns a descriptor to write it
  // through (the caller closes it; the temporary's lock is held apart).  -1
  // when the target may not be replaced or the temporary cannot be made;
  // *error then holds the message, which names the target.
  int open(const std::string& target, std::string* error);
  // Removes the temporary opened last: its writing failed.
  void droplast();
  // open(), then all of `content`, flushed to the disk; false with *error.
  // The written temporary keeps no descriptor (nor lock) open: a run may
  // stage more such files than it may hold open.
  bool write(const std::string& target, std::string_view content, std::string* error);
  // Renames every temporary into place, all or none: a rename that fails
  // puts back what the ones before it replaced.  Signals that would remove
  // temporaries wait meanwhile.  "" on success, else the message ("...; no
  // KIND of the run is written").  Nothing is staged afterwards.
  std::string commit();
  // Removes every temporary not yet committed.
  void abandon();
  bool empty() const;

 private:
  struct File;
  std::string kind_;
  bool named_;
  std::vector<std::unique_ptr<File>> files_;  // unique_ptr: registered names stay put
};

// Opens a temporary file in the first of temporarydirectories() that takes
// one and unlinks it at once, so that nothing is left behind however the
// process ends.  -1 with *error set (the first directory's failure) when none
// does.
int namelesstemporary(std::string* error);
// The directories the process's temporaries (nameless files, rows set aside,
// the host's temporary names) may be made in, in the order tried: the one
// set by settemporarydirectory, else $TMPDIR when it names a directory by an
// absolute path; /tmp; then `beside` (when not empty); each once.
std::vector<std::string> temporarydirectories(const std::string& beside = "");
// Makes `dir` the first directory of temporarydirectories in place of
// $TMPDIR; "" gives $TMPDIR its place again.
void settemporarydirectory(const std::string& dir);
// namelesstemporary in the directory `dir`.
int namelesstemporaryin(const std::string& dir, std::string* error);

// Writes all n bytes at file offset `at`, again after a partial write or a
// signal: 0, or the errno of the failure (ENOSPC for a write of nothing).
int pwriteall(int fd, const void* bytes, size_t n, off_t at);

// Removes from `dir` the temporaries that runs now dead left behind (ours by
// name and owner, their writer gone, their lock free); returns their paths.
std::vector<std::string> sweeptemporaries(const std::string& dir);

// Number of observations of a reader part made by opencsv.
int64_t partcount(const void* part);

// Status of a failed write or a failed close.
inline constexpr omb::ZvStatus kDataWriteFailed = 0x803fc420u;

// Formats a double as a CSV cell: missing codes as ".", "._", ".A"..".Z",
// other values with enough digits to read back the same bits.
std::string formatnumber(double value);
// Parses a numeric cell; false when it is neither a number nor a missing
// code.  An empty cell, ".", "NA" and "NaN" (any case) read as the standard
// missing value; "._" and ".A" to ".Z" as the special ones.
bool parsenumber(const std::string& cell, double* value);

}  // namespace ombhost
