// The parser of the modelling language: recursive descent over the lexer's
// tokens.  A statement that does not parse is reported once (line, column,
// offending token, what was expected) and skipped up to its ';', so one
// compile reports every error of the program.
#include <cmath>
#include <map>
#include <set>

#include "internal.h"

namespace kelpix {
namespace {

// Procedure statements: parsed into `ProcStmt` records for the front end.
const std::set<std::string> kProcKeywords = {
    "PARMS", "PARM", "PARAMETERS", "PARAMETER", "ENDOGENOUS", "ENDO", "ENDOG", "EXOGENOUS", "EXO", "EXOG",
    "VAR", "INSTRUMENTS", "INSTRUMENT", "INST", "WEIGHT", "ID", "RANGE", "BY", "CONTROL", "OUTVARS",
    "FIT", "SOLVE", "RESTRICT", "BOUNDS", "BOUND", "TEST", "ESTIMATE", "ERRORMODEL", "RANDOM", "EQGROUP",
    "VARGROUP", "HETERO", "MODEL", "INCLUDE", "RESET", "QUIT", "RUN", "OUTMODEL", "MODFILE"};
// Procedure statements whose items are comma-separated expressions.
const std::set<std::string> kExprProcs = {"RESTRICT", "BOUNDS", "BOUND", "TEST", "ESTIMATE"};

// Counts every entry in the shared diagnostics list, including those already there when the parser
// starts. At 200 the parser gives up instead of piling up follow-on errors.
constexpr int kMaxErrors = 200;
// The longest character value, in bytes.
constexpr double kMostTextLength = 32767;

// Statements and expressions share one cursor, pos_. A parsing method starts with the cursor on
// its first token and leaves it just past its last. Failure travels as an Abort exception up to
// the nearest statement(), so the methods between need no error returns.
class Parser {
 public:
  Parser(const std::vector<Token>& t, std::vector<Diagnostic>* d, size_t start = 0) : toks_(t), pos_(start), diags_(d) {}

  // A statement that failed, or was reported as misplaced, comes back null and is dropped, so the
  // result holds only what parsed. An empty or partial result does not itself tell of an error;
  // the diagnostics list does.
  std::vector<StmtP> program(std::vector<ProcStmt>* procs) {
    procs_ = procs;
    std::vector<StmtP> out;
    while (!at(kTokEnd) && !toomany()) {
      StmtP s = statement();
      if (s) out.push_back(s);
    }
    return out;
  }

  // Returns a node or throws, never null. The only handler for the throw is in statement(), so a
  // call made from outside program() lets Abort reach its caller.
  ExprP expression() { return orexpr(); }
  size_t pos() const { return pos_; }

 private:
  // Held by reference, so the token vector must outlive the parser. It must also end with a
  // kTokEnd token: cur() indexes without a check, and advance() stays in range only because it
  // refuses to step past that token.
  const std::vector<Token>& toks_;
  size_t pos_;
  std::vector<Diagnostic>* diags_;
  std::vector<ProcStmt>* procs_ = nullptr;
  // Counts open statements and open expression levels together. Directly inside a top-level
  // statement it is 1, which is what procstmt() tests.
  int depth_ = 0;
  bool optslash_ = false;  // inside the expressions of a procedure statement

  // Carries no data: the diagnostic is already in the list when this is thrown, or the error limit
  // has been reached.
  struct Abort {};

  const Token& cur() const { return toks_[pos_]; }
  // Looking past the end yields the last token, so callers may test two tokens ahead without
  // checking how many remain.
  const Token& peek(size_t k = 1) const { return toks_[std::min(pos_ + k, toks_.size() - 1)]; }
  bool at(TokKind k) const { return cur().kind == k; }
  bool isop(std::string_view op, size_t k = 0) const {
    const Token& t = peek(k);
    return t.kind == kTokOp && t.text == op;
  }
  bool isname(std::string_view w, size_t k = 0) const {
    const Token& t = peek(k);
    return t.kind == kTokName && t.text == w;
  }
  void advance() {
    if (!at(kTokEnd)) ++pos_;
  }
  bool toomany() const { return diags_->size() >= kMaxErrors; }

  // Blames the token under the cursor, so a check must come before the advance() over the token it
  // checks; otherwise the message names the token after the faulty one.
  [[noreturn]] void error(const std::string& expected) {
    const Token& t = cur();
    Diagnostic d;
    d.number = kMsgSyntax;
    d.line = t.line;
    d.column = t.column;
    d.token = t.kind == kTokEnd ? "end of program" : (t.kind == kTokString ? "'" + t.text + "'" : t.text);
    d.text = expected;
    diags_->push_back(d);
    throw Abort{};
  }
  void expectop(std::string_view op) {
    if (!isop(op)) error("\"" + std::string(op) + "\"");
    advance();
  }
  std::string expectname(const char* what) {
    if (!at(kTokName)) error(what);
    std::string n = cur().text;
    advance();
    return n;
  }
  void endstmt() {
    if (!isop(";")) error("\";\"");
    advance();
  }
  // Skips to the token after the next ';' (or the end).
  void synchronize() {
    while (!at(kTokEnd) && !isop(";")) advance();
    if (isop(";")) advance();
  }

  StmtP make(St k, const Token& at) {
    auto s = std::make_shared<Stmt>();
    s->kind = k;
    s->line = at.line;
    s->column = at.column;
    return s;
  }

  // ---- statements ----------------------------------------------------------
  StmtP statement() {
    const size_t start = pos_;
    try {
      if (++depth_ > 200) {
        --depth_;
        error("a shallower nesting of statements");
      }
      StmtP s = statementbody();
      --depth_;
      return s;
    } catch (Abort&) {
      --depth_;
      // Makes a failed statement use up at least one token, so the loops that call statement()
      // cannot stand still on the same one. At the end of the program nothing moves, and those
      // loops test for the end themselves.
      if (pos_ == start) advance();
      synchronize();
      return nullptr;
    }
  }

  StmtP statementbody() {
    const Token t = cur();
    if (isop(";")) {
      advance();
      return make(St::kNull, t);
    }
    if (t.kind != kTokName) error("a statement");
    // label:
    if (isop(":", 1)) {
      // A label takes no ';' and stands as a statement by itself. What follows it is parsed by the
      // next statement() call and becomes its neighbour, not its child.
      advance();
      advance();
      StmtP s = make(St::kLabel, t);
      s->name = t.text;
      return s;
    }
    const std::string& w = t.text;
    // Keywords are not reserved: "DO = 3;" or "PUT[1] = 2;" assigns to a variable of that name.
    // "(" is left out of the test because "IF (a > b) THEN" and "RETURN (x);" start the same way
    // as an element written with parentheses.
    const bool assign = isop("=", 1) || isop("+=", 1) || isop("[", 1) || isop("{", 1);
    if (!assign) {
      if (w == "IF") return ifstmt();
      if (w == "DO") return dostmt();
      if (w == "SELECT") return selectstmt();
      if (w == "GOTO" || (w == "GO" && isname("TO", 1))) {
        advance();
        if (w == "GO") advance();
        StmtP s = make(St::kGoto, t);
        s->name = expectname("a statement label");
        endstmt();
        return s;
      }
      if (w == "LINK") {
        advance();
        StmtP s = make(St::kLink, t);
        s->name = expectname("a statement label");
        endstmt();
        return s;
      }
      if (w == "RETURN") {
        advance();
        StmtP s = make(St::kReturn, t);
        // primary() stops at the closing parenthesis, so the value has to be wholly inside it:
        // "RETURN (a + 1);" parses, while "RETURN (a) + 1;" is reported at the "+".
        if (isop("(")) s->value = primary();
        endstmt();
        return s;
      }
      if (w == "DELETE" || w == "STOP" || w == "ABORT") {
        advance();
        endstmt();
        return make(w == "DELETE" ? St::kDelete : (w == "STOP" ? St::kStop : St::kAbort), t);
      }
      if (w == "RETAIN") return retainstmt();
      if (w == "ARRAY") return arraystmt();
      if (w == "PUT") return putstmt();
      if (w == "LENGTH") return lengthstmt();
      if (w == "FUNCTION" || w == "SUBROUTINE") return functionstmt();
      if (w == "CALL") {
        advance();
        StmtP s = make(St::kCall, t);
        s->name = expectname("a subroutine name");
        if (isop("(")) s->values = arguments();
        endstmt();
        return s;
      }
      if (w == "OUTARGS") return namelist(St::kOutargs);
      if (w == "DROP") return namelist(St::kDrop);
      if (w == "LABEL") return labelstmt();
      // Reached only when no enclosing block claimed the word. Just the word and a directly
      // following ';' are consumed, so after a stray ELSE in "ELSE x = 1;" the assignment is still
      // parsed and checked.
      if (w == "END" || w == "ENDFUNC" || w == "ENDSUB" || w == "ELSE" || w == "WHEN" || w == "OTHERWISE") {
        Diagnostic d = mkdiag(kMsgMisplaced, t.line, t.column, t.text);
        diags_->push_back(d);
        advance();
        if (isop(";")) advance();
        return nullptr;
      }
      if (kProcKeywords.count(w) != 0) return procstmt();
    }
    // Any other name lands here, so a misspelt statement such as "FOO x;" is reported at x with
    // "=" as the expected token.
    return assignment();
  }

  StmtP assignment() {
    const Token t = cur();
    StmtP s = make(St::kAssign, t);
    s->name = expectname("a variable name");
    if (isop("[") || isop("{") || isop("(")) {
      s->exprs = subscripts();
    }
    if (isop("+=")) {
      s->plusassign = true;
      advance();
    } else {
      expectop("=");
    }
    s->value = expression();
    endstmt();
    return s;
  }

  std::vector<ExprP> subscripts() {
    // The closing bracket is chosen before advance(), while the opening one is still the current
    // token. The pair must match: "a[1}" is an error. Unlike arguments(), at least one expression
    // is required.
    const std::string close = isop("[") ? "]" : (isop("{") ? "}" : ")");
    advance();
    std::vector<ExprP> out;
    out.push_back(expression());
    while (isop(",")) {
      advance();
      out.push_back(expression());
    }
    expectop(close);
    return out;
  }

  StmtP ifstmt() {
    const Token t = cur();
    advance();
    StmtP s = make(St::kIf, t);
    s->value = expression();
    if (!isname("THEN")) error("THEN");
    advance();
    // The action consumes its own ';', so an ELSE belonging to this IF is the very next token.
    // With nested IFs the innermost one takes it. If the action failed to parse, the body stays
    // empty but the ELSE is still matched here, which avoids a second report about a misplaced
    // ELSE.
    StmtP then = statement();
    if (then) s->body.push_back(then);
    if (isname("ELSE")) {
      advance();
      StmtP other = statement();
      if (other) s->orelse.push_back(other);
    }
    return s;
  }

  // Statements up to END (consumed with its ';').
  std::vector<StmtP> blockuntilend(const Token& opener) {
    std::vector<StmtP> body;
    // "END = 1;" is an assignment to a variable named END and does not close the block.
    while (!isname("END") || isop("=", 1)) {
      if (at(kTokEnd)) {
        // Reported at the opening statement rather than at the end of the program. The Abort is
        // caught by that statement's own statement() call, and an enclosing block then finds the
        // end too, so each unclosed level gets its own message.
        diags_->push_back(mkdiag(kMsgUnclosed, opener.line, opener.column, opener.text));
        throw Abort{};
      }
      // Leaves one level at a time: statement() catches this, and the enclosing loop then tests
      // the limit again.
      if (toomany()) throw Abort{};
      StmtP s = statement();
      if (s) body.push_back(s);
    }
    advance();
    endstmt();
    return body;
  }

  StmtP dostmt() {
    const Token t = cur();
    advance();
    StmtP s = make(St::kDo, t);
    if (isname("WHILE") || isname("UNTIL")) {
      const bool w = isname("WHILE");
      advance();
      expectop("(");
      (w ? s->whilecond : s->untilcond) = expression();
      expectop(")");
    } else if (at(kTokName) && isop("=", 1)) {
      s->name = cur().text;
      advance();
      advance();
      ExprP first = expression();
      // The two loop forms fill different fields. "DO i = 1 TO 10 BY 2" gives exprs {1, 10, 2},
      // and without BY exprs has two entries. "DO i = 1, 3, 5" gives dolist {1, 3, 5}, and "DO i =
      // 4" a dolist of one. The expression parser stops at TO and BY because neither is an
      // operator.
      if (isname("TO")) {
        advance();
        s->exprs.push_back(first);
        s->exprs.push_back(expression());
        if (isname("BY")) {
          advance();
          s->exprs.push_back(expression());
        }
      } else {
        s->dolist.push_back(first);
        while (isop(",")) {
          advance();
          s->dolist.push_back(expression());
        }
      }
      if (isname("WHILE") || isname("UNTIL")) {
        const bool w = isname("WHILE");
        advance();
        expectop("(");
        (w ? s->whilecond : s->untilcond) = expression();
        expectop(")");
      }
    }
    endstmt();
    s->body = blockuntilend(t);
    return s;
  }

  StmtP selectstmt() {
    const Token t = cur();
    advance();
    StmtP s = make(St::kSelect, t);
    if (isop("(")) {
      advance();
      s->value = expression();
      expectop(")");
    }
    endstmt();
    while (!isname("END")) {
      if (at(kTokEnd)) {
        diags_->push_back(mkdiag(kMsgUnclosed, t.line, t.column, t.text));
        throw Abort{};
      }
      if (isname("WHEN")) {
        advance();
        Stmt::When w;
        expectop("(");
        w.values.push_back(expression());
        while (isop(",")) {
          advance();
          w.values.push_back(expression());
        }
        expectop(")");
        w.action = statement();
        // The entry is kept even when its action failed to parse, so action may be null. The
        // OTHERWISE branch, by contrast, drops a null statement.
        s->whens.push_back(std::move(w));
      } else if (isname("OTHERWISE")) {
        advance();
        StmtP o = statement();
        if (o) s->orelse.push_back(o);
      } else {
        error("WHEN, OTHERWISE or END");
      }
    }
    advance();
    endstmt();
    return s;
  }

  StmtP retainstmt() {
    const Token t = cur();
    advance();
    StmtP s = make(St::kRetain, t);
    // names and values stay the same length: a name without an initial value gets a null entry.
    // "RETAIN a 0 b c -5;" gives names a, b, c and values 0, null, -5.
    while (at(kTokName)) {
      s->names.push_back(cur().text);
      advance();
      ExprP v;
      if (at(kTokNumber) || at(kTokMissing) || at(kTokString) || isop("-")) v = unary();
      s->values.push_back(v);
    }
    endstmt();
    return s;
  }

  StmtP arraystmt() {
    const Token t = cur();
    advance();
    StmtP s = make(St::kArray, t);
    s->name = expectname("an array name");
    if (isop("[") || isop("{") || isop("(")) {
      const std::string close = isop("[") ? "]" : (isop("{") ? "}" : ")");
      advance();
      do {
        if (isop(",")) advance();
        if (isop("*")) {
          // -1 stands for a dimension written as "*", whose size the statement does not give.
          s->dims.push_back(-1);
          advance();
        } else if (at(kTokNumber) && cur().number >= 1 && cur().number <= 1e6) {
          s->dims.push_back(static_cast<int>(cur().number));
          advance();
        } else {
          error("an array dimension");
        }
      } while (isop(","));
      expectop(close);
    }
    if (isop("$")) {
      s->character = true;
      advance();
      if (at(kTokNumber)) {
        s->width = static_cast<int>(cur().number);
        advance();
      }
    }
    while (at(kTokName)) {
      s->names.push_back(cur().text);
      advance();
    }
    if (isop("(")) {
      advance();
      while (!isop(")")) {
        // Reads unary() and not expression() because the commas are optional: "(1 -2 3)" has to
        // give the three values 1, -2 and 3, where expression() would take "1 -2" as a
        // subtraction.
        s->values.push_back(unary());
        if (isop(",")) advance();
        if (at(kTokEnd)) error("\")\"");
      }
      advance();
    }
    endstmt();
    return s;
  }

  StmtP putstmt() {
    const Token t = cur();
    advance();
    StmtP s = make(St::kPut, t);
    // names, puteq and values grow together, one entry per item. A null value marks quoted text.
    // "PUT 'total' x=;" gives names total, x; puteq false, true; values null and a variable node.
    while (!isop(";")) {
      if (at(kTokString)) {
        s->names.push_back(cur().text);
        s->puteq.push_back(false);
        s->values.push_back(nullptr);
        advance();
      } else if (at(kTokName)) {
        auto e = std::make_shared<Expr>();
        e->op = Op::kVar;
        e->name = cur().text;
        e->line = cur().line;
        e->column = cur().column;
        s->names.push_back(cur().text);
        advance();
        bool eq = false;
        if (isop("=")) {
          eq = true;
          advance();
        }
        s->puteq.push_back(eq);
        s->values.push_back(e);
      } else {
        error("a variable name or a quoted text");
      }
    }
    advance();
    return s;
  }

  StmtP lengthstmt() {
    const Token t = cur();
    advance();
    StmtP s = make(St::kLength, t);
    // Names wait here until a length follows, and one length serves every name waiting: "LENGTH a
    // b $ 8 c $ 20;" records a, b and c with 8, 8 and 20. Only lengths after "$" are recorded;
    // names followed by a bare number, or by none, are dropped.
    std::vector<std::string> pending;
    while (!isop(";")) {
      if (at(kTokName)) {
        pending.push_back(cur().text);
        advance();
      } else if (isop("$")) {
        advance();
        // A length is a whole number of bytes a character value may hold;
        // anything else would be cut or wrapped into some other length.
        if (!at(kTokNumber) || !(cur().number >= 1 && cur().number <= kMostTextLength) ||
            cur().number != std::floor(cur().number))
          error("a length: a whole number from 1 to 32767");
        for (auto& n : pending) {
          s->names.push_back(n);
          s->dims.push_back(static_cast<int>(cur().number));
        }
        pending.clear();
        advance();
      } else if (at(kTokNumber)) {
        pending.clear();
        advance();
      } else {
        error("a variable name or a length");
      }
    }
    advance();
    return s;
  }

  StmtP functionstmt() {
    const Token t = cur();
    advance();
    StmtP s = make(St::kFunction, t);
    s->subroutine = t.text == "SUBROUTINE";
    s->name = expectname("a function name");
    expectop("(");
    while (!isop(")")) {
      s->names.push_back(expectname("an argument name"));
      if (isop("$")) advance();
      if (isop(",")) advance();
      else if (!isop(")")) error("\",\" or \")\"");
    }
    advance();
    if (isname("VARARGS") || isname("VARARG")) advance();
    endstmt();
    const char* closer = s->subroutine ? "ENDSUB" : "ENDFUNC";
    // Either closing word ends the body, whichever of the two opened it.
    while (!isname(closer) && !(isname("ENDFUNC") || isname("ENDSUB"))) {
      if (at(kTokEnd)) {
        diags_->push_back(mkdiag(kMsgUnclosed, t.line, t.column, t.text));
        throw Abort{};
      }
      if (toomany()) throw Abort{};
      StmtP b = statement();
      // The names of an OUTARGS standing directly in the body are moved to the function's own
      // list, and the statement itself is left out of the body. One nested in an IF or a DO stays
      // in that inner statement.
      if (b && b->kind == St::kOutargs) {
        for (auto& n : b->names) s->outargs.push_back(n);
      } else if (b) {
        s->body.push_back(b);
      }
    }
    advance();
    endstmt();
    return s;
  }

  std::vector<ExprP> arguments() {
    expectop("(");
    std::vector<ExprP> out;
    if (!isop(")")) {
      out.push_back(expression());
      while (isop(",")) {
        advance();
        out.push_back(expression());
      }
    }
    expectop(")");
    return out;
  }

  StmtP namelist(St kind) {
    const Token t = cur();
    advance();
    StmtP s = make(kind, t);
    while (at(kTokName)) {
      s->names.push_back(cur().text);
      advance();
      if (isop(",")) advance();
    }
    endstmt();
    return s;
  }

  StmtP labelstmt() {
    const Token t = cur();
    advance();
    // Pairs names with quoted texts, as in "LABEL a='first' b='second';". This is a different kind
    // from St::kLabel, the "name:" form handled in statementbody().
    StmtP s = make(St::kLabelStmt, t);
    while (at(kTokName)) {
      s->names.push_back(cur().text);
      advance();
      expectop("=");
      if (!at(kTokString)) error("a quoted label");
      auto e = std::make_shared<Expr>();
      e->op = Op::kStr;
      e->name = cur().text;
      s->values.push_back(e);
      advance();
    }
    endstmt();
    return s;
  }

  // ---- procedure statements -------------------------------------------------
  ProcItem item() {
    // Items are read almost as plain tokens, with no operator precedence; their meaning is left to
    // whoever reads the ProcStmt. Only parentheses, which nest by recursion, and a sign before a
    // number take more than one token.
    ProcItem it;
    it.line = cur().line;
    it.column = cur().column;
    if (isop("(")) {
      advance();
      it.kind = ProcItem::kGroup;
      while (!isop(")")) {
        if (at(kTokEnd) || isop(";")) error("\")\"");
        // Commas inside a group only separate and are thrown away, so "(a, b c)" and "(a b c)"
        // give the same three items.
        if (isop(",")) {
          advance();
          continue;
        }
        it.group.push_back(item());
      }
      advance();
      return it;
    }
    if (at(kTokNumber) || at(kTokMissing)) {
      it.kind = ProcItem::kNumber;
      it.number = cur().number;
      it.text = cur().text;
    } else if (isop("-") && peek().kind == kTokNumber) {
      // The sign is folded into the number, so "-5" is one item with number -5 and text "-5". A
      // "-" before anything else becomes an item of its own.
      advance();
      it.kind = ProcItem::kNumber;
      it.number = -cur().number;
      it.text = "-" + cur().text;
    } else if (at(kTokString)) {
      it.kind = ProcItem::kString;
      it.text = cur().text;
    } else if (at(kTokName) || (at(kTokOp) && !isop(";") && !isop("/") && !isop(")"))) {
      // Operators come through as kName items too: "a = b" gives the three items "a", "=" and "b".
      // Outside a group this also holds for ",", so a reader of the items must check the text
      // before taking one for a variable.
      it.kind = ProcItem::kName;
      it.text = cur().text;
    } else {
      error("a procedure statement item");
    }
    advance();
    return it;
  }

  StmtP procstmt() {
    const Token t = cur();
    if (depth_ > 1) {
      // A declaration or a FIT holds for the whole program wherever it
      // stands, so as the action of an IF or inside a DO, a SELECT or a
      // function it would run or hold whatever the condition: refused.
      Diagnostic d = mkdiag(kMsgMisplaced, t.line, t.column, t.text);
      d.text = "it is a statement of its own, which holds for the whole program; it cannot stand inside IF, DO, "
               "SELECT or a function";
      diags_->push_back(d);
      synchronize();
      return nullptr;
    }
    advance();
    StmtP s = make(St::kProc, t);
    ProcStmt& p = s->proc;
    p.keyword = t.text;
    p.token = t.keyword;
    p.line = t.line;
    p.column = t.column;
    if (kExprProcs.count(t.text) != 0) {
      // While this is set, multiplicative() asks optionslash() before it treats "/" as a division.
      // Reset clears it in a destructor because expression() can leave by Abort; a flag left on
      // would make later ordinary assignments read some divisions as the start of options.
      optslash_ = true;
      struct Reset {
        bool* flag;
        ~Reset() { *flag = false; }
      } reset{&optslash_};
      while (!isop(";") && !isop("/")) {
        ProcItem it;
        it.kind = ProcItem::kExpr;
        it.line = cur().line;
        it.column = cur().column;
        // A leading string is taken as the label of the expression after it, never as the
        // expression's first operand.
        if (at(kTokString)) {
          it.label = cur().text;
          advance();
        }
        // "=" is a comparison operator at this level, so "RESTRICT a + b = 1;" arrives as a single
        // kEq node holding both sides.
        it.expr = expression();
        p.items.push_back(std::move(it));
        if (isop(",")) advance();
        else if (!isop(";") && !isop("/")) error("\",\", \"/\" or \";\"");
      }
    } else {
      while (!isop(";") && !isop("/")) {
        if (at(kTokEnd)) error("\";\"");
        p.items.push_back(item());
      }
    }
    if (isop("/")) {
      advance();
      while (!isop(";")) {
        if (at(kTokEnd)) error("\";\"");
        if (!at(kTokName)) error("an option name");
        ProcOption o;
        o.name = cur().text;
        o.token = cur().keyword;
        o.line = cur().line;
        o.column = cur().column;
        advance();
        if (isop("=")) {
          advance();
          // An option takes at most one item after "=", but that item may be a group, so several
          // values are written "NAME=(a b)".
          o.values.push_back(item());
        }
        p.options.push_back(std::move(o));
        if (isop(",")) advance();
      }
    }
    endstmt();
    // Done only after the closing ';' was found, so a statement with a syntax error leaves no
    // record. The list receives a copy, and the returned statement keeps its own.
    if (procs_ != nullptr) procs_->push_back(p);
    return s;
  }

  // ---- expressions ----------------------------------------------------------
  ExprP node(Op op, const Token& t, ExprP a = nullptr, ExprP b = nullptr) {
    // Null operands are not stored, so the size of args is the number of real operands: one for
    // kNeg or kNot, two for kAdd.
    auto e = std::make_shared<Expr>();
    e->op = op;
    e->line = t.line;
    e->column = t.column;
    if (a) e->args.push_back(a);
    if (b) e->args.push_back(b);
    return e;
  }

  // Bounds the recursion, so deeply nested input ends in a diagnostic and not in an exhausted
  // stack. A pair of parentheses costs two levels, one in orexpr() and one in primary(), so in a
  // top-level statement 198 nested pairs fit within 400. Abort unwinds the guards, which brings
  // the count back to that of the statement.
  struct DepthGuard {
    Parser* p;
    explicit DepthGuard(Parser* q) : p(q) {
      // the error leaves the constructor, so no destructor undoes the count
      if (++p->depth_ > 400) {
        --p->depth_;
        p->error("a shallower expression");
      }
    }
    ~DepthGuard() { --p->depth_; }
  };

  // Lowest precedence. Each level calls the next tighter one: OR, AND, NOT, comparison,
  // concatenation, + and -, * and /, minimum and maximum, signs, power, primary. A new operator
  // goes into the level whose binding strength it shares.
  ExprP orexpr() {
    DepthGuard g(this);
    ExprP l = andexpr();
    while (isop("|") || isop("!") || isname("OR")) {
      const Token t = cur();
      advance();
      // The tree so far becomes the left operand, so chains group to the left: "a | b | c" is (a |
      // b) | c. The other binary loops below work the same way, which makes a long chain a deep
      // tree although the parser itself recursed little.
      l = node(Op::kOr, t, l, andexpr());
    }
    return l;
  }
  ExprP andexpr() {
    ExprP l = notexpr();
    while (isop("&") || isname("AND")) {
      const Token t = cur();
      advance();
      l = node(Op::kAnd, t, l, notexpr());
    }
    return l;
  }
  ExprP notexpr() {
    // A leading "^" is caught here, above comparison, so "^a = b" negates the whole comparison a =
    // b. The case in unary() is reached only where an operand is expected, as in "a = ^b", and
    // there it covers just that operand. The word NOT is accepted only here.
    if (isop("^") || isop("~") || isname("NOT")) {
      DepthGuard g(this);
      const Token t = cur();
      advance();
      return node(Op::kNot, t, notexpr());
    }
    return compare();
  }
  // Only looks: compare() consumes the operator. *op is left untouched when the result is false. A
  // negated sign maps to its complement, so "^>" is kLe and "^<" is kGe.
  bool compareop(Op* op) {
    const Token& t = cur();
    if (t.kind == kTokOp) {
      if (t.text == "=") *op = Op::kEq;
      else if (t.text == "^=" || t.text == "~=") *op = Op::kNe;
      else if (t.text == "<") *op = Op::kLt;
      else if (t.text == "<=" || t.text == "^>" || t.text == "~>") *op = Op::kLe;
      else if (t.text == ">") *op = Op::kGt;
      else if (t.text == ">=" || t.text == "^<" || t.text == "~<") *op = Op::kGe;
      else return false;
      return true;
    }
    // A word followed by "=" is not taken as an operator, so the expression ends before it.
    if (t.kind == kTokName && !isop("=", 1)) {
      if (t.text == "EQ") *op = Op::kEq;
      else if (t.text == "NE") *op = Op::kNe;
      else if (t.text == "LT") *op = Op::kLt;
      else if (t.text == "LE") *op = Op::kLe;
      else if (t.text == "GT") *op = Op::kGt;
      else if (t.text == "GE") *op = Op::kGe;
      else if (t.text == "IN") *op = Op::kIn;
      else return false;
      return true;
    }
    return false;
  }
  ExprP compare() {
    ExprP l = concat();
    Op op;
    while (compareop(&op)) {
      const Token t = cur();
      advance();
      if (op == Op::kIn) {
        // args[0] is the value tested, and the entries after it are the list: "x IN (1, 2)" gives
        // x, 1, 2. The list may not be empty.
        ExprP e = node(Op::kIn, t, l);
        expectop("(");
        e->args.push_back(expression());
        while (isop(",")) {
          advance();
          e->args.push_back(expression());
        }
        expectop(")");
        l = e;
      } else {
        // Chained comparisons are not merged: "0 < a < 1" becomes kLt(kLt(0, a), 1).
        l = node(op, t, l, concat());
      }
    }
    return l;
  }
  ExprP concat() {
    ExprP l = additive();
    while (isop("||") || isop("!!")) {
      const Token t = cur();
      advance();
      l = node(Op::kConcat, t, l, additive());
    }
    return l;
  }
  ExprP additive() {
    ExprP l = multiplicative();
    while (isop("+") || isop("-")) {
      const Token t = cur();
      advance();
      l = node(t.text == "+" ? Op::kAdd : Op::kSub, t, l, multiplicative());
    }
    return l;
  }
  // In the expressions of a procedure statement, "/ NAME ;" or "/ NAME NAME"
  // or "/ NAME =" starts the options rather than a division.
  bool optionslash() const {
    // For a word W that the lexer marked with a nonzero keyword, "a / W;", "a / W = 1" and "a / W
    // V" start the options, while "a / W + 1" and "a / W, b" divide. After "/", a number or a name
    // with keyword 0 always means division.
    if (!optslash_ || !isop("/")) return false;
    const Token& n = peek(1);
    if (n.kind != kTokName || n.keyword == 0) return false;
    const Token& after = peek(2);
    return (after.kind == kTokOp && (after.text == ";" || after.text == "=")) || after.kind == kTokName;
  }
  ExprP multiplicative() {
    ExprP l = minmax();
    while (isop("*") || (isop("/") && !optionslash())) {
      const Token t = cur();
      advance();
      l = node(t.text == "*" ? Op::kMul : Op::kDiv, t, l, minmax());
    }
    return l;
  }
  ExprP minmax() {
    // "<>" is the maximum here, not an inequality, and "><" is the minimum. Both bind tighter than
    // "*": "2 * 3 <> 5" is 2 * max(3, 5) = 10, not max(6, 5) = 6.
    ExprP l = unary();
    while (isop("<>") || isop("><")) {
      const Token t = cur();
      advance();
      l = node(t.text == "<>" ? Op::kMax : Op::kMin, t, l, unary());
    }
    return l;
  }
  ExprP unary() {
    if (isop("-") || isop("+")) {
      DepthGuard g(this);
      const Token t = cur();
      advance();
      return node(t.text == "-" ? Op::kNeg : Op::kPlus, t, unary());
    }
    if (isop("^") || isop("~")) {
      DepthGuard g(this);
      const Token t = cur();
      advance();
      return node(Op::kNot, t, unary());
    }
    return power();
  }
  ExprP power() {
    // A sign is read before the power, so "-2 ** 2" is -(2 ** 2) = -4. The exponent goes through
    // unary(), which permits "2 ** -1" and makes "2 ** 3 ** 2" equal 2 ** 9 = 512.
    ExprP base = primary();
    if (isop("**")) {
      DepthGuard g(this);
      const Token t = cur();
      advance();
      return node(Op::kPow, t, base, unary());  // right associative
    }
    return base;
  }
  ExprP primary() {
    DepthGuard g(this);
    const Token t = cur();
    if (at(kTokNumber) || at(kTokMissing)) {
      advance();
      ExprP e = node(Op::kNum, t);
      e->number = t.number;
      return e;
    }
    if (at(kTokString)) {
      advance();
      ExprP e = node(Op::kStr, t);
      e->name = t.text;
      return e;
    }
    if (isop("(")) {
      advance();
      ExprP e = expression();
      expectop(")");
      return e;
    }
    if (at(kTokName)) {
      advance();
      // The parser does not consult array declarations, so "a(1)" always becomes kCall, even where
      // a is an array. Only "[" and "{" give kIndex, and telling the two uses of "(" apart is left
      // to later stages.
      if (isop("(")) {
        ExprP e = node(Op::kCall, t);
        e->name = t.text;
        advance();
        if (!isop(")")) {
          // OF leaves no trace in the tree: "SUM(OF a, b)" and "SUM(a, b)" give equal nodes.
          if (isname("OF")) advance();
          e->args.push_back(expression());
          while (isop(",")) {
            advance();
            e->args.push_back(expression());
          }
        }
        expectop(")");
        return e;
      }
      if (isop("[") || isop("{")) {
        ExprP e = node(Op::kIndex, t);
        e->name = t.text;
        e->args = subscripts();
        return e;
      }
      ExprP e = node(Op::kVar, t);
      e->name = t.text;
      return e;
    }
    error("an expression");
  }
};

}  // namespace

// The parser's left-grouping loops put no depth limit on a chain, so a sum of many thousand terms
// is a tree that deep, and member-by-member destruction would recurse once per term. The
// use_count() test leaves a node held elsewhere intact, because its other owners still need its
// operands.
Expr::~Expr() {
  // Operands this node alone holds are taken apart here, each after its own
  // operands were moved out, so no destructor below runs on a deep tree.
  std::vector<std::shared_ptr<Expr>> pending = std::move(args);
  while (!pending.empty()) {
    std::shared_ptr<Expr> e = std::move(pending.back());
    pending.pop_back();
    if (e && e.use_count() == 1)
      for (auto& a : e->args) pending.push_back(std::move(a));
  }
}

std::vector<StmtP> parseprogram(const std::vector<Token>& tokens, std::vector<Diagnostic>* diags,
                                std::vector<ProcStmt>* procs) {
  Parser p(tokens, diags);
  return p.program(procs);
}

// What d.text holds depends on d.number: the expected token for a syntax error, a count for
// kMsgArgCount, a reason for kMsgBadArray or kMsgMisplaced. A new message number needs a case here
// and a matching use of text where it is raised.
std::string diagwhat(const Diagnostic& d) {
  const std::string& t = d.token;
  switch (d.number) {
    case kMsgSyntax: return "syntax error at " + t + "; expected " + d.text + ".";
    case kMsgUnknownFunction: return "the function " + t + " is not known.";
    case kMsgArgCount: return "the function " + t + " is called with " + d.text + " arguments.";
    case kMsgUnknownLabel: return "the statement label " + t + " is not defined.";
    case kMsgNotArray: return t + " is not an array here.";
    case kMsgBadArray:
      return d.text.empty() ? "the array " + t + " is not declared or indexed correctly."
                            : "the array " + t + " is not declared correctly: " + d.text + ".";
    case kMsgRecursion: return "the function " + t + " calls itself.";
    case kMsgUnclosed: return t + " is not closed.";
    case kMsgBadChar:
      // A comment written as another language writes it.
      if (t == "#")
        return "the character " + t + " is not valid here; a comment is written /* like this */.";
      return "the character " + t + " is not valid here.";
    case kMsgDuplicateLabel: return t + " is defined twice.";
    case kMsgMisplaced: return t + " does not belong here" + (d.text.empty() ? "." : ": " + d.text + ".");
    case kMsgTypeMismatch: return t + " mixes character and numeric values.";
    case kMsgEmptyRange: return "the range " + t + " gives no value.";
    case kMsgTwoEquations: return t + " has an equation already (" + d.text + "); a second one would replace it.";
    default: return "error at " + t + ".";
  }
}

std::string diagtext(const Diagnostic& d) {
  return "Line " + std::to_string(d.line) + " column " + std::to_string(d.column) + ": " + diagwhat(d);
}

Script kelpixparse(std::string_view source) {
  Script script;
  const Vocabulary& vocab = vocabulary();
  std::vector<Token> toks = lex(source, vocab, &script.diagnostics);
  // The statement trees are dropped here; a caller of this function gets the procedure records and
  // the diagnostics. Lexer and parser write to the same list, so both kinds of error count towards
  // the parser's limit.
  parseprogram(toks, &script.diagnostics, &script.procs);
  for (Diagnostic& d : script.diagnostics) {
    // The order matters. Both calls read d.text as the raw detail, such as "THEN", and the second
    // line then replaces it with the finished message. Swapped, or run twice, the sentence would
    // contain a whole earlier message after "expected".
    d.detail = diagwhat(d);
    d.text = diagtext(d);
  }
  return script;
}

std::map<std::string, std::pair<int, int>> kelpixnames(std::string_view source) {
  // Maps each name to the line and column of its first appearance, since emplace() leaves an
  // existing key alone. Statement words that the lexer delivers as names are included, and the
  // source need not parse.
  std::map<std::string, std::pair<int, int>> out;
  std::vector<Diagnostic> ignored;
  for (const Token& t : lex(source, vocabulary(), &ignored))
    if (t.kind == kTokName) out.emplace(t.text, std::make_pair(t.line, t.column));
  return out;
}

}  // namespace kelpix
