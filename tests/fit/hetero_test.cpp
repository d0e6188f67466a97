// Regressor sets of the heteroscedasticity tests and the work sizes they ask for.
#include "compiler/harness.h"
#include "fixture.h"

namespace {

using fittest::FitModel;
using kelpixtest::Prog;

// A full problem of the program's residual symbols, with the given entry counts.
struct FullProblem {
  // These vectors own the storage that the context's full problem points to, so this object must
  // live as long as the context is used with it.
  std::vector<omb::ZvSymbol*> resfns;
  std::vector<omb::FitEqRec> eqs;
  // Name k is paired with count k, so d needs at least as many elements as names.
  FullProblem(FitModel& m, const Prog& prog, const std::vector<std::string>& names, const std::vector<int32_t>& d) {
    for (size_t k = 0; k < names.size(); ++k) {
      resfns.push_back(prog.sym(names[k]));
      omb::FitEqRec rec{};
      rec.nentries = d[k];
      eqs.push_back(rec);
    }
    omb::FitProblem& p = m.ctx.problems[omb::kProbFull];
    // The data pointers are taken only once both vectors are filled, as a push_back could still
    // move the elements.
    p.resfns = {static_cast<uint32_t>(resfns.size()), 0, resfns.data(), resfns.size()};
    p.eqrecs = eqs.data();
  }
};

TEST(FitHetero, RegressorSetsAndSizes) {
  struct Spec {
    std::vector<std::string> vars;
  };
  struct Case {
    const char* name;
    std::vector<int32_t> entries;  // per equation
    std::vector<Spec> specs;
    // A request without variables needs (d + 1)(d + 2) / 2 regressors for an equation of d
    // entries: 2 and 3 entries give 6 and 10, so 10 is expected. A request with variables needs
    // their number, plus one for the intercept unless a constant is already listed. With two
    // requests of one entry each, x gives 2 and the empty one gives 3, so 3 wins.
    int64_t m;                     // largest regressor count expected
    // 0 stands for a request without variables: its sets stay empty although its size comes from
    // the entry counts.
    std::vector<uint32_t> setcounts;  // variables of each request's sets
  };
  const std::vector<Case> cases = {
      {"no variables: sized from the entry counts", {2, 3}, {{{}}}, 10, {0}},
      {"variables get an intercept", {2, 3}, {{{"x", "w"}}}, 3, {3}},
      {"a constant among the variables: no intercept", {2, 3}, {{{"x", "1"}}}, 2, {2}},
      {"two requests: the larger sizes", {1, 1}, {{{"x"}}, {{}}}, 3, {2, 0}},
      {"largest order allowed", {213}, {{{}}}, 214 * 215 / 2, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Prog prog("y = a * x + b * w + 1; z = c * x;");
    ASSERT_TRUE(prog.ok()) << prog.errors();
    FitModel m;
    m.model.program = prog.p();
    const std::vector<std::string> eqnames = {"y", "z"};
    // A case with a single entry count uses y alone, so a case can have at most as many counts as
    // there are names here.
    FullProblem full(m, prog, std::vector<std::string>(eqnames.begin(), eqnames.begin() + c.entries.size()),
                     c.entries);
    // Sized up front because the requests are linked through pointers to their neighbours in this
    // vector.
    std::vector<omb::FstHeteroReq> specs(c.specs.size());
    std::vector<std::vector<omb::ZvSymbol*>> lists(c.specs.size());
    for (size_t k = 0; k < c.specs.size(); ++k) {
      for (const std::string& v : c.specs[k].vars) {
        // The constant is made by the program as a literal rather than looked up by name; the
        // class check further down counts it as such.
        omb::ZvSymbol* s = v == "1" ? prog.p()->constant(prog.p(), "1", 1, 1.0) : prog.sym(v);
        ASSERT_NE(s, nullptr) << v;
        lists[k].push_back(s);
      }
      specs[k].next = k + 1 < specs.size() ? &specs[k + 1] : nullptr;
      // The request's list belongs to the program, which may grow it.
      ASSERT_GE(prog.p()->initlist(prog.p(), &specs[k].vars, 4), 0);
      for (omb::ZvSymbol* s : lists[k])
        ASSERT_GE(prog.p()->append(prog.p(), &specs[k].vars, s), 0);
    }
    m.run.heterolist = specs.data();
    uint64_t packed = 0, vec = 0, count = 0;
    ASSERT_EQ(omb::fitheterosetup(&m.ctx, &packed, &vec, &count), 1);
    EXPECT_EQ(m.errorflag, 0);
    // The sizes follow from an order of m + 2. For m = 3 that is 5 elements, a vector of 40 bytes,
    // and a packed triangle of 5 * 6 / 2 = 15 doubles, or 120 bytes.
    EXPECT_EQ(count, static_cast<uint64_t>(c.m + 2));
    EXPECT_EQ(vec, static_cast<uint64_t>(c.m + 2) * 8);
    EXPECT_EQ(static_cast<double>(packed), 8.0 * static_cast<double>(c.m + 3) * static_cast<double>(c.m + 2) / 2.0);
    // One test record per request, one set per equation, in equation order.
    size_t k = 0;
    for (omb::FstHeteroSpec* t = m.ctx.tests; t != nullptr; t = t->next, ++k) {
      // Stops before a surplus record would index past the end of setcounts; the check of k after
      // the loop catches missing records.
      ASSERT_LT(k, c.specs.size());
      size_t e = 0;
      for (omb::FstHeteroSet* s = t->sets; s != nullptr; s = s->next, ++e) {
        EXPECT_EQ(s->eqsym, full.resfns[e]);
        EXPECT_EQ(s->eqindex, static_cast<int32_t>(e));
        EXPECT_EQ(s->vars.count, c.setcounts[k]);
        int constants = 0;
        for (uint32_t j = 0; j < s->vars.count; ++j) constants += s->vars.items[j]->cls == omb::kSymLiteral;
        // A set with variables holds exactly one constant, either the listed one or the added
        // intercept, so listing a constant must not produce a second.
        EXPECT_EQ(constants, s->vars.count == 0 ? 0 : 1);
      }
      EXPECT_EQ(e, c.entries.size());
    }
    EXPECT_EQ(k, c.specs.size());
    for (auto& spec : specs) prog.p()->freelist(prog.p(), &spec.vars);
  }
}

TEST(FitHetero, OrderTooLargeStopsTheSetUp) {
  // Recording is on only for this test, which counts the message below, and is turned off again at
  // the end.
  ombhost::hostrecordmessages(true);
  Prog prog("y = a * x;");
  ASSERT_TRUE(prog.ok()) << prog.errors();
  FitModel m;
  m.model.program = prog.p();
  FullProblem full(m, prog, {"y"}, {214});  // (215 x 216)/2 + 2 regressors: one past the largest order
  // Zeroed, so the request has no variables and no successor, and its size comes from the 214
  // entries alone.
  omb::FstHeteroReq spec{};
  m.run.heterolist = &spec;
  uint64_t packed = 0, vec = 0, count = 0;
  EXPECT_EQ(omb::fitheterosetup(&m.ctx, &packed, &vec, &count), 0);
  EXPECT_NE(m.errorflag, 0);
  EXPECT_EQ(m.count(omb::kFitMsgSizeLimit), 1);
  // A failed set-up must not hand the caller a work size.
  EXPECT_EQ(count, 0u);
  ombhost::hostrecordmessages(false);
}

}  // namespace
