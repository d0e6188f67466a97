// A compiled model program fed from a CSV data set by BY group: the
// description's variables bound to the program's symbols, one part per task,
// each observation copied into the task's instance and the program run on it.
#include <gtest/gtest.h>

#include <unistd.h>

#include "datamodel.h"
#include "kelpix.h"
#include "zvprogram.h"

namespace {

using datatest::DataModel;

// Groups are numbered from 0 in file order and go to task group % 2, so task 0 gets firms A and C
// and task 1 gets firm B.
TEST(CompiledProgramTest, ReadsByGroupsThroughTheCursors) {
  char tmpl[] = "/tmp/ombprogXXXXXX";
  const int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  const std::string csv = "firm,x,y\nA,1,10\nA,2,20\nB,3,30\nC,4,.\nC,5,50\n";
  ASSERT_EQ(write(fd, csv.data(), csv.size()), static_cast<ssize_t>(csv.size()));
  close(fd);
  ombhost::CsvOptions opt;
  opt.by = {"firm"};
  opt.nparts = 2;
  opt.partof = [](int64_t, int64_t group) { return static_cast<int32_t>(group % 2); };
  std::string err;
  auto ds = ombhost::opencsv(tmpl, opt, &err);
  // The path is removed before the result is checked, so a failed open leaves no temporary file
  // behind either.
  unlink(tmpl);
  ASSERT_NE(ds, nullptr) << err;

  std::vector<kelpix::Diagnostic> diags;
  omb::ZvProgram* prog = kelpix::kelpixcompile("z = 2 * x + y;", 2, nullptr, &diags);
  ASSERT_NE(prog, nullptr);
  DataModel m(2);
  ombhost::DataService svc;
  m.model.datasvc = svc.object();
  m.solve.count0 = 2;
  omb::SimJobHead jobs[2] = {};
  jobs[1].group = 1;
  omb::SimJobHead* jobptrs[2] = {&jobs[0], &jobs[1]};
  omb::SimSolveHead block{};
  block.jobs = jobptrs;
  m.model.solveblock = &block;
  omb::OmbTaskRec tasks[2] = {};
  tasks[0].model = tasks[1].model = &m.model;
  m.model.tasks = tasks;
  m.model.program = prog;
  m.descs[omb::kDescMain] = ds->desc();
  omb::ombcollist(&m.model, ds->desc());
  omb::ombbindactual(&m.model);
  ASSERT_NE(ds->desc()->bind, nullptr);

  omb::ZvSymbol* z = prog->find(prog, "z", 1, 0);
  ASSERT_NE(z, nullptr);
  struct Seen {
    int task;
    double obs;
    uint64_t zbits;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  for (int k = 0; k < 2; ++k) {
    omb::OmbObsCursor* c = &ds->desc()->cursors[k];
    int32_t status = omb::ombcurrewind(c);
    for (int item = 0; item < 2; ++item) {
      jobs[k].outerdone = item;
      // The row that ends an item is not used up. For task 0 the row with x = 4 stops item 0, then
      // outerdone moves on and the same row opens item 1. Task 1 runs out of rows in item 0, so
      // its status keeps item 1 empty.
      while (status == 0 && omb::ombcuringroup(&m.model, c) == 1) {
        omb::ZvResetRecord r{};
        prog->reset(prog, k, &r);
        omb::ombobstosyms(&m.model, k);
        omb::FitExecRequest req{};
        req.task = static_cast<uint32_t>(k);
        req.count = 1;
        // The pointer leads into this same request, so it holds only while req stays where it is.
        req.self56 = &req.odebase;
        prog->run(prog, &req);
        double* zv = prog->address(prog, z, prog->instance(prog, k), 0);
        seen.push_back({k, tasks[k].obs, datatest::bitsof(*zv)});
        status = omb::ombcurnext(c);
      }
    }
  }
  const uint64_t miss = datatest::bitsof(datatest::missing(0xD1));
  // Traced: 2*1+10 = 12, 2*2+20 = 24, 2*5+50 = 60 and 2*3+30 = 36, while the missing y of row 4
  // makes z missing. The obs values are row numbers in the whole file, not within a part. Results
  // are compared as bits, so the missing value has to match exactly.
  const std::vector<Seen> expect = {
      {0, 1, datatest::bitsof(12.0)}, {0, 2, datatest::bitsof(24.0)},
      {0, 4, miss},                   {0, 5, datatest::bitsof(60.0)},
      {1, 3, datatest::bitsof(36.0)},
  };
  EXPECT_EQ(seen, expect);
  omb::ombbindrelease(&m.model);  // the binding lists go while the program is open
  EXPECT_EQ(ds->desc()->bind, nullptr);
  kelpix::kelpixfree(prog);
}

}  // namespace
