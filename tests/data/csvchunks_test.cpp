// The first pass in chunks against the one pass over the whole file: the
// same records to the bit, the same column types and widths, the same huge
// cells and BY groups, and the same fault named at the same row, whatever
// the chunk size and the number of threads.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "frame/datamodel.h"

namespace {

namespace fs = std::filesystem;

using datatest::Scratch;

// Everything a data set opened from a file shows, as text.
struct Snapshot {
  std::string error;
  std::string vars;                  // name type width offset, in offset order
  std::vector<std::string> records;  // each record's bytes
  std::string huge;
  std::vector<std::string> labels;
  int64_t ngroups = 0;
};

Snapshot snap(const std::string& path, ombhost::CsvOptions opt) {
  Snapshot s;
  auto ds = ombhost::opencsv(path, opt, &s.error);
  if (ds == nullptr) return s;
  omb::OmbDataDesc* d = ds->desc();
  std::map<int32_t, std::string> byoffset;
  for (void* n = d->vars->first(&d->vars->rec); n != nullptr; n = d->vars->next(n)) {
    const auto& v = static_cast<const omb::OmbDataVarNode*>(n)->var;
    byoffset[v.offset] = std::string(v.name, static_cast<size_t>(v.namelen)) + " " + static_cast<char>(v.type) + " " +
                         std::to_string(v.width);
  }
  for (const auto& [off, text] : byoffset) s.vars += std::to_string(off) + " " + text + "; ";
  omb::OmbObsCursor* c = &d->cursors[0];
  for (int32_t st = omb::ombcurrewind(c); st == 0; st = omb::ombcurnext(c))
    s.records.emplace_back(reinterpret_cast<const char*>(c->curbuf), static_cast<size_t>(d->reclen));
  for (const auto& h : ds->hugecells()) s.huge += std::to_string(h.row) + " " + h.column + " " + h.text + "; ";
  s.huge += std::to_string(ds->hugerows());
  s.labels = ds->grouplabels();
  s.ngroups = ds->ngroups();
  return s;
}

void expectsame(const Snapshot& want, const Snapshot& got) {
  EXPECT_EQ(got.error, want.error);
  EXPECT_EQ(got.vars, want.vars);
  ASSERT_EQ(got.records.size(), want.records.size());
  for (size_t r = 0; r < want.records.size(); ++r) EXPECT_EQ(got.records[r], want.records[r]) << "record " << r;
  EXPECT_EQ(got.huge, want.huge);
  EXPECT_EQ(got.labels, want.labels);
  EXPECT_EQ(got.ngroups, want.ngroups);
}

constexpr int64_t kOnePass = int64_t{1} << 40;  // a chunk larger than any file here

TEST(CsvChunksTest, EveryChunkSizeReadsWhatTheOnePassReads) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> by;
    std::map<std::string, char> types;
    std::map<std::string, int32_t> widths;
    const char* message;  // after "<path>", for a file refused; else null
    size_t rows;          // data rows read, for a file accepted
  };
  const Case cases[] = {
      {"plain numbers", "a,b\n1,2\n3,4\n5,6\n7,8\n", {}, {}, {}, nullptr, 4},
      {"no final line break", "a,b\n1,2\n3,4\n5,6", {}, {}, {}, nullptr, 3},
      {"CRLF line ends", "a,s\r\n1,p\r\n2,q\r\n3,\"r\r\ns\"\r\n4,t\r\n", {}, {}, {}, nullptr, 4},
      {"quoted cells holding line breaks, commas and quotes",
       "a,note\n1,\"x\ny\nz\"\n2,\"\"\"q\"\", \n\nw\"\n3,plain\n4,\"\n\n\n\"\n5,end", {}, {}, {}, nullptr, 5},
      {"blank lines between rows", "a,b\n1,2\n\n3,4\n\r\n\n5,6\n", {}, {}, {}, nullptr, 3},
      {"a text column whose later cells are numbers", "id,x\nA,.\nB,\n7,NA\n8,1.5\n9,2\n", {}, {}, {}, nullptr, 5},
      {"numbers after many missing cells", "x,y\n.,1\n,2\n.A,3\nna,4\n._,5\n,6\n2.5,7\n", {}, {}, {}, nullptr, 7},
      {"columns only missing or quoted empty", "a,b,c\n.,\"\",\n,.,.\n.z,,\n", {}, {}, {}, nullptr, 3},
      {"more huge numbers than are shown",
       "a,b\n1e200,3\n2,-5e101\n1e300,1e300\n4,5\n9e101,1\n1,-9e101\n7e101,7\n", {}, {}, {}, nullptr, 7},
      {"forced types and widths", "s,n\n01,1\nab,.\n3,\n", {}, {{"s", 'c'}, {"N", 'n'}}, {{"s", 4}}, nullptr, 3},
      {"BY groups", "g,x\nu,1\nu,2\nv,3\nw,4\nw,5\n\"w\",6\n", {"g"}, {}, {}, nullptr, 6},
      {"one column with empty cells", "a\n1\n\n2\n\n", {}, {}, {}, nullptr, 4},
      {"header only", "a,b\n", {}, {}, {}, nullptr, 0},
      {"header without a line break", "a,b", {}, {}, {}, nullptr, 0},
      {"empty file", "", {}, {}, {}, ": the header row is missing (the file is empty)", 0},
      {"text in a numeric column, late", "a,b\n1,2\n3,4\n5,6\n7,x8\n9,10\n", {}, {}, {},
       ": row 5, column b: \"x8\" is not a number", 0},
      {"text in a numeric column after quoted line breaks", "a,b,s\n1,2,\"p\nq\"\n3,4,r\n5,6,\"\n\"\n7,8,t\nx,1,u\n",
       {}, {}, {}, ": row 8, column a: \"x\" is not a number", 0},
      {"ragged row, late", "a,b\n1,2\n3,4\n\n5,6\n7\n", {}, {}, {}, ": row 6 has 1 fields where the header has 2", 0},
      {"quote not closed, late", "a,b\n1,2\n3,4\n5,\"6\n7,8\n", {}, {}, {}, ": row 4, column b: a quoted field is not closed",
       0},
      {"text after a closing quote, late", "a,b\n1,2\n3,4\n5,\"6\"x\n", {}, {}, {},
       ": row 4, column b: text follows a closing quote", 0},
      {"text wider than its width, late", "s\nab\nabc\nabcd\nab\n", {}, {}, {{"s", 3}},
       ": row 4, column s: the text is 4 bytes long, wider than the width 3", 0},
      {"BY values come back, late", "g,x\nu,1\nv,2\nv,3\nw,4\nu,5\n", {"g"}, {}, {},
       ": row 6: the BY variables come back to values of an earlier group", 0},
      {"BY values come back before a bad number", "g,x\nu,1\nv,2\nu,3\nv,x\n", {"g"}, {}, {},
       ": row 4: the BY variables come back to values of an earlier group", 0},
  };
  Scratch s;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string path = s.file("data.csv", k.text);
    ombhost::CsvOptions opt;
    opt.by = k.by;
    opt.types = k.types;
    opt.widths = k.widths;
    opt.chunkbytes = kOnePass;
    const Snapshot want = snap(path, opt);
    if (k.message != nullptr) {
      EXPECT_EQ(want.error.rfind(path + k.message, 0), 0u) << want.error;
    } else {
      EXPECT_EQ(want.error, "");
      EXPECT_EQ(want.records.size(), k.rows);
    }
    for (const int32_t threads : {1, 4}) {
      for (const int64_t chunk : {1, 2, 3, 5, 8, 13, 40, 1 << 20}) {
        SCOPED_TRACE("threads " + std::to_string(threads) + ", chunks of " + std::to_string(chunk) + " bytes");
        opt.threads = threads;
        opt.chunkbytes = chunk;
        expectsame(want, snap(path, opt));
        if (HasFatalFailure()) return;
      }
    }
  }
}

// A message names a data row by the line of the file it starts on, as an
// editor counts lines: blank lines and the line breaks of quoted cells
// count.  The lines are counted here as the file is written.
TEST(CsvChunksTest, RowsAreNamedByTheLineTheyStartOn) {
  Scratch s;
  std::mt19937 gen(20261217);
  for (const char* eol : {"\n", "\r\n"}) {
    SCOPED_TRACE(eol[0] == '\r' ? "CRLF" : "LF");
    std::string text = std::string("a,s") + eol;
    int64_t line = 2;
    std::vector<int64_t> starts;  // each data row's first line
    int64_t hugerow = 0;
    for (int i = 0; i < 300; ++i) {
      for (int blank = static_cast<int>(gen() % 4) - 2; blank > 0; --blank, ++line) text += eol;
      starts.push_back(line);
      const bool huge = i == 250;
      if (huge) hugerow = line;
      text += huge ? std::string("1e300") : std::to_string(i);
      text += ',';
      const int breaks = static_cast<int>(gen() % 5) - 2;
      if (breaks <= 0) {
        text += "t" + std::to_string(i);
      } else {
        text += "\"t";
        for (int b = 0; b < breaks; ++b, ++line) text += std::string(eol) + "u";
        text += "\"";
      }
      text += eol;
      ++line;
    }
    const std::string path = s.file("lines.csv", text);
    for (const int32_t threads : {1, 3}) {
      for (const int64_t chunk : {int64_t{1}, int64_t{7}, int64_t{100}, kOnePass}) {
        SCOPED_TRACE("threads " + std::to_string(threads) + ", chunks of " + std::to_string(chunk) + " bytes");
        ombhost::CsvOptions opt;
        opt.threads = threads;
        opt.chunkbytes = chunk;
        std::string error;
        const auto parse = ombhost::parsecsv(path, opt, &error);
        ASSERT_NE(parse, nullptr) << error;
        for (size_t r = 0; r < starts.size(); ++r)
          ASSERT_EQ(ombhost::fileline(*parse, static_cast<int64_t>(r)), starts[r]) << "row " << r;
        const auto ds = ombhost::opencsv(parse, opt, &error);
        ASSERT_NE(ds, nullptr) << error;
        ASSERT_EQ(ds->hugecells().size(), 1u);
        EXPECT_EQ(ds->hugecells()[0].row, hugerow);
        // a fault after them is named at its line too
        const std::string bad = s.file("bad.csv", text + "x,y" + eol);
        EXPECT_EQ(ombhost::parsecsv(bad, opt, &error), nullptr);
        EXPECT_EQ(error, bad + ": row " + std::to_string(line) + ", column a: \"x\" is not a number");
      }
    }
  }
}

// Random files: numbers in every notation, missing codes, text columns with
// quoted cells that hold commas, quotes and line breaks, blank lines, both
// line ends, with and without the last line break.
TEST(CsvChunksTest, RandomFilesReadTheSameInChunksOnManyThreads) {
  Scratch s;
  std::mt19937_64 gen(20261215);
  const auto pick = [&](int n) { return static_cast<int>(gen() % static_cast<uint64_t>(n)); };
  const char* const missing[] = {"", ".", "._", ".B", ".z", "NA", "nan"};
  const auto number = [&]() -> std::string {
    char buf[40];
    const double v = std::ldexp(static_cast<double>(gen() % 2000000) - 1e6, pick(40) - 20);
    switch (pick(4)) {
      case 0:
        std::snprintf(buf, sizeof buf, "%.17g", v);
        break;
      case 1:
        std::snprintf(buf, sizeof buf, "%.3e", v);
        break;
      case 2:
        std::snprintf(buf, sizeof buf, "%+.2f", v);
        break;
      default:
        std::snprintf(buf, sizeof buf, "%d", pick(100));
    }
    return buf;
  };
  const auto text = [&]() -> std::string {
    const char* const parts[] = {"a", "b c", ",", "\"\"", "\n", "\r\n", "x9", "7"};
    std::string t;
    for (int n = pick(4); n >= 0; --n) t += parts[pick(8)];
    return t.find_first_of(",\"\n\r") != std::string::npos || pick(3) == 0 ? "\"" + t + "\"" : t;
  };
  for (int f = 0; f < 40; ++f) {
    SCOPED_TRACE("file " + std::to_string(f));
    const int rows = 1 + pick(300);
    const int lateat = pick(rows);  // where the late column's numbers start
    const std::string eol = pick(2) == 0 ? "\n" : "\r\n";
    std::string csv = "x,note,late,code" + eol;
    for (int r = 0; r < rows; ++r) {
      if (pick(20) == 0) csv += eol;  // a blank line
      csv += (pick(8) == 0 ? std::string(missing[pick(7)]) : number()) + ",";
      csv += (r == 0 ? std::string("n") : text()) + ",";
      csv += (r < lateat || pick(6) == 0 ? std::string(missing[pick(7)]) : number()) + ",";
      // text first, then numbers and texts
      csv += (r == 0 ? std::string("k") : pick(2) == 0 ? number() : text());
      if (r + 1 < rows || pick(2) == 0) csv += eol;
    }
    const std::string path = s.file("random.csv", csv);
    ombhost::CsvOptions opt;
    opt.chunkbytes = kOnePass;
    const Snapshot want = snap(path, opt);
    ASSERT_EQ(want.error, "");
    ASSERT_EQ(want.records.size(), static_cast<size_t>(rows));
    for (int k = 0; k < 4; ++k) {
      opt.threads = 1 + pick(6);
      opt.chunkbytes = 1 + pick(k == 0 ? 16 : 400);
      SCOPED_TRACE("threads " + std::to_string(opt.threads) + ", chunks of " + std::to_string(opt.chunkbytes));
      expectsame(want, snap(path, opt));
      if (HasFatalFailure()) return;
    }
  }
}

// A column the run names nowhere (CsvOptions::readable) is read only to
// check the file: its cells are not kept, and it reads as a blank text of
// width 1 however long its cells are, so that a huge cell there costs no
// record room.  Every fault of its cells is still found and named as in a
// column that is read; a column kept for grouping or given as a key is
// kept whole.
TEST(CsvChunksTest, AColumnNobodyReadsIsCheckedButNotKept) {
  Scratch s;
  const std::string longcell(20000, 'q');
  const std::string text = "x,note,y\n1,short,2\n3," + longcell + ",4\n5,\"a\nb\",6\n\n7,\"c,\"\"d\"\"\",8\n9,10,11\n";
  const std::string path = s.file("unread.csv", text);
  ombhost::CsvOptions opt;
  opt.readable = {"X", "Y"};
  for (const int32_t threads : {1, 4}) {
    for (const int64_t chunk : {int64_t{1}, int64_t{7}, int64_t{1000}, kOnePass}) {
      SCOPED_TRACE("threads " + std::to_string(threads) + ", chunks of " + std::to_string(chunk) + " bytes");
      opt.threads = threads;
      opt.chunkbytes = chunk;
      const Snapshot got = snap(path, opt);
      ASSERT_EQ(got.error, "");
      EXPECT_EQ(got.vars, "0 x n 8; 8 note c 1; 9 y n 8; ");
      ASSERT_EQ(got.records.size(), 5u);
      for (size_t r = 0; r < 5; ++r) {
        double x = 0, y = 0;
        std::memcpy(&x, got.records[r].data(), 8);
        std::memcpy(&y, got.records[r].data() + 9, 8);
        EXPECT_EQ(x, 2.0 * static_cast<double>(r) + 1) << r;
        EXPECT_EQ(y, 2.0 * static_cast<double>(r) + 2 + (r == 4 ? 1 : 0)) << r;
        EXPECT_EQ(got.records[r][8], ' ') << r;
      }
    }
  }
  // Kept for grouping, or a key: the column is read whole.
  for (const bool key : {false, true}) {
    ombhost::CsvOptions whole = opt;
    (key ? whole.keys : whole.keep) = {"note"};
    std::string error;
    const auto ds = ombhost::opencsv(path, whole, &error);
    ASSERT_NE(ds, nullptr) << error;
    EXPECT_EQ(omb::ombdsfindvar(ds->desc(), "note", 4)->width, 20000) << key;
  }
  // A data set opened later from the parse cannot take it as a key.
  {
    std::string error;
    const auto parse = ombhost::parsecsv(path, opt, &error);
    ASSERT_NE(parse, nullptr) << error;
    ombhost::CsvOptions keyed;
    keyed.keys = {"note"};
    EXPECT_EQ(ombhost::opencsv(parse, keyed, &error), nullptr);
    EXPECT_EQ(error, path + ": the key variable note was not kept when the file was read");
  }
  struct Fault {
    const char* what;
    std::string text;
    std::map<std::string, int32_t> widths;
    std::string message;  // after "<path>"
  };
  const Fault faults[] = {
      {"a row short of a field", "x,note,y\n1,a,2\n3,b\n", {}, ": row 3 has 2 fields where the header has 3"},
      {"a row with a field too many", "x,note,y\n1,a,2\n3,b,c,4\n", {}, ": row 3 has 4 fields where the header has 3"},
      {"a quoted cell not closed", "x,note,y\n1,a,2\n3,\"b\nc,4\n", {}, ": row 3, column note: a quoted field is not closed"},
      {"text after a closing quote", "x,note,y\n1,\"a\"b,2\n", {}, ": row 2, column note: text follows a closing quote"},
      {"a NUL byte", std::string("x,note,y\n1,a") + '\0' + "b,2\n", {},
       ": row 2, column note: \"a\\x00b\" holds a NUL byte (\\x00); a data file holds text, not binary bytes"},
      {"wider than its width", "x,note,y\n1,abcd,2\n", {{"note", 3}},
       ": row 2, column note: the text is 4 bytes long, wider than the width 3"},
      {"a bad number read after quoted line breaks", "x,note,y\n1,\"a\n\nb\",2\nz,c,3\n", {},
       ": row 5, column x: \"z\" is not a number"},
      {"a bad number read after a long cell", "x,note,y\n1," + longcell + ",2\n3,c,w\n", {},
       ": row 3, column y: \"w\" is not a number"},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.what);
    const std::string bad = s.file("bad.csv", f.text);
    ombhost::CsvOptions o = opt;
    o.widths = f.widths;
    for (const int64_t chunk : {int64_t{3}, kOnePass}) {
      o.threads = 3;
      o.chunkbytes = chunk;
      const Snapshot got = snap(bad, o);
      EXPECT_EQ(got.error, bad + f.message);
    }
  }
}

// The driver's use: one parse that keeps the BY cells, and data sets opened
// from it with and without BY variables, as the file opened with them reads.
TEST(CsvChunksTest, DataSetsOpenedFromOneParse) {
  Scratch s;
  const std::string path = s.file("by.csv", "Region,x\neast,1\neast,2\nwest,3\n\"north\",4\n");
  ombhost::CsvOptions keep;
  keep.keep = {"REGION", "absent"};
  keep.threads = 3;
  keep.chunkbytes = 4;
  std::string err;
  const auto parse = ombhost::parsecsv(path, keep, &err);
  ASSERT_NE(parse, nullptr) << err;
  ombhost::CsvOptions byopt;
  byopt.by = {"Region"};
  auto grouped = ombhost::opencsv(parse, byopt, &err);
  ASSERT_NE(grouped, nullptr) << err;
  EXPECT_EQ(grouped->ngroups(), 3);
  EXPECT_EQ(grouped->grouplabels(), (std::vector<std::string>{"Region=east", "Region=west", "Region=north"}));
  auto plain = ombhost::opencsv(parse, {}, &err);
  ASSERT_NE(plain, nullptr) << err;
  EXPECT_EQ(plain->ngroups(), 1);
  EXPECT_EQ(plain->nobs(), 4);
  // A BY variable whose cells the parse did not keep cannot group it.
  ombhost::CsvOptions byx;
  byx.by = {"x"};
  EXPECT_EQ(ombhost::opencsv(parse, byx, &err), nullptr);
  EXPECT_EQ(err, path + ": the BY variable x was not kept when the file was read");
  // Both read the same records as the file opened with its BY variable.
  byopt.chunkbytes = kOnePass;
  const Snapshot want = snap(path, byopt);
  omb::OmbDataDesc* d = grouped->desc();
  omb::OmbObsCursor* c = &d->cursors[0];
  size_t r = 0;
  for (int32_t st = omb::ombcurrewind(c); st == 0; st = omb::ombcurnext(c), ++r) {
    ASSERT_LT(r, want.records.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c->curbuf), static_cast<size_t>(d->reclen)), want.records[r]);
  }
  EXPECT_EQ(r, want.records.size());
}

}  // namespace
