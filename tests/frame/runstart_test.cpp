// Model context and run start against a scripted compiler and program: the
// option copies, callback table, job pool, run start by mode word, the
// special-variable registry and the marking of symbols.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fit/fit.h"
#include "frame/data.h"
#include "frame/model.h"
#include "run/run.h"
#include "sim/sim.h"
#include "frame/modelsvc.h"
#include "hostrt.h"
#include "out/out.h"

namespace {

using omb::OmbModel;

// Size of the scripted method tables. The highest index filled below is 189, so a method at 192 or
// beyond needs a larger value. Entries that no script fills stay null.
constexpr int kWords = 192;

// A program symbol as the library reads it: name, length, flag bytes 25-32.
struct FakeSymbol {
  const char* name = nullptr;
  uint16_t length = 0;
  uint8_t bytes[48] = {};
};
// The library reads flag bytes by their distance from the start of the symbol. With an 8-byte
// pointer and a 2-byte length in front, the array begins at 10, so offset 25 is bytes[15]; a
// changed field would shift every flag.
static_assert(offsetof(FakeSymbol, bytes) == 10);
// The offset counts from the start of the symbol, not from the start of its byte array.
uint8_t& flagbyte(FakeSymbol& s, int offset) { return reinterpret_cast<uint8_t*>(&s)[offset]; }

// The scripted program: a table of methods, then what it was asked.
struct FakeProgram {
  // Must stay the first member: the library is handed the address of the whole object and takes
  // its methods as words from there.
  void* words[kWords] = {};
  // A map keeps its nodes in place when more names go in, so symbol addresses already given out
  // stay valid.
  std::map<std::string, FakeSymbol> symbols;
  std::map<std::string, std::vector<FakeSymbol*>> dependents;
  std::vector<std::string> calls;  // "begin k", "add name", "end", "step"
  std::map<const void*, int> kinds;
  // Counted from 0, so the default of -1 matches no call.
  int failadd = -1;                // index of the add call that fails
  int64_t optionresult = 0;
  int32_t optioncode = 0;
  int64_t optionmode = 0;
  int adds = 0;
  int listsfreed = 0;
  // Dependents record: u32 count at 0, members at 32.
  struct DepRecord {
    uint32_t count;
    uint8_t pad[28];
    FakeSymbol** members;
  } deprecord{};
  // Storage behind the list that pcollect hands out; it is good until the next pcollect.
  std::vector<void*> dertlist;
};
FakeProgram* prog(void* p) { return static_cast<FakeProgram*>(p); }

int64_t pbegin(void* p, int64_t list) {
  prog(p)->calls.push_back("begin " + std::to_string(list));
  return 0;
}
int64_t padd(void* p, const char* name, int64_t len) {
  FakeProgram* fp = prog(p);
  fp->calls.push_back("add " + std::string(name, static_cast<size_t>(len)));
  // The call is recorded before its result is decided, so a failing add still shows in the list.
  // With failadd at 1 the second add fails.
  return fp->adds++ == fp->failadd ? 1 : 0;
}
int64_t pend(void* p) {
  prog(p)->calls.push_back("end");
  return 0;
}
// Takes the option code from bytes 4 to 7 of the record and insists that bytes 0 and 1 are zero. A
// refusal is scripted through optionresult, and the call is recorded in that case too.
int64_t poption(void* p, const uint8_t* rec, int64_t mode, int64_t) {
  FakeProgram* fp = prog(p);
  EXPECT_EQ(rec[0], 0);
  EXPECT_EQ(rec[1], 0);
  std::memcpy(&fp->optioncode, rec + 4, 4);
  fp->optionmode = mode;
  fp->calls.push_back("option");
  return fp->optionresult;
}
// Task 0 has the program itself as its instance, which pdeps can then recognise; the other tasks
// have none.
void* pinstance(void* p, int64_t task) { return task == 0 ? p : nullptr; }
void* pfind(void* p, const char* name, int64_t len, int64_t) {
  auto& syms = prog(p)->symbols;
  auto it = syms.find(std::string(name, static_cast<size_t>(len)));
  return it == syms.end() ? nullptr : &it->second;
}
// Answers through one record that the next call overwrites, so a caller must finish with one
// symbol's dependents before asking for another's. The symbol needs its name set, since the name
// is the key.
const void* pdeps(void* p, void* sym, void* inst, int64_t) {
  FakeProgram* fp = prog(p);
  EXPECT_EQ(inst, p);
  auto* s = static_cast<FakeSymbol*>(sym);
  // A symbol with no scripted dependents gets an empty list here, which gives a count of 0 rather
  // than a null record.
  auto& deps = fp->dependents[s->name];
  fp->deprecord.count = static_cast<uint32_t>(deps.size());
  fp->deprecord.members = deps.data();
  return &fp->deprecord;
}
struct SymList {
  uint32_t count;
  void** symbols;
  uint64_t word;
};
// Gathers the symbols whose names begin with the prefix, in name order, and lends out the array
// held in dertlist. The third word of the list is left as the caller had it.
int64_t pcollect(void* p, SymList* out, const char* prefix, int64_t len) {
  FakeProgram* fp = prog(p);
  EXPECT_EQ(std::string(prefix, static_cast<size_t>(len)), "DERT");
  fp->dertlist.clear();
  for (auto& [name, sym] : fp->symbols) {
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test: "DERT.y1" passes and "xDERT" does not.
    if (name.rfind("DERT", 0) == 0) fp->dertlist.push_back(&sym);
  }
  out->count = static_cast<uint32_t>(fp->dertlist.size());
  out->symbols = fp->dertlist.data();
  return 0;
}
// Frees nothing, because the array belongs to dertlist. The count lets a test check that each
// collected list is given back.
int64_t pfreelist(void* p, SymList*) {
  prog(p)->listsfreed++;
  return 0;
}
// The method that sets a symbol's kind receives the symbol but no program, so it finds the record
// through this pointer. The latest scripted program wins, hence one Front at a time.
FakeProgram* g_program = nullptr;
int64_t psetkind(void* sym, int64_t kind) {
  g_program->kinds[sym] = static_cast<int>(kind);
  return 0;
}
int64_t pstep(void* p) {
  prog(p)->calls.push_back("step");
  return 0;
}

// Each index is the position at which the library looks the method up. The casts drop the
// signatures, so a function put at the wrong index, or with changed parameters, still compiles and
// goes wrong only when called.
void scriptprogram(FakeProgram* p) {
  p->words[5] = reinterpret_cast<void*>(&pbegin);
  p->words[6] = reinterpret_cast<void*>(&padd);
  p->words[13] = reinterpret_cast<void*>(&pend);
  p->words[19] = reinterpret_cast<void*>(&poption);
  p->words[36] = reinterpret_cast<void*>(&pinstance);
  p->words[48] = reinterpret_cast<void*>(&pfind);
  p->words[65] = reinterpret_cast<void*>(&pdeps);
  p->words[106] = reinterpret_cast<void*>(&pcollect);
  p->words[109] = reinterpret_cast<void*>(&pfreelist);
  p->words[121] = reinterpret_cast<void*>(&psetkind);
  p->words[189] = reinterpret_cast<void*>(&pstep);
  g_program = p;
}

// The scripted compiler: method 24 checks and keeps the compile descriptor.
struct FakeCompiler {
  // First member for the same reason as in FakeProgram: the object's address doubles as its method
  // table.
  void* words[kWords] = {};
  // What the open call returns; null plays a compiler that gives no program.
  FakeProgram* result = nullptr;
  uint8_t desc[120] = {};
  uint64_t third = 0;
  omb::OmbGrammar* (*grammar)(omb::OmbGrammar*) = nullptr;
  int opens = 0;
};
void* copen(void* c, const void* desc, uint64_t third, omb::OmbGrammar* (*grammar)(omb::OmbGrammar*)) {
  auto* fc = static_cast<FakeCompiler*>(c);
  // The bytes are copied so that the test can read them after the caller's descriptor is gone. The
  // copy takes 120 bytes, so the caller's record must be at least that long.
  std::memcpy(fc->desc, desc, sizeof fc->desc);
  fc->third = third;
  fc->grammar = grammar;
  fc->opens++;
  return fc->result;
}

// The scripted job-pool service: method 9 keeps the descriptor and the name.
struct FakeJobPools {
  void* words[kWords] = {};
  uint64_t desc[13] = {};
  std::string name;
  int pool = 0;
};
void* newjobpool(void* s, const void* desc, uint64_t, const char* name) {
  auto* fs = static_cast<FakeJobPools*>(s);
  std::memcpy(fs->desc, desc, sizeof fs->desc);
  fs->name = name;
  // The address serves only as a handle to compare with the model's jobpool field; nothing is
  // stored in the integer.
  return &fs->pool;
}

// Extension, instance and the host's option records.
struct Front {
  // The extension and the instance are plain arrays of words, each entry with a meaning fixed by
  // its index. The option records live here too, and the arrays hold their addresses, so a Front
  // must outlive its model and must not be copied or moved.
  omb::ZvHost* host = ombhost::hosttable();
  void* ext[13] = {};
  void* inst[21] = {};
  uint32_t mode = 2;
  int64_t errorflag = 0;
  omb::OmbRunOptions run{};
  omb::OmbMethodOptions method{};
  omb::OmbSolveOptions solve{};
  omb::OmbTaskLayout layout{};
  omb::OmbSolveCounts solvecounts{};
  omb::OmbFitCounts fitcounts{};
  // Three distinct values, so that a swapped or dropped word shows up in the compile descriptor.
  uint64_t compilerwords[3] = {0x1111, 0x2222, 0x3333};
  char* list0[2] = {const_cast<char*>("Y"), const_cast<char*>("X")};
  // Only the first of the five lists has names. The four empty ones still have to be opened and
  // closed in the program, as the marking test checks.
  omb::OmbNameList namelists[5] = {{2, list0}, {}, {}, {}, {}};
  FakeCompiler compiler;
  FakeProgram program;
  FakeJobPools jobpools;
  omb::ZvSibling* clock = nullptr;
  omb::ZvSibling* trees = nullptr;
  omb::ZvSibling* tables = nullptr;

  // `withtables`: the instance holds the host's table sibling.
  explicit Front(uint32_t runmode, bool withtables = true) : mode(runmode) {
    omb::ombsethost(host);
    const uint64_t desc[3] = {};
    // The model record itself is allocated from this pool, while its contents go into a pool of
    // the model's own.
    ext[9] = omb::zvnewpool(host, desc, nullptr, nullptr);
    // The run options hold pointers to the mode word and the error flag. The model's copy of the
    // options therefore shares both words with this Front, and a test can read or set the flag
    // here.
    run.runmode = &mode;
    run.errorflag = &errorflag;
    run.workers = 4;
    run.namelists = namelists;
    solve.replications = 7;
    inst[0] = &run;
    inst[1] = &method;
    inst[2] = &solve;
    inst[6] = &compiler;
    inst[7] = compilerwords;
    inst[10] = &jobpools;
    clock = omb::zvloadsibling(host, u"zvwint", 6);
    inst[19] = clock;
    trees = omb::zvloadsibling(host, u"zvomak", 6);
    inst[3] = trees;
    // Without the table sibling the pointer stays null and so does instance word 11, which is how
    // a run without an output channel is set up.
    if (withtables) tables = omb::zvloadsibling(host, u"zvgrun", 6);
    inst[11] = tables;
    compiler.words[24] = reinterpret_cast<void*>(&copen);
    compiler.result = &program;
    jobpools.words[9] = reinterpret_cast<void*>(&newjobpool);
    scriptprogram(&program);
  }
  // Gives things back in the reverse order of taking them, with the extension's pool last. Only
  // the table sibling is optional, so it alone is tested for null.
  ~Front() {
    if (tables != nullptr) omb::zvrelease(tables);
    omb::zvrelease(trees);
    omb::zvrelease(clock);
    omb::zvrelease(static_cast<omb::ZvPool*>(ext[9]));
  }
  // A model with its layout chosen for 4 workers: solving 2 x 2, estimation
  // 1 x 1 x 4 (few outer items).
  OmbModel* newmodel() {
    OmbModel* m = omb::ombnewmodel(ext, inst);
    if (m == nullptr) return nullptr;
    layout.outer = 3;
    layout.inner = 5;
    // The field has no type of its own, so the record must match the mode: fit counts for mode 1,
    // solve counts otherwise.
    layout.counts = mode == 1 ? static_cast<void*>(&fitcounts) : static_cast<void*>(&solvecounts);
    // The layout is lent to the model after creation, so a model made by calling ombnewmodel
    // directly does not have this one.
    m->layout = &layout;
    return m;
  }
  // Takes the model apart from the outside in: channel, item tree, messages and containers, then
  // the pool that holds the model's own memory. The pool must come last because the earlier steps
  // may still need what lies in it. The model record is not freed here; it stays in the
  // extension's pool until that pool goes or the test frees it.
  void release(OmbModel* m) {
    omb::outchannelclose(m);
    // the output-item tree, as the front end releases it after a run
    if (m->itemtree != nullptr) {
      using Release = omb::ZvStatus (*)(void*);
      // The tree carries its methods as leading words, and word 2 is its release.
      reinterpret_cast<Release>(static_cast<void**>(m->itemtree)[2])(m->itemtree);
      m->itemtree = nullptr;
    }
    if (m->msgs != nullptr) omb::zvrelease(static_cast<omb::ZvMessages*>(m->msgs));
    if (m->containers != nullptr) omb::zvrelease(static_cast<omb::ZvContainers*>(m->containers));
    omb::zvrelease(static_cast<omb::ZvPool*>(m->pool));
  }
};

int countmessages(OmbModel* m, uint32_t number) {
  int n = 0;
  for (const auto& rec : ombhost::hostmessagerecords(static_cast<omb::ZvMessages*>(m->msgs))) {
    // The comparison counts as 1 or 0, so n grows by one for each record with this number.
    n += rec.number == number;
  }
  return n;
}

TEST(RunStartTest, NewModelCopiesOptionsAndFillsTheTable) {
  ombhost::hostrecordmessages(true);
  Front f(2);
  // Differs from the 4 set by Front, so the 6 found in the job-pool descriptor must come from the
  // run options.
  f.run.workers = 6;
  f.solve.forecast = 1;
  OmbModel* m = f.newmodel();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(static_cast<void*>(m->instance), static_cast<void*>(f.inst));
  // Whole copies, in the model's own memory.
  ASSERT_NE(m->runopts, &f.run);
  EXPECT_EQ(std::memcmp(m->runopts, &f.run, sizeof f.run), 0);
  EXPECT_EQ(std::memcmp(m->methodopts, &f.method, sizeof f.method), 0);
  EXPECT_EQ(std::memcmp(m->solveopts, &f.solve, sizeof f.solve), 0);
  // The copy is shallow: its pointer still leads to the host's flag, so raising the flag through
  // the model reaches the host.
  EXPECT_EQ(m->runopts->errorflag, &f.errorflag);
  // The job pool "ombpuddle" with the worker count and the job function.
  EXPECT_EQ(m->jobpool, &f.jobpools.pool);
  EXPECT_EQ(f.jobpools.name, "ombpuddle");
  EXPECT_EQ(f.jobpools.desc[0], 1u);
  EXPECT_EQ(f.jobpools.desc[1], 6u);
  EXPECT_EQ(f.jobpools.desc[2], 0u);
  EXPECT_EQ(f.jobpools.desc[3], reinterpret_cast<uint64_t>(&omb::ombsimjob));
  EXPECT_NE(f.jobpools.desc[4], 0u);
  EXPECT_EQ(f.jobpools.desc[5], 0u);
  EXPECT_NE(m->containers, nullptr);

  const omb::OmbCallbacks* cb = m->callbacks;
  ASSERT_NE(cb, nullptr);
  struct Slot {
    int slot;
    void* fn;
  };
  const Slot slots[] = {
      {0, reinterpret_cast<void*>(&omb::ombmarksyms)}, {1, reinterpret_cast<void*>(&omb::ombstartrun)},
      {3, reinterpret_cast<void*>(&omb::fitobsexec)},
      {4, reinterpret_cast<void*>(&omb::ombnouter)},   {5, reinterpret_cast<void*>(&omb::ombscheme1)},
      {6, reinterpret_cast<void*>(&omb::ombscheme2)},  {8, reinterpret_cast<void*>(&omb::ombschemesize)},
      {15, reinterpret_cast<void*>(&omb::ombmaptask)}, {20, reinterpret_cast<void*>(&omb::ombtasklayout)},
      {21, reinterpret_cast<void*>(&omb::ombntasks)},  {22, reinterpret_cast<void*>(&omb::ombnctx)},
      {36, reinterpret_cast<void*>(&omb::ombspecvars)}, {37, reinterpret_cast<void*>(&omb::ombnewmsgs)},
      {35, reinterpret_cast<void*>(&omb::outfinditem)}, {38, reinterpret_cast<void*>(&omb::outrangeinfo)},
  };
  for (const Slot& s : slots) EXPECT_EQ(omb::ombcallbackword(cb, s.slot), s.fn) << s.slot;
  // All 45 slots, 0 to 44, must be filled, including those whose function is not named above.
  for (int k = 0; k < 45; ++k) EXPECT_NE(omb::ombcallbackword(cb, k), nullptr) << k;
  // Slots 39 and 44 share one function.
  EXPECT_EQ(omb::ombcallbackword(cb, 44), omb::ombcallbackword(cb, 39));
  // The observation slots are the data code's.
  omb::OmbCallbacks datacb{};
  // Fills a separate zeroed table with the data code's functions alone, to serve as the reference.
  // Each of its slots is checked for null first, since two empty slots would also compare equal.
  omb::ombdatacallbacks(&datacb);
  for (int k : {7, 9, 11, 12, 13, 14, 16, 17, 18, 27, 28}) {
    ASSERT_NE(omb::ombcallbackword(&datacb, k), nullptr) << k;
    EXPECT_EQ(omb::ombcallbackword(cb, k), omb::ombcallbackword(&datacb, k)) << k;
  }
  // The job pool's clean-up function is the no-op of slot 2.
  EXPECT_EQ(f.jobpools.desc[4], reinterpret_cast<uint64_t>(omb::ombcallbackword(cb, 2)));

  // Slots 30 to 33 work on the model and its run options.
  using Alloc = void* (*)(uint64_t, OmbModel*);
  using Flag = int64_t (*)(omb::OmbRunOptions*);
  // Slot 30 hands out zeroed memory, sampled at its first and last byte, and gives null for a size
  // of 0.
  auto* block = static_cast<unsigned char*>(reinterpret_cast<Alloc>(omb::ombcallbackword(cb, 30))(40, m));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block[0] | block[39], 0);
  EXPECT_EQ(reinterpret_cast<Alloc>(omb::ombcallbackword(cb, 30))(0, m), nullptr);
  // Slot 31 reads the flag, slot 32 raises it and slot 33 lowers it. The last two return 1 only
  // when they changed something. From a lowered flag the calls give 0, then 1 and 0 for raising
  // twice, then 1 and 0 for lowering twice.
  EXPECT_EQ(reinterpret_cast<Flag>(omb::ombcallbackword(cb, 31))(m->runopts), 0);
  EXPECT_EQ(reinterpret_cast<Flag>(omb::ombcallbackword(cb, 32))(m->runopts), 1);
  EXPECT_EQ(reinterpret_cast<Flag>(omb::ombcallbackword(cb, 32))(m->runopts), 0);
  EXPECT_EQ(f.errorflag, 1);
  EXPECT_EQ(reinterpret_cast<Flag>(omb::ombcallbackword(cb, 33))(m->runopts), 1);
  EXPECT_EQ(reinterpret_cast<Flag>(omb::ombcallbackword(cb, 33))(m->runopts), 0);
  f.release(m);
  ombhost::hostrecordmessages(false);
}

// The floors below the run framework reach it only through the model's table
// of run services: every field set, each to the run framework's routine.
TEST(RunStartTest, NewModelTakesTheRunServices) {
  Front f(1);
  OmbModel* m = f.newmodel();
  ASSERT_NE(m, nullptr);
  const omb::OmbRunServices* svc = m->runsvc;
  ASSERT_NE(svc, nullptr);
  // The very address must match: models point at one shared table instead of holding copies.
  EXPECT_EQ(svc, omb::ombrunservices());
  EXPECT_EQ(svc->ctxgroups, &omb::fitgroups);
  EXPECT_EQ(svc->taskbegin, &omb::ombtaskbegin);
  EXPECT_EQ(svc->taskleadin, &omb::ombtaskleadin);
  EXPECT_EQ(svc->odestate, &omb::ombodestate);
  EXPECT_EQ(svc->odefree, &omb::ombodefree);
  f.release(m);
}

TEST(RunStartTest, NoPoolGivesNoModel) {
  Front f(2);
  // Set only after Front has made the extension's pool, so the failure strikes the model's own
  // pool. The call with two zeros ends it.
  ombhost::hostfailpoolcreation(0, 1);
  EXPECT_EQ(omb::ombnewmodel(f.ext, f.inst), nullptr);
  ombhost::hostfailpoolcreation(0, 0);
}

// Every allocation of model creation is made to fail in turn (the n-th one
// alone): each gives a clean refusal, with nothing left behind in the
// extension's pool, no pool alive and no job pool asked for, until the first
// n beyond creation, which must give a whole model.
TEST(RunStartTest, EveryFailedAllocationRefusesTheModelCleanly) {
  Front f(2);
  auto* extpool = static_cast<omb::ZvPool*>(f.ext[9]);
  // Both counts are taken once Front is complete, so its own blocks and pools are part of the
  // baseline.
  const int64_t blocks = ombhost::hostpoolblocks(extpool);
  const int64_t pools = ombhost::hostlivepools();
  int refused = 0;
  // The bound only stops a runaway loop; the normal way out is the break at the first whole model.
  for (int64_t n = 0; n < 64; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    // Cleared on each turn, so that an empty name afterwards proves no job pool was asked for in
    // this attempt.
    f.jobpools.name.clear();
    ombhost::hostfailallocations(n, 1);
    OmbModel* m = omb::ombnewmodel(f.ext, f.inst);
    // Switched off before any check, because the checks and the clean-up may allocate too.
    ombhost::hostfailallocations(0, 0);
    if (m != nullptr) {
      // The failure fell beyond creation: the model is whole.
      ASSERT_NE(m->runopts, nullptr);
      ASSERT_NE(m->methodopts, nullptr);
      ASSERT_NE(m->solveopts, nullptr);
      ASSERT_NE(m->callbacks, nullptr);
      EXPECT_EQ(m->runopts->workers, f.run.workers);
      EXPECT_EQ(f.jobpools.name, "ombpuddle");
      f.release(m);
      // Front's release leaves the model record in the extension's pool. It is freed here so that
      // the block count can return to the baseline.
      omb::zvpoolfree(extpool, m);
      break;
    }
    ++refused;
    EXPECT_EQ(ombhost::hostpoolblocks(extpool), blocks);
    EXPECT_EQ(ombhost::hostlivepools(), pools);
    EXPECT_TRUE(f.jobpools.name.empty());
  }
  // The record, the three option copies and the callback table.
  EXPECT_GE(refused, 5);
  EXPECT_EQ(ombhost::hostpoolblocks(extpool), blocks);
}

TEST(RunStartTest, MessageObjectOfTheRun) {
  ombhost::hostrecordmessages(true);
  Front f(2);
  OmbModel* m = f.newmodel();
  // The object is both returned and stored in the model, and Front's release frees it through the
  // model, so the caller must not release it again.
  omb::ZvMessages* msgs = omb::ombnewmsgs(m);
  ASSERT_NE(msgs, nullptr);
  EXPECT_EQ(m->msgs, msgs);
  f.release(m);
  ombhost::hostrecordmessages(false);
}

// Each case goes through the same steps with one condition changed: mode, program step, compiler
// result or table sibling. Four workers give 2 x 2 = 4 tasks when solving and 1 x 1 x 4 = 4 when
// estimating, where there is one thread context as well.
TEST(RunStartTest, RunStartByModeWord) {
  struct Case {
    const char* name;
    uint32_t mode;
    uint8_t nostep;
    bool compiles;
    int64_t tasks, contexts;
    const char* runnote;  // the not-available text of the run driver
    bool tables;          // the instance holds the table sibling
  };
  const Case cases[] = {
      {"solving", 2, 0, true, 4, 0, "solve run driver", true},
      {"estimation", 1, 0, true, 4, 1, "estimation run driver", true},
      {"solving without the program step", 2, 1, true, 4, 0, "solve run driver", true},
      {"compiler gives no program", 2, 0, false, 4, 0, "solve run driver", true},
      {"no table sibling", 1, 0, true, 4, 1, "estimation run driver", false},
  };
  ombhost::hostrecordmessages(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ombhost::hostclearmessagerecords();
    Front f(c.mode, c.tables);
    f.run.noprogstep = c.nostep;
    // The scripted compiler is still opened once and still receives a full descriptor; it merely
    // returns null.
    if (!c.compiles) f.compiler.result = nullptr;
    OmbModel* m = f.newmodel();
    ASSERT_NE(m, nullptr);
    omb::ombnewmsgs(m);
    // The layout must be settled before run start, which sizes the task array and fills the
    // descriptor's task count from it.
    omb::ombtasklayout(m);
    omb::ombstartrun(m);

    ASSERT_EQ(omb::ombntasks(m), c.tasks);
    ASSERT_NE(m->tasks, nullptr);
    for (int64_t k = 0; k < c.tasks; ++k) EXPECT_EQ(m->tasks[k].model, m);
    if (c.contexts == 0) {
      EXPECT_EQ(m->ctxs, nullptr);
    } else {
      ASSERT_NE(m->ctxs, nullptr);
      EXPECT_EQ(m->ctxs[c.contexts - 1].model, nullptr);  // zero-filled, set up later
    }
    ASSERT_NE(m->solveblock, nullptr);
    EXPECT_EQ(static_cast<unsigned char*>(m->solveblock)[391], 0);

    // The compile descriptor.
    EXPECT_EQ(f.compiler.opens, 1);
    void* grammarword;
    // The descriptor was kept as raw bytes, so its fields are copied out by offset: the grammar
    // function at 0, the message object at 16, the 32-bit task count at 24 and the three compiler
    // words from 48 to 71.
    std::memcpy(&grammarword, f.compiler.desc, 8);
    EXPECT_EQ(grammarword, reinterpret_cast<void*>(&omb::ombgrammar));
    EXPECT_EQ(reinterpret_cast<void*>(f.compiler.grammar), reinterpret_cast<void*>(&omb::ombgrammar));
    void* msgsword;
    std::memcpy(&msgsword, f.compiler.desc + 16, 8);
    EXPECT_EQ(msgsword, m->msgs);
    int32_t ntasks;
    std::memcpy(&ntasks, f.compiler.desc + 24, 4);
    EXPECT_EQ(ntasks, c.tasks);
    uint64_t cw[3];
    std::memcpy(cw, f.compiler.desc + 48, 24);
    EXPECT_EQ(cw[0], 0x1111u);
    EXPECT_EQ(cw[2], 0x3333u);
    // The third compiler word travels twice, inside the descriptor and as an argument of its own.
    EXPECT_EQ(f.compiler.third, 0x3333u);
    // Samples the bytes around the set fields: 28 comes right after the task count, 72 right after
    // the compiler words and 119 is the last byte. Stray values there would mean a descriptor that
    // was not cleared first.
    for (int b : {8, 28, 32, 40, 72, 119}) EXPECT_EQ(f.compiler.desc[b], 0) << b;
    // The filler the compiler receives gives the grammar record.
    omb::OmbGrammar g;
    f.compiler.grammar(&g);
    EXPECT_EQ(g.nkeywords, 763);

    EXPECT_EQ(m->program, c.compiles ? &f.program : nullptr);
    const bool stepped = std::find(f.program.calls.begin(), f.program.calls.end(), "step") != f.program.calls.end();
    // The program step needs both a program and a noprogstep of 0.
    EXPECT_EQ(stepped, c.compiles && c.nostep == 0);
    // The output channel is open when the instance has the table sibling, the
    // item tree always; only a missing program raises the flag, and nothing
    // reports a missing part.
    EXPECT_EQ(m->tablechan != nullptr, c.tables);
    EXPECT_NE(m->itemtree, nullptr);
    EXPECT_EQ(f.errorflag, c.compiles ? 0 : 1);
    EXPECT_EQ(countmessages(m, 0x863fcf10u), 0);

    // The item slots work on the run's tree: slot 38 writes RangeInfo of a
    // group, slot 35 finds it by key and nothing under another number.
    using RangeInfo = int64_t (*)(OmbModel*, int32_t, double, double, const char*, int32_t);
    using FindItem = omb::OutItemList* (*)(OmbModel*, const char16_t*, const char*, int32_t);
    const auto rangeinfo = reinterpret_cast<RangeInfo>(omb::ombcallbackword(m->callbacks, 38));
    const auto finditem = reinterpret_cast<FindItem>(omb::ombcallbackword(m->callbacks, 35));
    // Asked for before it is written, so that the item found afterwards must come from the slot 38
    // call.
    EXPECT_EQ(finditem(m, u"RangeInfo", nullptr, 3), nullptr);
    EXPECT_EQ(rangeinfo(m, 3, 1.5, 9.25, "DATE", 7), 0);
    const omb::OutItemList* item = finditem(m, u"RangeInfo", nullptr, 3);
    ASSERT_NE(item, nullptr);
    // Three entries, in the order name, first value, last value.
    ASSERT_EQ(item->count, 3);
    const auto* entries = static_cast<const omb::OutItemEntry*>(item->entries);
    // The text is built from the stored length, so the check does not depend on a closing zero
    // byte.
    EXPECT_EQ(std::string(static_cast<const char*>(entries[0].value), entries[0].length), "DATE");
    EXPECT_EQ(*static_cast<const double*>(entries[1].value), 1.5);
    EXPECT_EQ(*static_cast<const double*>(entries[2].value), 9.25);
    EXPECT_EQ(finditem(m, u"RangeInfo", nullptr, 4), nullptr);
    // Using the item slots must leave the error flag as run start left it.
    EXPECT_EQ(f.errorflag, c.compiles ? 0 : 1);

    for (void* t : m->timers) {
      ASSERT_NE(t, nullptr);
      // Timer words: clock, seconds, tag, microseconds, tag.
      const auto* timer = static_cast<const uint64_t*>(t);
      EXPECT_EQ(timer[0], reinterpret_cast<uint64_t>(f.clock));
      EXPECT_EQ(timer[2], 3157u);
      EXPECT_EQ(timer[4], 3157u);
    }
    // Estimation runs observations through the estimation engine's task
    // body; the drivers not built yet say so plainly.
    ombhost::hostclearmessagerecords();
    ASSERT_NE(m->rundriver, nullptr);
    ASSERT_NE(m->taskbody, nullptr);
    ASSERT_NE(m->finishdriver, nullptr);
    if (c.mode == 1) {
      EXPECT_EQ(m->rundriver, &omb::fitrun);
      EXPECT_EQ(m->taskbody, &omb::fitobsexec);
      EXPECT_EQ(m->finishdriver, &omb::fitfinish);
    } else {
      EXPECT_EQ(m->rundriver, &omb::simsolverun);
      EXPECT_EQ(m->taskbody, &omb::simsolveobs);
      EXPECT_EQ(m->finishdriver, &omb::simsolvefinish);
    }
    f.release(m);
  }
  ombhost::hostrecordmessages(false);
}

// The registry has 13 entries whatever the program knows. A variable that the program lacks keeps
// its position, slot and width, and only its symbol is null, so the fixed positions in the run
// options can be used without searching.
TEST(RunStartTest, RegistryPositionsAndSlots) {
  struct Case {
    const char* name;
    std::vector<std::string> known;
  };
  const Case cases[] = {
      {"program knows every variable",
       {"_ITER_", "_FITER_", "_SITER_", "_OBS_", "_NUSED_", "_NMISS_", "_WEIGHT_", "_REP_", "_LAG_", "_METHOD_",
        "_MODE_", "__seidel", "_SIMITER_"}},
      {"program knows two", {"_OBS_", "_SIMITER_"}},
      {"program knows none", {}},
  };
  // The index here is the registry position and the number is the slot. The slots run from 32 to
  // 128 in steps of 8 but not in registry order: _FITER_ at 48 comes before _SITER_ at 40, and
  // _SIMITER_, the last entry, has 104, between _LAG_ and _METHOD_.
  const std::pair<const char*, size_t> expect[13] = {
      {"_ITER_", 32}, {"_FITER_", 48}, {"_SITER_", 40},  {"_OBS_", 56},     {"_NUSED_", 64},
      {"_NMISS_", 72}, {"_WEIGHT_", 80}, {"_REP_", 88},  {"_LAG_", 96},     {"_METHOD_", 112},
      {"_MODE_", 120}, {"__seidel", 128}, {"_SIMITER_", 104},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Front f(2);
    for (const std::string& name : c.known) {
      FakeSymbol& s = f.program.symbols[name];
      // Points at the map's own key, which lives as long as the symbol does.
      s.name = f.program.symbols.find(name)->first.c_str();
    }
    OmbModel* m = f.newmodel();
    // Set by hand, since this test skips run start and the registry looks its symbols up in the
    // model's program.
    m->program = &f.program;
    omb::ombspecvars(m);
    const omb::OmbRunOptions* r = m->runopts;
    EXPECT_EQ(r->regcount, 13);
    EXPECT_EQ(r->regobs, 3);
    EXPECT_EQ(r->reglag, 8);
    EXPECT_EQ(r->regweight, 6);
    EXPECT_EQ(r->regseidel, 11);
    EXPECT_EQ(r->regsimiter, 12);
    ASSERT_NE(r->registry, nullptr);
    for (int i = 0; i < 13; ++i) {
      SCOPED_TRACE(expect[i].first);
      const omb::OmbRegEntry* e = r->registry[i];
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->slot, expect[i].second);
      EXPECT_EQ(e->width, 8u);
      const bool known = std::find(c.known.begin(), c.known.end(), expect[i].first) != c.known.end();
      // The map is indexed only for known names; the operator would otherwise add the missing
      // symbol to the program.
      EXPECT_EQ(e->symbol, known ? static_cast<void*>(&f.program.symbols[expect[i].first]) : nullptr);
    }
    // The host's record is untouched: the registry lives in the model's copy.
    EXPECT_EQ(f.run.regcount, 0);
    f.release(m);
  }
}

// Marking sends the five name lists, passes an option code and then leaves marks on symbols. The
// code is 10, or 20010 when the program has variables beginning with DERT, and it is negated for
// solving. A failure gives result 1 and raises the error flag, whatever value the program
// returned: an option result of 5 still comes back as 1.
TEST(RunStartTest, MarkSymbolsOptionCodesAndMarks) {
  struct Case {
    const char* name;
    uint32_t mode;
    bool dert;
    int failadd;
    int64_t optionresult;
    int32_t code;     // 0: the option is not passed
    int64_t result;
    int64_t flag;
  };
  const Case cases[] = {
      {"estimation, no derivative variables", 1, false, -1, 0, 10, 0, 0},
      {"solving, no derivative variables", 2, false, -1, 0, -10, 0, 0},
      {"estimation with derivative variables", 1, true, -1, 0, 20010, 0, 0},
      {"solving with derivative variables", 2, true, -1, 0, -20010, 0, 0},
      {"a name-list add fails", 1, false, 1, 0, 0, 1, 1},
      {"the option code fails", 1, false, -1, 5, 10, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ombhost::hostrecordmessages(true);
    Front f(c.mode);
    f.program.failadd = c.failadd;
    f.program.optionresult = c.optionresult;
    for (const char* name : {"A", "B", "C", "D", "E"}) f.program.symbols[name].name = name;
    if (c.dert) {
      f.program.symbols["DERT.y1"].name = "DERT.y1";
      f.program.symbols["DERT.y2"].name = "DERT.y2";
    }
    FakeSymbol& b = f.program.symbols["B"];
    // Both bits are set at once, so this case shows their joint effect on D: 0x20 in byte 25 and
    // 0x02 in byte 26.
    flagbyte(b, 25) = 0x40 | 0x80;  // its dependents get both marks
    f.program.dependents["B"] = {&f.program.symbols["D"], &f.program.symbols["E"]};
    // C is listed too but has neither bit, which makes A the counterexample for the dependents of
    // B.
    f.program.dependents["C"] = {&f.program.symbols["A"]};
    OmbModel* m = f.newmodel();
    m->program = &f.program;
    // Each list ends in a name the program does not have. The lookup returns null for it, and
    // marking has to pass over it without failing.
    char* first[] = {const_cast<char*>("A"), const_cast<char*>("nosuch")};
    char* second[] = {const_cast<char*>("B"), const_cast<char*>("C"), const_cast<char*>("missing")};
    EXPECT_EQ(omb::ombmarksyms(m, 2, first, 3, second), c.result);
    EXPECT_EQ(f.errorflag, c.flag);

    // The five name lists went to the program in order, until a failure.
    std::vector<std::string> expectcalls = {"begin 0", "add Y", "add X", "end", "begin 1", "end", "begin 2", "end",
                                            "begin 3", "end", "begin 4", "end"};
    // The stop is immediate: the list being filled is not closed with "end" and the later lists
    // are never begun.
    if (c.failadd == 1) expectcalls = {"begin 0", "add Y", "add X"};
    if (c.code != 0) expectcalls.push_back("option");
    EXPECT_EQ(f.program.calls, expectcalls);
    EXPECT_EQ(f.program.optioncode, c.code);
    if (c.code == 0) {
      f.release(m);
      ombhost::hostrecordmessages(false);
      continue;
    }
    EXPECT_EQ(f.program.optionmode, c.mode);
    // This and the checks below hold for the refused option code as well: the derivative list is
    // still given back and the marks are still set.
    EXPECT_EQ(f.program.listsfreed, 1);
    // Only the two DERT symbols have their kind set; without them no symbol does.
    EXPECT_EQ(f.program.kinds.size(), c.dert ? 2u : 0u);
    for (const auto& [sym, kind] : f.program.kinds) EXPECT_EQ(kind, 5);
    // The first list gives A its 0x10. D and E are in neither list and get their marks only as
    // dependents of B.
    EXPECT_EQ(flagbyte(f.program.symbols["A"], 25), 0x10);
    EXPECT_EQ(flagbyte(f.program.symbols["D"], 25), 0x20);
    EXPECT_EQ(flagbyte(f.program.symbols["D"], 26), 0x02);
    EXPECT_EQ(flagbyte(f.program.symbols["E"], 25), 0x20);
    // C carries neither mark bit, so its dependent A keeps only its own listed mark.
    EXPECT_EQ(flagbyte(f.program.symbols["C"], 25), 0);
    f.release(m);
    ombhost::hostrecordmessages(false);
  }
}

// Drives the model through its callback slots alone, in the order layout, messages, run start,
// registry, marking. Each cast must repeat the real signature, as the table itself stores untyped
// words.
TEST(RunStartTest, FrontEndOrderThroughTheCallbackTable) {
  ombhost::hostrecordmessages(true);
  Front f(2);
  f.program.symbols["_OBS_"].name = "_OBS_";
  OmbModel* m = f.newmodel();
  ASSERT_NE(m, nullptr);
  const omb::OmbCallbacks* cb = m->callbacks;
  using Layout = void (*)(OmbModel*);
  using Msgs = omb::ZvMessages* (*)(OmbModel*);
  using Start = void (*)(OmbModel*);
  using SpecVars = void (*)(OmbModel*);
  using Mark = int64_t (*)(OmbModel*, int32_t, char**, int32_t, char**);
  reinterpret_cast<Layout>(omb::ombcallbackword(cb, 20))(m);
  omb::ZvMessages* msgs = reinterpret_cast<Msgs>(omb::ombcallbackword(cb, 37))(m);
  EXPECT_EQ(m->msgs, msgs);
  reinterpret_cast<Start>(omb::ombcallbackword(cb, 1))(m);
  EXPECT_EQ(m->program, &f.program);
  reinterpret_cast<SpecVars>(omb::ombcallbackword(cb, 36))(m);
  // Position 3 is where the registry keeps _OBS_, and its symbol comes from the program that run
  // start has just opened.
  EXPECT_EQ(m->runopts->registry[3]->symbol, &f.program.symbols["_OBS_"]);
  // Run start left the channel open and the error flag down.
  EXPECT_NE(m->tablechan, nullptr);
  EXPECT_EQ(f.errorflag, 0);
  // With the error flag up, marking stops after the name lists.
  f.errorflag = 1;
  // Empty lists may be passed as a count of 0 with null arrays.
  EXPECT_NE(reinterpret_cast<Mark>(omb::ombcallbackword(cb, 0))(m, 0, nullptr, 0, nullptr), 0);
  EXPECT_EQ(f.program.optioncode, 0);
  f.errorflag = 0;
  // Once the flag is down the same call can be repeated and goes through. Solving without
  // derivative variables gives the code -10.
  EXPECT_EQ(reinterpret_cast<Mark>(omb::ombcallbackword(cb, 0))(m, 0, nullptr, 0, nullptr), 0);
  EXPECT_EQ(f.program.optioncode, -10);
  // The layout note went out on the run's message object before run start.
  f.release(m);
  ombhost::hostrecordmessages(false);
}

TEST(RunStartTest, LayoutNoteCarriesTheTaskCount) {
  ombhost::hostrecordmessages(true);
  for (uint32_t mode : {1u, 2u}) {
    SCOPED_TRACE(mode);
    Front f(mode);
    OmbModel* m = f.newmodel();
    omb::ombnewmsgs(m);
    omb::ombtasklayout(m);
    const auto recs = ombhost::hostmessagerecords(static_cast<omb::ZvMessages*>(m->msgs));
    ASSERT_EQ(recs.size(), 1u);
    // The mode picks the message number, while the insert is the task count in both: 2 x 2 and 1 x
    // 1 x 4 are each written as "4".
    EXPECT_EQ(recs[0].number, mode == 1 ? 0x863fcb76u : 0x863fcb75u);
    EXPECT_EQ(recs[0].level, 2);
    EXPECT_EQ(recs[0].inserts, std::vector<std::string>{"4"});
    f.release(m);
  }
  ombhost::hostrecordmessages(false);
}

TEST(RunStartTest, TaskFunctionsByMethodCode) {
  ombhost::hostrecordmessages(true);
  Front f(1);
  OmbModel* m = f.newmodel();
  omb::ombnewmsgs(m);
  // A zeroed context with only its model set is enough for choosing the functions.
  omb::OmbThreadCtx ctx{};
  ctx.model = m;
  for (uint32_t code : {0u, 1u, 3u, 4u, 5u}) {
    SCOPED_TRACE(code);
    ombhost::hostclearmessagerecords();
    omb::ombsettaskfns(&ctx, code);
    // The code is stored in the context, and it alone tells the methods apart here, because the
    // three functions are the same for each code tried.
    EXPECT_EQ(ctx.methodcode, code);
    // Every method runs the estimation engine's passes; the random-effects
    // objective walks its subjects outside them.
    EXPECT_EQ(ctx.passbegin, &omb::fitpassbegin);
    EXPECT_EQ(ctx.taskbody, &omb::fittaskloop);
    EXPECT_EQ(ctx.passend, &omb::fitpassend);
  }
  f.release(m);
  ombhost::hostrecordmessages(false);
}

}  // namespace
