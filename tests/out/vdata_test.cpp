// VDATA= read into V over the moments, installed into the accumulators, and
// OUTV= written from a stage's V, read back from its CSV file.
#include <cstring>
#include <fstream>

#include "dsfixture.h"
#include "dla/dla.h"
#include "fitstat/fitstat.h"

namespace {

using outtest::DsModel;

// Two equations and two instruments: four moments labelled Y1,1 Y1,X Y2,1 Y2,X
// (or the labels given).
struct VModel {
  DsModel m{1};
  std::vector<std::string> labeltext;
  std::vector<char*> labels;
  std::vector<double> vmat, vcopy;
  std::unique_ptr<ombhost::InputDataSet> vdata;

  // The label count must be even: two instruments are fixed, so four labels give two equations.
  explicit VModel(std::vector<std::string> moments = {"Y1,1", "Y1,X", "Y2,1", "Y2,X"}) : labeltext(std::move(moments)) {
    omb::OmbThreadCtx& c = m.ctxs[0];
    const uint32_t ninst = 2;
    const uint32_t neq = static_cast<uint32_t>(labeltext.size()) / ninst;
    std::vector<omb::ZvSymbol*> eqs, insts;
    for (uint32_t e = 0; e < neq; ++e) eqs.push_back(m.sym("RESID.e" + std::to_string(e)));
    for (uint32_t i = 0; i < ninst; ++i) insts.push_back(m.sym("z" + std::to_string(i)));
    c.problems[omb::kProbFull].resfns = m.symlist(eqs);
    c.instlist = m.symlist(insts);
    // The label pointers refer into the strings of labeltext, so that vector must not be resized
    // or its strings reassigned once the context holds them.
    for (std::string& s : labeltext) labels.push_back(s.data());
    c.momlabels = labels.data();
    c.momlabelcount = static_cast<int32_t>(labels.size());
    c.momlabelwidth = 16;
    const size_t packed = labels.size() * (labels.size() + 1) / 2;
    // V is a packed lower triangle with its diagonal, 4 * 5 / 2 = 10 cells for four moments. Three
    // more cells follow, and the -7.0 fill shows both a write past the triangle and a V that was
    // never installed.
    vmat.assign(packed + 3, -7.0);
    vcopy.assign(packed + 3, 0.0);
    c.accs[0].vmat = vmat.data();
    c.accs[0].vcopy = vcopy.data();
    // This is a size in bytes and counts the three extra cells too: 13 * 8 = 104 for four moments.
    c.gmmweightsize = static_cast<uint32_t>(vmat.size() * sizeof(double));
    // The field is eight characters, padded with blanks and without a terminator.
    std::memcpy(c.vardef, "N       ", 8);
    m.run.singulartol = 1e-10;
  }
  // Passes the text through a real CSV file and hands its descriptor to the VDATA= reader. The
  // accumulators are untouched until a test calls fstinstallvdata.
  void read(const std::string& text) {
    const std::string path = m.dir + "vdata.csv";
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // opencsv reads it.
    std::ofstream(path) << text;
    ombhost::CsvOptions opt;
    // The name columns are forced to character because an instrument called 1 looks like a number.
    // VALUE is left out, and the character VALUE case below depends on that.
    for (const char* c : {"EQ_ROW", "EQ_COL", "INST_ROW", "INST_COL"}) opt.types[c] = 'c';
    std::string error;
    vdata = ombhost::opencsv(path, opt, &error);
    ASSERT_NE(vdata, nullptr) << error;
    // The data set is a member, not a local, so it outlives this call while the model still holds
    // its descriptor.
    m.descs[omb::kDescVData] = vdata->desc();
    omb::fstreadvdata(&m.model);
  }
  // Reads one cell of the packed triangle; callers pass j <= i. Element (2, 1) is cell 2 * 3 / 2 +
  // 1 = 4.
  double v(int i, int j) const { return vmat[size_t(omb::dlapackidx(i, j))]; }
};

const char* kHeader = "_TYPE_,EQ_ROW,EQ_COL,INST_ROW,INST_COL,VALUE\n";

// A record's equation and instrument together name a moment: Y1 with x is Y1,X, index 1, and y1
// with 1 is Y1,1, index 0, so the second record sets element (1, 0) to 1.
TEST(VDataTest, LowerTriangleFillsVAndMatchesWithoutCase) {
  VModel r;
  r.read(std::string(kHeader) +
         "GMM_V,y1,y1,1,1,4\n"
         "GMM_V,Y1,y1,x,1,1\n"
         "GMM_V,y1,Y1,X,X,5\n"
         "GMM_V,Y2,Y1,1,1,0.5\n"
         "GMM_V,Y2,Y2,1,1,6\n"
         "GMM_V,Y2,Y2,X,X,7\n"
         "GMM_V,Y3,Y2,X,X,99\n"       // no such moment: skipped
         "GMM_V,Y2,Y1,X,1,.\n");     // missing: the cell stays 0
  EXPECT_EQ(r.m.errorflag, 0);
  EXPECT_EQ(r.m.count(0x863fca27u), 0) << "every diagonal is given";
  omb::fstinstallvdata(&r.m.ctxs[0]);
  const double expect[4][4] = {{4, 1, 0.5, 0}, {1, 5, 0, 0}, {0.5, 0, 6, 0}, {0, 0, 0, 7}};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j <= i; ++j) EXPECT_EQ(r.v(i, j), expect[i][j]) << i << "," << j;
  EXPECT_EQ(r.vmat[10], -7.0) << "only the leading block is written";
}

// The last two records name elements (1, 0) and (0, 1), which share one packed cell. The result is
// the later 0.75, neither the first value nor the sum 1.0.
TEST(VDataTest, BothTrianglesTheLaterRecordWins) {
  VModel r;
  r.read(std::string(kHeader) +
         "V,Y1,Y1,1,1,1\nV,Y1,Y1,X,X,1\nV,Y2,Y2,1,1,1\nV,Y2,Y2,X,X,1\n"
         "V,Y1,Y1,X,1,0.25\n"
         "V,Y1,Y1,1,X,0.75\n");
  omb::fstinstallvdata(&r.m.ctxs[0]);
  EXPECT_EQ(r.v(1, 0), 0.75);
  EXPECT_EQ(r.m.count(0x863fca2du), 0);
  EXPECT_EQ(r.m.count(0x863fca2eu), 0);
}

TEST(VDataTest, ReportsOfWhatTheDataSetLacks) {
  struct Case {
    const char* name;
    std::string text;
    bool error;
    // False means vmat keeps its -7.0 fill. This can be true together with error: a character
    // VALUE or a set without a matching moment raises the error flag, yet the fill is still
    // replaced.
    bool installed;
    std::vector<uint32_t> messages;  // each issued once
  };
  // In the diagonal case only Y1,1 and Y2,X are given, so two of four are absent. In the pivot
  // case the off-diagonal 3 between unit diagonals leaves 1 - 3 * 3 = -8.
  const Case cases[] = {
      {"a missing column is an error", "_TYPE_,EQ_ROW,INST_ROW,INST_COL,VALUE\nV,Y1,1,1,1\n", true, false,
       {0x863fc817u}},
      {"no _TYPE_ is an error", "EQ_ROW,EQ_COL,INST_ROW,INST_COL,VALUE\nY1,Y1,1,1,1\n", true, false, {0x863fc817u}},
      {"a character VALUE warns and stores nothing", std::string(kHeader) + "V,Y1,Y1,1,1,a\n", true, true,
       {0x863fc9c0u, 0x863fc81au}},
      {"no value at all is an error", std::string(kHeader) + "V,Y9,Y1,1,1,1\n", true, true, {0x863fc81au}},
      {"missing diagonals are listed", std::string(kHeader) + "V,Y1,Y1,1,1,2\nV,Y2,Y2,X,X,3\n", false, true,
       {0x863fca27u, 0x863fca2du}},
      {"a negative pivot is reported", std::string(kHeader) +
           "V,Y1,Y1,1,1,1\nV,Y1,Y1,X,X,1\nV,Y2,Y2,1,1,1\nV,Y2,Y2,X,X,1\nV,Y1,Y1,X,1,3\n", false, true,
       {0x863fca2eu}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VModel r;
    r.read(c.text);
    EXPECT_EQ(r.m.errorflag != 0, c.error);
    for (uint32_t n : c.messages) EXPECT_EQ(r.m.count(n), 1) << std::hex << n;
    omb::fstinstallvdata(&r.m.ctxs[0]);
    EXPECT_EQ(r.vmat[0] != -7.0, c.installed) << "V is installed only when it was read";
  }
}

TEST(VDataTest, SilentRunsReportNothing) {
  VModel r;
  // Must be set before read(), which issues the messages. With one diagonal of four given, the
  // same gap is reported in a printing run.
  r.m.run.noprint = 1;
  r.read(std::string(kHeader) + "V,Y1,Y1,1,1,2\n");
  EXPECT_EQ(r.m.count(0x863fca27u), 0);
  EXPECT_EQ(r.m.count(0x863fca2du), 0);
  EXPECT_EQ(r.m.errorflag, 0);
}

int g_passes = 0;
// Fills V with 100 to 109, so a written value tells whether it came from this pass or from the
// kept copy.
void fakevpass(omb::OmbThreadCtx* ctx) {
  ++g_passes;
  EXPECT_EQ(ctx->stopword, 0) << "the V pass runs with its context's stop request clear";
  EXPECT_EQ(ctx->model->runopts->stopword, 1) << "and leaves the run's word, which other contexts raise";
  for (int k = 0; k < 10; ++k) ctx->accs[0].vmat[k] = 100.0 + k;
}

TEST(OutVTest, TenRowsForFourMomentsWithLabelsSplitAtTheFirstComma) {
  struct Case {
    const char* name;
    uint8_t gmm;   // the context's GMM-stage flag
    bool itgmm;
    double first;  // V(0,0) written
    int passes;
    const char* stage;
  };
  const Case cases[] = {
      {"a stage before GMM forms V afresh at its estimates", 0, false, 100.0, 1, "2SLS"},
      {"GMM keeps the V that weighed its moments", 1, false, 1.0, 0, "GMM"},
      {"the iterated GMM stage keeps its V", 1, true, 1.0, 0, "GMM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_passes = 0;
    VModel r({"A,B,X", "A,B,1", "Y2,X", "Y2,1"});
    // The kept copy holds 1 to 10, distinct from the pass's values and from the -7.0 in vmat, so a
    // first value of 1 proves the GMM rows come from vcopy.
    for (int k = 0; k < 10; ++k) r.vcopy[size_t(k)] = 1.0 + k;
    r.m.ctxs[0].gmm = c.gmm;
    r.m.method.methods[13] = c.itgmm ? 1 : 0;
    // Both stop words are raised beforehand so the pass can check that only the context's own is
    // cleared.
    r.m.run.stopword = 1;
    r.m.ctxs[0].stopword = 1;
    r.m.output(omb::kDescOutV, 1, "outv.csv");
    omb::fstdeclareoutv(&r.m.model);
    // The stage name is a 16-character field padded with blanks, so it is blanked first and the
    // name copied without its terminator.
    std::memset(r.m.ctxs[0].stagename, ' ', 16);
    std::memcpy(r.m.ctxs[0].stagename, c.stage, std::strlen(c.stage));
    omb::fstwriteoutvrowswith(&r.m.ctxs[0], &fakevpass);
    EXPECT_EQ(g_passes, c.passes);
    EXPECT_EQ(r.m.ctxs[0].stopword, 1) << "the context's stop request is put back";
    EXPECT_EQ(r.m.run.stopword, 1);
    // The output is closed before the file is read back.
    ASSERT_EQ(r.m.closeall(), 0u);
    const outtest::CsvFile f = r.m.file("outv.csv");
    for (const char* col : {"_TYPE_", "EQ_ROW", "EQ_COL", "INST_ROW", "INST_COL", "VALUE"}) EXPECT_GE(f.col(col), 0) << col;
    // One row per cell of the lower triangle, in packed order, so row 9 is the last diagonal
    // element (3, 3).
    ASSERT_EQ(f.rows.size(), 10u);
    EXPECT_EQ(f.cell(0, "_TYPE_"), c.stage);
    EXPECT_EQ(f.cell(0, "EQ_ROW"), "A");
    EXPECT_EQ(f.cell(0, "INST_ROW"), "B,X");
    EXPECT_EQ(f.num(0, "VALUE"), c.first);
    // Row 4 is element (2, 1): Y2,X against A,B,1.
    EXPECT_EQ(f.cell(4, "EQ_ROW"), "Y2");
    EXPECT_EQ(f.cell(4, "INST_ROW"), "X");
    EXPECT_EQ(f.cell(4, "EQ_COL"), "A");
    EXPECT_EQ(f.cell(4, "INST_COL"), "B,1");
    EXPECT_EQ(f.num(4, "VALUE"), c.first + 4.0);
    EXPECT_EQ(f.num(9, "VALUE"), c.first + 9.0);
  }
}

// The -1 start value differs from both draw counts and shows when the pass has not run.
int32_t g_seendraws = -1;
void drawsvpass(omb::OmbThreadCtx* ctx) {
  g_seendraws = ctx->ndraws;
  for (int k = 0; k < 10; ++k) ctx->accs[0].vmat[k] = 100.0 + k;
}

TEST(OutVTest, SimulatedMomentsFormVWithTheCovarianceDrawCount) {
  struct Case {
    const char* name;
    uint8_t simulated;  // the method options' simulated-moments byte
    int32_t seen;
  };
  const Case cases[] = {
      {"simulated moments: the covariance draw count", 1, 20},
      {"otherwise the draw count as it is", 0, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VModel r;
    r.m.ctxs[0].gmm = 0;  // a stage before GMM, which forms V afresh
    r.m.ctxs[0].ndraws = 10;
    r.m.ctxs[0].ncovdraws = 20;
    r.m.method.ndraw = c.simulated;
    r.m.output(omb::kDescOutV, 1, "outv.csv");
    omb::fstdeclareoutv(&r.m.model);
    g_seendraws = -1;
    omb::fstwriteoutvrowswith(&r.m.ctxs[0], &drawsvpass);
    EXPECT_EQ(g_seendraws, c.seen);
    EXPECT_EQ(r.m.ctxs[0].ndraws, 10) << "the draw count is put back";
    EXPECT_EQ(r.m.ctxs[0].ncovdraws, 20);
    ASSERT_EQ(r.m.closeall(), 0u);
    EXPECT_EQ(r.m.file("outv.csv").num(0, "VALUE"), 100.0);
  }
}

omb::OmbThreadCtx* g_other = nullptr;
void stoppingvpass(omb::OmbThreadCtx* ctx) {
  // Another context of the run stops while this one forms V.
  omb::ombctxstop(g_other);
  for (int k = 0; k < 10; ++k) ctx->accs[0].vmat[k] = 100.0 + k;
}

TEST(OutVTest, AnotherContextsStopDuringTheVPassStays) {
  struct Case {
    const char* name;
    int32_t own;  // this context's request before the writer
  };
  for (const Case c : {Case{"this context going on", 0}, Case{"this context stopped", 1}}) {
    SCOPED_TRACE(c.name);
    VModel r;
    // The second context shares the model, and through it the run's stop word, so its stop reaches
    // the run while the first context is in the writer.
    omb::OmbThreadCtx other{};
    other.model = &r.m.model;
    g_other = &other;
    r.m.ctxs[0].gmm = 0;  // a stage before GMM, which forms V afresh
    r.m.ctxs[0].stopword = c.own;
    // The run's word starts equal to the context's own. In the 0 case, a writer that saved and
    // restored the run's word would put back 0 and lose the other context's stop.
    r.m.run.stopword = c.own;
    r.m.output(omb::kDescOutV, 1, "outv.csv");
    omb::fstdeclareoutv(&r.m.model);
    omb::fstwriteoutvrowswith(&r.m.ctxs[0], &stoppingvpass);
    EXPECT_EQ(other.stopword, 1);
    EXPECT_EQ(r.m.run.stopword, 1) << "the other context's stop is not overwritten";
    EXPECT_EQ(r.m.ctxs[0].stopword, c.own) << "this context's own request is as it was";
    ASSERT_EQ(r.m.closeall(), 0u);
    // A stop raised during the pass does not cut the output short: all ten rows are still written.
    EXPECT_EQ(r.m.file("outv.csv").rows.size(), 10u);
  }
}

}  // namespace
