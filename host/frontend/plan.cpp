// Procedure statements -> run plans (the options themselves are in
// planoptions.cpp).  The declarations (PARMS, ENDOGENOUS,
// EXOGENOUS, CONTROL, VAR, INSTRUMENTS, WEIGHT, ID, BY) hold for every run of
// the program wherever they stand; each FIT or SOLVE statement makes one run
// whose option records its options fill.  An option is a keyword of the
// language's keyword list that the statement knows; each sets one field (or
// a few related fields) of an option record at its fixed byte offset.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <set>

#include "frontend.h"
#include "planoptions.h"
#include "internal.h"
#include "kelpix.h"
#include "omb_data.h"
#include "omb_stmt.h"
#include "services.h"

namespace ombfront {
namespace {

using namespace planopt;

// ---- declarations

// ---- TEST, ESTIMATE, RESTRICT and BOUNDS

bool comparison(kelpix::Op op) {
  using kelpix::Op;
  return op == Op::kEq || op == Op::kLt || op == Op::kLe || op == Op::kGt || op == Op::kGe || op == Op::kNe;
}

// The variables an expression uses (array references by their array name).
void exprnames(const kelpix::Expr& root, std::vector<NameRef>* out) {
  // in reading order, by a walk with its own stack (a sum of a million terms
  // is a tree a million deep)
  std::vector<const kelpix::Expr*> pending{&root};
  while (!pending.empty()) {
    const kelpix::Expr& e = *pending.back();
    pending.pop_back();
    if (e.op == kelpix::Op::kVar || e.op == kelpix::Op::kIndex) out->push_back({e.name, e.line, e.column});
    for (auto it = e.args.rbegin(); it != e.args.rend(); ++it)
      if (*it) pending.push_back(it->get());
  }
}

// An expression as text, for the rows of an ESTIMATE expression without a
// label: operands of a nested operation in parentheses.
std::string exprtext(const kelpix::Expr& e, bool nested = false, int depth = 0) {
  using kelpix::Op;
  // A label is at most 255 characters: past that depth the text is cut
  // anyway, and the recursion stays bounded whatever the tree's shape.
  constexpr int kTextDepth = 256;
  if (depth > kTextDepth) return "...";
  auto arg = [&](size_t k) {
    return k < e.args.size() && e.args[k] ? exprtext(*e.args[k], true, depth + 1) : std::string("?");
  };
  const char* op = nullptr;
  switch (e.op) {
    case Op::kNum: {
      char text[40];
      std::snprintf(text, sizeof text, "%.15g", e.number);
      return text;
    }
    case Op::kVar: return e.name;
    case Op::kStr: return "'" + e.name + "'";
    case Op::kNeg: return "-" + arg(0);
    case Op::kPlus: return "+" + arg(0);
    case Op::kCall:
    case Op::kIndex: {
      std::string t = e.name + (e.op == Op::kCall ? "(" : "[");
      for (size_t k = 0; k < e.args.size(); ++k) t += (k > 0 ? ", " : "") + arg(k);
      return t + (e.op == Op::kCall ? ")" : "]");
    }
    case Op::kAdd: op = " + "; break;
    case Op::kSub: op = " - "; break;
    case Op::kMul: op = " * "; break;
    case Op::kDiv: op = " / "; break;
    case Op::kPow: op = " ** "; break;
    default: op = " ? "; break;
  }
  const std::string t = arg(0) + op + arg(1);
  return nested ? "(" + t + ")" : t;
}

// A comparison chain a op b op c ..., flattened left to right.
void chain(const kelpix::ExprP& e, std::vector<kelpix::ExprP>* operands, std::vector<kelpix::Op>* ops) {
  std::vector<const kelpix::Expr*> links;  // the comparisons, outermost first
  kelpix::ExprP first = e;
  while (first && first->args.size() == 2 && comparison(first->op)) {
    links.push_back(first.get());
    first = first->args[0];
  }
  operands->push_back(first);
  for (auto it = links.rbegin(); it != links.rend(); ++it) {
    ops->push_back((*it)->op);
    operands->push_back((*it)->args[1]);
  }
}

// A side of a bound: a variable name or a number (possibly negated).
bool boundside(const kelpix::ExprP& e, BoundSide* side) {
  using kelpix::Op;
  if (!e) return false;
  if (e->op == Op::kVar) {
    side->name = {e->name, e->line, e->column};
    return true;
  }
  const bool neg = e->op == Op::kNeg && e->args.size() == 1 && e->args[0] && e->args[0]->op == Op::kNum;
  const kelpix::Expr* num = neg ? e->args[0].get() : (e->op == Op::kNum ? e.get() : nullptr);
  if (num == nullptr || !std::isfinite(num->number)) return false;
  side->value = neg ? -num->number : num->number;
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", side->value);
  side->text = text;
  return true;
}

struct Declarations {
  std::vector<NameRef> parms, endogenous, exogenous, control, vars, instruments, exclude, by, id;
  std::vector<EqInstPlan> eqinst;
  std::vector<NameRef> outvars;
  std::vector<GroupPlan> eqgroups, vargroups;
  std::vector<StmtPlan> stmts;
  std::vector<BoundsPlan> bounds;
  std::vector<HeteroPlan> hetero;
  NameRef weight;
  NameRef rangevar;
  double rangefirst = -HUGE_VAL, rangelast = HUGE_VAL;
  bool exoginst = false;
  bool nointinst = false;
  bool instrumentsgiven = false;  // an INSTRUMENTS statement, whatever its items
  std::vector<NameRef> errormodel;
  std::vector<ErrorModelPlan> errorstmts;  // every ERRORMODEL statement (SOLVE runs)
  bool errorfitnoted = false;               // the FIT form's problem is reported once
  // RANDOM: the effects, their covariance parameters, the subject variables
  // and the statement's method-option settings.
  std::vector<NameRef> randomeffects, randomcov, subject;
  int randomline = 0, randomcolumn = 0;
  uint8_t restrictpsdoff = 0;  // NOPSD
  int32_t quadnodes = 0;       // NQUAD=, NUMQUADPTS= (0: the library's one node)
  uint8_t rfxinner = 0;        // EBESOPT: each subject's mode by the inner optimizer
  uint8_t zerocentre = 0;      // ZEROEBES: every subject's grid centred at 0
  bool innergaussnewton = false;  // LINEBESHESS: inner Hessian without second-order terms
};

// The largest grid of a random-effects quadrature: nodes^effects points are
// counted in a signed 32-bit word.
constexpr int64_t kMaxQuadPoints = std::numeric_limits<int32_t>::max();
constexpr int64_t kMaxQuadNodes = 64;

class Planner {
 public:
  explicit Planner(std::vector<Problem>* problems) : problems_(problems) {}

  void problem(int line, int column, std::string text) { problems_->push_back({line, column, std::move(text)}); }

  // Names of a statement's items; numbers (start and control values) are
  // the compiler's, as are the TO and BY of a grid of start values and the
  // commas between names.  A name followed by "=" starts an assignment: the
  // statement was not closed with its ";" and would swallow the next one.
  void names(const ProcStmt& s, std::vector<NameRef>* out, bool numbersallowed) {
    for (size_t k = 0; k < s.items.size(); ++k) {
      const ProcItem& it = s.items[k];
      if (it.kind == ProcItem::kName && k + 1 < s.items.size() && assignsign(s.items[k + 1])) {
        unclosed(s, it);
        return;
      }
      if (it.kind == ProcItem::kName && it.text == ",") continue;
      if (it.kind == ProcItem::kName && numbersallowed && (it.text == "TO" || it.text == "BY") && k > 0 &&
          s.items[k - 1].kind == ProcItem::kNumber)
        continue;
      if (it.kind == ProcItem::kName && !assignsign(it)) {
        out->push_back({it.text, it.line, it.column});
      } else if (it.kind == ProcItem::kNumber && numbersallowed) {
        continue;
      } else {
        problem(it.line, it.column, s.keyword + ": only names" + std::string(numbersallowed ? " and numbers" : "") +
                                        " may follow the keyword here");
      }
    }
  }

  static bool assignsign(const ProcItem& it) { return it.kind == ProcItem::kName && (it.text == "=" || it.text == "+="); }

  // `at` (a name followed by "=") begins the next statement: the ";" that
  // should close statement s before it is missing.
  void unclosed(const ProcStmt& s, const ProcItem& at) {
    problem(at.line, at.column,
            "a \";\" is missing before " + at.text + ": the " + s.keyword + " statement at line " +
                std::to_string(s.line) + " is not closed");
  }

  // PARMS: every parameter is named once, on one PARMS statement or across
  // several.
  void parms(const ProcStmt& s) {
    const size_t before = decl_.parms.size();
    names(s, &decl_.parms, true);
    for (size_t k = before; k < decl_.parms.size(); ++k) {
      const NameRef& n = decl_.parms[k];
      for (size_t j = 0; j < k; ++j) {
        if (decl_.parms[j].name != n.name) continue;
        problem(n.line, n.column,
                "the parameter " + n.name + " is named twice (first at line " + std::to_string(decl_.parms[j].line) +
                    ", column " + std::to_string(decl_.parms[j].column) + ")");
        break;
      }
    }
  }

  void nooptions(const ProcStmt& s) {
    if (!s.options.empty())
      problem(s.options[0].line, s.options[0].column, s.keyword + " statements take no options");
  }

  void declare(const ProcStmt& s) {
    const std::string& k = s.keyword;
    if (k == "PARMS" || k == "PARM" || k == "PARAMETERS" || k == "PARAMETER") {
      nooptions(s);
      parms(s);
    } else if (k == "ENDOGENOUS" || k == "ENDO" || k == "ENDOG") {
      nooptions(s);
      names(s, &decl_.endogenous, false);
    } else if (k == "EXOGENOUS" || k == "EXO" || k == "EXOG") {
      nooptions(s);
      names(s, &decl_.exogenous, false);
    } else if (k == "CONTROL") {
      nooptions(s);
      names(s, &decl_.control, true);
    } else if (k == "VAR") {
      nooptions(s);
      names(s, &decl_.vars, true);
    } else if (k == "INSTRUMENTS" || k == "INSTRUMENT" || k == "INST") {
      instruments(s);
    } else if (k == "WEIGHT") {
      nooptions(s);
      if (s.items.size() != 1 || s.items[0].kind != ProcItem::kName) {
        problem(s.line, s.column, "WEIGHT needs one variable name");
      } else if (!decl_.weight.name.empty()) {
        problem(s.line, s.column, "WEIGHT is given twice");
      } else {
        decl_.weight = {s.items[0].text, s.items[0].line, s.items[0].column};
      }
    } else if (k == "ID") {
      nooptions(s);
      names(s, &decl_.id, false);
    } else if (k == "BY") {
      nooptions(s);
      names(s, &decl_.by, false);
    } else if (k == "EQGROUP" || k == "VARGROUP") {
      nooptions(s);
      group(s, k == "EQGROUP" ? &decl_.eqgroups : &decl_.vargroups);
    } else if (k == "OUTVARS") {
      nooptions(s);
      names(s, &decl_.outvars, false);
    } else if (k == "RANGE") {
      nooptions(s);
      range(s);
    } else if (k == "RUN" || k == "QUIT") {
      nooptions(s);
    } else if (k == "TEST" || k == "ESTIMATE" || k == "RESTRICT") {
      statement(s);
    } else if (k == "BOUNDS" || k == "BOUND") {
      bounds(s);
    } else if (k == "HETERO") {
      hetero(s);
    } else if (k == "ERRORMODEL") {
      errormodel(s);
    } else if (k == "RANDOM") {
      random(s);
    } else {
      problem(s.line, s.column, k + " statements are not supported by this front end yet");
    }
  }

  // TEST, ESTIMATE, RESTRICT: expressions with optional labels.  TEST and
  // ESTIMATE take equations or plain expressions (= 0), RESTRICT also
  // inequalities; chains of comparisons are for BOUNDS only.
  void statement(const ProcStmt& s) {
    StmtPlan st;
    st.kind = s.keyword == "TEST" ? 1 : s.keyword == "RESTRICT" ? 3 : 4;
    st.line = s.line;
    st.column = s.column;
    if (s.items.empty()) problem(s.line, s.column, s.keyword + " needs at least one expression");
    for (const ProcItem& it : s.items) {
      if (it.kind != ProcItem::kExpr || !it.expr) {
        problem(it.line, it.column, s.keyword + ": an expression is expected here");
        continue;
      }
      const kelpix::Expr& e = *it.expr;
      const bool compare = e.args.size() == 2 && comparison(e.op);
      if (compare && e.args[0] && e.args[0]->args.size() == 2 && comparison(e.args[0]->op)) {
        problem(e.line, e.column, s.keyword + ": a chain of comparisons is allowed in BOUNDS only");
        continue;
      }
      if (compare && e.op == kelpix::Op::kNe) {
        problem(e.line, e.column, s.keyword + ": \"not equal\" is no restriction");
        continue;
      }
      if (compare && e.op != kelpix::Op::kEq && st.kind != 3) {
        problem(e.line, e.column, s.keyword + " takes equations, not inequalities");
        continue;
      }
      if (st.kind == 4 && compare) {
        problem(e.line, e.column, "ESTIMATE takes expressions, not equations");
        continue;
      }
      if (it.label.size() >= 256) problem(it.line, it.column, s.keyword + ": the label is longer than 255 characters");
      exprnames(e, &st.names);
      st.exprs.push_back(it);
      // An ESTIMATE row without a label is named by its expression.
      if (st.kind == 4 && it.label.empty()) st.exprs.back().label = exprtext(e).substr(0, 255);
    }
    for (const ProcOption& o : s.options) {
      const bool isbare = o.values.empty();
      if (st.kind == 1 && isbare && o.name == "WALD") st.testkinds |= omb::kFstTestKindWald;
      else if (st.kind == 1 && isbare && o.name == "LR") st.testkinds |= omb::kFstTestKindLR;
      else if (st.kind == 1 && isbare && o.name == "LM") st.testkinds |= omb::kFstTestKindLM;
      else if (st.kind == 1 && isbare && o.name == "ALL")
        st.testkinds |= omb::kFstTestKindWald | omb::kFstTestKindLR | omb::kFstTestKindLM;
      else if (st.kind == 4 && isbare && o.name == "COVB") st.outopts[0] = 1;
      else if (st.kind == 4 && isbare && o.name == "CORRB") st.outopts[1] = 1;
      else if (o.name == "OUT" && st.kind != 3) {
        if (o.values.size() != 1 || (o.values[0].kind != ProcItem::kName && o.values[0].kind != ProcItem::kString)) {
          problem(o.line, o.column, "OUT= needs a data-set name");
        } else if (!st.out.name.empty()) {
          problem(o.line, o.column, "OUT= is given twice");
        } else {
          st.out.role = DataRole::kOut;
          st.out.name = o.values[0].text;
          st.out.quoted = o.values[0].kind == ProcItem::kString;
          st.out.line = o.values[0].line;
          st.out.column = o.values[0].column;
          if (st.kind == 4) st.outopts[2] = 1;
        }
      }
      else if (o.token == 0)
        problem(o.line, o.column, o.name + " is not an option (it is no keyword of the language)");
      else
        problem(o.line, o.column, o.name + " is not an option of the " + s.keyword + " statement");
    }
    if (st.kind == 1 && st.testkinds == 0) st.testkinds = omb::kFstTestKindWald;
    decl_.stmts.push_back(std::move(st));
  }

  // HETERO;  HETERO / WHITE;  HETERO x1 x2 ...;  HETERO x1 x2 ... / BP;
  // Without variables the test is White's, with them Breusch-Pagan's.
  void hetero(const ProcStmt& s) {
    HeteroPlan h;
    h.line = s.line;
    h.column = s.column;
    names(s, &h.vars, false);
    bool white = false, bp = false;
    for (const ProcOption& o : s.options) {
      if (o.values.empty() && o.name == "WHITE") white = true;
      else if (o.values.empty() && (o.name == "BP" || o.name == "BREUSCHPAGAN")) bp = true;
      else problem(o.line, o.column, o.name + " is not an option of the HETERO statement (WHITE or BP)");
    }
    if (white && (bp || !h.vars.empty())) {
      problem(s.line, s.column, "HETERO / WHITE takes no variables: White's test uses the equations' own regressors");
      return;
    }
    if (bp && h.vars.empty()) {
      problem(s.line, s.column, "HETERO / BP needs the variables of the test: HETERO x1 x2 / BP");
      return;
    }
    h.kind = h.vars.empty() ? 'W' : 'B';
    decl_.hetero.push_back(std::move(h));
  }

  // EQGROUP name [=] member ...;  VARGROUP name [=] member ...;
  void group(const ProcStmt& s, std::vector<GroupPlan>* out) {
    const std::vector<kelpix::ProcItem>& it = s.items;
    if (it.empty() || it[0].kind != ProcItem::kName || it[0].text == "=") {
      problem(s.line, s.column, s.keyword + " needs a group name and its members: " + s.keyword + " name member ...");
      return;
    }
    GroupPlan g;
    g.name = {it[0].text, it[0].line, it[0].column};
    size_t k = 1;
    if (k < it.size() && it[k].kind == ProcItem::kName && it[k].text == "=") ++k;
    for (; k < it.size(); ++k) {
      if (it[k].kind != ProcItem::kName || it[k].text == "=") {
        problem(it[k].line, it[k].column, s.keyword + ": only names may be members of a group");
        return;
      }
      g.members.push_back({it[k].text, it[k].line, it[k].column});
    }
    if (g.members.empty()) {
      problem(s.line, s.column, s.keyword + " " + g.name.name + " has no members");
      return;
    }
    out->push_back(std::move(g));
  }

  // RANGE var [= first] [TO last]
  void range(const ProcStmt& s) {
    const std::vector<kelpix::ProcItem>& it = s.items;
    if (!decl_.rangevar.name.empty()) {
      problem(s.line, s.column, "RANGE is given twice");
      return;
    }
    if (it.empty() || it[0].kind != ProcItem::kName || it[0].text == "=") {
      problem(s.line, s.column, "RANGE needs a variable name: RANGE variable [= first] [TO last]");
      return;
    }
    size_t k = 1;
    double first = -HUGE_VAL, last = HUGE_VAL;
    bool ok = true;
    if (k < it.size() && it[k].kind == ProcItem::kName && it[k].text == "=") {
      if (k + 1 < it.size() && it[k + 1].kind == ProcItem::kNumber && std::isfinite(it[k + 1].number)) {
        first = it[k + 1].number;
        k += 2;
      } else {
        problem(it[k].line, it[k].column, "RANGE: a number is expected after \"=\"");
        ok = false;
      }
    }
    if (ok && k < it.size() && it[k].kind == ProcItem::kName && it[k].text == "TO") {
      if (k + 1 < it.size() && it[k + 1].kind == ProcItem::kNumber && std::isfinite(it[k + 1].number)) {
        last = it[k + 1].number;
        k += 2;
      } else {
        problem(it[k].line, it[k].column, "RANGE: a number is expected after TO");
        ok = false;
      }
    }
    if (ok && k < it.size()) {
      problem(it[k].line, it[k].column, "RANGE: \"= first\" or \"TO last\" is expected here");
      ok = false;
    }
    if (ok && first > last) {
      problem(s.line, s.column, "RANGE: the first value is above the last");
      ok = false;
    }
    if (!ok) return;
    decl_.rangevar = {it[0].text, it[0].line, it[0].column};
    decl_.rangefirst = first;
    decl_.rangelast = last;
  }

  // BOUNDS: comparison chains of parameters and numbers, a <= b < c ...
  void bounds(const ProcStmt& s) {
    nooptions(s);
    BoundsPlan bp;
    bp.line = s.line;
    bp.column = s.column;
    if (s.items.empty()) problem(s.line, s.column, s.keyword + " needs at least one bound");
    for (const ProcItem& it : s.items) {
      if (it.kind != ProcItem::kExpr || !it.expr) {
        problem(it.line, it.column, "BOUNDS: a bound is expected here");
        continue;
      }
      std::vector<kelpix::ExprP> operands;
      std::vector<kelpix::Op> ops;
      chain(it.expr, &operands, &ops);
      if (ops.empty()) {
        problem(it.line, it.column, "BOUNDS: a bound needs a comparison (<, <=, >, >=)");
        continue;
      }
      std::vector<BoundSide> sides(operands.size());
      bool ok = true;
      for (size_t k = 0; k < operands.size() && ok; ++k) {
        if (!boundside(operands[k], &sides[k])) {
          problem(it.line, it.column, "BOUNDS: each side must be a parameter name or a number");
          ok = false;
        }
      }
      for (size_t k = 0; k < ops.size() && ok; ++k) {
        using kelpix::Op;
        const Op op = ops[k];
        if (op == Op::kEq || op == Op::kNe) {
          problem(it.line, it.column, "BOUNDS: only <, <=, > and >= may relate the sides");
          ok = false;
          break;
        }
        if (sides[k].name.name.empty() && sides[k + 1].name.name.empty()) {
          problem(it.line, it.column, "BOUNDS: a bound must name a parameter");
          ok = false;
          break;
        }
        BoundPlan b;
        const bool less = op == Op::kLt || op == Op::kLe;
        b.small = less ? sides[k] : sides[k + 1];
        b.large = less ? sides[k + 1] : sides[k];
        b.strict = op == Op::kLt || op == Op::kGt;
        bp.bounds.push_back(b);
      }
    }
    if (!bp.bounds.empty()) decl_.bounds.push_back(std::move(bp));
  }

  // ERRORMODEL y1 y2 ... ~ DISTRIBUTION(parameters): the equations' errors.
  // A FIT takes one statement, T(df): multivariate t errors with df degrees
  // of freedom.  A SOLVE takes any number, each equation in at most one:
  //   NORMAL | NORMAL(v1 .. vq)            variances (of the standardized errors)
  //   T(df) | T(v1 .. vq df)
  //   EMPIRICAL | EMPIRICAL(TAILS [PERCENT=p] [DF=d])   the column of the
  //                                        equation in RESIDDATA=
  //   POISSON(lambda), UNIFORM(lo hi), LOGLOG(shape scale), DISCRETE(p1 .. pK), ...
  //                                        one equation, the function
  //                                        service's distributions
  // Parameters are parameters or variables of the program.
  void errormodel(const ProcStmt& s) {
    nooptions(s);
    ErrorModelPlan plan;
    plan.line = s.line;
    plan.column = s.column;
    size_t k = 0;
    for (; k < s.items.size() && !(s.items[k].kind == ProcItem::kName && s.items[k].text == "~"); ++k) {
      const ProcItem& it = s.items[k];
      if (it.kind != ProcItem::kName) {
        problem(it.line, it.column, "ERRORMODEL: the equations are named before \"~\"");
        return;
      }
      plan.equations.push_back({it.text, it.line, it.column});
    }
    const std::string form = "ERRORMODEL needs the form: equations ~ distribution(parameters)";
    if (plan.equations.empty() || k + 1 >= s.items.size() || k + 3 < s.items.size() ||
        s.items[k + 1].kind != ProcItem::kName ||
        (k + 2 < s.items.size() && s.items[k + 2].kind != ProcItem::kGroup)) {
      problem(s.line, s.column, form);
      return;
    }
    const ProcItem& dist = s.items[k + 1];
    plan.dist = dist.text;
    plan.distline = dist.line;
    plan.distcolumn = dist.column;
    const std::vector<ProcItem> none;
    const std::vector<ProcItem>& group = k + 2 < s.items.size() ? s.items[k + 2].group : none;
    static const std::pair<const char*, uint32_t> kCodes[] = {
        {"NORMAL", 0},      {"T", 1},          {"POISSON", 3},    {"EMPIRICAL", 4},  {"BERNOULLI", 5},
        {"BETA", 6},        {"BINOMIAL", 7},   {"CAUCHY", 8},     {"CHISQUARED", 9}, {"EXPONENTIAL", 10},
        {"F", 11},          {"GAMMA", 12},     {"GEOMETRIC", 13}, {"HYPERGEOMETRIC", 14},
        {"LAPLACE", 15},    {"LOGISTIC", 16},  {"LOGNORMAL", 17}, {"NEGBINOMIAL", 18}, {"PARETO", 19},
        {"UNIFORM", 20},    {"IGAUSS", 21},    {"WEIBULL", 22},   {"NORMALMIX", 24}, {"LOGLOG", 2},
        {"DISCRETE", 23}};
    bool known = false;
    for (const auto& [name, code] : kCodes)
      if (plan.dist == name) {
        known = true;
        plan.code = code;
      }
    if (!known) {
      problem(dist.line, dist.column,
              "ERRORMODEL: " + plan.dist + " is not a distribution this program carries out (NORMAL, T, EMPIRICAL, "
              "POISSON, UNIFORM, CHISQUARED, F, ...)");
      return;
    }
    if (plan.code == 4) {
      // EMPIRICAL(TAILS [PERCENT=p] [DF=d])
      for (size_t g = 0; g < group.size(); ++g) {
        const ProcItem& it = group[g];
        const bool assigned = g + 2 < group.size() && group[g + 1].kind == ProcItem::kName && group[g + 1].text == "=";
        if (it.kind == ProcItem::kName && it.text == "TAILS" && !assigned) {
          plan.tails = true;
          continue;
        }
        if (it.kind == ProcItem::kName && (it.text == "PERCENT" || it.text == "DF") && assigned &&
            group[g + 2].kind == ProcItem::kNumber) {
          const double v = group[g + 2].number;
          if (it.text == "PERCENT" && !(v >= 0.0 && v < 50.0)) {
            problem(group[g + 2].line, group[g + 2].column, "ERRORMODEL: PERCENT= of the tails must be at least 0 and below 50");
            return;
          }
          if (it.text == "DF" && !(v > 0.0)) {
            problem(group[g + 2].line, group[g + 2].column, "ERRORMODEL: DF= of the tails must be positive");
            return;
          }
          (it.text == "PERCENT" ? plan.percent : plan.df) = v;
          g += 2;
          continue;
        }
        problem(it.line, it.column, "ERRORMODEL: EMPIRICAL takes (TAILS [PERCENT=p] [DF=d])");
        return;
      }
      if (!group.empty() && !plan.tails) {
        problem(dist.line, dist.column, "ERRORMODEL: PERCENT= and DF= describe the tails: name TAILS too");
        return;
      }
    } else {
      // ---- the count first, then the kind: extra parameters are refused at
      // the first of them, missing ones at the distribution
      const size_t q = plan.equations.size(), n = group.size();
      std::string wrong;  // the form the distribution takes, when n does not fit it
      size_t extra = n;   // the first parameter too many
      if (plan.code == 0) {
        if (n != 0 && n != q) wrong = "NORMAL takes one variance per equation, or none";
        if (n > q) extra = q;
      } else if (plan.code == 1) {
        if (n != 1 && n != q + 1) wrong = "T takes (df) or one variance per equation and then df";
        if (n > q + 1) extra = q + 1;
      } else {
        if (q != 1) {
          problem(dist.line, dist.column, "ERRORMODEL: " + plan.dist + " gives the error of one equation only");
          return;
        }
        ombhost::FuncSvcArity arity{0, -1, "its parameters", ""};
        ombhost::funcsvcarity(plan.dist, &arity);
        const bool fits = n >= arity.least && (arity.most < 0 || n <= static_cast<size_t>(arity.most)) &&
                          (plan.code != 24 || (n - 1) % 3 == 0);
        if (!fits) wrong = plan.dist + " takes " + arity.count + " " + arity.form + ", not " + std::to_string(n);
        if (arity.most >= 0 && n > static_cast<size_t>(arity.most)) extra = static_cast<size_t>(arity.most);
      }
      if (!wrong.empty()) {
        const bool over = extra < n;
        problem(over ? group[extra].line : dist.line, over ? group[extra].column : dist.column, "ERRORMODEL: " + wrong);
        return;
      }
      for (const ProcItem& it : group) {
        if (it.kind != ProcItem::kName && it.kind != ProcItem::kNumber) {
          problem(it.line, it.column,
                  "ERRORMODEL: the parameters of " + plan.dist + " must be numbers, parameters or variables");
          return;
        }
        plan.parms.push_back({it.text, it.line, it.column});
      }
    }
    decl_.errorstmts.push_back(plan);
    // A FIT takes the first T statement as its multivariate t errors.
    if (plan.code == 1 && decl_.errormodel.empty()) {
      decl_.errormodel = plan.equations;
      const ProcItem& df = group.back();
      decl_.errormodel.push_back({df.text, df.line, df.column});
    }
  }

  // RANDOM u1 u2 ... ~ NORMAL(c1 c2 ...) / SUBJECT=var [options]: normal
  // random effects with mean 0 whose covariance holds the parameters c, the
  // lower triangle by rows (c1 = var(u1), c2 = cov(u2, u1), c3 = var(u2),
  // ...); a subject is a run of rows of the main input with the same values
  // of the SUBJECT variables.  Options: NOPSD (the covariance is not held
  // positive semidefinite), NQUAD=m (m quadrature nodes per effect), EBESOPT
  // (each subject's mode found by the inner optimizer), ZEROEBES (every
  // subject's grid centred at 0), LINEBESHESS (the subjects' Hessians
  // without their second-order terms).
  void random(const ProcStmt& s) {
    const char* form = "RANDOM needs the form: effects ~ NORMAL(covariance parameters) / SUBJECT=variable";
    if (!decl_.randomeffects.empty()) {
      problem(s.line, s.column, "RANDOM is given twice: one statement names every random effect");
      return;
    }
    std::vector<NameRef> effects;
    size_t k = 0;
    for (; k < s.items.size() && !(s.items[k].kind == ProcItem::kName && s.items[k].text == "~"); ++k) {
      const ProcItem& it = s.items[k];
      if (it.kind != ProcItem::kName || it.text == "=") {
        problem(it.line, it.column, "RANDOM: the random effects are named before \"~\"");
        return;
      }
      if (it.text == "SUBJECT") {
        problem(it.line, it.column, "RANDOM: SUBJECT= is an option; it follows the \"/\"");
        return;
      }
      for (const NameRef& e : effects)
        if (e.name == it.text) {
          problem(it.line, it.column, "RANDOM: the random effect " + it.text + " is named twice");
          return;
        }
      effects.push_back({it.text, it.line, it.column});
    }
    if (effects.empty() || k + 3 != s.items.size() || s.items[k + 2].kind != ProcItem::kGroup) {
      const ProcItem* at = k + 3 < s.items.size() ? &s.items[k + 3] : nullptr;
      if (at != nullptr && at->kind == ProcItem::kName && at->text == "SUBJECT")
        problem(at->line, at->column, "RANDOM: SUBJECT= is an option; it follows the \"/\"");
      else
        problem(at != nullptr ? at->line : s.line, at != nullptr ? at->column : s.column, form);
      return;
    }
    const ProcItem& dist = s.items[k + 1];
    if (dist.kind != ProcItem::kName || dist.text != "NORMAL") {
      problem(dist.line, dist.column, "RANDOM: the random effects are normal: write ~ NORMAL(covariance parameters)");
      return;
    }
    const ProcItem& group = s.items[k + 2];
    std::vector<NameRef> cov;
    for (const ProcItem& it : group.group) {
      const bool name = it.kind == ProcItem::kName && !it.text.empty() &&
                        (std::isalpha(static_cast<unsigned char>(it.text[0])) || it.text[0] == '_');
      if (!name) {
        problem(it.line, it.column,
                "RANDOM: the covariance parameters are names of the program, listed without brackets: "
                "NORMAL(s11 s21 s22)");
        return;
      }
      for (const NameRef& e : effects)
        if (e.name == it.text) {
          problem(it.line, it.column, "RANDOM: " + it.text + " is a random effect and cannot be a covariance parameter");
          return;
        }
      cov.push_back({it.text, it.line, it.column});
    }
    const size_t q = effects.size();
    if (cov.size() != q * (q + 1) / 2) {
      problem(group.line, group.column,
              "RANDOM: " + std::to_string(q) + " random effect" + (q == 1 ? " needs " : "s need ") +
                  std::to_string(q * (q + 1) / 2) + " covariance parameter" + (q == 1 ? "" : "s") +
                  " (the lower triangle by rows), not " + std::to_string(cov.size()));
      return;
    }
    std::vector<NameRef> subject;
    int32_t nodes = 0;
    int nodesline = s.line, nodescolumn = s.column;
    std::set<std::string> seen;
    bool ok = true;
    for (const ProcOption& o : s.options) {
      if (!seen.insert(o.name == "NUMQUADPTS" ? std::string("NQUAD") : o.name).second) {
        problem(o.line, o.column, o.name + " is given twice");
        ok = false;
        continue;
      }
      const bool isbare = o.values.empty();
      if (o.name == "SUBJECT") {
        for (const ProcItem& it : valueitems(o)) {
          if (it.kind != ProcItem::kName || it.text == "=") {
            problem(it.line, it.column, "SUBJECT= needs variable names");
            ok = false;
            break;
          }
          subject.push_back({it.text, it.line, it.column});
        }
        if (isbare) {
          problem(o.line, o.column, "SUBJECT= needs variable names");
          ok = false;
        }
      } else if (o.name == "NQUAD" || o.name == "NUMQUADPTS") {
        int64_t m = 0;
        if (auto why = integer(o, 1, kMaxQuadNodes, &m); !why.empty()) {
          problem(o.line, o.column, why);
          ok = false;
        } else {
          nodes = static_cast<int32_t>(m);
          nodesline = o.line;
          nodescolumn = o.column;
        }
      } else if (isbare && o.name == "NOPSD") {
        decl_.restrictpsdoff = 1;
      } else if (isbare && o.name == "PSD") {
        decl_.restrictpsdoff = 0;
      } else if (isbare && o.name == "EBESOPT") {
        decl_.rfxinner = 1;
      } else if (isbare && o.name == "ZEROEBES") {
        decl_.zerocentre = 1;
      } else if (isbare && o.name == "LINEBESHESS") {
        decl_.innergaussnewton = true;
      } else if (!isbare && (o.name == "NOPSD" || o.name == "PSD" || o.name == "EBESOPT" || o.name == "ZEROEBES" ||
                             o.name == "LINEBESHESS")) {
        problem(o.line, o.column, o.name + " takes no value");
        ok = false;
      } else if (o.token == 0) {
        problem(o.line, o.column, o.name + " is not an option (it is no keyword of the language)");
        ok = false;
      } else {
        problem(o.line, o.column, o.name + " is not an option of the RANDOM statement");
        ok = false;
      }
    }
    if (!ok) return;
    // Every point of the grid is counted in a signed 32-bit word.
    int64_t points = 1;
    for (size_t j = 0; j < q && points <= kMaxQuadPoints; ++j) points *= std::max<int32_t>(nodes, 1);
    if (points > kMaxQuadPoints) {
      problem(nodesline, nodescolumn,
              "RANDOM: NQUAD=" + std::to_string(nodes) + " with " + std::to_string(q) +
                  " random effects makes more than 2147483647 grid points");
      return;
    }
    if (subject.empty()) {
      problem(s.line, s.column, "RANDOM needs SUBJECT= (the variables whose change starts a new subject)");
      return;
    }
    decl_.randomeffects = std::move(effects);
    decl_.randomcov = std::move(cov);
    decl_.subject = std::move(subject);
    decl_.quadnodes = nodes;
    decl_.randomline = s.line;
    decl_.randomcolumn = s.column;
  }

  void instruments(const ProcStmt& s) {
    decl_.instrumentsgiven = true;
    for (size_t k = 0; k < s.items.size(); ++k) {
      const ProcItem& it = s.items[k];
      if (it.kind == ProcItem::kName && k + 1 < s.items.size() && assignsign(s.items[k + 1])) {
        unclosed(s, it);
        return;
      }
      if (it.kind == ProcItem::kName && it.text == ",") {
        continue;
      } else if (it.kind == ProcItem::kName && (it.text == "_EXOG_" || it.text == "_EXOGENOUS_" || it.text == "_EXO_")) {
        decl_.exoginst = true;
      } else if (it.kind == ProcItem::kName && k + 1 < s.items.size() && s.items[k + 1].kind == ProcItem::kGroup &&
                 functionname(it.text)) {
        // An instrument is a variable: what a function makes is named by an
        // assignment first.
        const std::vector<ProcItem>& args = s.items[k + 1].group;
        std::string fn = it.text, arg = args.size() == 1 && args[0].kind == ProcItem::kName ? args[0].text : "X";
        for (std::string* t : {&fn, &arg})
          for (char& c : *t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        problem(it.line, it.column,
                "INSTRUMENTS: an instrument is a variable, not an expression such as " + it.text +
                    "(...): assign the expression to a variable first (" + fn + "_" + arg + " = " + fn + "(" + arg +
                    ");) and name that variable");
        return;
      } else if (it.kind == ProcItem::kName) {
        decl_.instruments.push_back({it.text, it.line, it.column});
      } else if (it.kind == ProcItem::kGroup) {
        EqInstPlan e;
        for (const ProcItem& g : it.group) {
          if (g.kind != ProcItem::kName) {
            problem(g.line, g.column, "INSTRUMENTS: an equation's list holds the equation and variable names only");
            return;
          }
          if (e.equation.name.empty()) e.equation = {g.text, g.line, g.column};
          else e.instruments.push_back({g.text, g.line, g.column});
        }
        if (e.equation.name.empty()) {
          problem(it.line, it.column, "INSTRUMENTS: an equation's list begins with the equation's name");
          return;
        }
        for (const EqInstPlan& other : decl_.eqinst)
          if (other.equation.name == e.equation.name) {
            problem(e.equation.line, e.equation.column,
                    "INSTRUMENTS: equation " + e.equation.name + " has a list of its own already");
            return;
          }
        decl_.eqinst.push_back(std::move(e));
      } else {
        problem(it.line, it.column, "INSTRUMENTS: only variable names may follow the keyword");
      }
    }
    for (const ProcOption& o : s.options) {
      if (o.name == "NOINT" && o.values.empty()) {
        decl_.nointinst = true;
      } else if (o.name == "EXCLUDE" && !o.values.empty()) {
        for (const ProcItem& it : valueitems(o)) {
          if (it.kind == ProcItem::kName) decl_.exclude.push_back({it.text, it.line, it.column});
          else problem(it.line, it.column, "EXCLUDE= needs parameter names");
        }
      } else if (o.token == 0) {
        problem(o.line, o.column, o.name + " is not an option (it is no keyword of the language)");
      } else {
        problem(o.line, o.column, o.name + " is not an option of the INSTRUMENTS statement");
      }
    }
  }

  void run(const ProcStmt& s, uint32_t mode, std::vector<RunPlan>* runs) {
    RunPlan p;
    p.mode = mode;
    p.line = s.line;
    p.column = s.column;
    // Defaults of the front end: the built-in optimizer, the threshold
    // sparse LU until the run chooses by the model's size (LUSOLVER=); the
    // rest are the library's own defaults (zero fields).
    p.method.optimizer = omb::kOptBuiltin;
    p.run.linsolver = kLinSolverThreshold;
    // The sparse direct solver analyses each object's pattern once; every
    // factorization of a run reuses that analysis.
    p.run.reanalysis = -1;
    p.method.intervallevel = 0.05;
    // Iterated stages under an outside optimization service update the
    // covariance of the equations themselves, at most this often.
    p.method.outerlimit = 100;
    // The optimization service's settings: its default algorithm (interior
    // point) and tolerance, and an iteration limit of its own.
    setvexo(p.method, kVexoAlgorithm, int32_t{-1});
    setvexo(p.method, kVexoMaxIter, int32_t{3000});
    // The subjects' block (EBESOPT): the active-set algorithm, whose solves
    // may run inside the interior-point solve of the stage and on several
    // threads at once.
    std::memcpy(p.method.vexorfxsettings + kVexoAlgorithm, &kVexoActiveSet, sizeof kVexoActiveSet);
    std::memcpy(p.method.vexorfxsettings + kVexoMaxIter, &kVexoSubjectIter, sizeof kVexoSubjectIter);
    // Before the "/": the equations or variables.  NAME= there is an option
    // whose "/" is missing, or the start of a statement whose ";" is.
    bool dataoption = false;
    for (size_t k = 0; k < s.items.size(); ++k) {
      const ProcItem& it = s.items[k];
      if (it.kind == ProcItem::kName && k + 1 < s.items.size() && assignsign(s.items[k + 1])) {
        if (findoption(mode, it.text) == nullptr && findoption(mode == 1 ? 2 : 1, it.text) == nullptr) {
          unclosed(s, it);
          break;
        }
        problem(it.line, it.column, it.text + "= is an option: the options follow a \"/\" (" + s.keyword + " ... / " +
                                        it.text + "=...)");
        dataoption = dataoption || it.text == "DATA";
        k += 2;  // the "=" and the value
        continue;
      }
      if (it.kind == ProcItem::kName && it.text == ",") continue;
      if (it.kind == ProcItem::kName && !assignsign(it)) p.items.push_back({it.text, it.line, it.column});
      else problem(it.line, it.column, s.keyword + ": only names may come before the options");
    }
    std::set<std::string> seen;
    for (const ProcOption& o : s.options) {
      const OptionDef* d = findoption(mode, o.name);
      if (d == nullptr && (o.name == "WHITE" || o.name == "BP" || o.name == "BREUSCHPAGAN")) {
        // The residual tests have a statement of their own.
        problem(o.line, o.column,
                o.name + " is not an option of the " + s.keyword + " statement: " +
                    (o.name == "WHITE" ? "White's test is the HETERO statement (HETERO; or HETERO / WHITE;)"
                                       : "the Breusch-Pagan test is the HETERO statement (HETERO var ... / BP;)"));
        continue;
      }
      if (d == nullptr) {
        if (o.token == 0) {
          problem(o.line, o.column, o.name + " is not an option (it is no keyword of the language)");
        } else if (findoption(mode == 1 ? 2 : 1, o.name) != nullptr) {
          problem(o.line, o.column, o.name + " is an option of " + (mode == 1 ? "SOLVE" : "FIT") + ", not of " + s.keyword);
        } else {
          problem(o.line, o.column, o.name + " is not an option of the " + s.keyword + " statement");
        }
        continue;
      }
      if (!seen.insert(o.name).second) {
        problem(o.line, o.column, o.name + " is given twice");
        continue;
      }
      if (std::string why = d->apply(p, o); !why.empty()) problem(o.line, o.column, why);
      if (mode == 1 && p.instmethod.name.empty() && instrumentalmethod(o.name)) p.instmethod = {o.name, o.line, o.column};
    }
    for (const ProcOption& o : s.options) dataoption = dataoption || o.name == "DATA";
    // On FIT, INTERIORPOINT and ACTIVESET choose the algorithm of the
    // optimization service: under another optimizer nothing would read them.
    if (mode == 1 && p.method.optimizer != omb::kOptVexo)
      for (const ProcOption& o : s.options)
        if (o.name == "INTERIORPOINT" || o.name == "ACTIVESET")
          problem(o.line, o.column,
                  o.name + " on FIT chooses the algorithm of OPTIMIZER=VEXO: add OPTIMIZER=VEXO, or leave it out");
    if (!dataoption) problem(s.line, s.column, s.keyword + " needs DATA= (a CSV file)");
    runs->push_back(std::move(p));
  }

  // The declarations hold for every run.
  void finish(std::vector<RunPlan>* runs) {
    for (RunPlan& p : *runs) {
      p.parms = decl_.parms;
      p.endogenous = decl_.endogenous;
      p.exogenous = decl_.exogenous;
      p.control = decl_.control;
      p.vars = decl_.vars;
      p.instruments = decl_.instruments;
      p.exclude = decl_.exclude;
      p.eqinst = decl_.eqinst;
      p.outvars = decl_.outvars;
      p.eqgroups = decl_.eqgroups;
      p.vargroups = decl_.vargroups;
      p.by = decl_.by;
      p.id = decl_.id;
      p.weight = decl_.weight;
      p.rangevar = decl_.rangevar;
      p.rangefirst = decl_.rangefirst;
      p.rangelast = decl_.rangelast;
      p.method.exoginst = decl_.exoginst ? 1 : 0;
      p.method.nointinst = decl_.nointinst ? 1 : 0;
      // A two- or three-stage method takes its instruments from an
      // INSTRUMENTS statement, or else from the variables declared EXOGENOUS.
      // Without either, every variable the program reads and never assigns
      // would be an instrument, the regressors among them: the estimates
      // would be the least-squares ones under another name.
      if (p.mode == 1 && !p.instmethod.name.empty() && !decl_.instrumentsgiven && decl_.exogenous.empty())
        problem(p.instmethod.line, p.instmethod.column,
                p.instmethod.name + " needs instruments: name them with an INSTRUMENTS statement (or declare the "
                                    "exogenous variables with EXOGENOUS)");
      // A solve's replications must honour ERRORMODEL too.
      if (p.mode == 2) p.errorstmts = decl_.errorstmts;
      // A FIT takes one statement, and only the multivariate t.
      if (p.mode == 1 && !decl_.errorstmts.empty() && !decl_.errorfitnoted) {
        const ErrorModelPlan& e = decl_.errorstmts.size() > 1 ? decl_.errorstmts[1] : decl_.errorstmts[0];
        if (decl_.errorstmts.size() > 1) problem(e.line, e.column, "ERRORMODEL is given twice (a FIT takes one statement)");
        else if (e.code != 1)
          problem(e.distline, e.distcolumn, "ERRORMODEL: a FIT carries out only the multivariate t distribution T(df)");
        decl_.errorfitnoted = decl_.errorstmts.size() > 1 || e.code != 1;
      }
      // A constrained solve (INTERIOR, ACTIVE) bounds and restricts its
      // solved variables.
      if (p.mode == 2) {
        p.bounds = decl_.bounds;
        p.solverandom = decl_.randomeffects;
        for (const StmtPlan& st : decl_.stmts)
          if (st.kind == 3) p.stmts.push_back(st);
      }
      if (p.mode == 1) {
        p.stmts = decl_.stmts;
        p.bounds = decl_.bounds;
        p.hetero = decl_.hetero;
        p.errormodel = decl_.errormodel;
        if (!decl_.randomeffects.empty()) {
          p.randomeffects = decl_.randomeffects;
          p.randomcov = decl_.randomcov;
          p.subject = decl_.subject;
          p.method.restrictpsdoff = decl_.restrictpsdoff;
          p.method.quadnodes = decl_.quadnodes;
          p.method.rfxinner = decl_.rfxinner;
          p.method.zerocentre = decl_.zerocentre;
          if (decl_.innergaussnewton) {
            if (p.method.derivmethod == 1)
              problem(p.line, p.column,
                      "HESSTYPE=1 and the LINEBESHESS option of RANDOM (line " + std::to_string(decl_.randomline) +
                          ") ask for different derivatives");
            else
              p.method.derivmethod = 3;
          }
        }
      }
    }
  }

 private:
  std::vector<Problem>* problems_;
  Declarations decl_;
};

}  // namespace

bool knownoption(uint32_t mode, std::string_view name) { return findoption(mode, name) != nullptr; }

std::vector<std::string> optionnames(uint32_t mode) {
  const uint8_t bit = mode == 2 ? kSolve : kFit;
  std::vector<std::string> names;
  for (const OptionDef& d : optiondefs())
    if ((d.modes & bit) != 0 && std::find(names.begin(), names.end(), d.name) == names.end()) names.push_back(d.name);
  return names;
}

bool isoutput(DataRole role) {
  switch (role) {
    case DataRole::kData:
    case DataRole::kParmsData:
    case DataRole::kEstData:
    case DataRole::kSData:
    case DataRole::kVData:
    case DataRole::kResidData:
      return false;
    default:
      return true;
  }
}

int descentry(DataRole role) {
  switch (role) {
    case DataRole::kData: return omb::kDescMain;
    case DataRole::kParmsData: return omb::kDescSecond;
    case DataRole::kEstData: return omb::kDescEstData;
    case DataRole::kSData: return omb::kDescSData;
    case DataRole::kVData: return omb::kDescVData;
    case DataRole::kOut: return omb::kDescOut;
    case DataRole::kOutParms: return omb::kDescOutParms;
    case DataRole::kOutEst: return omb::kDescOutEst;
    case DataRole::kOutS: return omb::kDescOutS;
    case DataRole::kOutV: return omb::kDescOutV;
    case DataRole::kOutSUsed: return omb::kDescOutSUsed;
    case DataRole::kResidData: return omb::kDescResidData;
  }
  return -1;
}

const char* rolename(DataRole role) {
  switch (role) {
    case DataRole::kData: return "DATA";
    case DataRole::kParmsData: return "PARMSDATA";
    case DataRole::kEstData: return "ESTDATA";
    case DataRole::kSData: return "SDATA";
    case DataRole::kVData: return "VDATA";
    case DataRole::kOut: return "OUT";
    case DataRole::kOutParms: return "OUTPARMS";
    case DataRole::kOutEst: return "OUTEST";
    case DataRole::kOutS: return "OUTS";
    case DataRole::kOutV: return "OUTV";
    case DataRole::kOutSUsed: return "OUTSUSED";
    case DataRole::kResidData: return "RESIDDATA";
  }
  return "";
}

bool planscript(std::string_view source, std::vector<RunPlan>* runs, std::vector<Problem>* problems) {
  runs->clear();
  const size_t before = problems->size();
  kelpix::Script script = kelpix::kelpixparse(source);
  for (const kelpix::Diagnostic& d : script.diagnostics) problems->push_back({d.line, d.column, d.detail});
  Planner planner(problems);
  for (const ProcStmt& s : script.procs) {
    if (s.keyword == "FIT") planner.run(s, 1, runs);
    else if (s.keyword == "SOLVE") planner.run(s, 2, runs);
    else planner.declare(s);
  }
  planner.finish(runs);
  if (runs->empty() && problems->size() == before)
    problems->push_back({1, 1, "the program has no FIT or SOLVE statement"});
  std::stable_sort(problems->begin() + static_cast<std::ptrdiff_t>(before), problems->end(),
                   [](const Problem& a, const Problem& b) {
                     return a.line != b.line ? a.line < b.line : a.column < b.column;
                   });
  return problems->size() == before;
}

}  // namespace ombfront
