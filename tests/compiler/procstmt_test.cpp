// Procedure statements parsed for the front end: keyword, items and options.
#include "harness.h"

namespace {

// Recurses into groups, so a nested list comes back with its own parentheses; render uses it for
// both items and option values.
std::string itemtext(const kelpix::ProcItem& it) {
  switch (it.kind) {
    case kelpix::ProcItem::kGroup: {
      std::string s = "(";
      // The string starts as "(" with size 1, so only elements after the first get a space: o1 and
      // o2 give "(O1 O2)".
      for (auto& g : it.group) s += (s.size() > 1 ? " " : "") + itemtext(g);
      return s + ")";
    }
    case kelpix::ProcItem::kString: return "'" + it.text + "'";
    // The expression's content is dropped, so the cases below check how many expressions were
    // parsed and their labels, not their trees.
    case kelpix::ProcItem::kExpr: return (it.label.empty() ? "" : "'" + it.label + "' ") + "expr";
    default: return it.text;
  }
}

std::string render(const kelpix::ProcStmt& p) {
  std::string s = p.keyword;
  for (auto& it : p.items) s += " " + itemtext(it);
  if (!p.options.empty()) s += " /";
  for (auto& o : p.options) {
    s += " " + o.name;
    // Each value gets its own "=", while a parenthesised list is one group value, as in OUT=(O1
    // O2).
    for (auto& v : o.values) s += "=" + itemtext(v);
  }
  return s;
}

TEST(CompilerProcStatements, ItemsAndOptionsInOrder) {
  struct Case {
    const char* source;
    std::vector<std::string> statements;
  };
  // Assignments such as y = a + b * x are missing from the expected lists because procs holds
  // procedure statements only. Names come back in upper case, quoted labels unchanged.
  const Case cases[] = {
      {"PARMS a 1 b 0.5;\ny = a + b * x;\nFIT y / ITSUR data=mydata out=(o1 o2) converge=0.001;",
       {"PARMS A 1 B 0.5", "FIT Y / ITSUR DATA=MYDATA OUT=(O1 O2) CONVERGE=0.001"}},
      {"endogenous y1 y2; exogenous x; instruments x z / intonly; solve y1 y2 / newton maxiter=50;",
       {"ENDOGENOUS Y1 Y2", "EXOGENOUS X", "INSTRUMENTS X Z / INTONLY", "SOLVE Y1 Y2 / NEWTON MAXITER=50"}},
      {"test 'equal' a = b, a + b = 1 / wald lr;\nrestrict a > 0;\nbounds 0 <= b <= 1;\nestimate 'sum' a + b;",
       {"TEST 'equal' expr expr / WALD LR", "RESTRICT expr", "BOUNDS expr", "ESTIMATE 'sum' expr"}},
      {"id firm; range date = 1 to 10; by region; control k 2.5; weight w; errormodel y ~ normal(s);",
       {"ID FIRM", "RANGE DATE = 1 TO 10", "BY REGION", "CONTROL K 2.5", "WEIGHT W", "ERRORMODEL Y ~ NORMAL (S)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    kelpix::Script script = kelpix::kelpixparse(c.source);
    ASSERT_TRUE(script.ok()) << (script.diagnostics.empty() ? "" : script.diagnostics[0].text);
    std::vector<std::string> got;
    for (auto& p : script.procs) got.push_back(render(p));
    EXPECT_EQ(got, c.statements);
  }
  // the positions and keyword tokens of the statements
  kelpix::Script s = kelpix::kelpixparse("y = 1;\n  FIT y / OLS;");
  ASSERT_EQ(s.procs.size(), 1u);
  EXPECT_EQ(s.procs[0].line, 2);
  EXPECT_EQ(s.procs[0].column, 3);
  EXPECT_GT(s.procs[0].token, 19);
  ASSERT_EQ(s.procs[0].options.size(), 1u);
  EXPECT_GT(s.procs[0].options[0].token, 19);
}

TEST(CompilerProcStatements, DeclarationsReachTheProgram) {
  kelpixtest::Prog prog("PARMS a 2; CONTROL k 3; y = a * k + x; FIT y;");
  ASSERT_TRUE(prog.ok()) << prog.errors();
  EXPECT_EQ(prog.p()->kindget(prog.sym("K"), 0, 0), 30);
  // Only X and Y are supplied, so A = 2 and K = 3 must come from the declarations: 2 * 3 + 1 = 7
  // equals the actual Y, leaving a zero residual.
  prog.obs({{"X", 1}, {"Y", 7}});
  EXPECT_EQ(prog.get("PRED.Y"), 2 * 3 + 1);
  EXPECT_EQ(prog.get("RESID.Y"), 0);
}

TEST(CompilerProcStatements, ErrorsInProcedureStatements) {
  kelpix::Script s = kelpix::kelpixparse("FIT y / data=;\ntest a = ;\n");
  // Exactly two diagnostics: parsing goes on after the first bad statement, and neither error sets
  // off further ones.
  ASSERT_EQ(s.diagnostics.size(), 2u);
  EXPECT_EQ(s.diagnostics[0].line, 1);
  EXPECT_EQ(s.diagnostics[0].token, ";");
  EXPECT_EQ(s.diagnostics[1].line, 2);
}

}  // namespace
