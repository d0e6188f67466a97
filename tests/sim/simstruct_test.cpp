// The structure of a solved model from its incidence: the maximum matching,
// the under-, over- and well-determined parts, the blocks and their links.
// Small systems are checked against blocks worked out by hand; random ones
// against oracles computed here by other means (matching sizes by
// exhaustive search, mutual reachability by transitive closure); long
// chains are analysed on a thread with a small stack.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "frame/model.h"
#include "hostrt.h"
#include "omb_stmt.h"
#include "sim/simint.h"
#include "sim/simstruct.h"

namespace {

using omb::SimBlockLink;
using omb::SimStructure;

// A structure over the rows' column lists, analysed; its pool goes with it.
struct Built {
  SimStructure st{};
  bool ok = false;
  explicit Built(const std::vector<std::vector<int32_t>>& rows, int32_t ncols) {
    omb::ombsethost(ombhost::hosttable());
    st.pool = omb::ombpoolnew();
    st.nrows = static_cast<int32_t>(rows.size());
    st.ncols = ncols;
    int32_t nnz = 0;
    for (const auto& r : rows) nnz += static_cast<int32_t>(r.size());
    auto ints = [&](int64_t n) {
      return static_cast<int32_t*>(omb::ombpoolalloc(st.pool, 4 * static_cast<uint64_t>(n + 1), nullptr));
    };
    st.rowstart = ints(st.nrows + 1);
    st.colstart = ints(ncols + 1);
    st.rowcols = ints(nnz);
    st.colrows = ints(nnz);
    int32_t e = 0;
    std::vector<std::vector<int32_t>> cols(static_cast<size_t>(ncols));
    for (int32_t i = 0; i < st.nrows; ++i) {
      st.rowstart[i] = e;
      for (int32_t c : rows[static_cast<size_t>(i)]) {
        st.rowcols[e++] = c;
        cols[static_cast<size_t>(c)].push_back(i);
      }
    }
    st.rowstart[st.nrows] = e;
    e = 0;
    for (int32_t j = 0; j < ncols; ++j) {
      st.colstart[j] = e;
      for (int32_t i : cols[static_cast<size_t>(j)]) st.colrows[e++] = i;
    }
    st.colstart[ncols] = e;
    ok = omb::simstructsolve(nullptr, &st);
  }
  ~Built() { omb::ombpooldel(st.pool); }
  int32_t colcomp(int32_t c) const {
    const omb::SimBlockGraph* g = omb::simpartgraphof(&st, st.colpart[c]);
    return g->nodecomp[g->coltolocal[c]];
  }
  int32_t rowcomp(int32_t r) const {
    const omb::SimBlockGraph* g = omb::simpartgraphof(&st, st.rowpart[r]);
    return g->nodecomp[g->rowtolocal[r]];
  }
  std::vector<std::array<int32_t, 4>> links() const {
    std::vector<std::array<int32_t, 4>> out;
    for (int32_t k = 0; k < st.linkcount; ++k) {
      const SimBlockLink& l = st.links[k];
      out.push_back({l.eqpart, l.eqblock, l.varpart, l.varblock});
    }
    return out;
  }
};

TEST(SimStructure, HandWorkedSystems) {
  struct Case {
    const char* name;
    std::vector<std::vector<int32_t>> rows;
    int32_t ncols;
    std::vector<int32_t> rowpart, colpart;
    std::vector<int32_t> colcomp;  // component of each column within its part
    std::vector<std::array<int32_t, 4>> links;
  };
  const Case cases[] = {
      // eq1 uses y1; eq2 y1, y2; eq3 y2, y3: y1 -> y2 -> y3, numbered from
      // the last equation back.
      {"recursive chain", {{0}, {0, 1}, {1, 2}}, 3, {0, 0, 0}, {0, 0, 0}, {2, 1, 0},
       {{0, 0, 0, 0}, {0, 0, 0, 1}, {0, 1, 0, 1}, {0, 1, 0, 2}, {0, 2, 0, 2}}},
      // The greedy start gives row 0 to column 0, leaving column 1 (whose
      // only row is row 0) free; the first phase moves row 0 over.
      {"greedy start completed by a phase", {{0, 1}, {0}}, 2, {0, 0}, {0, 0}, {1, 0},
       {{0, 0, 0, 0}, {0, 0, 0, 1}, {0, 1, 0, 1}}},
      {"two equations in the same two variables", {{0, 1}, {0, 1}}, 2, {0, 0}, {0, 0}, {0, 0}, {{0, 0, 0, 0}}},
      {"two equations in one variable", {{0}, {0}}, 1, {1, 1}, {1}, {0}, {{1, 0, 1, 0}}},
      {"one equation in two variables", {{0, 1}}, 2, {-1}, {-1, -1}, {0, 0}, {{-1, 0, -1, 0}}},
      // A square pair beside an over-determined one: the square rows' links
      // stay in part 0, the extra equation's in part 1.
      {"square block beside an over-determined pair", {{0}, {1}, {1}}, 2, {0, 1, 1}, {0, 1}, {0, 0},
       {{0, 0, 0, 0}, {1, 0, 1, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Built b(c.rows, c.ncols);
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(std::vector<int32_t>(b.st.rowpart, b.st.rowpart + b.st.nrows), c.rowpart);
    EXPECT_EQ(std::vector<int32_t>(b.st.colpart, b.st.colpart + b.st.ncols), c.colpart);
    for (int32_t j = 0; j < c.ncols; ++j) EXPECT_EQ(b.colcomp(j), c.colcomp[static_cast<size_t>(j)]) << "column " << j;
    EXPECT_EQ(b.links(), c.links);
  }
}

TEST(SimStructure, EmptyPartsHaveNoBlocks) {
  Built b({{0}, {0, 1}}, 2);
  ASSERT_TRUE(b.ok);
  EXPECT_EQ(b.st.undergraph.nodecount, 0);
  EXPECT_EQ(b.st.undergraph.compcount, 0);
  EXPECT_EQ(b.st.overgraph.compcount, 0);
  EXPECT_EQ(b.st.squaregraph.compcount, 2);
  EXPECT_EQ(b.st.blockcount, 2);
}

// The size of a maximum matching by exhaustive search over the rows.
int32_t maxmatching(const std::vector<std::vector<int32_t>>& rows, int32_t ncols, int32_t droprow, int32_t dropcol) {
  std::vector<char> used(static_cast<size_t>(ncols), 0);
  std::function<int32_t(size_t)> best = [&](size_t i) -> int32_t {
    if (i == rows.size()) return 0;
    int32_t b = best(i + 1);  // row i unmatched
    if (static_cast<int32_t>(i) == droprow) return b;
    for (int32_t c : rows[i]) {
      if (c == dropcol || used[static_cast<size_t>(c)] != 0) continue;
      used[static_cast<size_t>(c)] = 1;
      b = std::max(b, 1 + best(i + 1));
      used[static_cast<size_t>(c)] = 0;
    }
    return b;
  };
  return best(0);
}

// On random systems: the matching is maximum; a column is under-determined
// exactly when some maximum matching leaves it free, a row over-determined
// exactly when some maximum matching leaves it free; in the square part two
// variables share a block exactly when each depends on the other, and a
// block that uses another's variable is numbered before it.
TEST(SimStructure, RandomSystemsAgainstIndependentOracles) {
  std::mt19937 gen(20261215);
  for (int trial = 0; trial < 300; ++trial) {
    SCOPED_TRACE(trial);
    const int32_t nr = 1 + static_cast<int32_t>(gen() % 7), nc = 1 + static_cast<int32_t>(gen() % 7);
    std::vector<std::vector<int32_t>> rows(static_cast<size_t>(nr));
    std::vector<char> usedcol(static_cast<size_t>(nc), 0);
    for (auto& r : rows) {
      for (int32_t c = 0; c < nc; ++c)
        if (gen() % 3 == 0) r.push_back(c);
      if (r.empty()) r.push_back(static_cast<int32_t>(gen() % static_cast<uint32_t>(nc)));
      for (int32_t c : r) usedcol[static_cast<size_t>(c)] = 1;
    }
    // every column used by some row, as the analysis leaves the others out
    for (int32_t c = 0; c < nc; ++c)
      if (usedcol[static_cast<size_t>(c)] == 0) rows[gen() % static_cast<uint32_t>(nr)].push_back(c);
    for (auto& r : rows) std::sort(r.begin(), r.end());
    Built b(rows, nc);
    ASSERT_TRUE(b.ok);
    const int32_t full = maxmatching(rows, nc, -1, -1);
    ASSERT_EQ(b.st.rowmatch.matched, full);
    for (int32_t c = 0; c < nc; ++c)
      EXPECT_EQ(b.st.colpart[c] == -1, maxmatching(rows, nc, -1, c) == full) << "column " << c;
    for (int32_t r = 0; r < nr; ++r)
      EXPECT_EQ(b.st.rowpart[r] == 1, maxmatching(rows, nc, r, -1) == full) << "row " << r;
    // ---- square part: reachability over "m's equation uses c" edges
    std::vector<std::vector<char>> reach(static_cast<size_t>(nc), std::vector<char>(static_cast<size_t>(nc), 0));
    for (int32_t r = 0; r < nr; ++r) {
      const int32_t m = b.st.rowmatch.partner[r];
      if (m < 0 || b.st.rowpart[r] != 0) continue;
      for (int32_t c : rows[static_cast<size_t>(r)])
        if (b.st.colpart[c] == 0) reach[static_cast<size_t>(c)][static_cast<size_t>(m)] = 1;
    }
    for (int32_t k = 0; k < nc; ++k)
      for (int32_t i = 0; i < nc; ++i)
        for (int32_t j = 0; j < nc; ++j)
          if (reach[static_cast<size_t>(i)][static_cast<size_t>(k)] && reach[static_cast<size_t>(k)][static_cast<size_t>(j)])
            reach[static_cast<size_t>(i)][static_cast<size_t>(j)] = 1;
    for (int32_t i = 0; i < nc; ++i)
      for (int32_t j = 0; j < nc; ++j) {
        if (i == j || b.st.colpart[i] != 0 || b.st.colpart[j] != 0) continue;
        const bool mutual = reach[static_cast<size_t>(i)][static_cast<size_t>(j)] && reach[static_cast<size_t>(j)][static_cast<size_t>(i)];
        EXPECT_EQ(b.colcomp(i) == b.colcomp(j), mutual) << i << " " << j;
        if (reach[static_cast<size_t>(i)][static_cast<size_t>(j)]) {
          EXPECT_LE(b.colcomp(j), b.colcomp(i));
        }
      }
    // ---- every row matched inside part 0 has its partner there
    for (int32_t r = 0; r < nr; ++r)
      if (b.st.rowpart[r] == 0) {
        EXPECT_EQ(b.st.colpart[b.st.rowmatch.partner[r]], 0);
      }
    EXPECT_EQ(b.st.partrows[1], b.st.partcols[1]);
  }
}

// ---- long chains on a 256 KB stack
struct Deep {
  const char* name;
  std::vector<std::vector<int32_t>> rows;
  int32_t ncols;
};

Deep chain(int32_t n) {
  // equation i uses y(i-1) and y(i): a recursive chain, n blocks
  Deep d{"recursive chain", std::vector<std::vector<int32_t>>(static_cast<size_t>(n)), n};
  for (int32_t i = 0; i < n; ++i) d.rows[static_cast<size_t>(i)] = i == 0 ? std::vector<int32_t>{0} : std::vector<int32_t>{i - 1, i};
  return d;
}

Deep longpath(int32_t n) {
  // equation i uses y(i) and y(i+1), the last one y(0) alone: the greedy
  // start leaves the last column free, and the one augmenting path runs
  // back through every row; the matched system is again a chain
  Deep d{"one long augmenting path", std::vector<std::vector<int32_t>>(static_cast<size_t>(n)), n};
  for (int32_t i = 0; i + 1 < n; ++i) d.rows[static_cast<size_t>(i)] = {i, i + 1};
  d.rows[static_cast<size_t>(n - 1)] = {0};
  return d;
}

Deep under(int32_t n) {
  // equation i uses y(i) and y(i+1): one column too many
  Deep d{"under-determined chain", std::vector<std::vector<int32_t>>(static_cast<size_t>(n)), n + 1};
  for (int32_t i = 0; i < n; ++i) d.rows[static_cast<size_t>(i)] = {i, i + 1};
  return d;
}

struct DeepRun {
  const Deep* deep;
  bool ok = false;
  std::vector<int32_t> colcomp{}, colpart{};
  int32_t linkcount = 0, blocks = 0, matched = 0, lastpartner = -1;
};

void* rundeep(void* arg) {
  auto* run = static_cast<DeepRun*>(arg);
  Built b(run->deep->rows, run->deep->ncols);
  run->ok = b.ok;
  for (int32_t c = 0; c < run->deep->ncols && b.ok; ++c) {
    run->colcomp.push_back(b.colcomp(c));
    run->colpart.push_back(b.st.colpart[c]);
  }
  run->linkcount = b.st.linkcount;
  run->blocks = b.st.blockcount;
  run->matched = b.st.rowmatch.matched;
  run->lastpartner = b.ok ? b.st.rowmatch.partner[b.st.nrows - 1] : -1;
  return nullptr;
}

TEST(SimStructure, LongChainsNeedNoDeepStack) {
  constexpr int32_t n = 200000;
  const Deep deeps[] = {chain(n), longpath(n), under(n)};
  for (const Deep& d : deeps) {
    SCOPED_TRACE(d.name);
    DeepRun run{&d};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, rundeep, &run), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    ASSERT_TRUE(run.ok);
    if (d.ncols == n) {
      // y(j) is block n-1-j; every equation but one links its own block and
      // the one before
      EXPECT_EQ(run.matched, n);
      EXPECT_EQ(run.blocks, n);
      for (int32_t j : {0, 1, n / 2, n - 1}) EXPECT_EQ(run.colcomp[static_cast<size_t>(j)], n - 1 - j);
      EXPECT_EQ(run.linkcount, 2 * n - 1);
      EXPECT_TRUE(std::all_of(run.colpart.begin(), run.colpart.end(), [](int32_t p) { return p == 0; }));
      // the long path moved the last equation onto y(0)
      if (d.rows[static_cast<size_t>(n - 1)].size() == 1) {
        EXPECT_EQ(run.lastpartner, 0);
      }
    } else {
      EXPECT_EQ(run.matched, n);
      EXPECT_EQ(run.blocks, 1);
      EXPECT_TRUE(std::all_of(run.colpart.begin(), run.colpart.end(), [](int32_t p) { return p == -1; }));
    }
  }
}

}  // namespace

// ---- names, texts, plots and the listing of the recursive chain
namespace {

struct Listed {
  omb::ZvSymbol syms[5]{};
  char names[5][4] = {"Y1", "Y2", "Y3", "X", "Z"};
  omb::OmbModel model{};
  omb::OmbRunOptions run{};
  omb::OmbSolveOptions so{};
  omb::SimSolveBlock block{};
  int64_t errorflag = 0;
  Built built{{{0}, {0, 1}, {1, 2}}, 3};
  omb::ZvSymbol* rowsyms[3];
  const char* rownames[3];
  const omb::OmbNameGroup* groups[3] = {};
  const omb::OmbNameGroup* nogroups[3] = {};
  Listed() {
    for (int k = 0; k < 5; ++k) {
      syms[k].name = names[k];
      syms[k].namelen = static_cast<uint16_t>(std::strlen(names[k]));
    }
    SimStructure& st = built.st;
    for (int k = 0; k < 3; ++k) {
      rowsyms[k] = &syms[k];
      rownames[k] = names[k];
    }
    st.rowsyms = st.colsyms = rowsyms;
    st.rownames = st.colnames = rownames;
    st.rowgroup = groups;
    st.colgroup = nogroups;
    run.errorflag = &errorflag;
    model.runopts = &run;
    model.solveopts = &so;
    model.solveblock = &block;
    block.structure = &st;
  }
  std::string defaultname(uint32_t number) {
    char buf[256] = {};
    const int64_t n = omb::ombmsgformat8(&model, buf, 255, number);
    return std::string(buf, static_cast<size_t>(std::max<int64_t>(n, 0)));
  }
};

std::vector<std::array<int32_t, 3>> cellsof(const omb::SimDepPlot& p) {
  std::vector<std::array<int32_t, 3>> out;
  for (int32_t k = 0; k < p.cellcount; ++k) out.push_back({p.cells[k].row, p.cells[k].col, p.cells[k].code});
  return out;
}
std::vector<std::string> labels(const char* const* l, int32_t n) { return std::vector<std::string>(l, l + n); }
std::vector<int32_t> ints(const int32_t* v, int32_t n) { return std::vector<int32_t>(v, v + n); }

}  // namespace

TEST(SimDepLists, PlotsOfARecursiveChain) {
  Listed l;
  omb::ZvSymbol* eqs[] = {&l.syms[2], &l.syms[0], &l.syms[2], &l.syms[3]};  // Y3 Y1 Y3 X
  omb::ZvSymbol* vars[] = {&l.syms[1]};                                    // Y2
  omb::ZvSymList eqlist{4, 0, eqs, 4}, varlist{1, 0, vars, 1};
  omb::OmbDepPlotRequest requests[] = {{0, 0, nullptr, nullptr, 11, 12},
                                       {1, 0, nullptr, nullptr, 0, 0},
                                       {1, 1, &eqlist, &varlist, 0, 0},
                                       {0, 1, &eqlist, &varlist, 0, 0}};
  l.run.depplots = requests;
  l.run.depplotcount = 4;
  omb::SimDepPlot plots[4]{};
  omb::simdeplists(&l.model, plots, nullptr, nullptr);
  const std::string eqname = l.defaultname(omb::kSimMsgEqBlockName);
  const std::string varname = l.defaultname(omb::kSimMsgVarBlockName);

  // ---- blocks of everything: named in block order, the links as cells
  const omb::SimDepPlot& all = plots[0];
  EXPECT_EQ(all.rows, 3);
  EXPECT_EQ(all.cols, 3);
  EXPECT_EQ(labels(all.rowlabels, 3), (std::vector<std::string>{eqname + " 1", eqname + " 2", eqname + " 3"}));
  EXPECT_EQ(labels(all.collabels, 3), (std::vector<std::string>{varname + " 1", varname + " 2", varname + " 3"}));
  EXPECT_EQ(labels(all.rowtexts, 3), (std::vector<std::string>{"Y3 ", "Y2 ", "Y1 "}));
  EXPECT_EQ(cellsof(all), (std::vector<std::array<int32_t, 3>>{
                              {0, 0, 0x341}, {0, 1, 0x341}, {1, 1, 0x341}, {1, 2, 0x341}, {2, 2, 0x341}}));
  EXPECT_EQ(all.plotcode, 0x35a);
  EXPECT_EQ(all.rowaxiscode, 0x348);
  EXPECT_EQ(all.colaxiscode, 0x349);
  EXPECT_EQ(all.worda, 11u);
  EXPECT_EQ(all.wordb, 12u);

  // ---- variables of everything: list order, shown in block order
  const omb::SimDepPlot& vars0 = plots[1];
  EXPECT_EQ(labels(vars0.rowlabels, 3), (std::vector<std::string>{"Y1", "Y2", "Y3"}));
  EXPECT_EQ(ints(vars0.roworder, 3), (std::vector<int32_t>{2, 1, 0}));
  EXPECT_EQ(ints(vars0.colorder, 3), (std::vector<int32_t>{2, 1, 0}));
  EXPECT_EQ(cellsof(vars0), (std::vector<std::array<int32_t, 3>>{
                                {0, 0, 0x341}, {1, 0, 0x341}, {1, 1, 0x341}, {2, 1, 0x341}, {2, 2, 0x341}}));
  EXPECT_EQ(vars0.rowtexts, nullptr);
  EXPECT_EQ(vars0.plotcode, 0x35b);
  EXPECT_EQ(vars0.rowaxiscode, 0x344);
  EXPECT_EQ(vars0.colaxiscode, 0x359);

  // ---- listed variables: a repeat and a symbol outside the analysis take
  // no row
  const omb::SimDepPlot& some = plots[2];
  EXPECT_EQ(labels(some.rowlabels, some.rows), (std::vector<std::string>{"Y3", "Y1"}));
  EXPECT_EQ(labels(some.collabels, some.cols), (std::vector<std::string>{"Y2"}));
  EXPECT_EQ(ints(some.roworder, 2), (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(cellsof(some), (std::vector<std::array<int32_t, 3>>{{0, 0, 0x341}}));
  EXPECT_EQ(some.plotcode, 0x357);

  // ---- listed blocks: Y3's and Y1's equation blocks (0, 2), Y2's
  // variable block (1), renumbered; the links between them
  const omb::SimDepPlot& blocks = plots[3];
  EXPECT_EQ(blocks.rows, 2);
  EXPECT_EQ(blocks.cols, 1);
  EXPECT_EQ(labels(blocks.rowtexts, 2), (std::vector<std::string>{"Y3 ", "Y1 "}));
  EXPECT_EQ(cellsof(blocks), (std::vector<std::array<int32_t, 3>>{{0, 0, 0x341}}));
  EXPECT_EQ(blocks.plotcode, 0x356);
}

TEST(SimDepLists, GroupNamesAndTheListingWithALeftOutVariable) {
  Listed l;
  omb::OmbNameGroup a{}, b{};
  std::strcpy(a.name, "A");
  std::strcpy(b.name, "B");
  // rows of y1 and y2 in A, y3 in B: blocks {y3}, {y2}, {y1}
  l.groups[0] = &a;
  l.groups[1] = &a;
  l.groups[2] = &b;
  l.rownames[0] = l.rownames[1] = "A";
  l.rownames[2] = "B";
  omb::ZvSymbol* left[] = {&l.syms[4]};
  l.built.st.varsnoeq = left;
  l.built.st.varsnoeqcount = 1;
  l.so.blocklisting = 1;
  omb::SimDepListing* listing = nullptr;
  int32_t count = 0;
  omb::simdeplists(&l.model, nullptr, &listing, &count);
  ASSERT_EQ(count, 4);
  ASSERT_NE(listing, nullptr);
  const std::vector<std::string> want = {"B", "A 1", "A 2"};
  for (int32_t k = 0; k < 3; ++k) {
    EXPECT_EQ(std::string(listing[k].eqblockname), want[static_cast<size_t>(k)]);
    EXPECT_EQ(listing[k].partcode, 0x341);
    // a square block's equation and variable texts pair up name by name
    EXPECT_STREQ(listing[k].eqtext, listing[k].vartext);
  }
  EXPECT_EQ(listing[3].partcode, 0x355);
  EXPECT_STREQ(listing[3].eqtext, "");
  EXPECT_STREQ(listing[3].vartext, "Z ");
}
