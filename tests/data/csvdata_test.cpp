// CSV input data sets read through the library's cursors, malformed files,
// output data sets written through the data service, and writers fed from
// many threads.
#include <cstdlib>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <map>
#include <algorithm>
#include <random>
#include <tuple>

#include "frame/datamodel.h"
#include "buildpaths.h"

namespace {

using datatest::bitsof;
using datatest::DataModel;
using datatest::Desc;
namespace fs = std::filesystem;

using datatest::Scratch;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

double numat(const uint8_t* rec, const omb::OmbDataVar* v) {
  double x;
  std::memcpy(&x, rec + v->offset, 8);
  return x;
}
std::string textat(const uint8_t* rec, const omb::OmbDataVar* v) {
  return std::string(reinterpret_cast<const char*>(rec + v->offset), static_cast<size_t>(v->width));
}

TEST(CsvInputTest, ClassicMacroDataThroughTheCursorsOfFourParts) {
  DataModel m;
  ombhost::DataService svc;
  m.model.datasvc = svc.object();
  ombhost::CsvOptions opt;
  opt.nparts = 4;
  std::string err;
  auto ds = ombhost::opencsv(std::string(OMBRIX_FIXTURES) + "/klein.csv", opt, &err);
  ASSERT_NE(ds, nullptr) << err;
  omb::OmbDataDesc* d = ds->desc();
  EXPECT_EQ(omb::ombdsnobs(&m.model, d), 22);
  EXPECT_EQ(omb::ombdsopen(d), 1);
  const omb::OmbDataVar* year = omb::ombdsfindvar(d, "year", 4);
  const omb::OmbDataVar* lag = omb::ombdsfindvar(d, "corpProfLag", 11);
  const omb::OmbDataVar* invest = omb::ombdsfindvar(d, "invest", 6);
  ASSERT_TRUE(year && lag && invest);
  EXPECT_EQ(year->type, 'n');
  // Part by part, in order, the years run 1920 .. 1941 and the observation
  // numbers 1 .. 22.
  std::vector<double> years;
  std::vector<int64_t> obs;
  int64_t counted = 0;
  for (int p = 0; p < 4; ++p) {
    omb::OmbObsCursor* c = &d->cursors[p];
    counted += omb::ombcurnobs(&m.model, c);
    for (int32_t s = omb::ombcurrewind(c); s == 0; s = omb::ombcurnext(c)) {
      years.push_back(numat(c->curbuf, year));
      int64_t o;
      std::memcpy(&o, c->curbuf + d->obsoff, 8);
      obs.push_back(o);
    }
  }
  EXPECT_EQ(counted, 22);
  ASSERT_EQ(years.size(), 22u);
  for (size_t i = 0; i < years.size(); ++i) {
    EXPECT_EQ(years[i], 1920.0 + static_cast<double>(i));
    EXPECT_EQ(obs[i], static_cast<int64_t>(i) + 1);
  }
  // Random access: observation 0 of part 0 is 1920, whose lag is missing;
  // re-reading after a seek gives the same record.
  omb::OmbObsCursor* c0 = &d->cursors[0];
  ASSERT_EQ(omb::ombcurseek(c0, 1), 0);
  EXPECT_EQ(numat(c0->curbuf, year), 1921.0);
  EXPECT_EQ(numat(c0->curbuf, lag), 12.7);
  EXPECT_EQ(numat(c0->curbuf, invest), -0.2);
  ASSERT_EQ(omb::ombcurseek(c0, 0), 0);
  EXPECT_EQ(bitsof(numat(c0->curbuf, lag)) >> 40, 0xFFFFD1u);
  EXPECT_NE(omb::ombcurseek(c0, omb::ombcurnobs(&m.model, c0)), 0);
}

// Rows dealt round-robin to three parts, so that each part's rows lie apart
// in the file, one of them holding a text far longer than a read buffer:
// every part reads its own rows, in any order, the same as the file holds.
TEST(CsvInputTest, PartsReadScatteredRowsAndLongText) {
  Scratch s;
  const std::string longtext(1500000, 'q');  // longer than a block of the file as it is read
  std::string text = "id,note,x\n";
  for (int r = 0; r < 30; ++r)
    text += std::to_string(r) + "," + (r == 13 ? longtext : "n" + std::to_string(r)) + "," + std::to_string(r * 0.5) + "\n";
  const std::string path = s.file("scatter.csv", text);
  DataModel m;
  ombhost::DataService svc;
  m.model.datasvc = svc.object();
  ombhost::CsvOptions opt;
  opt.nparts = 3;
  opt.partof = [](int64_t row, int64_t) { return static_cast<int32_t>(row % 3); };
  std::string err;
  auto ds = ombhost::opencsv(path, opt, &err);
  ASSERT_NE(ds, nullptr) << err;
  omb::OmbDataDesc* d = ds->desc();
  const omb::OmbDataVar* id = omb::ombdsfindvar(d, "id", 2);
  const omb::OmbDataVar* note = omb::ombdsfindvar(d, "note", 4);
  const omb::OmbDataVar* x = omb::ombdsfindvar(d, "x", 1);
  ASSERT_TRUE(id && note && x);
  EXPECT_EQ(note->width, 1500000);
  for (int p = 0; p < 3; ++p) {
    omb::OmbObsCursor* c = &d->cursors[p];
    ASSERT_EQ(omb::ombcurnobs(&m.model, c), 10);
    // backwards, then forwards: both need reads away from the last position
    for (int k : {9, 4, 0, 1, 2, 3, 5, 6, 7, 8}) {
      SCOPED_TRACE(std::to_string(p) + "/" + std::to_string(k));
      ASSERT_EQ(omb::ombcurseek(c, k), 0);
      const int r = 3 * k + p;
      EXPECT_EQ(numat(c->curbuf, id), r);
      EXPECT_EQ(numat(c->curbuf, x), r * 0.5);
      const std::string got = textat(c->curbuf, note);
      const std::string want = r == 13 ? longtext : "n" + std::to_string(r);
      EXPECT_EQ(got.substr(0, want.size()), want);
      EXPECT_EQ(got.find_first_not_of(' ', want.size()), std::string::npos);
    }
  }
}

// Lead-in rows: each run of a part that starts inside its BY group is
// preceded by up to `leadrows` rows of the group before it, which the part's
// lead-in operation counts from the run's first lead-in row; a run that
// starts its group takes none.
TEST(CsvInputTest, RunsInsideAGroupTakeTheRowsBeforeThemAsLeadIn) {
  Scratch s;
  // Group 1: rows 0..6, group 2: rows 7..9; x is the row number.
  std::string text = "g,x\n";
  for (int r = 0; r < 10; ++r) text += std::to_string(r < 7 ? 1 : 2) + "," + std::to_string(r) + "\n";
  const std::string path = s.file("lead.csv", text);
  ombhost::CsvOptions opt;
  opt.by = {"g"};
  opt.nparts = 3;
  opt.leadrows = 2;
  // Part 0: rows 0..2; part 1: rows 3..4 and 8..9; part 2: rows 5..7.
  opt.partof = [](int64_t row, int64_t) -> int32_t {
    if (row <= 2) return 0;
    if (row <= 4 || row >= 8) return 1;
    return 2;
  };
  std::string err;
  auto ds = ombhost::opencsv(path, opt, &err);
  ASSERT_NE(ds, nullptr) << err;
  omb::OmbDataDesc* d = ds->desc();
  const omb::OmbDataVar* x = omb::ombdsfindvar(d, "x", 1);
  ASSERT_NE(x, nullptr);
  struct Case {
    int part;
    std::vector<int> rows;  // x of each record, in order
    std::vector<int> lead;  // the lead-in count at each position
  };
  const Case cases[] = {
      {0, {0, 1, 2}, {0, 0, 0}},
      // rows 1, 2 before row 3; row 7 before row 8 (group 2 starts at 7)
      {1, {1, 2, 3, 4, 7, 8, 9}, {2, 1, 0, 0, 1, 0, 0}},
      // rows 3, 4 before row 5; row 7 starts group 2: no lead-in
      {2, {3, 4, 5, 6, 7}, {2, 1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.part);
    omb::OmbObsCursor* cur = &d->cursors[c.part];
    std::vector<int> rows, lead;
    for (int32_t st = omb::ombcurrewind(cur); st == 0; st = omb::ombcurnext(cur)) {
      double v;
      std::memcpy(&v, cur->curbuf + x->offset, sizeof v);
      rows.push_back(static_cast<int>(v));
      lead.push_back(static_cast<int>(omb::ombcurleadrows(cur)));
    }
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(lead, c.lead);
  }
}

// The parts are read on different threads, a record at a time: no two
// parts' record buffers (current, two records long, and previous) may share
// a cache line, or every read of one thread would take the line from another.
TEST(CsvInputTest, EachPartsRecordsLieOnCacheLinesOfTheirOwn) {
  Scratch s;
  std::string text = "a,b,c\n";
  for (int r = 0; r < 40; ++r) text += std::to_string(r) + ",1,2\n";
  const std::string path = s.file("lines.csv", text);
  for (const int32_t nparts : {2, 5, 8}) {
    SCOPED_TRACE(nparts);
    ombhost::CsvOptions opt;
    opt.nparts = nparts;
    std::string err;
    auto ds = ombhost::opencsv(path, opt, &err);
    ASSERT_NE(ds, nullptr) << err;
    const omb::OmbDataDesc* d = ds->desc();
    const auto line = [](const uint8_t* p) { return reinterpret_cast<uintptr_t>(p) / 64; };
    std::map<uintptr_t, int32_t> owner;  // cache line -> part
    for (int32_t p = 0; p < nparts; ++p) {
      const omb::OmbObsCursor& c = d->cursors[p];
      const std::pair<const uint8_t*, int32_t> spans[] = {{c.curbuf, 2 * d->reclen}, {c.prevbuf, d->reclen}};
      for (const auto& [base, bytes] : spans) {
        for (uintptr_t l = line(base); l <= line(base + bytes - 1); ++l) {
          const auto [at, fresh] = owner.emplace(l, p);
          EXPECT_TRUE(fresh || at->second == p) << "part " << p << " shares a line with part " << at->second;
        }
      }
    }
    // So do the reader parts, and the cursor array starts a line of its own:
    // each thread moves its cursor and reads its part at every record.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(d->cursors) % 64, 0u);
    for (int32_t p = 0; p < nparts; ++p)
      EXPECT_EQ(reinterpret_cast<uintptr_t>(d->cursors[p].part) % 64, 0u) << "part " << p;
  }
}

TEST(CsvInputTest, ByGroupsAndTypes) {
  Scratch s;
  const std::string path = s.file("by.csv",
                                  "region,id,x,note\n"
                                  "east,1,1.5,\"a, b\"\n"
                                  "east,2,._,\n"
                                  "west,1,.A,\"say \"\"hi\"\"\"\n"
                                  "west,2,.z,x\n"
                                  "\"north\",1,,\"two\nlines\"\n");
  ombhost::CsvOptions opt;
  opt.by = {"region"};
  opt.keys = {"id"};
  opt.types["id"] = 'c';
  std::string err;
  auto ds = ombhost::opencsv(path, opt, &err);
  ASSERT_NE(ds, nullptr) << err;
  omb::OmbDataDesc* d = ds->desc();
  EXPECT_EQ(d->ngroups, 3);
  ASSERT_NE(d->by, nullptr);
  ASSERT_NE(d->keys, nullptr);
  EXPECT_GT(d->by->groupoff, 0);
  const omb::OmbDataVar* region = omb::ombdsfindvar(d, "region", 6);
  const omb::OmbDataVar* id = omb::ombdsfindvar(d, "id", 2);
  const omb::OmbDataVar* x = omb::ombdsfindvar(d, "x", 1);
  const omb::OmbDataVar* note = omb::ombdsfindvar(d, "note", 4);
  EXPECT_EQ(region->type, 'c');
  EXPECT_EQ(region->width, 5);
  EXPECT_EQ(id->type, 'c');
  EXPECT_EQ(x->type, 'n');
  EXPECT_EQ(note->width, 9);
  // names are found whatever their case, as the program spells them
  EXPECT_EQ(omb::ombdsfindvar(d, "REGION", 6), region);
  EXPECT_EQ(omb::ombdsfindvar(d, "Note", 4), note);
  EXPECT_EQ(d->by->vars[0], region);
  EXPECT_EQ(d->keys->vars[0], id);
  struct Row {
    const char* region;
    int64_t group;
    uint64_t xtop;  // top 24 bits of x
    const char* note;
    int32_t grpchg;
  };
  const Row rows[] = {
      {"east ", 0, 0x3FF800, "a, b     ", 0},  // the rewind cleared the previous record: group 0
      {"east ", 0, 0xFFFFD2, "         ", 0},
      {"west ", 1, 0xFFFFBE, "say \"hi\" ", 1},
      {"west ", 1, 0xFFFFA5, "x        ", 0},
      {"north", 2, 0xFFFFD1, "two\nlines", 1},
  };
  omb::OmbObsCursor* c = &d->cursors[0];
  int i = 0;
  for (int32_t st = omb::ombcurrewind(c); st == 0; st = omb::ombcurnext(c), ++i) {
    SCOPED_TRACE(i);
    ASSERT_LT(i, 5);
    EXPECT_EQ(textat(c->curbuf, region), rows[i].region);
    int64_t g;
    std::memcpy(&g, c->curbuf + d->by->groupoff, 8);
    EXPECT_EQ(g, rows[i].group);
    EXPECT_EQ(bitsof(numat(c->curbuf, x)) >> 40, rows[i].xtop);
    EXPECT_EQ(textat(c->curbuf, note), rows[i].note);
    EXPECT_EQ(omb::ombcurgrpchg(c), rows[i].grpchg);
  }
  EXPECT_EQ(i, 5);
}

TEST(CsvInputTest, MalformedFilesAreRefusedWhole) {
  struct Case {
    const char* what;
    const char* text;
    std::vector<std::string> by;
    std::map<std::string, char> types;
    std::map<std::string, int32_t> widths;
    const char* message;  // after "<path>"
  };
  const Case cases[] = {
      {"empty file", "", {}, {}, {}, ": the header row is missing (the file is empty)"},
      {"data where the header belongs", "1920,-11\n1921,-10\n", {}, {}, {},
       ": the header row is missing: column 1 of row 1 is \"1920\", not a variable name"},
      {"empty name", "a,,c\n1,2,3\n", {}, {}, {}, ": the header row is missing: column 2 of row 1 is \"\""},
      {"row names", "\"\",\"a\"\n\"1\",2\n", {}, {}, {},
       ": row 1, column 1: the first header cell is empty, as a file written with row names has it: write the file "
       "without row names, or give the first column a name"},
      {"name given twice", "a,b,a\n1,2,3\n", {}, {}, {}, ": row 1: the variable name a is given twice"},
      {"ragged row (short)", "a,b\n1,2\n3\n", {}, {}, {}, ": row 3 has 1 fields where the header has 2"},
      {"ragged row (long)", "a,b\n1,2,3\n", {}, {}, {}, ": row 2 has 3 fields where the header has 2"},
      {"text in a numeric column", "a,b\n1,2\nx1,4\n", {}, {}, {}, ": row 3, column a: \"x1\" is not a number"},
      {"not a finite number", "a\n1\ninf\n", {}, {}, {}, ": row 3, column a: \"inf\" is not a number"},
      {"bad missing code", "a\n1\n.AB\n", {}, {}, {}, ": row 3, column a: \".AB\" is not a number"},
      {"forced numeric", "s\nabc\n", {}, {{"s", 'n'}}, {}, ": row 2, column s: \"abc\" is not a number"},
      {"names differing in case only", "x,X\n1,2\n", {}, {}, {}, ": row 1: the variable name X is given twice"},
      {"forced under another case", "s\nabc\n", {}, {{"S", 'n'}}, {}, ": row 2, column s: \"abc\" is not a number"},
      {"text wider than its width", "s\nab\nabcdef\n", {}, {}, {{"s", 3}},
       ": row 3, column s: the text is 6 bytes long, wider than the width 3"},
      {"quote not closed", "a,b\n1,\"2\n", {}, {}, {}, ": row 2, column b: a quoted field is not closed"},
      {"text after a closing quote", "a,b\n1,\"2\"x\n", {}, {}, {}, ": row 2, column b: text follows a closing quote"},
      {"BY values not grouped", "g,x\nu,1\nu,2\nv,3\nu,4\n", {"g"}, {}, {},
       ": row 5: the BY variables come back to values of an earlier group"},
      {"BY variable not in the file", "g,x\nu,1\n", {"h"}, {}, {}, ": the BY variable h is not in the header row"},
  };
  Scratch s;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string path = s.file("bad.csv", k.text);
    ombhost::CsvOptions opt;
    opt.by = k.by;
    opt.types = k.types;
    opt.widths = k.widths;
    std::string err;
    auto ds = ombhost::opencsv(path, opt, &err);
    EXPECT_EQ(ds, nullptr);
    EXPECT_EQ(err.rfind(path + k.message, 0), 0u) << err;
  }
  std::string err;
  EXPECT_EQ(ombhost::opencsv((s.dir / "absent.csv").string(), {}, &err), nullptr);
  EXPECT_NE(err.find("absent.csv: cannot be opened"), std::string::npos);
}

// A quoting fault names the file, the row (the line the record starts on,
// as every message counts it: the line breaks of quoted cells before it
// count) and the column of the faulty cell: its variable's name, or its
// number (1 = the first) where the header has no name for it.  The same
// message whether the file is read in one pass or in chunks.
TEST(CsvInputTest, QuotingFaultsNameTheirRowAndColumn) {
  struct Case {
    const char* what;
    const char* text;
    const char* message;  // after "<path>"
  };
  const Case cases[] = {
      {"not closed, first column", "a,b\n1,2\n\"3,4\n", ": row 3, column a: a quoted field is not closed"},
      {"not closed, after a cell holding line breaks", "a,s\n1,\"p\nq\n\"\n2,\"r\n",
       ": row 5, column s: a quoted field is not closed"},
      {"text after a closing quote, after line breaks in the same row", "a,s,t\n1,\"p\nq\",\"r\"x\n",
       ": row 2, column t: text follows a closing quote"},
      {"text after a closing quote, after a blank line", "a,s\n1,p\n\n2,\"q\" \n",
       ": row 4, column s: text follows a closing quote"},
      {"text after a closing quote, past the header's columns", "a,b\n1,2,\"3\"x\n",
       ": row 2, column 3: text follows a closing quote"},
      {"not closed, in the header", "a,\"b\n1,2\n", ": row 1, column 2: a quoted field is not closed"},
      {"text after a closing quote, in the header", "\"a\"b,c\n1,2\n",
       ": row 1, column 1: text follows a closing quote"},
      // a quote inside an unquoted cell is one of its characters: in a
      // numeric column the cell is no number
      {"a quote inside an unquoted number", "a,b\n1,2\n3,4\"\n", ": row 3, column b: \"4\"\" is not a number"},
  };
  Scratch s;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string path = s.file("bad.csv", k.text);
    for (const int64_t chunk : {int64_t{4}, int64_t{1} << 30}) {
      ombhost::CsvOptions opt;
      opt.threads = 3;
      opt.chunkbytes = chunk;
      std::string err;
      EXPECT_EQ(ombhost::opencsv(path, opt, &err), nullptr);
      EXPECT_EQ(err, path + k.message);
    }
  }
  // A quote inside an unquoted text cell is kept as written.
  const std::string path = s.file("inch.csv", "h,n\n5'10\",1\nab\"c\"d,2\n");
  std::string err;
  auto ds = ombhost::opencsv(path, {}, &err);
  ASSERT_NE(ds, nullptr) << err;
  omb::OmbDataDesc* d = ds->desc();
  const omb::OmbDataVar* h = omb::ombdsfindvar(d, "h", 1);
  ASSERT_NE(h, nullptr);
  omb::OmbObsCursor* cur = &d->cursors[0];
  const char* const want[] = {"5'10\"", "ab\"c\"d"};
  int i = 0;
  for (int32_t st = omb::ombcurrewind(cur); st == 0; st = omb::ombcurnext(cur), ++i) {
    ASSERT_LT(i, 2);
    EXPECT_EQ(textat(cur->curbuf, h).substr(0, std::strlen(want[i])), want[i]);
  }
  EXPECT_EQ(i, 2);
}

// An output description built as the library builds one: registered
// columns, the column list, writer entries holding writers.
struct OutSet {
  Desc out;
  std::vector<omb::OmbObsCursor> entries;
  omb::OmbDataVar* g = nullptr;
  omb::OmbDataVar* x = nullptr;
  omb::OmbDataVar* t = nullptr;
  omb::OmbByList by{};
  OutSet(DataModel& m, int nwriters) {
    g = omb::ombregname(&m.model, &out.d, "G", 0, nullptr, 'n', 8);
    x = omb::ombregname(&m.model, &out.d, "X", 0, nullptr, 'n', 8);
    t = omb::ombregname(&m.model, &out.d, "T       ", 0, nullptr, 'r', 12);
    by.groupoff = out.d.reclen;
    out.d.reclen += 8;
    out.d.obsoff = out.d.reclen;
    out.d.reclen += 8;
    out.d.by = &by;
    omb::ombcollist(&m.model, &out.d);
    entries.resize(static_cast<size_t>(nwriters));
    out.d.nparts = nwriters;
    out.d.cursors = entries.data();
    auto* svc = static_cast<omb::OmbDataService*>(m.model.datasvc);
    const omb::OmbDataOpenWriterFn open = svc->ops->openwriter;
    omb::OmbWriterDesc wd{};
    wd.reclen = static_cast<uint64_t>(out.d.reclen);
    for (auto& e : entries) {
      e.desc = &out.d;
      e.part = open(svc, &wd);
    }
  }
  void row(int entry, int64_t group, int64_t obs, double xv, const std::string& text) {
    std::vector<uint8_t> rec(static_cast<size_t>(out.d.reclen), 0);
    const double gv = static_cast<double>(group);
    std::memcpy(rec.data() + g->offset, &gv, 8);
    std::memcpy(rec.data() + x->offset, &xv, 8);
    std::memset(rec.data() + t->offset, ' ', 12);
    std::memcpy(rec.data() + t->offset, text.data(), std::min<size_t>(text.size(), 12));
    std::memcpy(rec.data() + by.groupoff, &group, 8);
    std::memcpy(rec.data() + out.d.obsoff, &obs, 8);
    void* w = entries[static_cast<size_t>(entry)].part;
    const auto add = static_cast<omb::OmbWriter*>(w)->addrow;
    ASSERT_EQ(add(w, rec.data()), 0u);
  }
};

TEST(CsvOutputTest, EveryMissingCodeAndQuotedTextReadBack) {
  Scratch s;
  DataModel m;
  ombhost::DataService svc;
  m.model.datasvc = svc.object();
  OutSet set(m, 2);
  const std::string path = (s.dir / "out.csv").string();
  svc.addoutput(&set.out.d, path);
  std::vector<double> values = {0.1, -1e-300, 1.7976931348623157e308, 5e-324, -0.0, 1920, 2.5};
  values.push_back(datatest::missing(0xD1));
  values.push_back(datatest::missing(0xD2));
  for (uint64_t letter = 0; letter < 26; ++letter) values.push_back(datatest::missing(0xBE - letter));
  const std::vector<std::string> texts = {"plain", "a, b", "say \"hi\"", "two\nlines", " lead", "", ".", ".A", "x\r"};
  int64_t obs = 0;
  for (size_t i = 0; i < values.size(); ++i, ++obs)
    set.row(static_cast<int>(i % 2), 0, obs, values[i], texts[i % texts.size()]);
  ASSERT_EQ(svc.close(), 0u) << svc.error();
  EXPECT_EQ(s.entries(), (std::vector<std::string>{"out.csv"}));  // no temporary file left

  ombhost::CsvOptions opt;
  opt.types["T"] = 'c';
  opt.widths["T"] = 12;
  std::string err;
  auto back = ombhost::opencsv(path, opt, &err);
  ASSERT_NE(back, nullptr) << err;
  omb::OmbDataDesc* d = back->desc();
  ASSERT_EQ(back->nobs(), static_cast<int64_t>(values.size()));
  const omb::OmbDataVar* x = omb::ombdsfindvar(d, "X", 1);
  const omb::OmbDataVar* t = omb::ombdsfindvar(d, "T", 1);  // the name's trailing blanks are not written
  ASSERT_TRUE(x && t);
  omb::OmbObsCursor* c = &d->cursors[0];
  size_t i = 0;
  for (int32_t st = omb::ombcurrewind(c); st == 0; st = omb::ombcurnext(c), ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(bitsof(numat(c->curbuf, x)), bitsof(values[i]));
    std::string want = texts[i % texts.size()];
    want.resize(12, ' ');
    EXPECT_EQ(textat(c->curbuf, t), want);
  }
  EXPECT_EQ(i, values.size());
  EXPECT_EQ(slurp(path).substr(0, 8), "G,T,X\n0,");  // columns in the column list's key order
}

TEST(CsvOutputTest, FailedWritesLeaveNothingAndAreReported) {
  Scratch s;
  struct Case {
    const char* what;
    bool baddir;
    bool rowafterrelease;
    bool registered;
  };
  for (const Case& k : {Case{"directory absent", true, false, true}, Case{"row after release", false, true, true},
                        Case{"rows of a data set with no output file", false, false, false}}) {
    SCOPED_TRACE(k.what);
    DataModel m;
    ombhost::DataService svc;
    m.model.datasvc = svc.object();
    OutSet set(m, 1);
    const std::string path = (s.dir / (k.baddir ? "nodir/out.csv" : "out2.csv")).string();
    if (k.registered) svc.addoutput(&set.out.d, path);
    set.row(0, 0, 0, 1.0, "a");
    if (k.rowafterrelease) {
      void* w = set.entries[0].part;
      static_cast<omb::OmbWriter*>(w)->release(w);
      std::vector<uint8_t> rec(static_cast<size_t>(set.out.d.reclen), 0);
      EXPECT_NE(static_cast<omb::OmbWriter*>(w)->addrow(w, rec.data()),
                0u);
    }
    EXPECT_EQ(svc.close(), ombhost::kDataWriteFailed);
    EXPECT_FALSE(svc.error().empty());
    if (k.baddir) {
      EXPECT_EQ(svc.error().rfind(path + ": cannot be written", 0), 0u) << svc.error();
      EXPECT_TRUE(s.entries().empty());
    }
  }
}

// The data sets of one service replace their targets all together or not
// at all: a data set that cannot be written, or a target that turned into
// something else than a regular file between the writing and the commit,
// leaves every earlier file as it was and no temporary behind.  A committed
// file keeps the permission bits of the one it replaced; a new one gets 0666
// less the umask.
TEST(CsvOutputTest, OutputsOfOneServiceAreWrittenAllOrNone) {
  struct Case {
    const char* what;
    bool failwrite;   // the second data set's writer fails
    bool fifolater;   // the second target becomes a FIFO after staging
    bool discard;     // the owner discards after staging
    bool immutable;   // the second target may not be replaced: its rename fails
    bool written;
  };
  const Case cases[] = {
      {"both written", false, false, false, false, true},
      {"one data set cannot be written", true, false, false, false, false},
      {"a target changed before the commit", false, true, false, false, false},
      {"discarded after staging", false, false, true, false, false},
      {"the second rename fails: the first file is put back", false, false, false, true, false},
  };
  const mode_t oldmask = ::umask(027);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Scratch s;
    const std::string a = s.file("a.csv", "good a\n");
    ASSERT_EQ(::chmod(a.c_str(), 0604), 0);
    const std::string b = (s.dir / "b.csv").string();
    DataModel m;
    ombhost::DataService svc;
    m.model.datasvc = svc.object();
    OutSet first(m, 1), second(m, 1);
    svc.addoutput(&first.out.d, a);
    svc.addoutput(&second.out.d, b);
    first.row(0, 0, 0, 1.5, "one");
    second.row(0, 0, 0, 2.5, "two");
    if (k.failwrite) {
      void* w = second.entries[0].part;
      static_cast<omb::OmbWriter*>(w)->release(w);
      std::vector<uint8_t> rec(static_cast<size_t>(second.out.d.reclen), 0);
      static_cast<omb::OmbWriter*>(w)->addrow(w, rec.data());
    }
    const omb::ZvStatus staged = svc.stage();
    EXPECT_EQ(staged == 0, !k.failwrite) << svc.error();
    if (k.fifolater) {
      ASSERT_EQ(::mkfifo(b.c_str(), 0644), 0);
    }
    if (k.discard) svc.discard();
    int held = -1;
    if (k.immutable) {
      // A file marked immutable cannot be replaced even by its owner; where
      // the file system or the user cannot mark it, the case is skipped.
      s.file("b.csv", "good b\n");
      held = ::open(b.c_str(), O_RDONLY);
      int flags = 0;
      if (held < 0 || ::ioctl(held, FS_IOC_GETFLAGS, &flags) != 0 ||
          (flags |= FS_IMMUTABLE_FL, ::ioctl(held, FS_IOC_SETFLAGS, &flags)) != 0) {
        if (held >= 0) ::close(held);
        svc.discard();
        continue;
      }
    }
    const omb::ZvStatus committed = svc.commit();
    if (held >= 0) {
      int flags = 0;
      ::ioctl(held, FS_IOC_GETFLAGS, &flags);
      flags &= ~FS_IMMUTABLE_FL;
      EXPECT_EQ(::ioctl(held, FS_IOC_SETFLAGS, &flags), 0);
      ::close(held);
      EXPECT_EQ(slurp(b), "good b\n");
      EXPECT_NE(svc.error().find("b.csv: cannot be written"), std::string::npos) << svc.error();
    }
    EXPECT_EQ(committed == 0, k.written || k.discard) << svc.error();  // nothing left to commit is no failure
    if (k.fifolater) {
      EXPECT_NE(svc.error().find("b.csv is a FIFO"), std::string::npos) << svc.error();
    }
    struct stat st {};
    ASSERT_EQ(::stat(a.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0604u);
    if (k.written) {
      EXPECT_EQ(slurp(a).substr(0, 8), "G,T,X\n0,");
      EXPECT_EQ(slurp(b).substr(0, 8), "G,T,X\n0,");
      ASSERT_EQ(::stat(b.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0640u);
      EXPECT_EQ(s.entries(), (std::vector<std::string>{"a.csv", "b.csv"}));
    } else {
      EXPECT_EQ(slurp(a), "good a\n");
      const std::vector<std::string> left = k.fifolater || k.immutable ? std::vector<std::string>{"a.csv", "b.csv"}
                                                                        : std::vector<std::string>{"a.csv"};
      EXPECT_EQ(s.entries(), left);
    }
  }
  ::umask(oldmask);
}

// Rows of observation o (0 .. 3,999) in group o / 400; writer w holds the
// observations o with o mod nwriters = w, fed by its own thread.
std::string writeconcurrently(const Scratch& s, const std::string& name, int nwriters, int order) {
  DataModel m;
  ombhost::DataService svc;
  m.model.datasvc = svc.object();
  OutSet set(m, nwriters);
  const std::string path = (s.dir / name).string();
  svc.addoutput(&set.out.d, path);
  constexpr int kRows = 4000;
  std::vector<std::thread> threads;
  for (int w = 0; w < nwriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRows / nwriters; ++i) {
        const int local = order > 0 ? i : kRows / nwriters - 1 - i;  // arrival order within a writer
        const int64_t o = static_cast<int64_t>(local) * nwriters + w;
        set.row(w, o / 400, o, 0.5 * static_cast<double>(o), "w" + std::to_string(o % 97));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(svc.close(), 0u) << svc.error();
  return slurp(path);
}

TEST(CsvOutputTest, ManyWritersGiveOneDeterministicOrder) {
  Scratch s;
  const std::string four = writeconcurrently(s, "four.csv", 4, 1);
  std::istringstream in(four);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "G,T,X");
  int64_t o = 0;
  while (std::getline(in, line)) {
    const std::string want = std::to_string(o / 400) + ",w" + std::to_string(o % 97) + "," +
                             ombhost::formatnumber(0.5 * static_cast<double>(o));
    ASSERT_EQ(line, want) << "row " << o;
    ++o;
  }
  EXPECT_EQ(o, 4000);
  // The same rows through one writer, or arriving in reverse, give the same file.
  EXPECT_EQ(writeconcurrently(s, "one.csv", 1, 1), four);
  EXPECT_EQ(writeconcurrently(s, "reversed.csv", 4, -1), four);
  EXPECT_EQ(writeconcurrently(s, "eight.csv", 8, 1), four);
}

// A writer holds a bounded chunk of rows and sets full chunks aside; the
// file merged from the chunks is the one the order of the rows defines:
// group, observation, writer entry, arrival.  The expected text is built
// here from that order.
TEST(CsvOutputTest, RowsSetAsideInChunksGiveTheSameFile) {
  struct Case {
    const char* what;
    int writers;
    int64_t chunkrows;  // 0: the default chunk
    int order;          // 0 in order, 1 reversed, 2 shuffled
  };
  const Case cases[] = {
      {"one writer, one row a chunk, in order", 1, 1, 0},
      {"one writer, small chunks, reversed", 1, 7, 1},
      {"three writers, small chunks, shuffled", 3, 5, 2},
      {"three writers, chunks of many rows, shuffled", 3, 1000, 2},
      {"two writers, the default chunk, in order", 2, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Scratch s, spill;
    const char* oldtmp = std::getenv("TMPDIR");
    const std::string saved = oldtmp != nullptr ? oldtmp : "";
    ::setenv("TMPDIR", spill.dir.c_str(), 1);
    DataModel m;
    ombhost::DataService svc;
    m.model.datasvc = svc.object();
    // Rows of 44 bytes: G, X, T (12), the group and observation numbers.
    if (k.chunkrows > 0) svc.setchunkbytes(44 * k.chunkrows);
    OutSet set(m, k.writers);
    ASSERT_EQ(set.out.d.reclen, 44);
    const std::string path = (s.dir / "out.csv").string();
    svc.addoutput(&set.out.d, path);
    // ---- rows: 3 groups of 4000 observations; a writer takes every
    // k.writers-th observation, and a few observations twice
    struct Made {
      int64_t group, obs;
      int entry;
      int64_t seq, id;
    };
    std::vector<Made> made;
    std::vector<int64_t> seqs(static_cast<size_t>(k.writers), 0);
    for (int64_t g = 0; g < 3; ++g)
      for (int64_t o = 0; o < 4000; ++o) {
        const int entry = static_cast<int>(o % k.writers);
        for (int twice = 0; twice < (o % 101 == 0 ? 2 : 1); ++twice)
          made.push_back({g, o, entry, 0, static_cast<int64_t>(made.size())});
      }
    if (k.order == 1) std::reverse(made.begin(), made.end());
    if (k.order == 2) std::shuffle(made.begin(), made.end(), std::mt19937_64(42));
    for (Made& r : made) {
      r.seq = seqs[static_cast<size_t>(r.entry)]++;
      set.row(r.entry, r.group, r.obs, static_cast<double>(r.id), "t" + std::to_string(r.id % 13));
    }
    // The rows went aside: nothing of them is left in the temporary folder.
    if (k.chunkrows > 0) { EXPECT_TRUE(spill.entries().empty()); }
    ASSERT_EQ(svc.close(), 0u) << svc.error();
    // ---- the expected file
    std::stable_sort(made.begin(), made.end(), [](const Made& a, const Made& b) {
      return std::tie(a.group, a.obs, a.entry, a.seq) < std::tie(b.group, b.obs, b.entry, b.seq);
    });
    std::string want = "G,T,X\n";
    for (const Made& r : made)
      want += std::to_string(r.group) + ",t" + std::to_string(r.id % 13) + "," + std::to_string(r.id) + "\n";
    EXPECT_TRUE(slurp(path) == want) << "the merged file differs";
    EXPECT_EQ(s.entries(), (std::vector<std::string>{"out.csv"}));
    if (oldtmp != nullptr) ::setenv("TMPDIR", saved.c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
}

// Rows that cannot be set aside, and a run discarded after rows went aside,
// leave no output and no temporary.
TEST(CsvOutputTest, RowsSetAsideAndThenAbandonedLeaveNothing) {
  struct Case {
    const char* what;
    bool nospill;  // no file takes the rows: no place a temporary folder could be has room
    bool discard;
  };
  const Case cases[] = {{"the rows cannot be set aside", true, false}, {"the run is discarded", false, true}};
  // Every place a spill file may go is full: writes past a few bytes fail
  // (EFBIG) while `full` lives, whatever the directory.
  struct Full {
    bool on;
    rlimit old{};
    void (*handler)(int) = SIG_DFL;
    explicit Full(bool full) : on(full) {
      if (!on) return;
      ::getrlimit(RLIMIT_FSIZE, &old);
      handler = ::signal(SIGXFSZ, SIG_IGN);
      const rlimit tiny{64, old.rlim_max};
      ::setrlimit(RLIMIT_FSIZE, &tiny);
    }
    ~Full() {
      if (!on) return;
      ::setrlimit(RLIMIT_FSIZE, &old);
      ::signal(SIGXFSZ, handler);
    }
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Scratch s, spill;
    const char* oldtmp = std::getenv("TMPDIR");
    const std::string saved = oldtmp != nullptr ? oldtmp : "";
    const std::string tmp = k.nospill ? (spill.dir / "absent").string() : spill.dir.string();
    ::setenv("TMPDIR", tmp.c_str(), 1);
    DataModel m;
    ombhost::DataService svc;
    m.model.datasvc = svc.object();
    svc.setchunkbytes(44 * 10);
    OutSet set(m, 2);
    const std::string path = (s.dir / "out.csv").string();
    svc.addoutput(&set.out.d, path);
    std::vector<uint8_t> rec(static_cast<size_t>(set.out.d.reclen), 0);
    int refused = 0;
    {
      const Full full(k.nospill);
      for (int64_t o = 0; o < 100; ++o) {
        std::memcpy(rec.data() + set.out.d.obsoff, &o, 8);
        void* w = set.entries[static_cast<size_t>(o % 2)].part;
        if (static_cast<omb::OmbWriter*>(w)->addrow(w, rec.data()) != 0)
          ++refused;
      }
    }
    EXPECT_EQ(refused > 0, k.nospill);
    if (k.discard) {
      ASSERT_EQ(svc.stage(), 0u) << svc.error();
      svc.discard();
      EXPECT_EQ(svc.commit(), 0u);
    } else {
      EXPECT_EQ(svc.close(), ombhost::kDataWriteFailed);
      EXPECT_NE(svc.error().find("a row could not be stored in an output data set"), std::string::npos) << svc.error();
      EXPECT_NE(svc.error().find("the rows cannot be set aside: File too large"), std::string::npos) << svc.error();
    }
    EXPECT_TRUE(s.entries().empty());
    EXPECT_TRUE(spill.entries().empty());
    if (oldtmp != nullptr) ::setenv("TMPDIR", saved.c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
}

// The directory the host sets for its temporaries comes first for the data
// service's too, in $TMPDIR's place: a nameless file and the rows set aside
// go there, and then /tmp and the place beside the output follow as before.
TEST(CsvOutputTest, HostTemporaryDirectoryTakesRowsSetAside) {
  Scratch out, envdir, hostdir;
  // Files of `dir` open in this process that have no name any more.
  const auto nameless = [](const fs::path& dir) {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const std::string target = fs::read_symlink(e.path(), ec).string();
      if (!ec && target.rfind(dir.string() + "/", 0) == 0 && target.find("(deleted)") != std::string::npos) ++n;
    }
    return n;
  };
  const char* oldtmp = std::getenv("TMPDIR");
  const std::string saved = oldtmp != nullptr ? oldtmp : "";
  ::setenv("TMPDIR", envdir.dir.c_str(), 1);
  EXPECT_EQ(ombhost::temporarydirectories("/beside"),
            (std::vector<std::string>{envdir.dir.string(), "/tmp", "/beside"}));
  ombhost::hostsettempdirectory(hostdir.dir.string());
  EXPECT_EQ(ombhost::temporarydirectories("/beside"),
            (std::vector<std::string>{hostdir.dir.string(), "/tmp", "/beside"}));
  std::string error;
  const int fd = ombhost::namelesstemporary(&error);
  ASSERT_GE(fd, 0) << error;
  EXPECT_EQ(nameless(hostdir.dir), 1);
  ::close(fd);
  {
    DataModel m;
    ombhost::DataService svc;
    m.model.datasvc = svc.object();
    svc.setchunkbytes(44 * 5);
    OutSet set(m, 1);
    ASSERT_EQ(set.out.d.reclen, 44);
    const std::string path = (out.dir / "out.csv").string();
    svc.addoutput(&set.out.d, path);
    std::string want = "G,T,X\n";
    for (int64_t o = 0; o < 60; ++o) {
      set.row(0, 0, 59 - o, static_cast<double>(59 - o), "t");
    }
    EXPECT_EQ(nameless(hostdir.dir), 1);
    EXPECT_EQ(nameless(envdir.dir), 0);
    ASSERT_EQ(svc.close(), 0u) << svc.error();
    for (int64_t o = 0; o < 60; ++o) want += "0,t," + std::to_string(o) + "\n";
    EXPECT_EQ(slurp(path), want);
  }
  ombhost::hostsettempdirectory("");
  EXPECT_EQ(ombhost::temporarydirectories().front(), envdir.dir.string());
  EXPECT_TRUE(envdir.entries().empty());
  EXPECT_TRUE(hostdir.entries().empty());
  if (oldtmp != nullptr) ::setenv("TMPDIR", saved.c_str(), 1);
  else ::unsetenv("TMPDIR");
}

TEST(CsvOutputTest, NumberFormatReadsBack) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0.1, "0.1"}, {-2.5, "-2.5"}, {1e21, "1e+21"}, {10, "10"}, {-10, "-10"}, {1234567, "1234567"},
      {100000, "100000"}, {-3e6, "-3000000"}, {9007199254740991.0, "9007199254740991"}, {1e16, "1e+16"},
      {-0.0, "-0"},
      {1e-7, "1e-07"}, {0.30000000000000004, "0.30000000000000004"}, {datatest::missing(0xD1), "."},
      {datatest::missing(0xD2), "._"}, {datatest::missing(0xBE), ".A"}, {datatest::missing(0xA5), ".Z"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    EXPECT_EQ(ombhost::formatnumber(k.value), k.text);
    double back = 0;
    ASSERT_TRUE(ombhost::parsenumber(k.text, &back));
    EXPECT_EQ(bitsof(back), bitsof(k.value));
  }
}

// Numbers in cells: plain decimal and exponent notation, with or without a
// sign, read to the correctly rounded double (the C library's value);
// anything else, or a value beyond the double range, is not a number.
TEST(CsvInputTest, NumberCells) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"1.5", true},     {"+1.5", true},    {"-0", true},     {".5", true},      {"5.", true},
      {"1e5", true},     {"1.5E+3", true},  {"-2.5e-3", true}, {"0.1", true},     {"123456789012345678901234", true},
      {"4.9e-324", true}, {"1e-400", true}, {"2.2250738585072011e-308", true},
      {"+-1", false},    {"--1", false},    {"++1", false},   {"+", false},      {"1e", false},
      {"e5", false},     {"1.2.3", false},  {"1e400", false}, {"-1e400", false}, {"0x10", false},
      {"inf", false},    {"-inf", false},   {"nana", false},  {"N/A", false},    {" 1", false},
      {"1 ", false},     {"1,5", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    double v = -99;
    ASSERT_EQ(ombhost::parsenumber(k.text, &v), k.ok);
    if (k.ok) { EXPECT_EQ(bitsof(v), bitsof(std::strtod(k.text, nullptr))); }
  }
}

// Missing numbers as other programs write them: an empty cell, "NA" and
// "NaN" in any case read as the standard missing value, as "." does, and do
// not decide a column's type; "inf" stays an error.
TEST(CsvInputTest, MissingNumbersAsOtherProgramsWriteThem) {
  const uint64_t standard = 0xFFFFD1u;  // top 24 bits of the standard missing value
  for (const char* cell : {"", ".", "NA", "na", "Na", "NaN", "nan", "NAN", "nAn"}) {
    SCOPED_TRACE(std::string("\"") + cell + "\"");
    double v = 0;
    ASSERT_TRUE(ombhost::parsenumber(cell, &v));
    EXPECT_EQ(bitsof(v) >> 40, standard);
  }

  // A column whose first cells are missing in these spellings is numeric;
  // a text column keeps "NA" as its text; a header may name a variable NA.
  Scratch s;
  const std::string path = s.file("na.csv",
                                  "x,y,country,NA\n"
                                  "NA,1.5,NA,1\n"
                                  "nan,,Chile,2\n"
                                  "2.5,NaN,NA,3\n");
  std::string err;
  auto ds = ombhost::opencsv(path, {}, &err);
  ASSERT_NE(ds, nullptr) << err;
  omb::OmbDataDesc* d = ds->desc();
  const omb::OmbDataVar* x = omb::ombdsfindvar(d, "x", 1);
  const omb::OmbDataVar* y = omb::ombdsfindvar(d, "y", 1);
  const omb::OmbDataVar* country = omb::ombdsfindvar(d, "country", 7);
  const omb::OmbDataVar* na = omb::ombdsfindvar(d, "NA", 2);
  ASSERT_TRUE(x && y && country && na);
  EXPECT_EQ(x->type, 'n');
  EXPECT_EQ(y->type, 'n');
  EXPECT_EQ(country->type, 'c');
  EXPECT_EQ(na->type, 'n');
  struct Row {
    uint64_t xtop, ytop;  // top 24 bits; 0: the number below
    double x, y;
    const char* country;
  };
  const Row rows[] = {{standard, 0, 0, 1.5, "NA   "}, {standard, standard, 0, 0, "Chile"}, {0, standard, 2.5, 0, "NA   "}};
  omb::OmbObsCursor* c = &d->cursors[0];
  int i = 0;
  for (int32_t st = omb::ombcurrewind(c); st == 0; st = omb::ombcurnext(c), ++i) {
    SCOPED_TRACE(i);
    ASSERT_LT(i, 3);
    if (rows[i].xtop != 0) {
      EXPECT_EQ(bitsof(numat(c->curbuf, x)) >> 40, rows[i].xtop);
    } else {
      EXPECT_EQ(numat(c->curbuf, x), rows[i].x);
    }
    if (rows[i].ytop != 0) {
      EXPECT_EQ(bitsof(numat(c->curbuf, y)) >> 40, rows[i].ytop);
    } else {
      EXPECT_EQ(numat(c->curbuf, y), rows[i].y);
    }
    EXPECT_EQ(textat(c->curbuf, country), rows[i].country);
    EXPECT_EQ(numat(c->curbuf, na), i + 1.0);
  }
  EXPECT_EQ(i, 3);
}

// A column with nothing in it but empty cells is numeric (all missing),
// unless some of them are written "": then it is a text column of blanks,
// as a data set with blank names written by this program reads back.  A ""
// in a column that has numbers is a missing number.
TEST(CsvInputTest, QuotedEmptyCellsMakeATextColumn) {
  Scratch s;
  const std::string path = s.file("blank.csv",
                                  "a,name,b,c\n"
                                  ",\"\",,\"\"\n"
                                  ",,\"\",1.5\n");
  std::string err;
  auto ds = ombhost::opencsv(path, {}, &err);
  ASSERT_NE(ds, nullptr) << err;
  omb::OmbDataDesc* d = ds->desc();
  const omb::OmbDataVar* a = omb::ombdsfindvar(d, "a", 1);
  const omb::OmbDataVar* name = omb::ombdsfindvar(d, "name", 4);
  const omb::OmbDataVar* b = omb::ombdsfindvar(d, "b", 1);
  const omb::OmbDataVar* c = omb::ombdsfindvar(d, "c", 1);
  ASSERT_TRUE(a && name && b && c);
  EXPECT_EQ(a->type, 'n');
  EXPECT_EQ(name->type, 'c');
  EXPECT_EQ(b->type, 'c');
  EXPECT_EQ(c->type, 'n');
  const uint64_t standard = 0xFFFFD1u;
  omb::OmbObsCursor* cur = &d->cursors[0];
  int i = 0;
  for (int32_t st = omb::ombcurrewind(cur); st == 0; st = omb::ombcurnext(cur), ++i) {
    SCOPED_TRACE(i);
    ASSERT_LT(i, 2);
    EXPECT_EQ(bitsof(numat(cur->curbuf, a)) >> 40, standard);
    EXPECT_EQ(textat(cur->curbuf, name), " ");
    EXPECT_EQ(textat(cur->curbuf, b), " ");
    if (i == 0) {
      EXPECT_EQ(bitsof(numat(cur->curbuf, c)) >> 40, standard);
    } else {
      EXPECT_EQ(numat(cur->curbuf, c), 1.5);
    }
  }
  EXPECT_EQ(i, 2);
}

// A file that begins with a UTF-8 byte-order mark reads as the same file
// without it: the first variable keeps its plain name, and every row is
// read whole through parts that find their rows by file position.
TEST(CsvInputTest, ByteOrderMarkIsSkipped) {
  Scratch s;
  const std::string path = s.file("bom.csv", "\xEF\xBB\xBFx,y\r\n1,2\r\n3,4\r\n5,6\r\n");
  ombhost::CsvOptions opt;
  opt.nparts = 2;
  std::string err;
  auto ds = ombhost::opencsv(path, opt, &err);
  ASSERT_NE(ds, nullptr) << err;
  omb::OmbDataDesc* d = ds->desc();
  const omb::OmbDataVar* x = omb::ombdsfindvar(d, "x", 1);
  const omb::OmbDataVar* y = omb::ombdsfindvar(d, "y", 1);
  ASSERT_NE(x, nullptr);
  ASSERT_NE(y, nullptr);
  EXPECT_EQ(x->type, 'n');
  std::vector<double> got;
  for (int p = 0; p < 2; ++p) {
    omb::OmbObsCursor* c = &d->cursors[p];
    for (int32_t st = omb::ombcurrewind(c); st == 0; st = omb::ombcurnext(c)) {
      got.push_back(numat(c->curbuf, x));
      got.push_back(numat(c->curbuf, y));
    }
  }
  EXPECT_EQ(got, (std::vector<double>{1, 2, 3, 4, 5, 6}));
}

// A file saved with semicolons or tabs between its fields is refused at
// its header, naming the file, row 1 and what to do; a one-column file
// without them is read as it stands.  So is a file whose lines end in a
// carriage return alone, which reads as one row.
TEST(CsvInputTest, OtherFieldSeparatorsAreNamed) {
  struct Case {
    const char* what;
    const char* text;
    const char* message;  // a part of the error; null: the file reads
    const char* hint = "commas";
  };
  const Case cases[] = {
      {"semicolons", "x;y\n1,5;2\n", "row 1: the header is one field, \"x;y\", that holds semicolons"},
      {"tabs", "x\ty\n1\t2\n", "row 1: the header is one field, \"x\ty\", that holds tabs"},
      {"semicolons after a byte-order mark", "\xEF\xBB\xBFx;y\n1;2\n", "that holds semicolons"},
      {"one column", "x\n1\n2\n", nullptr},
      {"carriage returns alone", "x,y\r1,2\r3,4\r", "row 1: the lines of the file end in a carriage return alone",
       "save it with those line ends"},
      {"one column, carriage returns alone", "x\r1\r2\r", "end in a carriage return alone", "line feed (LF"},
  };
  Scratch s;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string path = s.file("sep.csv", k.text);
    std::string err;
    auto ds = ombhost::opencsv(path, {}, &err);
    if (k.message == nullptr) {
      ASSERT_NE(ds, nullptr) << err;
      EXPECT_EQ(ds->nobs(), 2);
      continue;
    }
    EXPECT_EQ(ds, nullptr);
    EXPECT_EQ(err.rfind(path + ": ", 0), 0u) << err;
    EXPECT_NE(err.find(k.message), std::string::npos) << err;
    EXPECT_NE(err.find(k.hint), std::string::npos) << err;
  }
}

}  // namespace

namespace {

// A data set larger than a read block and than the rows kept in memory:
// quoted cells with commas, line feeds and doubled quotes, columns whose
// first cells are missing before their
// numbers or their text.  Read back through the parts, every cell is the one
// written, with the copy in memory and with it in a temporary file, which
// never shows in the temporary directory.
TEST(CsvInputTest, LargeFilesReadTheSameFromMemoryOrTemporaryCopy) {
  Scratch s;
  constexpr int kRows = 70000;
  std::mt19937_64 gen(7);
  std::uniform_real_distribution<double> u(-1e6, 1e6);
  std::vector<double> xs(kRows);
  std::vector<std::string> notes(kRows);
  std::string text = "x,note,late,latetext\n";
  char number[40];
  for (int r = 0; r < kRows; ++r) {
    xs[static_cast<size_t>(r)] = u(gen);
    std::snprintf(number, sizeof number, "%.17g", xs[static_cast<size_t>(r)]);
    std::string note = "r" + std::to_string(r);
    if (r % 7 == 0) note += ", with \"quotes\"\nand a line";
    notes[static_cast<size_t>(r)] = note;
    std::string quoted = "\"";
    for (char c : note) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    quoted += "\"";
    const std::string late = r < 5000 ? (r % 2 == 0 ? "." : "") : std::to_string(r);
    const std::string latetext = r < 5000 ? "NA" : "t" + std::to_string(r);
    text += std::string(number) + "," + quoted + "," + late + "," + latetext + (r % 3 == 0 ? "\r\n" : "\n");
  }
  const std::string path = s.file("large.csv", text);
  ASSERT_GT(text.size(), size_t{2} << 20);
  const fs::path tmpdir = s.dir / "tmp";
  fs::create_directory(tmpdir);
  const char* oldtmp = std::getenv("TMPDIR");
  const std::string saved = oldtmp != nullptr ? oldtmp : "";
  setenv("TMPDIR", tmpdir.c_str(), 1);

  for (const int64_t budget : {int64_t{1} << 30, int64_t{1}}) {
    SCOPED_TRACE("budget " + std::to_string(budget));
    DataModel m;
    ombhost::DataService svc;
    m.model.datasvc = svc.object();
    ombhost::CsvOptions opt;
    opt.nparts = 3;
    opt.memorybudget = budget;
    opt.partof = [](int64_t row, int64_t) { return static_cast<int32_t>(row % 3); };
    std::string err;
    auto ds = ombhost::opencsv(path, opt, &err);
    ASSERT_NE(ds, nullptr) << err;
    EXPECT_TRUE(fs::is_empty(tmpdir));
    // The copy is in the temporary directory, under no name, exactly when
    // it is larger than the budget.
    bool nameless = false;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const std::string target = fs::read_symlink(e.path(), ec).string();
      if (!ec && target.rfind(tmpdir.string(), 0) == 0 && target.find("(deleted)") != std::string::npos) nameless = true;
    }
    EXPECT_EQ(nameless, budget == 1);
    omb::OmbDataDesc* d = ds->desc();
    ASSERT_EQ(ds->nobs(), kRows);
    const omb::OmbDataVar* x = omb::ombdsfindvar(d, "x", 1);
    const omb::OmbDataVar* note = omb::ombdsfindvar(d, "note", 4);
    const omb::OmbDataVar* late = omb::ombdsfindvar(d, "late", 4);
    const omb::OmbDataVar* latetext = omb::ombdsfindvar(d, "latetext", 8);
    ASSERT_TRUE(x && note && late && latetext);
    EXPECT_EQ(late->type, 'n');
    EXPECT_EQ(latetext->type, 'c');
    int64_t seen = 0;
    for (int p = 0; p < 3; ++p) {
      omb::OmbObsCursor* c = &d->cursors[p];
      int64_t k = 0;
      for (int32_t st = omb::ombcurrewind(c); st == 0; st = omb::ombcurnext(c), ++k) {
        const int r = static_cast<int>(3 * k + p);
        SCOPED_TRACE(r);
        ASSERT_LT(r, kRows);
        EXPECT_EQ(bitsof(numat(c->curbuf, x)), bitsof(xs[static_cast<size_t>(r)]));
        const std::string got = textat(c->curbuf, note);
        const std::string& want = notes[static_cast<size_t>(r)];
        ASSERT_EQ(got.substr(0, want.size()), want);
        EXPECT_EQ(got.find_first_not_of(' ', want.size()), std::string::npos);
        if (r < 5000) {
          EXPECT_EQ(bitsof(numat(c->curbuf, late)) >> 40, 0xFFFFD1u);
          EXPECT_EQ(textat(c->curbuf, latetext).substr(0, 3), "NA ");
        } else {
          EXPECT_EQ(numat(c->curbuf, late), r);
          std::string padded = "t" + std::to_string(r);
          padded.resize(static_cast<size_t>(latetext->width), ' ');
          EXPECT_EQ(textat(c->curbuf, latetext), padded);
        }
        if (HasFatalFailure()) return;
        ++seen;
      }
    }
    EXPECT_EQ(seen, kRows);
    // Random access from the end back to the start.
    omb::OmbObsCursor* c1 = &d->cursors[1];
    const int64_t n1 = omb::ombcurnobs(&m.model, c1);
    for (int64_t k = n1 - 1; k >= 0; k -= 997) {
      ASSERT_EQ(omb::ombcurseek(c1, k), 0);
      EXPECT_EQ(bitsof(numat(c1->curbuf, x)), bitsof(xs[static_cast<size_t>(3 * k + 1)]));
    }
  }
  EXPECT_TRUE(fs::is_empty(tmpdir));
  if (oldtmp != nullptr) setenv("TMPDIR", saved.c_str(), 1);
  else unsetenv("TMPDIR");
}

}  // namespace
