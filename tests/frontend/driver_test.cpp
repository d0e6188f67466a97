// The front end driving the built library in this process: the order of the
// calls of a run, the option records and lists the run driver receives, the
// observations dealt to the tasks, the errors of bad programs and data files,
// and the table format it installs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "frontend.h"
#include "frontfixture.h"
#include "hostrt.h"
#include "omb_data.h"
#include "omb_frame.h"
#include "out/outsvc.h"
#include "zvprogram.h"
#include "zvgrun.h"
#include "buildpaths.h"

namespace {

namespace fs = std::filesystem;
using ombfront::Config;
using ombfront::RunTrace;
using ombfront::Trace;

std::string readfile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A scratch directory holding a program and its data.
struct DriverWorkspace : fronttest::Workspace {
  // The bundled macro model with a procedure statement after it, its data beside it.
  std::string macromodel(const std::string& statement) const {
    fs::copy_file(fs::path(OMBRIX_FIXTURES) / "klein.csv", dir / "klein.csv", fs::copy_options::overwrite_existing);
    return write("klein.mdl", readfile(fs::path(OMBRIX_FIXTURES) / "programs/klein.mdl") + statement + "\n");
  }
};

using fronttest::runfront;

const std::vector<std::string> kRunOrder = {
    "ombnewmodel",          "slot 37 ombnewmsgs",  "slot 20 ombtasklayout", "slot 21 ombntasks",
    "slot 22 ombnctx",      "slot 5 ombscheme1",   "slot 6 ombscheme2",     "slot 8 ombschemesize",
    "slot 4 ombnouter",     "slot 15 ombmaptask",  "slot 7 ombcollist",  "slot 1 ombstartrun",    "fill lists",
    "slot 36 ombspecvars",  "slot 0 ombmarksyms",  "run driver",            "slot 31 ombtesterror",
    "finish driver"};
const std::vector<std::string> kProcessOrder = {"dlopen", "zvextver", "ombrix", "ombnewinst", "shutdown",
                                                "ombfreeinst"};

std::vector<std::string> upper(std::vector<std::string> v) {
  for (std::string& s : v)
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return v;
}

// The run reaches the run driver with every step before it in order; the
// records are those the FIT statement gives.  The run's error flag decides
// the exit status (the estimation engine may or may not be built).
TEST(FrontDriver, FitRunCallOrderRecordsAndLists) {
  DriverWorkspace w;
  Config c;
  c.program = w.macromodel("fit consump invest privwage / data=klein ols converge=0.002 maxiter=30 threads=2 outest=est;");
  c.quiet = true;
  Trace trace;
  std::string err;
  const int rc = runfront(c, &trace, &err);
  EXPECT_EQ(trace.calls, kProcessOrder);
  ASSERT_EQ(trace.runs.size(), 1u);
  const RunTrace& rt = trace.runs[0];
  EXPECT_EQ(rt.calls, kRunOrder);
  EXPECT_EQ(rc == ombfront::kExitOk, !rt.errorflag) << err;
  EXPECT_TRUE(rc == ombfront::kExitOk || rc == ombfront::kExitRunFailed);

  // the records as the run driver received them (the model's copies)
  EXPECT_EQ(rt.mode, 1u);
  EXPECT_EQ(rt.run.workers, 2);
  EXPECT_EQ(rt.method.methods[0], 1);
  EXPECT_EQ(rt.method.convcrit, 0.002);
  EXPECT_EQ(rt.method.maxiter, 30);
  EXPECT_EQ(rt.method.optimizer, 1);
  EXPECT_EQ(rt.run.linsolver, 1);
  EXPECT_NE(rt.run.runmode, nullptr);
  EXPECT_NE(rt.run.errorflag, nullptr);
  EXPECT_EQ(rt.run.regcount, 13);  // slot 36 ran on the model's copy
  // the program's lags carry only values of their own observations: it runs
  // as the layout's tasks, each part with the rows its lags need before it;
  // the 22 rows are one block of observations, dealt whole to the first part
  EXPECT_EQ(rt.ntasks, 2);
  EXPECT_EQ(rt.nctx, 1);
  EXPECT_EQ(rt.partobs, (std::vector<int64_t>{22, 0}));

  auto lists = rt.lists;
  EXPECT_EQ(upper(lists["equations"]), (std::vector<std::string>{"CONSUMP", "INVEST", "PRIVWAGE"}));
  EXPECT_EQ(upper(lists["parms"]), (std::vector<std::string>{"A0", "A1", "A2", "A3", "B0", "B1", "B2", "B3", "C0",
                                                             "C1", "C2", "C3"}));
  EXPECT_EQ(upper(lists["exogenous"]), (std::vector<std::string>{"GOVWAGE", "GOVEXP", "TAXES", "TREND"}));
  EXPECT_EQ(lists["namelist0"].size(), 15u);  // the data set's variables, as in its header
  EXPECT_EQ(lists["namelist0"][3], "corpProf");
  EXPECT_EQ(lists["namelist1"].size(), 7u);   // ENDOGENOUS
  EXPECT_EQ(lists["namelist2"].size(), 4u);   // EXOGENOUS
  EXPECT_EQ(lists["namelist3"].size(), 12u);  // PARMS
  EXPECT_TRUE(lists["namelist4"].empty());
  EXPECT_TRUE(lists["weight"].empty());
  // a failed run leaves no output data set
  if (rc != ombfront::kExitOk) {
    EXPECT_FALSE(fs::exists(w.dir / "est.csv"));
  }
}

TEST(FrontDriver, SolveRunDealsEachGroupToOneJob) {
  DriverWorkspace w;
  w.write("d.csv", "region,x,y\nA,1,2\nA,2,3\nB,3,4\nB,4,5\nB,5,6\nC,6,7\n");
  Config c;
  c.program = w.write("p.mdl",
                      "parms a 1 b 2;\narray c[2] c1 c2;\nby region;\ny = a + b * x;\n"
                      "solve y / data=d newton nahead=2 random=3 seed=11;\n");
  c.quiet = true;
  c.threads = 4;
  Trace trace;
  std::string err;
  runfront(c, &trace, &err);
  ASSERT_EQ(trace.runs.size(), 1u) << err;
  const RunTrace& rt = trace.runs[0];
  EXPECT_EQ(rt.calls, kRunOrder);
  EXPECT_EQ(rt.mode, 2u);
  EXPECT_EQ(rt.run.workers, 4);  // --threads where the statement gives none
  EXPECT_EQ(rt.solve.solvemethod, 1);
  EXPECT_EQ(rt.solve.horizon, 2);
  EXPECT_EQ(rt.solve.replications, 3);
  EXPECT_EQ(rt.solve.seed, 11);
  EXPECT_EQ(rt.run.solveshare1override, 1.0);
  // three groups over four jobs, one job per group
  EXPECT_EQ(rt.ntasks, 4);
  EXPECT_EQ(rt.partobs, (std::vector<int64_t>{2, 3, 1, 0}));
  auto lists = rt.lists;
  EXPECT_EQ(upper(lists["solvevars"]), (std::vector<std::string>{"Y"}));
  EXPECT_EQ(upper(lists["arrays"]), (std::vector<std::string>{"C"}));
  EXPECT_EQ(lists["namelist0"], (std::vector<std::string>{"region", "x", "y"}));
}

TEST(FrontDriver, EachStatementIsOneRun) {
  DriverWorkspace w;
  w.write("d.csv", "x,y,w\n1,2,1\n2,3,1\n3,5,2\n");
  Config c;
  c.program = w.write("p.mdl",
                      "parms a b;\nweight w;\ny = a + b * x;\nfit y / data=d sur threads=1;\n"
                      "solve y / data=d seidel threads=1;\n");
  c.quiet = true;
  c.threads = 5;  // THREADS= of a statement wins over --threads
  Trace trace;
  std::string err;
  runfront(c, &trace, &err);
  EXPECT_EQ(trace.calls, kProcessOrder);  // one instance for all runs
  ASSERT_EQ(trace.runs.size(), 2u) << err;
  EXPECT_EQ(trace.runs[0].calls, kRunOrder);
  EXPECT_EQ(trace.runs[1].calls, kRunOrder);
  EXPECT_EQ(trace.runs[0].mode, 1u);
  EXPECT_EQ(trace.runs[0].method.methods[6], 1);  // SUR
  EXPECT_EQ(trace.runs[1].mode, 2u);
  EXPECT_EQ(trace.runs[1].method.methods[6], 0);
  EXPECT_EQ(trace.runs[1].solve.solvemethod, 2);
  EXPECT_EQ(trace.runs[0].partobs, (std::vector<int64_t>{3}));
  EXPECT_EQ(trace.runs[0].run.workers, 1);
  EXPECT_EQ(trace.runs[1].run.workers, 1);
  auto l0 = trace.runs[0].lists;
  EXPECT_EQ(upper(l0["weight"]), (std::vector<std::string>{"W"}));
}

// ID keys and a TIME= variable that only the data set has: the run gets a
// symbol for it; a name in neither the program nor the data stops the run.
TEST(FrontDriver, KeysAndDataOnlyVariables) {
  DriverWorkspace w;
  w.write("d.csv", "firm,t,x,y\nA,1,1,2\nA,2,2,3\nB,1,3,5\n");
  Config c;
  c.program = w.write("p.mdl", "parms a b;\nid firm;\ny = a + b * x;\nfit y / data=d time=t threads=1;\n");
  c.quiet = true;
  Trace trace;
  std::string err;
  runfront(c, &trace, &err);
  ASSERT_EQ(trace.runs.size(), 1u) << err;
  EXPECT_EQ(trace.runs[0].calls, kRunOrder);
  auto lists = trace.runs[0].lists;
  EXPECT_EQ(upper(lists["time"]), (std::vector<std::string>{"T"}));
  EXPECT_EQ(trace.runs[0].partobs, (std::vector<int64_t>{3}));

  c.program = w.write("q.mdl", "parms a b;\ny = a + b * x;\nfit y / data=d time=clock threads=1;\n");
  Trace failed;
  EXPECT_EQ(runfront(c, &failed, &err), ombfront::kExitRunFailed);
  EXPECT_NE(err.find("q.mdl:3:21: the TIME= variable CLOCK is neither"), std::string::npos) << err;
  ASSERT_EQ(failed.runs.size(), 1u);
  const std::vector<std::string>& calls = failed.runs[0].calls;
  EXPECT_EQ(std::find(calls.begin(), calls.end(), "run driver"), calls.end());
  EXPECT_EQ(calls.back(), "finish driver");

  // Instruments may be data-set variables the program never mentions; a name
  // in neither stops the run at its line and column.
  c.program = w.write("r.mdl", "parms a b;\ninstruments t x;\ny = a + b * x;\nfit y / data=d threads=1;\n");
  Trace inst;
  runfront(c, &inst, &err);
  ASSERT_EQ(inst.runs.size(), 1u) << err;
  EXPECT_EQ(upper(inst.runs[0].lists["instruments"]), (std::vector<std::string>{"T", "X"}));
  c.program = w.write("s.mdl", "parms a b;\ninstruments x nowhere;\ny = a + b * x;\nfit y / data=d threads=1;\n");
  Trace noinst;
  EXPECT_EQ(runfront(c, &noinst, &err), ombfront::kExitRunFailed);
  EXPECT_NE(err.find("s.mdl:2:15: the instrument NOWHERE is neither"), std::string::npos) << err;
}

// Problems found before the library is loaded: exit status 2, the program's
// or data file's place named, no run.
TEST(FrontDriver, BadProgramsAndDataFiles) {
  struct Case {
    const char* name;
    std::string program;
    std::string csv;  // d.csv
    int status;
    std::vector<std::string> texts;  // parts of stderr
  };
  const std::string model = "parms a b;\ny = a + b * x;\n";
  const Case cases[] = {
      {"syntax", "y = a +;\nfit y / data=d;\n", "x,y\n1,2\n", 2, {"p.mdl:1:8: syntax error"}},
      {"unknown function", "y = nosuch(x);\nfit y / data=d;\n", "x,y\n1,2\n", 2, {"p.mdl:1:5:", "NOSUCH"}},
      {"unknown option", model + "fit y / data=d ols bogus;\n", "x,y\n1,2\n", 2, {"p.mdl:3:20: BOGUS is not an option"}},
      {"unknown equation", model + "fit z / data=d;\n", "x,y\n1,2\n", 2,
       {"p.mdl:3:5: the equation Z is not an equation of the model program"}},
      {"no data file", model + "fit y / data=nothere;\n", "x,y\n1,2\n", 2, {"p.mdl:3:14: DATA=NOTHERE", "nothere.csv"}},
      {"ragged row", model + "fit y / data=d;\n", "x,y\n1,2\n3\n", 2, {"d.csv: row 3 has 1 fields"}},
      {"bad number", model + "fit y / data=d;\n", "x,y\n1,2\n3,abc\n", 2, {"d.csv", "row 3", "y", "abc"}},
      {"BY variable missing", "by region;\n" + model + "fit y / data=d;\n", "x,y\n1,2\n", 2,
       {"p.mdl:1:4: the BY variable REGION is not a variable of"}},
      {"BY groups apart", "by g;\n" + model + "fit y / data=d;\n", "g,x,y\n1,1,2\n2,1,2\n1,3,4\n", 2,
       {"row 4", "come back"}},
      {"escaping name", model + "fit y / data='../d';\n", "x,y\n1,2\n", 2, {"plain file name"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriverWorkspace w;
    w.write("d.csv", c.csv);
    Config config;
    config.program = w.write("p.mdl", c.program);
    Trace trace;
    std::string err;
    EXPECT_EQ(runfront(config, &trace, &err), c.status);
    for (const std::string& t : c.texts) EXPECT_NE(err.find(t), std::string::npos) << err;
    EXPECT_TRUE(trace.calls.empty());  // the library was not loaded
    EXPECT_TRUE(trace.runs.empty());
  }
  // no program file
  Config config;
  config.program = "/nonexistent/p.mdl";
  std::string err;
  EXPECT_EQ(runfront(config, nullptr, &err), ombfront::kExitInput);
  EXPECT_NE(err.find("cannot read the program /nonexistent/p.mdl"), std::string::npos) << err;
}

// --data NAME=PATH reaches a file anywhere; the name in the program stays a name.
TEST(FrontDriver, DataGivenOnTheCommandLine) {
  DriverWorkspace w;
  fs::create_directories(w.dir / "elsewhere");
  w.write("elsewhere/obs.csv", "x,y\n1,2\n2,4\n");
  Config c;
  c.program = w.write("p.mdl", "parms a b;\ny = a + b * x;\nfit y / data=mine threads=1;\n");
  c.data["MINE"] = (w.dir / "elsewhere/obs.csv").string();
  c.quiet = true;
  Trace trace;
  std::string err;
  runfront(c, &trace, &err);
  ASSERT_EQ(trace.runs.size(), 1u) << err;
  EXPECT_EQ(trace.runs[0].partobs, (std::vector<int64_t>{2}));
}

// Stand-ins for a run driver and a finish driver that succeed: the run
// driver emits one table row and one OUT= row (variable X) through the
// model's channel and data service; the finish driver closes and releases
// what a finish driver does.
omb::OmbDataVarNode g_outx{};

int64_t standinrun(omb::OmbModel* m) {
  auto* ch = static_cast<omb::ZvTableChannel*>(m->tablechan);
  omb::OutTableDesc td{};
  const std::u16string path = u"StandIn  -1";
  td.path = path.c_str();
  td.pathlen = path.size();
  td.kind = 1;
  auto* table = omb::outmethod<omb::ZvChannelCreateFn>(ch, omb::kChannelCreate)(ch, &td, 0);
  double value = 2.5;
  omb::OutColumnBind bind{};
  omb::OutColumnDesc col{};
  col.name = "Value";
  col.type = omb::kOutDouble;
  col.width = 8;
  col.bind = &bind;
  omb::ZvTableColumn* column = omb::outmethod<omb::ZvTableAddFn>(table, omb::kTableAddColumn)(table, &col, 0);
  omb::outmethod<omb::ZvTableCopyFn>(column, omb::kColumnCopyValue)(column, column->word, &value);
  omb::outmethod<omb::ZvTableEmitFn>(table, omb::kTableEmitRow)(table);

  auto* out = static_cast<omb::OmbDataDesc*>(m->datadescs[omb::kDescOut]);
  g_outx = omb::OmbDataVarNode{};
  g_outx.var.name = "X";
  g_outx.var.namelen = 1;
  g_outx.var.type = 'n';
  g_outx.var.width = 8;
  out->vars->insert(&out->vars->rec, &g_outx);
  out->reclen = 8;
  auto* svc = static_cast<omb::OmbDataService*>(m->datasvc);
  omb::OmbWriterDesc wd{};
  wd.reclen = 8;
  void* writer = svc->ops->openwriter(svc, &wd);
  out->cursors[out->nparts - 1].part = writer;
  static_cast<omb::OmbWriter*>(writer)->addrow(writer, &value);
  return 0;
}

int64_t standinfinish(omb::OmbModel* m) {
  auto* compiler = reinterpret_cast<omb::ZvCompiler*>(m->instance->kelpix);
  compiler->close(compiler, static_cast<omb::ZvProgram*>(m->program));
  for (void* object : {m->jobpool, m->containers, m->itemtree, static_cast<void*>(m->pool)}) {
    using Release = omb::ZvStatus (*)(void*);
    if (object != nullptr) reinterpret_cast<Release>(static_cast<void**>(object)[2])(object);
  }
  m->program = m->jobpool = m->containers = m->itemtree = nullptr;
  m->pool = nullptr;
  return 0;
}

// A run whose drivers succeed: status 0, its table in the chosen format (a
// CSV file), its OUT= data set in the output directory.
TEST(FrontDriver, SuccessfulRunWritesTablesAndDataSets) {
  DriverWorkspace w;
  w.write("d.csv", "x,y\n1,2\n2,3\n");
  fs::create_directories(w.dir / "results");
  Config c;
  c.program = w.write("p.mdl", "parms a b;\ny = a + b * x;\nfit y / data=d out=o threads=2;\n");
  c.outdir = (w.dir / "results").string();
  c.format = ombhost::TableFormat::kCsv;
  c.beforerun = [](omb::OmbModel* m) {
    m->rundriver = standinrun;
    m->finishdriver = standinfinish;
  };
  Trace trace;
  std::string err;
  std::fflush(stdout);
  std::FILE* capture = std::tmpfile();
  const int saved = dup(fileno(stdout));
  dup2(fileno(capture), fileno(stdout));
  const int rc = runfront(c, &trace, &err);
  std::fflush(stdout);
  dup2(saved, fileno(stdout));
  close(saved);
  std::rewind(capture);
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, capture) != nullptr) out += buf;
  std::fclose(capture);
  ombhost::tablessetoutput(ombhost::TableFormat::kText, nullptr);

  EXPECT_EQ(rc, ombfront::kExitOk) << err << out;
  ASSERT_EQ(trace.runs.size(), 1u);
  EXPECT_EQ(trace.runs[0].calls, kRunOrder);
  EXPECT_FALSE(trace.runs[0].errorflag);
  // CSV: the table in a file of its own beside the data set, its row of the index on stdout
  EXPECT_EQ(out, "file,run,statement,line,table,stage,group,by,title\np-1-StandIn.csv,1,FIT,3,StandIn,,-1,,Stand In\n");
  EXPECT_EQ(readfile(w.dir / "results/p-1-StandIn.csv"), "Value\n2.5\n");
  EXPECT_EQ(readfile(w.dir / "results/o.csv"), "X\n2.5\n");
  EXPECT_FALSE(fs::exists(w.dir / "o.csv"));
}

// The format the command installs is the one the table service renders in;
// --quiet drops notes, not tables.
std::string rendersampletable() {
  omb::ZvHost* host = ombhost::hosttable();
  omb::ZvSibling* svc = omb::zvloadsibling(host, u"zvgrun", 6);
  using Open = omb::ZvTableChannel* (*)(omb::ZvSibling*, const omb::OutChannelDesc*, omb::ZvMessages*);
  omb::OutChannelDesc cd{};
  cd.one = 1;
  omb::ZvTableChannel* ch = reinterpret_cast<Open>(reinterpret_cast<void**>(svc)[omb::kTableSvcOpen])(svc, &cd, nullptr);
  omb::OutTableDesc td{};
  const std::u16string path = u"Sample  -1";
  td.path = path.c_str();
  td.pathlen = path.size();
  td.kind = 1;
  auto* table = omb::outmethod<omb::ZvChannelCreateFn>(ch, omb::kChannelCreate)(ch, &td, 0);
  double value = 2.5;
  omb::OutColumnBind bind{};
  omb::OutColumnDesc col{};
  col.name = "Value";
  col.type = omb::kOutDouble;
  col.width = 8;
  col.bind = &bind;
  omb::ZvTableColumn* column = omb::outmethod<omb::ZvTableAddFn>(table, omb::kTableAddColumn)(table, &col, 0);
  bind.column = column;
  bind.value = &value;
  omb::outmethod<omb::ZvTableCopyFn>(column, omb::kColumnCopyValue)(column, column->word, &value);
  omb::outmethod<omb::ZvTableEmitFn>(table, omb::kTableEmitRow)(table);

  // what the channel prints on stdout when it closes
  std::fflush(stdout);
  std::FILE* capture = std::tmpfile();
  const int saved = dup(fileno(stdout));
  dup2(fileno(capture), fileno(stdout));
  omb::outmethod<omb::ZvChannelCloseFn>(ch, omb::kChannelClose)(&ch);
  std::fflush(stdout);
  dup2(saved, fileno(stdout));
  close(saved);
  std::rewind(capture);
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, capture) != nullptr) out += buf;
  std::fclose(capture);
  omb::zvrelease(svc);
  return out;
}

TEST(FrontDriver, OutputFormatAndQuiet) {
  DriverWorkspace w;
  w.write("d.csv", "x,y\n1,2\n");
  const std::string program = w.write("p.mdl", "parms a b;\ny = a + b * x;\nfit y / data=d threads=1;\n");
  struct Case {
    ombhost::TableFormat format;
    bool quiet;
    const char* expect;  // a part of the rendered table
  };
  const Case cases[] = {
      {ombhost::TableFormat::kText, false, "Value\n-----\n  2.5\n"},
      {ombhost::TableFormat::kCsv, false, "Value\n2.5\n"},
      {ombhost::TableFormat::kJson, false, "\"Value\""},
      {ombhost::TableFormat::kHtml, false, "<table"},
      {ombhost::TableFormat::kJson, true, "\"Value\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.format));
    Config config;
    config.program = program;
    config.format = c.format;
    config.quiet = c.quiet;
    std::string err;
    std::fflush(stdout);
    runfront(config, nullptr, &err);
    const std::string out = rendersampletable();
    EXPECT_NE(out.find(c.expect), std::string::npos) << out;
  }
  ombhost::tablessetoutput(ombhost::TableFormat::kText, nullptr);
}

}  // namespace
