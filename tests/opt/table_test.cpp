// Method table: slot filling per back end and kind, defined results of empty
// slots, option notes, and the built-in slots on a callback problem.
#include <cstring>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace omb {
namespace {

using testing::Harness;
using testing::Mat;
using testing::Problem;
using testing::Vec;

// Builds method tables for several optimizer words and kinds, then checks which slots are filled
// and what each slot does when called directly. A spec carries the optimizer word, the pool, the
// report callback and an optional open hook into the fit call. Messages come back through the
// callback into a Sink, whose list the tests count and clear between phases. Tests that need a
// live optimizer let the hook put a harness core into the table's record, so slot calls and
// harness reads see the same state. The last tests call the built-in functions without a table.
struct Report {
  int32_t level;
  uint32_t number;
};

// Collects reports in arrival order. The context pointer handed over with fn must be a live Sink,
// since fn casts it back unchecked; the message text is dropped.
struct Sink {
  std::vector<Report> reports;
  static void fn(void* ctx, int32_t level, uint32_t number, const char*) {
    static_cast<Sink*>(ctx)->reports.push_back({level, number});
  }
};

// Ties the pool to the scope, so it is also released when a failing ASSERT leaves the test early.
// The tests declare it first, so it is destroyed last.
struct TablePoolGuard {
  OptPool* pool = optpoolnew();
  ~TablePoolGuard() { optpooldel(pool); }
};

std::set<int> filledslots(const OptMethods* t) {
  std::set<int> out;
  for (int k = 0; k < 42; ++k)
    if (optslotfilled(t, k)) out.insert(k);
  return out;
}

// Both ends are included: range(17, 29) gives 13 slots. With a greater than b the set is empty.
std::set<int> range(int a, int b) {
  std::set<int> s;
  for (int k = a; k <= b; ++k) s.insert(k);
  return s;
}

std::set<int> join(std::initializer_list<std::set<int>> parts) {
  std::set<int> s;
  for (const auto& p : parts) s.insert(p.begin(), p.end());
  return s;
}

TEST(MethodTable, SlotsFilledPerBackEndAndKind) {
  struct Case {
    const char* name;
    int32_t word;
    int32_t kind;
    std::set<int> filled;
  };
  // An empty set is expected both for a known word whose back end fills nothing for that kind and
  // for a word that matches no back end.
  const Case cases[] = {
      {"built-in main", kOptBuiltin, kOptTableMain, range(0, 36)},
      {"outside optimization service main", kOptVexo, kOptTableMain,
       join({{0, 1, 2, 4, 7, 8, 11, 15}, range(17, 29), range(31, 34), {36, 37}})},
      {"nonlinear service main", kOptQuem, kOptTableMain, {0, 7, 15, 17, 20, 21, 22, 23, 27, 31, 32, 37}},
      {"built-in grid", kOptBuiltin, kOptTableGrid, {38, 39, 40}},
      {"outside optimization service grid", kOptVexo, kOptTableGrid, {37, 38, 39, 40}},
      {"nonlinear service grid", kOptQuem, kOptTableGrid, {}},
      {"built-in inner", kOptBuiltin, kOptTableInner, {41}},
      {"outside optimization service inner", kOptVexo, kOptTableInner, {37, 41}},
      {"nonlinear service inner", kOptQuem, kOptTableInner, {37, 41}},
      {"unknown optimizer word", 7, kOptTableMain, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OptMethods t{};
    optfilltable(&t, c.word, c.kind);
    EXPECT_EQ(filledslots(&t), c.filled);
    // No slot is ever left null.
    const void* const* raw = reinterpret_cast<const void* const*>(&t);
    // Reads the table as a plain array of pointers, which requires the 42 slots to lead OptMethods
    // without gaps. Because an empty slot still holds a default function, a null test cannot tell
    // filled from empty; optslotfilled does that.
    for (int k = 0; k < 42; ++k) EXPECT_NE(raw[k], nullptr) << "slot " << k;
  }
}

// The built-in back end opens its sub-problems and runs its inner problems
// itself: none of these slots reports that it is not available.
TEST(MethodTable, BuiltinSubProblemSlotsAreTheBackEndsOwn) {
  // Comparing addresses pins which function sits in a slot; the set comparison above shows only
  // that something fills it.
  OptMethods main{}, inner{};
  optfilltable(&main, kOptBuiltin, kOptTableMain);
  optfilltable(&inner, kOptBuiltin, kOptTableInner);
  EXPECT_EQ(main.profopen, optbiprofopen);
  EXPECT_EQ(main.profclose, optbiprofclose);
  EXPECT_EQ(main.push, optbipush);
  EXPECT_EQ(main.pop, optbipop);
  EXPECT_EQ(main.feasible, optbifeasible);
  EXPECT_EQ(inner.rerun, optbirerun);
}

TEST(MethodTable, EmptySlotsGiveTheirDefinedResults) {
  TablePoolGuard pg;
  Sink sink;
  OptTableSpec spec{};
  // Word 7 matches no back end, so the main table consists of default slots alone.
  spec.optimizer = 7;
  spec.pool = pg.pool;
  spec.report = Sink::fn;
  spec.reportcontext = &sink;
  OptMethods* t = fitopttable(nullptr, spec);
  ASSERT_NE(t, nullptr);
  ASSERT_NE(t->parmref, nullptr);
  EXPECT_EQ(t->record, nullptr);
  // The unknown word itself is reported at set-up.
  ASSERT_EQ(sink.reports.size(), 1u);
  EXPECT_EQ(sink.reports[0].number, 0x863fcc0fu);
  EXPECT_EQ(sink.reports[0].level, 4);
  // Drops the set-up message so that the counts below cover slot calls only.
  sink.reports.clear();
  // Slots the engine may skip give the fixed result without a message.
  EXPECT_EQ(t->method(nullptr), 0);
  // The one quiet slot whose fixed result is 1 rather than 0.
  EXPECT_EQ(t->feasible(t), 1);
  EXPECT_EQ(t->run(nullptr, nullptr), 0);
  EXPECT_EQ(t->profopen(nullptr), 0);
  EXPECT_EQ(t->profclose(nullptr), 0);
  EXPECT_EQ(t->restart(t, 0, 1.0), 0);
  EXPECT_EQ(t->intrial(t), 0);
  t->nextiter(t);
  t->close(t);
  EXPECT_TRUE(sink.reports.empty());
  // Slots that must be filled report an error and give a failure.
  EXPECT_EQ(t->iterate(t), 1);
  // For the two counting slots failure is a count of 0, while iterate and rerun signal it with 1.
  EXPECT_EQ(t->ncon(t), 0);
  EXPECT_EQ(t->nrows(t), 0);
  EXPECT_EQ(t->rerun(nullptr, t), 1);
  t->gridprep(nullptr, t);
  // One report each from iterate, ncon, nrows, rerun and gridprep. gridprep returns nothing, so
  // its report is the only visible sign.
  ASSERT_EQ(sink.reports.size(), 5u);
  for (const Report& r : sink.reports) EXPECT_EQ(r.number, 0x863fcc0fu);
}

TEST(MethodTable, OptionNotesOncePerRunForTheOutsideServices) {
  struct Case {
    const char* name;
    int32_t word;
    std::vector<uint32_t> notes;
  };
  const Case cases[] = {
      {"outside optimization service", kOptVexo, {0x863fcc0bu, 0x863fcc0du, 0x863fcc0eu}},
      {"nonlinear service", kOptQuem, {0x863fcc0bu, 0x863fcc0du, 0x863fcc0eu}},
      {"built-in", kOptBuiltin, {}},
  };
  // Flag i goes with note 0x863fcc0b + i: flags 0, 2 and 3 are set, giving the endings 0b, 0d and
  // 0e, and the zero at index 1 leaves out 0c.
  const uint8_t flags[4] = {1, 0, 1, 1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TablePoolGuard pg;
    Sink sink;
    OptTableSpec spec{};
    spec.optimizer = c.word;
    spec.pool = pg.pool;
    spec.optnote = flags;
    spec.report = Sink::fn;
    spec.reportcontext = &sink;
    // Three contexts fit the same spec, but only the first is marked as such. Notes given per
    // context would make nine entries instead of three.
    for (int ctx = 0; ctx < 3; ++ctx) {
      spec.firstcontext = ctx == 0;
      ASSERT_NE(fitopttable(nullptr, spec), nullptr);
    }
    std::vector<uint32_t> got;
    for (const Report& r : sink.reports) {
      EXPECT_EQ(r.level, 2);
      got.push_back(r.number);
    }
    EXPECT_EQ(got, c.notes);
  }
}

// Convex quadratic with its free minimum at (1, -0.5). The coordinates sum to 0.5 there, so the
// equality x0 + x1 = 1 binds and moves the solution. The added 1 keeps the objective at 1 or
// above.
Problem bowl() {
  Problem p;
  p.name = "bowl";
  p.n = 2;
  p.f = [](const Vec& x) { return (x[0] - 1) * (x[0] - 1) + 2 * (x[1] + 0.5) * (x[1] + 0.5) + 1; };
  p.grad = [](const Vec& x) { return Vec{2 * (x[0] - 1), 4 * (x[1] + 0.5)}; };
  p.hess = [](const Vec&) { return Mat{{2, 0}, {0, 4}}; };
  testing::Constraint c;
  c.inequality = false;
  c.value = [](const Vec& x) { return x[0] + x[1] - 1; };
  c.gradient = [](const Vec&) { return Vec{1.0, 1.0}; };
  p.cons.push_back(c);
  return p;
}

// The open hook has no parameter for user data, so the harness reaches it through this pointer. It
// must be set before a table is fitted, because the hook dereferences it.
Harness* opened = nullptr;
void openharness(OmbThreadCtx*, OptMethods* t, int32_t) { t->record = opened->core(); }

TEST(MethodTable, BuiltinSlotsDriveTheOptimizerOfTheTable) {
  TablePoolGuard pg;
  Sink sink;
  Harness h(bowl(), 'M', 0);
  opened = &h;
  OptTableSpec spec{};
  spec.optimizer = kOptBuiltin;
  spec.pool = pg.pool;
  spec.report = Sink::fn;
  spec.reportcontext = &sink;
  spec.open = openharness;
  OptMethods* t = fitopttable(nullptr, spec);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->record, h.core());
  EXPECT_EQ(t->parmref->inner, 0u);

  t->setderiv(t, 1);
  EXPECT_EQ(h.core()->derivmode, 1);
  EXPECT_EQ(h.core()->derivlimit, 20);
  // Back to mode 0 before the run, since the call above changed both the mode and the limit on the
  // shared core.
  t->setderiv(t, 0);
  EXPECT_EQ(t->ncon(t), 1);
  // The start sums to 6 and breaks the equality, so feasible has to move the point onto the line
  // before iterate is called.
  h.start({3.0, 3.0});
  EXPECT_EQ(t->feasible(t), 1);
  EXPECT_NEAR(h.x()[0] + h.x()[1], 1.0, 1e-12);
  EXPECT_EQ(t->iterate(t), 0);
  // min (x0-1)^2 + 2 (x1+0.5)^2 on x0 + x1 = 1: x = (4/3, -1/3).
  EXPECT_NEAR(h.x()[0], 4.0 / 3, 1e-6);
  EXPECT_NEAR(h.x()[1], -1.0 / 3, 1e-6);
  EXPECT_EQ(t->nrows(t), 1);
  EXPECT_EQ(t->constatus(t, 0), '1');
  EXPECT_EQ(t->concoef(t, 0, 1), 1.0);
  EXPECT_EQ(t->connterms(t, 0), 2);
  EXPECT_EQ(t->contermidx(t, 0, 1), 1);
  EXPECT_EQ(t->intrial(t), 0);
  // Only the step of one matters, so the count is read here instead of assuming how many
  // iterations the run took.
  const int32_t iter = h.core()->iter;
  t->nextiter(t);
  EXPECT_EQ(h.core()->iter, iter + 1);
  // A restart ignores its index and value and counts from 0.
  h.start({0.0, 1.0});
  EXPECT_EQ(t->restart(t, 5, 99.0), 0);
  EXPECT_NEAR(h.x()[0], 4.0 / 3, 1e-6);
  // The report-failure slot speaks only for an infeasible start.
  t->reportfail(nullptr, t);
  EXPECT_TRUE(sink.reports.empty());
  // Set by hand to trigger the message; the same call under the previous status stayed silent.
  h.core()->status = kOptInfeasibleStart;
  t->reportfail(nullptr, t);
  ASSERT_EQ(sink.reports.size(), 1u);
  EXPECT_EQ(sink.reports[0].number, 0x863fcaa6u);
  EXPECT_EQ(sink.reports[0].level, 4);
  opened = nullptr;
}

TEST(MethodTable, InnerAndGridTablesOfTheBuiltinBackEnd) {
  TablePoolGuard pg;
  Sink sink;
  Harness h(bowl(), 'M', 0);
  opened = &h;
  OptTableSpec spec{};
  spec.optimizer = kOptBuiltin;
  spec.pool = pg.pool;
  spec.report = Sink::fn;
  spec.reportcontext = &sink;
  spec.open = openharness;
  // Returns an array of three tables. They share one core here only because the hook hands out the
  // same harness each time; a count of 0 gives null.
  OptMethods* inner = fitrfxopttables(nullptr, spec, 3);
  ASSERT_NE(inner, nullptr);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(inner[k].parmref->inner, 1u);
    EXPECT_EQ(inner[k].record, h.core());
  }
  EXPECT_EQ(h.core()->derivmode, 1);  // inner optimizers form their own second derivatives
  EXPECT_EQ(fitrfxopttables(nullptr, spec, 0), nullptr);
  opened = nullptr;
}

}  // namespace
}  // namespace omb

namespace omb {
namespace {

TEST(BuiltinSlots, BoundValues) {
  // The bit pattern is a NaN, copied in with memcpy to keep its exact bits. Plain subtraction
  // would carry a NaN into the result, so the expected 0.0 requires the missing side to be caught
  // first.
  const double miss = [] {
    const uint64_t bits = 0xFFFFD10000000000ull;
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }();
  struct Case {
    const char* name;
    double left, right;
    int32_t strict;
    double value;
  };
  // The value is right minus left, negative when the bound is broken. A strict bound shrinks the
  // difference d to d * (1 - 1e-8) - 1e-8, so equal sides give -1e-8 and count as violated.
  const Case cases[] = {
      {"non-strict, equal sides", 3.0, 3.0, 0, 0.0},
      {"strict, equal sides", 3.0, 3.0, 1, -1e-8},
      {"strict, left 1, right 2", 1.0, 2.0, 1, 1.0 * (1 - 1e-8) - 1e-8},
      {"non-strict, violated", 2.0, 1.0, 0, -1.0},
      {"missing left side", miss, 2.0, 1, 0.0},
      {"missing right side", 1.0, miss, 0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(optbiboundvalue(c.left, c.right, c.strict, 1e-8), c.value);
  }
}

TEST(BuiltinSlots, RestrictionCheckReportsEveryLinearEqualityOffAtTheSolution) {
  TablePoolGuard pg;
  OptCore* core = optbicreate(pg.pool, 2, 3, 0);
  double values[3] = {2e-4, 5e-5, 1.0};
  const char* labels[3] = {"R1", "R2", "R3"};
  // Hands out addresses, not values: kind 0 gets the row's entry in values, other kinds a shared
  // coefficient. That coefficient is static so its address outlives the call, whereas each Fill
  // lives for one loop pass only.
  struct Fill {
    double* value;
    static void fn(void* ctx, int32_t kind, int32_t, double** out) {
      static double coef = 1.0;
      *out = kind == 0 ? static_cast<Fill*>(ctx)->value : &coef;
    }
  };
  const int32_t terms[2] = {0, 1};
  const int32_t entry[1] = {0};
  for (int i = 0; i < 3; ++i) {
    Fill f{&values[i]};
    // The third row carries second derivatives and is skipped.
    ASSERT_EQ(optbiaddcon(terms, 2, 0, entry, entry, i == 2 ? 1 : 0, labels[i], nullptr, core, Fill::fn, &f), 0);
  }
  struct Seen {
    std::vector<std::tuple<int32_t, uint32_t, std::string>> items;
    static void fn(void* ctx, int32_t level, uint32_t number, const char* insert) {
      static_cast<Seen*>(ctx)->items.emplace_back(level, number, insert);
    }
  } seen;
  // R1 is off by 2e-4 and is reported; R2 at 5e-5 is within tolerance. The return value is the
  // number of rows reported.
  EXPECT_EQ(optbicheckrecords(core, Seen::fn, &seen), 1);
  ASSERT_EQ(seen.items.size(), 1u);
  EXPECT_EQ(seen.items[0], std::make_tuple(4, 0x863fcb74u, std::string("R1")));
  // The rows hold the address of their value, so this write is seen without adding them again. The
  // size of the deviation counts, not its sign: -3e-4 makes R2 the second row reported.
  values[1] = -3e-4;
  seen.items.clear();
  EXPECT_EQ(optbicheckrecords(core, Seen::fn, &seen), 2);
}

}  // namespace
}  // namespace omb
