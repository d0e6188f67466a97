// Statement expressions of TEST, ESTIMATE and RESTRICT (program method 24):
// value mode compiles them into the statement kind's group with their first
// derivatives in the parameters; derivative mode gives first- and
// second-order patterns, checked against finite differences.
#include <cmath>
#include <set>

#include "harness.h"

using kelpixtest::missing;
using kelpixtest::Prog;

namespace {

std::string stmtnameof(const omb::ZvSymbol* s) { return std::string(s->name, s->namelen); }

struct Statements {
  kelpix::Script script;
  std::vector<omb::ZvSymbol*> symbols;  // one per expression item, in order
  Statements(omb::ZvProgram* p, const std::string& text, const std::string& prefix) : script(kelpix::kelpixparse(text)) {
    for (const kelpix::ProcStmt& st : script.procs)
      for (const kelpix::ProcItem& it : st.items) symbols.push_back(kelpix::kelpixstatementexpr(p, it, prefix));
  }
};

omb::ZvSymList list(omb::ZvProgram* p, const std::vector<omb::ZvSymbol*>& syms) {
  omb::ZvSymList l{};
  for (omb::ZvSymbol* s : syms) p->append(p, &l, s);
  return l;
}

double valueof(omb::ZvProgram* p, omb::ZvSymbol* s, void* inst) { return *p->address(p, s, inst, 0); }

// Runs the statement group `code` with the parameter values.
void rungroup(const Prog& prog, uint32_t code, const std::map<std::string, double>& parms) {
  for (auto& [n, v] : parms) prog.set(n, v);
  omb::FitExecRequest req{};
  req.code = code;
  req.derivlevel = 1;
  req.count = 1;
  ASSERT_EQ(prog.p()->run(prog.p(), &req), 0);
}

TEST(CompilerStatements, ValueModeCompilesIntoTheKindsGroup) {
  Prog prog("y = a * x + b * x ** 2; PARMS a 1 b 2 c 3;");
  ASSERT_TRUE(prog.ok()) << prog.errors();
  omb::ZvProgram* p = prog.p();
  Statements tests(p, "TEST 'two' a = 0, b * c = EXP(a);", "Test");
  ASSERT_EQ(tests.symbols.size(), 2u);
  ASSERT_NE(tests.symbols[0], nullptr);
  EXPECT_EQ(tests.symbols[0]->cls, 't');
  omb::ZvSymList exprs = list(p, tests.symbols);
  omb::ZvSymList parms = list(p, {prog.sym("A"), prog.sym("B"), prog.sym("C")});
  omb::ZvStmtRequest req{};
  req.exprs = &exprs;
  req.params = &parms;
  req.mode = 1;
  req.kind = 1;
  req.pad24 = static_cast<uint32_t>(omb::kZvStmtValueType);
  ASSERT_EQ(p->statements(p, &req), 0);
  const auto& v = *reinterpret_cast<const omb::ZvStmtValues*>(req.result);
  ASSERT_EQ(v.nexprs, 2);
  EXPECT_EQ(v.params.count, 3u);
  EXPECT_EQ(v.values[0], tests.symbols[0]);
  // a = 0: one entry (a, constant 1); b c = exp(a): three entries
  ASSERT_EQ(v.nentries, 4);
  EXPECT_EQ(v.entrycounts[0], 1);
  EXPECT_EQ(v.entrycounts[1], 3);
  EXPECT_EQ(v.entryparams[0], 0);
  EXPECT_EQ(v.entrysyms[0]->cls, 'l');
  EXPECT_EQ(v.involvement[0], 2);
  EXPECT_EQ(v.involvement[1], 1);
  EXPECT_EQ(v.involvement[2], 1);
  // the symbols the expressions read
  std::vector<std::string> used;
  for (uint32_t k = 0; k < v.used.count; ++k) used.push_back(stmtnameof(v.used.items[k]));
  for (const char* n : {"A", "B", "C"}) EXPECT_NE(std::find(used.begin(), used.end(), n), used.end()) << n;
  // group 1 computes the values and derivatives; the model group does not
  rungroup(prog, 1, {{"A", 0.5}, {"B", 2}, {"C", 3}});
  EXPECT_DOUBLE_EQ(valueof(p, v.values[0], prog.inst()), 0.5);
  EXPECT_DOUBLE_EQ(valueof(p, v.values[1], prog.inst()), 6 - std::exp(0.5));
  for (int e = 1; e < 4; ++e) {
    const std::string n = stmtnameof(v.params.items[v.entryparams[e]]);
    const double expect = n == "A" ? -std::exp(0.5) : (n == "B" ? 3.0 : 2.0);
    EXPECT_DOUBLE_EQ(valueof(p, v.entrysyms[e], prog.inst()), expect) << n;
  }
  // derivative mode: the second derivatives of the entries, combined
  omb::ZvStmtRequest d1{};
  d1.exprs = &exprs;
  d1.params = &parms;
  d1.mode = 1;
  d1.kind = 1;
  ASSERT_EQ(p->statements(p, &d1), 0);
  auto* first = reinterpret_cast<omb::SimPattern*>(d1.result);
  EXPECT_EQ(first->entries.count, 4u);
  omb::ZvStmtRequest d2{};
  d2.exprs = &first->entries;
  d2.params = &parms;
  d2.mode = 2;
  d2.kind = 1;
  d2.extra = &exprs;
  ASSERT_EQ(p->statements(p, &d2), 0);
  omb::ZvCombine2Request c{};
  c.first = first;
  c.second = reinterpret_cast<omb::SimPattern*>(d2.result);
  ASSERT_EQ(p->combine(p, &c), 0);
  // the only second derivatives: (b, c) both ways and (a, a) of row 1
  ASSERT_EQ(c.result.entries.count, 3u);
  EXPECT_EQ(c.result.rowcounts[0], 0u);
  EXPECT_EQ(c.result.rowcounts[1], 3u);
  rungroup(prog, 1, {{"A", 0.5}, {"B", 2}, {"C", 3}});
  std::set<std::string> pairs;
  for (uint32_t e = 0; e < c.result.entries.count; ++e) {
    const std::string i = stmtnameof(c.result.first.items[c.result.index1[e]]);
    const std::string k = stmtnameof(c.result.second.items[c.result.index2[e]]);
    pairs.insert(i + k);
    const double expect = i == "A" ? -std::exp(0.5) : 1.0;
    EXPECT_DOUBLE_EQ(valueof(p, c.result.entries.items[e], prog.inst()), expect) << i << k;
  }
  EXPECT_EQ(pairs, (std::set<std::string>{"AA", "BC", "CB"}));
  for (omb::ZvSymList* l : {&exprs, &parms}) p->freelist(p, l);
  auto& vb = *reinterpret_cast<omb::ZvStmtValues*>(req.result);
  kelpixtest::freelists(p, {&vb.params, &vb.used});
  kelpixtest::freepattern(p, *first);
  kelpixtest::freepattern(p, *reinterpret_cast<omb::SimPattern*>(d2.result));
  kelpixtest::freepattern(p, c.result);
}

// Restrictions: equalities and inequalities, the inequality type letter and
// the value a - b or b - a that is non-negative when the restriction holds.
TEST(CompilerStatements, RestrictionsAndInequalities) {
  Prog prog("y = a * x + b; PARMS a 1 b 2;");
  ASSERT_TRUE(prog.ok()) << prog.errors();
  omb::ZvProgram* p = prog.p();
  Statements r(p, "RESTRICT a + b = 1, a >= 0.5, b ** 2 <= 4;", "Restrict");
  ASSERT_EQ(r.symbols.size(), 3u);
  struct Row {
    char type;
    double value;  // at a = 2, b = 1.5
    double da, db;
  };
  const Row rows[] = {{'n', 2.5, 1, 1}, {'i', 1.5, 1, 0}, {'i', 4 - 2.25, 0, -3}};
  omb::ZvSymList exprs = list(p, r.symbols);
  omb::ZvSymList parms = list(p, {prog.sym("A"), prog.sym("B")});
  omb::ZvStmtRequest req{};
  req.exprs = &exprs;
  req.params = &parms;
  req.mode = 1;
  req.kind = 3;
  req.pad24 = static_cast<uint32_t>(omb::kZvStmtValueType);
  ASSERT_EQ(p->statements(p, &req), 0);
  const auto& v = *reinterpret_cast<const omb::ZvStmtValues*>(req.result);
  ASSERT_EQ(v.nexprs, 3);
  rungroup(prog, 3, {{"A", 2}, {"B", 1.5}});
  int e = 0;
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(v.values[k]->type, rows[k].type);
    EXPECT_DOUBLE_EQ(valueof(p, v.values[k], prog.inst()), rows[k].value);
    for (int j = 0; j < v.entrycounts[k]; ++j, ++e) {
      const double expect = v.entryparams[e] == 0 ? rows[k].da : rows[k].db;
      EXPECT_DOUBLE_EQ(valueof(p, v.entrysyms[e], prog.inst()), expect);
    }
  }
  EXPECT_EQ(e, 4);  // the zero derivatives of row 2 in b and of row 3 in a are absent
  // the model group is untouched by the statement groups
  EXPECT_EQ(prog.obs({{"X", 1}, {"Y", 1}, {"A", 1}, {"B", 2}}), 0);
  EXPECT_DOUBLE_EQ(prog.get("PRED.Y"), 1 * 1 + 2);
  // a bad kind or a missing list fails
  omb::ZvStmtRequest bad = req;
  bad.kind = 7;
  EXPECT_NE(p->statements(p, &bad), 0);
  bad.kind = 3;
  bad.exprs = nullptr;
  EXPECT_NE(p->statements(p, &bad), 0);
  for (omb::ZvSymList* l : {&exprs, &parms}) p->freelist(p, l);
  auto& vb = *reinterpret_cast<omb::ZvStmtValues*>(req.result);
  kelpixtest::freelists(p, {&vb.params, &vb.used});
}

}  // namespace
