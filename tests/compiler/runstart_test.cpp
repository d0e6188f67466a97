// The compiler behind the library's own run start: the model context opens
// the program through the kelpix sibling, registers the special variables,
// hands over the name lists and marks symbols; the program then runs per task.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "frame/model.h"
#include "frame/modelsvc.h"
#include "run/run.h"
#include "harness.h"
#include "hostrt.h"

namespace {

using omb::OmbModel;

struct JobPools {
  void* words[192] = {};
  int pool = 0;
};
void* newjobpool(void* s, const void*, uint64_t, const char*) { return &static_cast<JobPools*>(s)->pool; }

TEST(CompilerRunStart, ProgramOpenedMarkedAndRunPerTask) {
  ombhost::hostrecordmessages(true);
  omb::ZvHost* host = ombhost::hosttable();
  omb::ombsethost(host);
  const std::string source =
      "ARRAY c[2] c1 c2;\n"
      "y = a + b * x + c[j];\n"
      "DERT.s = -k * s;\n"
      "w = _OBS_ * 2;\n";
  uint64_t compilerwords[3] = {reinterpret_cast<uint64_t>(source.data()), source.size(), 0};
  void* ext[13] = {};
  void* inst[21] = {};
  uint32_t mode = 1;
  int64_t errorflag = 0;
  omb::OmbRunOptions run{};
  omb::OmbMethodOptions method{};
  omb::OmbSolveOptions solve{};
  omb::OmbTaskLayout layout{};
  omb::OmbFitCounts fitcounts{};
  char* list0[2] = {const_cast<char*>("Y"), const_cast<char*>("X")};
  char* list3[2] = {const_cast<char*>("A"), const_cast<char*>("B")};
  omb::OmbNameList namelists[5] = {{2, list0}, {}, {}, {2, list3}, {}};
  JobPools jobpools;
  jobpools.words[9] = reinterpret_cast<void*>(&newjobpool);
  const uint64_t pooldesc[3] = {};
  ext[9] = omb::zvnewpool(host, pooldesc, nullptr, nullptr);
  run.runmode = &mode;
  run.errorflag = &errorflag;
  run.workers = 2;
  run.namelists = namelists;
  omb::ZvSibling* kelpix = omb::zvloadsibling(host, u"kelpix", 6);
  omb::ZvSibling* clock = omb::zvloadsibling(host, u"zvwint", 6);
  inst[0] = &run;
  inst[1] = &method;
  inst[2] = &solve;
  inst[6] = kelpix;
  inst[7] = compilerwords;
  inst[10] = &jobpools;
  inst[19] = clock;

  OmbModel* m = omb::ombnewmodel(ext, inst);
  ASSERT_NE(m, nullptr);
  layout.outer = 3;
  layout.inner = 5;
  layout.counts = &fitcounts;
  m->layout = &layout;
  omb::ombnewmsgs(m);
  omb::ombtasklayout(m);
  const int64_t ntasks = omb::ombntasks(m);
  ASSERT_GE(ntasks, 1);
  omb::ombstartrun(m);
  ASSERT_NE(m->program, nullptr);
  auto* p = static_cast<omb::ZvProgram*>(m->program);
  // The model context sees one instance per task.
  for (int64_t k = 0; k < ntasks; ++k) EXPECT_NE(p->instance(p, k), nullptr);
  EXPECT_EQ(p->instance(p, ntasks), nullptr);

  // Special variables: the program's _OBS_ is registered, the others are not.
  omb::ombspecvars(m);
  omb::OmbRunOptions* r = m->runopts;
  ASSERT_EQ(r->regcount, 13);
  EXPECT_EQ(r->registry[r->regobs]->symbol, p->find(p, "_OBS_", 5, 0));
  EXPECT_EQ(r->registry[r->regweight]->symbol, nullptr);

  // Name lists, listed symbols, DERT kinds, array dependents, option code.
  char* names1[] = {const_cast<char*>("Y"), const_cast<char*>("X")};
  char* names2[] = {const_cast<char*>("C")};
  errorflag = 0;
  EXPECT_EQ(omb::ombmarksyms(m, 2, names1, 1, names2), 0);
  EXPECT_EQ(errorflag, 0);
  EXPECT_TRUE(p->find(p, "X", 1, 0)->flags[0] & omb::kFlag25Listed);
  EXPECT_EQ(p->kindget(p->find(p, "DERT.S", 6, 0), 0, 0), 5);
  // the array is read through a computed index, so its elements get the "dependent of a read symbol" mark
  omb::ZvSymbol* carr = p->find(p, "C", 1, 0);
  ASSERT_NE(carr, nullptr);
  ASSERT_TRUE(carr->flags[0] & omb::kFlag25Read);
  EXPECT_TRUE(p->find(p, "C1", 2, 0)->flags[0] & omb::kFlag25ElemRead);
  EXPECT_TRUE(p->find(p, "C2", 2, 0)->flags[0] & omb::kFlag25ElemRead);

  // Each task executes the model on its own instance.
  for (int64_t k = 0; k < ntasks; ++k) {
    void* in = p->instance(p, k);
    omb::ZvResetRecord full{};
    full.full = 1;
    full.restart = 1;
    p->reset(p, k, &full);
    omb::ZvResetRecord rec{};
    p->reset(p, k, &rec);
    auto at = [&](const char* n) { return p->address(p, p->find(p, n, static_cast<int64_t>(std::strlen(n)), 0), in, 0); };
    *at("A") = 1;
    *at("B") = 2;
    *at("X") = static_cast<double>(k);
    *at("C1") = 0.5;
    *at("J") = 1;
    *at("Y") = 10;
    *at("_OBS_") = static_cast<double>(k + 1);
    omb::FitExecRequest req{};
    req.task = static_cast<uint32_t>(k);
    req.count = 1;
    req.messages = static_cast<omb::ZvMessages*>(m->msgs);
    EXPECT_EQ(p->run(p, &req), 0);
    EXPECT_EQ(req.count, 1u);
    EXPECT_EQ(*at("RESID.Y"), 1 + 2.0 * k + 0.5 - 10);
    EXPECT_EQ(*at("W"), 2.0 * (k + 1));
  }

  // The finish driver closes the program through the compiler sibling.
  auto* compiler = reinterpret_cast<omb::ZvCompiler*>(kelpix);
  EXPECT_EQ(compiler->close(compiler, p), 0u);
  if (m->msgs != nullptr) omb::zvrelease(static_cast<omb::ZvMessages*>(m->msgs));
  if (m->containers != nullptr) omb::zvrelease(static_cast<omb::ZvContainers*>(m->containers));
  omb::zvrelease(static_cast<omb::ZvPool*>(m->pool));
  omb::zvrelease(kelpix);
  omb::zvrelease(clock);
  omb::zvrelease(static_cast<omb::ZvPool*>(ext[9]));
  omb::ombsethost(nullptr);
  ombhost::hostrecordmessages(false);
}

}  // namespace
