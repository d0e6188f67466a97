// The program's method table as the library calls it: symbol look-ups,
// lists, program-level values, instances, save and restore, concurrency, and
// the compiler sibling opened the way run start opens it.
#include <algorithm>
#include <thread>

#include "harness.h"
#include "hostrt.h"
#include "omb_grammar.h"

using kelpixtest::kMiss;
using kelpixtest::missing;
using kelpixtest::Prog;

namespace omb {
// Compiles short sources and calls the resulting program's methods, either as typed members or by
// word index into the table, comparing the answers with values worked out by hand. Symbols are
// identified by pointer, so finding or creating one twice must give the same address. Lists filled
// by a program go back to that program's freelist, while symbols stay with the program. Tests that
// run observations keep the order reset, inputs, run, because a reset can overwrite inputs with
// program-level values. Message checks share the host's recorder, which has to be switched on
// first and cleared before a new probe.
OmbGrammar* ombgrammar(OmbGrammar* grammar);
}

namespace {

// Copies the texts by their stored length, so the result needs no terminator and stays valid after
// the list is freed. Order and duplicates are kept, which lets callers check both.
std::vector<std::string> names(const omb::ZvSymList& l) {
  std::vector<std::string> out;
  for (uint32_t k = 0; k < l.count; ++k) out.emplace_back(l.items[k]->name, l.items[k]->namelen);
  return out;
}

TEST(CompilerMethods, SymbolLookups) {
  Prog prog("y = a * x; RESID.z = z - b; DERT.s = -k * s; PARMS a 1 b 2 k 0.5;");
  ASSERT_TRUE(prog.ok()) << prog.errors();
  omb::ZvProgram* p = prog.p();
  struct Look {
    const char* name;
    bool found;
    char cls;
  };
  // The plain assignment to y must also yield PRED.Y, RESID.Y and ACTUAL.Y, and look-ups ignore
  // case. The literal 0 is expected although the source never writes it. In the rows that are not
  // found, the class is a filler that is not compared.
  const Look looks[] = {{"Y", true, 'v'},       {"y", true, 'v'},      {"PRED.Y", true, 'v'}, {"resid.y", true, 'v'},
                        {"ACTUAL.Y", true, 'v'}, {"0", true, 'l'},      {"1", true, 'l'},      {"DERT.S", true, 'v'},
                        {"NOPE", false, 0},      {"RESID.Q", false, 0}};
  for (const Look& l : looks) {
    SCOPED_TRACE(l.name);
    omb::ZvSymbol* s = p->find(p, l.name, static_cast<int64_t>(std::strlen(l.name)), 0);
    ASSERT_EQ(s != nullptr, l.found);
    if (s != nullptr) {
      EXPECT_EQ(s->cls, l.cls);
    }
  }
  // prefix + name
  EXPECT_EQ(p->findprefixed(p, "RESID.", 6, "Z", 1, 0), prog.sym("RESID.Z"));
  // Z exists, but the source never uses it with EQ., so a known name after the prefix is not
  // enough.
  EXPECT_EQ(p->findprefixed(p, "EQ.", 3, "Z", 1, 0), nullptr);
  // the constants hold their values in every instance
  EXPECT_EQ(*p->address(p, prog.sym("1"), prog.inst(), 0), 1.0);
  // The constant is added after the constructor has already reset the instance, so reading -1.0
  // through its address shows that late constants reach an instance already in use.
  omb::ZvSymbol* minus1 = p->constant(p, "-1", 2, -1.0);
  ASSERT_NE(minus1, nullptr);
  EXPECT_EQ(minus1->cls, 'l');
  EXPECT_EQ(*p->address(p, minus1, prog.inst(), 0), -1.0);
  EXPECT_EQ(p->constant(p, "-1", 2, -1.0), minus1);
  // next walks every symbol once, in a stable order
  std::vector<omb::ZvSymbol*> walk;
  // Null starts the walk and null ends it; otherwise the previous symbol is the cursor.
  for (omb::ZvSymbol* s = p->next(p, nullptr); s != nullptr; s = p->next(p, s)) walk.push_back(s);
  std::vector<omb::ZvSymbol*> again;
  for (omb::ZvSymbol* s = p->next(p, nullptr); s != nullptr; s = p->next(p, s)) again.push_back(s);
  EXPECT_EQ(walk, again);
  EXPECT_NE(std::find(walk.begin(), walk.end(), prog.sym("DERT.S")), walk.end());
  // Sorting a copy by address brings any repeated symbol next to its twin, where adjacent_find
  // sees it. The walk itself keeps its order.
  std::vector<omb::ZvSymbol*> sorted = walk;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  // create: find-or-create, class and type letters in either order
  omb::ZvSymbol* t1 = p->create(p, "TIME", 4, 'v', 'n');
  omb::ZvSymbol* t2 = p->create(p, "TIME", 4, 'n', 'v');
  EXPECT_EQ(t1, t2);
  // A symbol created after the instance must still get a value address in it.
  omb::ZvSymbol* tmp = p->create(p, "Bound1", 6, 'n', 't');
  EXPECT_EQ(tmp->cls, 't');
  EXPECT_EQ(tmp->type, 'n');
  EXPECT_NE(p->address(p, tmp, prog.inst(), 0), nullptr);
  EXPECT_EQ(p->create(p, "Y", 1, 'v', 'n'), prog.sym("Y"));
}

TEST(CompilerMethods, CollectByPrefixKindAndSelector) {
  Prog prog("y = a * x; w = b; H.y = c; DERT.s = -s; DERT.u = u;");
  ASSERT_TRUE(prog.ok()) << prog.errors();
  omb::ZvProgram* p = prog.p();
  omb::ZvSymList l{};
  p->collectprefix(p, &l, "DERT", 4);
  EXPECT_EQ(names(l), (std::vector<std::string>{"DERT.S", "DERT.U"}));
  p->freelist(p, &l);
  // Freeing must leave the record empty, because the same list is filled again below without
  // another initlist.
  EXPECT_EQ(l.count, 0u);
  EXPECT_EQ(l.items, nullptr);
  // the run start sets kind 5 symbol-first
  using SetKind = int64_t (*)(void*, int64_t);
  // The typed member takes the program first, so this form, with the symbol in the first argument
  // and the kind in the second, is called through the table word. The reads below also use both
  // argument orders, and both must reach the same stored kind.
  auto setkind = reinterpret_cast<SetKind>(reinterpret_cast<void**>(p)[omb::kProgKindSet]);
  setkind(prog.sym("DERT.S"), 5);
  p->kindset(p, reinterpret_cast<uint64_t>(prog.sym("A")), 20);
  EXPECT_EQ(p->kindget(prog.sym("DERT.S"), 0, 0), 5);
  EXPECT_EQ(p->kindget(p, reinterpret_cast<uint64_t>(prog.sym("A")), 0), 20);
  p->collectkind(p, &l, 20, -1);
  EXPECT_EQ(names(l), (std::vector<std::string>{"A"}));
  p->freelist(p, &l);
  // Here the number is a selector, not a kind: both DERT symbols come back although the test gave
  // kind 5 to DERT.S alone.
  p->collect(p, &l, 19);
  EXPECT_EQ(names(l), (std::vector<std::string>{"DERT.S", "DERT.U"}));
  p->freelist(p, &l);
  p->roleset(prog.sym("W"), 3, 0);
  EXPECT_EQ(p->roleget(p, reinterpret_cast<uint64_t>(prog.sym("W")), 0), 3);
  // partners of derivative statements
  EXPECT_EQ(p->partner(prog.sym("DERT.S"), 0, 0), prog.sym("S"));
  EXPECT_EQ(p->partner(prog.sym("S"), 0, 0), prog.sym("DERT.S"));
}

TEST(CompilerMethods, ListOperations) {
  Prog prog("a = 1; b = 2; c = 3; d = LAG3(a) + LAG(b);");
  ASSERT_TRUE(prog.ok()) << prog.errors();
  omb::ZvProgram* p = prog.p();
  omb::ZvSymbol *a = prog.sym("A"), *b = prog.sym("B"), *c = prog.sym("C"), *d = prog.sym("D");
  omb::ZvSymList l{};
  // The 2 given here is no limit: the list grows to six entries below.
  p->initlist(p, &l, 2);
  p->append(p, &l, a);
  p->append(p, &l, b);
  p->append(p, &l, a);  // append keeps duplicates
  // A is already present, so this adds nothing, and the next call adds C once.
  p->appendunique(p, &l, a);
  p->appendunique(p, &l, c);
  EXPECT_EQ(names(l), (std::vector<std::string>{"A", "B", "A", "C"}));
  omb::ZvSymbol* more[] = {d, b};
  // Appending an array does not look for duplicates: B enters a second time, giving A, B, A, C, D,
  // B.
  p->appendarray(p, &l, 2, more);
  EXPECT_EQ(l.count, 6u);
  // difference keeps the order; may write over its own list
  omb::ZvSymList out{};
  omb::ZvSymbol* drop[] = {a};
  // Every occurrence of a dropped symbol goes, while duplicates of the others stay: both A entries
  // vanish and both B entries remain.
  p->difference(p, &l, 1, drop, &out);
  EXPECT_EQ(names(out), (std::vector<std::string>{"B", "C", "D", "B"}));
  omb::ZvSymbol* drop2[] = {b, d};
  // Input and output are the same list here, so the method must not lose entries it has yet to
  // read. B, C, D, B without B and D leaves C.
  p->difference(p, &out, 2, drop2, &out);
  EXPECT_EQ(names(out), (std::vector<std::string>{"C"}));
  // copy is independent
  omb::ZvSymList copy{};
  p->copylist(p, &l, &copy);
  // The original grows to seven entries after the copy, which must stay at six and have its own
  // storage.
  p->append(p, &l, c);
  EXPECT_EQ(copy.count, 6u);
  EXPECT_NE(copy.items, l.items);
  // largest lag of the defining expressions
  int32_t lag1 = -1, lag2 = -1;
  // A zeroed record is a valid empty list, so append works without initlist.
  omb::ZvSymList only_d{};
  p->append(p, &only_d, d);
  // D uses LAG3(a) and LAG(b), so the larger of 3 and 1 is returned. C is a plain constant and
  // gives 0 below.
  EXPECT_EQ(p->largestlag(p, &only_d, &lag1, &lag2), 3);
  EXPECT_EQ(lag1, 3);
  omb::ZvSymList only_c{};
  p->append(p, &only_c, c);
  EXPECT_EQ(p->largestlag(p, &only_c, &lag1, &lag2), 0);
  for (omb::ZvSymList* x : {&l, &out, &copy, &only_d, &only_c}) p->freelist(p, x);
  // numbered names: at most ten characters
  char buf[11];
  EXPECT_EQ(p->numberedname(p, buf, "Test", 4, 0, 1), 5);
  EXPECT_STREQ(buf, "Test0");
  EXPECT_EQ(p->numberedname(p, buf, "Proj", 4, 12, 3), 7);
  EXPECT_STREQ(buf, "Proj012");
  EXPECT_LT(p->numberedname(p, buf, "Bound", 5, 1234567, 1), 0);
}

TEST(CompilerMethods, ProgramLevelValuesAndDependencies) {
  Prog prog("PARMS a 1.5 b 2 TO 4 BY 1; y = a + b * x; u = LAG(y); v = u + 1; ENDOGENOUS y; EXOGENOUS x;");
  ASSERT_TRUE(prog.ok()) << prog.errors();
  omb::ZvProgram* p = prog.p();
  double* vals = nullptr;
  uint32_t n = 0;
  p->values(p, prog.sym("A"), &vals, &n);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(vals[0], 1.5);
  p->values(p, prog.sym("B"), &vals, &n);
  // The range 2 TO 4 BY 1 is expanded into the values 2, 3 and 4.
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(std::vector<double>(vals, vals + 3), (std::vector<double>{2, 3, 4}));
  p->values(p, prog.sym("X"), &vals, &n);
  EXPECT_EQ(n, 0u);
  // instances start from the program-level values at a full reset
  EXPECT_EQ(prog.get("A"), 1.5);
  // by reference: an instance takes the current value at each reset
  double mse = 4.0;
  // The program keeps the address of mse, not its value. Assigning 9.0 below therefore reaches X
  // at the next observation's reset without another setvalue, and PRED.Y becomes 1.5 + 2 * 9 =
  // 19.5.
  p->setvalue(p, prog.sym("X"), &mse, 1);
  prog.obs({});
  EXPECT_EQ(prog.get("X"), 4.0);
  mse = 9.0;
  // X is left out of the inputs on purpose: an input written after the reset would hide the value
  // taken by reference.
  prog.obs({{"A", 1.5}, {"B", 2}});
  EXPECT_EQ(prog.get("PRED.Y"), 1.5 + 2 * 9.0);
  // Ends the reference to mse, a local variable, before the later resets.
  p->setvalue(p, prog.sym("X"), nullptr, 0);
  // value records
  omb::ZvValueRecord* rec = p->valuerecord(prog.sym("A"), 0, 0);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->value, 1.5);
  omb::ZvValueRecord mine{};
  mine.value = 7.0;
  // The record is registered by pointer: valuerecord then returns this very object, and the next
  // full reset places its 7.0 over the earlier 1.5.
  p->registervalue(p, reinterpret_cast<uint64_t>(prog.sym("A")), reinterpret_cast<uint64_t>(&mine));
  EXPECT_EQ(p->valuerecord(p, reinterpret_cast<uint64_t>(prog.sym("A")), 0), &mine);
  prog.fullreset();
  EXPECT_EQ(prog.get("A"), 7.0);
  EXPECT_EQ(p->valuerecord(prog.sym("X"), 0, 0), nullptr);
  // roles from the declarations
  EXPECT_EQ(p->roleget(prog.sym("Y"), 0, 0), 3);
  EXPECT_EQ(p->roleget(prog.sym("X"), 0, 0), 2);
  // dependencies: current and lagged, direct and through assignments
  struct Dep {
    const char* f;
    const char* s;
    int order;
    int transitive;
    bool expect;
  };
  // Order 0 asks for current and 1 for lagged dependence; transitive follows the assignments. V
  // names only U in its own expression, so V on A is false directly but true through U and Y. V
  // reaches Y with order 1 because U takes LAG(y). PRED.Y on V is false, since the dependence runs
  // the other way.
  const Dep deps[] = {{"RESID.Y", "A", 0, 1, true},  {"RESID.Y", "ACTUAL.Y", 0, 1, true}, {"U", "Y", 1, 0, true},
                      {"V", "A", 0, 1, true},        {"V", "A", 0, 0, false},             {"V", "Y", 1, 1, true},
                      {"PRED.Y", "V", 0, 1, false}};
  for (const Dep& dp : deps) {
    SCOPED_TRACE(std::string(dp.f) + " on " + dp.s);
    EXPECT_EQ(p->depends(p, prog.sym(dp.f), prog.sym(dp.s), dp.order, dp.transitive) != 0, dp.expect);
  }
  // related symbols of an equation
  std::vector<std::string> rel;
  // The previous result is passed back as the cursor, starting from null. The names are sorted
  // afterwards because the order of the walk is not part of what is tested.
  for (omb::ZvSymbol* r = p->nextrelated(p, prog.sym("RESID.Y"), nullptr, 0, 1); r != nullptr;
       r = p->nextrelated(p, prog.sym("RESID.Y"), r, 0, 1))
    rel.emplace_back(r->name);
  std::sort(rel.begin(), rel.end());
  EXPECT_EQ(rel, (std::vector<std::string>{"A", "ACTUAL.Y", "B", "X"}));
  // Despite its name the method returns a count, here the four symbols just listed. X is an input
  // that no statement defines, so it has none.
  EXPECT_EQ(p->anyrelated(p, prog.sym("RESID.Y"), 0, 1, 0), 4);
  EXPECT_EQ(p->anyrelated(p, prog.sym("X"), 0, 1, 0), 0);
}

TEST(CompilerMethods, ArrayElements) {
  Prog prog("ARRAY v[3] p q r; s = v[1];");
  ASSERT_TRUE(prog.ok()) << prog.errors();
  omb::ZvProgram* p = prog.p();
  omb::ZvSymbol* v = prog.sym("V");
  EXPECT_EQ(v->arraykind, 'a');
  omb::ZvArrayRecord* rec = p->elements(p, v, prog.inst(), 0);
  ASSERT_NE(rec, nullptr);
  ASSERT_EQ(rec->count, 3u);
  // The record counts from 0 while source subscripts count from 1, so elements[1] is Q, which the
  // source calls v[2].
  EXPECT_EQ(rec->elements[1], prog.sym("Q"));
  EXPECT_EQ(p->elements(p, prog.sym("S"), prog.inst(), 0), nullptr);
}

TEST(CompilerMethods, SaveAndRestoreAnInstance) {
  Prog prog("RETAIN s 0; s = s + x; l = LAG(x); r = URAND(1);");
  ASSERT_TRUE(prog.ok()) << prog.errors();
  omb::ZvProgram* p = prog.p();
  EXPECT_EQ(p->query(p, 'g'), 1);
  prog.obs({{"X", 1}});
  prog.obs({{"X", 2}});
  omb::ZvStateRecord rec{};
  rec.task = 0;
  // At this point s is 1 + 2 = 3 and the lag queue holds 2. The next observation with X = 10 must
  // give S = 13 and L = 2, both now and when replayed after the restore.
  void* state = p->save(p, &rec, 3);
  ASSERT_NE(state, nullptr);
  prog.obs({{"X", 10}});
  const double s1 = prog.get("S"), l1 = prog.get("L"), r1 = prog.get("R");
  // Moves the instance well past the saved point, to S = 33, so that the restore has real changes
  // to undo.
  prog.obs({{"X", 20}});
  EXPECT_EQ(prog.get("S"), 33);
  ASSERT_EQ(p->restore(p, &rec, state), 0);
  prog.obs({{"X", 10}});
  EXPECT_EQ(prog.get("S"), s1);
  EXPECT_EQ(prog.get("L"), l1);
  EXPECT_EQ(prog.get("R"), r1);  // the random stream is part of the state
  EXPECT_EQ(s1, 13);
  EXPECT_EQ(l1, 2);
  // The saved state outlives the restore and has to be freed by the caller.
  p->freestate(p, state);
}

// Many instances run at once on several threads; each must give exactly the
// sequence a single instance gives.
TEST(CompilerMethods, ConcurrentInstances) {
  constexpr int kTasks = 16;
  constexpr int kObs = 2000;
  const char* src = "RETAIN acc 0; y = a * EXP(-b * x) + LAG(x); acc = acc + y; IF MOD(x, 97) = 0 THEN DELETE;";
  Prog prog(src, kTasks);
  ASSERT_TRUE(prog.ok()) << prog.errors();
  Prog single(src, 1);
  std::vector<std::vector<double>> expected(kTasks);
  for (int t = 0; t < kTasks; ++t) {
    // One instance serves for all the reference sequences, so the retained sum and the lag queue
    // must start afresh for each task.
    single.fullreset();
    for (int i = 0; i < kObs; ++i) {
      // A differs by task, so values leaking between instances would change the sums and show up
      // as mismatches.
      single.obs({{"A", 1.0 + t}, {"B", 0.01}, {"X", static_cast<double>(i)}});
      expected[t].push_back(single.get("ACC"));
    }
  }
  // value addresses resolved once, before the threads start
  std::vector<std::array<double*, 4>> slots(kTasks);
  // Look-ups by name and their test assertions stay out of the threads, which then use only these
  // pointers.
  for (int t = 0; t < kTasks; ++t)
    slots[t] = {prog.addr("A", t), prog.addr("B", t), prog.addr("X", t), prog.addr("ACC", t)};
  // One counter per task: a thread writes only the counters of its own tasks, so no lock is
  // needed, and they are read after the join.
  std::vector<int> mismatches(kTasks, 0);
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      // Thread w takes tasks w, w + 4, w + 8 and w + 12, so no instance is ever run by two
      // threads.
      for (int t = w; t < kTasks; t += 4) {
        omb::ZvProgram* p = prog.p();
        omb::ZvResetRecord full{};
        full.full = 1;
        full.restart = 1;
        p->reset(p, t, &full);
        for (int i = 0; i < kObs; ++i) {
          omb::ZvResetRecord r{};
          p->reset(p, t, &r);
          *slots[t][0] = 1.0 + t;
          *slots[t][1] = 0.01;
          *slots[t][2] = i;
          omb::FitExecRequest req{};
          req.task = static_cast<uint32_t>(t);
          req.count = 1;
          p->run(p, &req);
          // Comparing bits demands an exact match and also works for missing values, which are
          // NaNs and would never compare equal as doubles.
          if (kelpixtest::bits(*slots[t][3]) != kelpixtest::bits(expected[t][i])) ++mismatches[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kTasks; ++t) EXPECT_EQ(mismatches[t], 0) << "task " << t;
}

// The compiler sibling through the host, called the way run start calls it.
TEST(CompilerMethods, OpenedThroughTheSiblingAsRunStartDoes) {
  ombhost::hostrecordmessages(true);
  omb::ZvHost* host = ombhost::hosttable();
  ASSERT_TRUE(ombhost::hostsiblingbuilt("kelpix"));
  omb::ZvSibling* sib = omb::zvloadsibling(host, u"kelpix", 6);
  ASSERT_NE(sib, nullptr);
  const std::string src = "y = a + b * x; DERT.s = -s; ARRAY v[2] x z;";
  // The words carry the address and length of the source text, not a copy, so src has to stay
  // alive while the program is being opened.
  uint64_t words[3] = {reinterpret_cast<uint64_t>(src.data()), src.size(), 0};
  omb::ZvCompileDesc desc{};
  desc.grammar = &omb::ombgrammar;
  desc.messages = host->defaultmessages;
  desc.ntasks = 3;
  std::memcpy(desc.compilerwords, words, sizeof words);
  // Raw calls through the words, with the signatures of the caller.
  using Open = void* (*)(void*, const void*, uint64_t, omb::OmbGrammar* (*)(omb::OmbGrammar*));
  // The sibling is read as an array of function pointers: word 24 opens a program and word 25,
  // used further down, closes it.
  void* program = reinterpret_cast<Open>(reinterpret_cast<void**>(sib)[24])(sib, &desc, words[2], &omb::ombgrammar);
  ASSERT_NE(program, nullptr);
  void** w = static_cast<void**>(program);
  using ListBegin = int64_t (*)(void*, int64_t);
  using ListAdd = int64_t (*)(void*, const char*, int64_t);
  using ListEnd = int64_t (*)(void*);
  // A name list is begun, filled and ended in that order, once for each list number from 0 to 4;
  // list 1 gets Y and the others X.
  for (int list = 0; list < 5; ++list) {
    EXPECT_EQ(reinterpret_cast<ListBegin>(w[5])(program, list), 0);
    EXPECT_EQ(reinterpret_cast<ListAdd>(w[6])(program, list == 1 ? "Y" : "X", 1), 0);
    EXPECT_EQ(reinterpret_cast<ListEnd>(w[13])(program), 0);
  }
  // Repeats the memory layout of the program's symbol list, because the raw call fills it in
  // place.
  struct SymList {
    uint32_t count;
    void** symbols;
    uint64_t word;
  } dert{};
  using Collect = int64_t (*)(void*, SymList*, const char*, int64_t);
  reinterpret_cast<Collect>(w[106])(program, &dert, "DERT", 4);
  ASSERT_EQ(dert.count, 1u);
  using SetKind = int64_t (*)(void*, int64_t);
  reinterpret_cast<SetKind>(w[121])(dert.symbols[0], 5);
  using FreeList = int64_t (*)(void*, SymList*);
  // Frees the list but not the symbols: the kind just set on DERT.S is read back later through a
  // fresh look-up.
  reinterpret_cast<FreeList>(w[109])(program, &dert);
  using Find = void* (*)(void*, const char*, int64_t, int64_t);
  void* v = reinterpret_cast<Find>(w[48])(program, "V", 1, 0);
  ASSERT_NE(v, nullptr);
  using Instance = void* (*)(void*, int64_t);
  void* inst0 = reinterpret_cast<Instance>(w[36])(program, 0);
  EXPECT_NE(inst0, nullptr);
  EXPECT_NE(reinterpret_cast<Instance>(w[36])(program, 2), nullptr);
  // The description asks for three tasks, so 0 to 2 are valid and 3 must give null rather than an
  // address past the end.
  EXPECT_EQ(reinterpret_cast<Instance>(w[36])(program, 3), nullptr);
  using Dependents = const unsigned char* (*)(void*, void*, void*, int64_t);
  const unsigned char* deps = reinterpret_cast<Dependents>(w[65])(program, v, inst0, 0);
  ASSERT_NE(deps, nullptr);
  uint32_t count;
  // The count is the first four bytes of the record, copied out because the call returns plain
  // bytes. The array v[2] has two elements.
  std::memcpy(&count, deps, 4);
  EXPECT_EQ(count, 2u);
  struct OptionRecord {
    uint8_t zero[4];
    int32_t code;
  } option{{}, -20010};
  using Option = int64_t (*)(void*, OptionRecord*, int64_t, int64_t);
  EXPECT_EQ(reinterpret_cast<Option>(w[19])(program, &option, 2, 0), 0);
  using Step = int64_t (*)(void*);
  EXPECT_EQ(reinterpret_cast<Step>(w[189])(program), 0);
  using KindGet = int64_t (*)(void*);
  EXPECT_EQ(reinterpret_cast<KindGet>(w[120])(reinterpret_cast<Find>(w[48])(program, "DERT.S", 6, 0)), 5);
  // A derivative request without its lists fails with a message on the run's messages.
  ombhost::hostclearmessagerecords();
  EXPECT_NE(static_cast<omb::ZvProgram*>(program)->derivatives(static_cast<omb::ZvProgram*>(program), nullptr, 0), 0);
  bool reported = false;
  for (auto& m : ombhost::hostmessagerecords())
    reported |= m.number == kelpix::kMsgBadRequest;
  EXPECT_TRUE(reported);
  // close
  using Close = omb::ZvStatus (*)(void*, void*);
  // The program is closed through its sibling, so this must come before the sibling is released.
  EXPECT_EQ(reinterpret_cast<Close>(reinterpret_cast<void**>(sib)[25])(sib, program), 0u);
  omb::zvrelease(sib);
  // A broken program: a null program and the errors on the run's messages.
  const std::string bad = "y = ;\nz = (1;";
  desc.compilerwords[0] = reinterpret_cast<uint64_t>(bad.data());
  desc.compilerwords[1] = bad.size();
  ombhost::hostclearmessagerecords();
  omb::ZvSibling* sib2 = omb::zvloadsibling(host, u"kelpix", 6);
  // The description is used again with just the source words replaced. A failed open returns null,
  // so there is no program to close, only the sibling to release.
  EXPECT_EQ(reinterpret_cast<Open>(reinterpret_cast<void**>(sib2)[24])(sib2, &desc, 0, &omb::ombgrammar), nullptr);
  int syntax = 0;
  for (auto& m : ombhost::hostmessagerecords()) {
    if (m.number != kelpix::kMsgSyntax) continue;
    ++syntax;
    EXPECT_EQ(m.level, omb::kZvLevelError);
    EXPECT_NE(m.text.find("line"), std::string::npos) << m.text;
  }
  // Both statements are broken, so the compiler must carry on after the first error and report the
  // second too.
  EXPECT_EQ(syntax, 2);
  omb::zvrelease(sib2);
  ombhost::hostrecordmessages(false);
}

}  // namespace

namespace {

// Runtime conditions reach the request's message object with the statement line.
TEST(CompilerMethods, RuntimeMessagesNameTheLine) {
  ombhost::hostrecordmessages(true);
  omb::ZvMessages* msgs = ombhost::hosttable()->defaultmessages;
  Prog prog("ARRAY a[2] p q;\nr = 1 / x;\na[x + 1] = 1;\nPUT 'value' r=;");
  ASSERT_TRUE(prog.ok()) << prog.errors();
  struct Run {
    double x;
    int64_t status;
    uint32_t number;
    const char* line;
  };
  const Run runs[] = {{0, 0, kelpix::kMsgDivideNote, "2"}, {5, omb::kExecAbort, kelpix::kMsgIndexRange, "3"}};
  for (const Run& r : runs) {
    SCOPED_TRACE(r.x);
    ombhost::hostclearmessagerecords();
    omb::ZvResetRecord rr{};
    prog.p()->reset(prog.p(), 0, &rr);
    prog.set("X", r.x);
    omb::FitExecRequest req{};
    req.count = 1;
    req.messages = msgs;
    EXPECT_EQ(prog.p()->run(prog.p(), &req), r.status);
    // the notes the run kept (outside an observation loop: no observation)
    kelpix::kelpixmathnotes(prog.p(), msgs);
    bool found = false;
    for (auto& m : ombhost::hostmessagerecords()) {
      if (m.number != r.number) continue;
      found = true;
      ASSERT_FALSE(m.inserts.empty());
      EXPECT_EQ(m.inserts[0], r.line) << m.text;
    }
    EXPECT_TRUE(found);
  }
  // PUT writes a line of text
  ombhost::hostclearmessagerecords();
  omb::ZvResetRecord rr{};
  prog.p()->reset(prog.p(), 0, &rr);
  prog.set("X", 1);
  omb::FitExecRequest req{};
  req.messages = msgs;
  EXPECT_EQ(prog.p()->run(prog.p(), &req), 0);
  bool put = false;
  for (auto& m : ombhost::hostmessagerecords()) put |= m.number == 0 && m.text.find("value R=1") != std::string::npos;
  EXPECT_TRUE(put);
  ombhost::hostrecordmessages(false);
}

}  // namespace

// The library writes parameter values straight into an instance through the
// symbol's address; a full reset at the start of the next pass must keep
// them, and place a program-level value only when that value has changed.
TEST(CompilerMethods, FullResetKeepsValuesWrittenThroughTheAddress) {
  Prog prog("PARMS a 1.5; y = a * x;", 2);
  ASSERT_TRUE(prog.ok()) << prog.errors();
  omb::ZvProgram* p = prog.p();
  *prog.addr("A", 1) = 3.0;
  // The constructor fully resets task 0 alone, so this is the first full reset the test gives task
  // 1. Even so, it must keep the 3.0 instead of placing the program-level 1.5.
  prog.fullreset(1);
  EXPECT_EQ(prog.get("A", 1), 3.0);
  ASSERT_EQ(prog.obs({{"X", 2.0}}, 1), 0);
  EXPECT_EQ(prog.get("Y", 1), 6.0);
  // a changed program-level value reaches every instance at its next full reset
  omb::ZvValueRecord* rec = p->valuerecord(prog.sym("A"), 0, 0);
  ASSERT_NE(rec, nullptr);
  // Editing the record in place is enough; no set call follows. The instances held 1.5 and 3.0,
  // and both must take 5.0 because the program-level value now differs from the one placed before.
  rec->value = 5.0;
  prog.fullreset(0);
  prog.fullreset(1);
  EXPECT_EQ(prog.get("A", 0), 5.0);
  EXPECT_EQ(prog.get("A", 1), 5.0);
}

// Variables that an equation defines, and those declared endogenous or
// exogenous, are model variables (kind 10); parameters and data stay kind 0
// until the run marks them.
TEST(CompilerMethods, ModelVariablesHaveTheirKind) {
  Prog prog("y = a + b * x; z = 2 * w;");
  ASSERT_TRUE(prog.ok()) << prog.errors();
  omb::ZvProgram* p = prog.p();
  auto kind = [&](const char* n) { return p->kindget(prog.sym(n), 0, 0); };
  EXPECT_EQ(kind("Y"), 10);
  EXPECT_EQ(kind("Z"), 10);
  EXPECT_EQ(kind("A"), 0);
  EXPECT_EQ(kind("X"), 0);
  // List 2 declares exogenous variables after compilation. Once the list is ended, X must have
  // both the model kind 10 and role 2, as if the source had declared it.
  ASSERT_EQ(p->namelistbegin(p, 2), 0);
  ASSERT_EQ(p->namelistadd(p, "X", 1), 0);
  ASSERT_EQ(p->namelistend(p), 0);
  EXPECT_EQ(kind("X"), 10);
  EXPECT_EQ(p->roleget(prog.sym("X"), 0, 0), 2);
}
