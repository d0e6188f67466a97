// The symbol lists of a run, resolved against the compiled program step by
// step (items, instruments, groups, ERRORMODEL, RANDOM, the likelihood, the
// name lists), and the statement nodes of TEST, ESTIMATE, RESTRICT and
// BOUNDS.
#include "session.h"

namespace ombfront {
namespace drv {

// The symbols of `names`; a name the program lacks is shown, and clears *ok.
std::vector<ZvSymbol*> Session::resolvenames(ZvProgram* program, const std::vector<NameRef>& names, const char* what,
                                             bool* ok) {
  std::vector<ZvSymbol*> out;
  for (const NameRef& n : names) {
    ZvSymbol* s = program->find(program, n.name.data(), static_cast<int64_t>(n.name.size()), 0);
    if (s == nullptr) {
      problem(n.line, n.column, std::string(what) + " " + n.name + " is not a symbol of the model program");
      *ok = false;
    } else {
      out.push_back(s);
    }
  }
  return out;
}

// The symbol of a variable that may be a data-set variable the program never
// mentions (WEIGHT, TIME=, instruments): such a one gets a numeric variable
// symbol of its own.  Null for an empty name; a name neither has is shown,
// and clears *ok.
ZvSymbol* Session::datavariableof(ZvProgram* program, const RunState* st, const NameRef& n, const char* what,
                                  bool* ok) {
  if (n.name.empty()) return nullptr;
  ZvSymbol* s = program->find(program, n.name.data(), static_cast<int64_t>(n.name.size()), 0);
  if (s != nullptr) return s;
  for (const std::string& h : st->inputnames) {
    if (upper(h) == n.name) {
      s = program->create(program, n.name.data(), static_cast<int64_t>(n.name.size()), omb::kSymVariable,
                          omb::kSymNumeric);
      if (s != nullptr) return s;
    }
  }
  problem(n.line, n.column, std::string(what) + " " + n.name + " is neither a symbol of the model program nor a variable of the data set");
  *ok = false;
  return nullptr;
}

std::vector<ZvSymbol*> Session::datavariablesof(ZvProgram* program, const RunState* st,
                                                const std::vector<NameRef>& names, const char* what, bool* ok) {
  std::vector<ZvSymbol*> out;
  for (const NameRef& n : names)
    if (ZvSymbol* s = datavariableof(program, st, n, what, ok); s != nullptr) out.push_back(s);
  return out;
}

// The run's items (a FIT's equations, a SOLVE's variables), parameters,
// model variables and their ACTUAL. symbols, exogenous and control
// variables.
bool Session::fillitems(const RunPlan& plan, OmbModel* m, RunState* st) {
  auto* program = static_cast<ZvProgram*>(m->program);
  bool ok = true;
  auto resolve = [&](const std::vector<NameRef>& names, const char* what) {
    return resolvenames(program, names, what, &ok);
  };
  if (plan.mode == 1) {
    std::vector<ZvSymbol*> eqs;
    for (const NameRef& n : plan.items) {
      if (ZvSymbol* s = equationsymbol(program, n.name); s != nullptr) {
        // FIML weighs each equation by the Jacobian of the residuals in the
        // endogenous variables; a state's residual is an integrated value
        // less its data, which no equation of the system solves for.
        const std::string dert = "DERT." + n.name;
        if (plan.method.methods[omb::kMethodFiml] != 0 &&
            program->find(program, dert.data(), static_cast<int64_t>(dert.size()), 0) != nullptr) {
          problem(n.line, n.column,
                  "FIML does not estimate " + n.name +
                      ", the state of a differential equation: fit it by OLS, SUR or ITSUR");
          ok = false;
        }
        eqs.push_back(s);
      } else {
        problem(n.line, n.column, "the equation " + n.name + " is not an equation of the model program");
        ok = false;
      }
    }
    st->eqlist.fill(eqs);
  } else {
    st->solvevars = resolve(plan.items, "the variable");
    // A state of a differential equation named for solving is a model
    // variable: its equation is the differential one, which the integration
    // solves.
    if (plan.mode == 2)
      for (ZvSymbol* s : st->solvevars) {
        const std::string dert = "DERT." + std::string(s->name, s->namelen);
        if (program->kindget(s, 0, 0) == 0 && program->find(program, dert.data(), static_cast<int64_t>(dert.size()), 0) != nullptr)
          program->kindset(s, 10, 0);
      }
  }
  // A declared variable that only an ERRORMODEL statement reads is a
  // variable of the run all the same.
  for (const ErrorModelPlan& e : plan.errorstmts)
    for (const NameRef& q : e.parms) errorparmsymbol(program, plan, q.name);
  if (plan.mode == 1 && !plan.errormodel.empty()) errorparmsymbol(program, plan, plan.errormodel.back().name);
  st->parmlist.fill(resolve(plan.parms, "the parameter"));
  // A VAR statement lists the model's variables: each must be one of the program's.
  st->modelvars.fill(resolve(plan.vars, "VAR: the variable"));
  if (plan.mode == 2) {
    // The data of a solved variable are its actual values: starting values,
    // and the values FORECAST keeps.  A variable of an equation in general
    // form gets the ACTUAL. symbol they are read into.
    std::vector<std::string> solved = equationvars_;
    if (!plan.items.empty()) {
      solved.clear();
      for (const NameRef& n : plan.items) solved.push_back(n.name);
    }
    for (const std::string& v : solved) {
      bool column = false;
      for (const std::string& h : st->inputnames) column = column || upper(h) == v;
      const std::string actual = "ACTUAL." + v;
      if (column && findname(program, actual) == nullptr)
        program->create(program, actual.data(), static_cast<int64_t>(actual.size()), omb::kSymVariable,
                        omb::kSymNumeric);
    }
  }
  if (plan.mode == 2 && plan.vars.empty()) {
    // A solve without a VAR statement: the model's variables are those an
    // equation defines or a statement declares endogenous or exogenous.
    std::vector<ZvSymbol*> vars;
    for (ZvSymbol* s = program->next(program, nullptr); s != nullptr; s = program->next(program, s))
      if (s->cls == omb::kSymVariable && (program->kindget(s, 0, 0) == 10 || program->roleget(s, 0, 0) != 0))
        vars.push_back(s);
    st->modelvars.fill(vars);
  }
  st->exoglist.fill(resolve(plan.exogenous, "the exogenous variable"));
  st->control.fill(resolve(plan.control, "the control variable"));
  return ok;
}

// Instruments and excluded instruments, and the per-equation chains of
// INSTRUMENTS statements.
bool Session::fillinstruments(const RunPlan& plan, OmbModel* m, RunState* st) {
  auto* program = static_cast<ZvProgram*>(m->program);
  bool ok = true;
  auto datavariables = [&](const std::vector<NameRef>& names, const char* what) {
    return datavariablesof(program, st, names, what, &ok);
  };
  st->instruments.fill(datavariables(plan.instruments, "the instrument"));
  st->exclude.fill(datavariables(plan.exclude, "the EXCLUDE= name"));
  // Per-equation lists: a chain of statements, each with its own list.
  omb::OmbEqInstStmt* eqchain = nullptr;
  for (auto it = plan.eqinst.rbegin(); it != plan.eqinst.rend(); ++it) {
    ZvSymbol* eq = equationsymbol(program, it->equation.name);
    if (eq == nullptr) {
      problem(it->equation.line, it->equation.column,
              "INSTRUMENTS: the equation " + it->equation.name + " is not a symbol of the model program");
      ok = false;
      continue;
    }
    st->eqinstlists.push_back(std::make_unique<SymList>());
    st->eqinstlists.back()->fill(datavariables(it->instruments, "the instrument"));
    st->eqinststmts.emplace_back(new omb::OmbEqInstStmt{});
    omb::OmbEqInstStmt* node = st->eqinststmts.back().get();
    *node = omb::OmbEqInstStmt{};
    node->eqvar = eq;
    // The statement owns its list from here: the program may grow it.
    node->list = st->eqinstlists.back()->list;
    st->eqinstlists.back()->list = ZvSymList{};
    node->next = eqchain;
    eqchain = node;
  }
  records_.run.eqinstchain = eqchain;
  m->runopts->eqinstchain = eqchain;
  return ok;
}

// EQGROUP and VARGROUP, HETERO, OUTVARS, the WEIGHT and TIME= variables,
// and a SOLVE's solved variables and mixture; fields held in the records
// themselves, not behind a list pointer, go into the model's copies too.
bool Session::fillgroups(const RunPlan& plan, OmbModel* m, RunState* st) {
  auto* program = static_cast<ZvProgram*>(m->program);
  bool ok = true;
  auto datavariable = [&](const NameRef& n, const char* what) { return datavariableof(program, st, n, what, &ok); };
  auto datavariables = [&](const std::vector<NameRef>& names, const char* what) {
    return datavariablesof(program, st, names, what, &ok);
  };
  // EQGROUP and VARGROUP: chains of named groups, in program order.
  for (int kind = 0; kind < 2; ++kind) {
    const std::vector<GroupPlan>& groups = kind == 0 ? plan.eqgroups : plan.vargroups;
    omb::OmbNameGroup* head = nullptr;
    for (auto g = groups.rbegin(); g != groups.rend(); ++g) {
      std::vector<ZvSymbol*> members;
      for (const NameRef& n : g->members) {
        ZvSymbol* sym = program->find(program, n.name.data(), static_cast<int64_t>(n.name.size()), 0);
        if (sym == nullptr) {
          problem(n.line, n.column, std::string(kind == 0 ? "EQGROUP" : "VARGROUP") + ": " + n.name +
                                        " is not a symbol of the model program");
          ok = false;
          continue;
        }
        members.push_back(sym);
      }
      st->groups.push_back(std::make_unique<omb::OmbNameGroup>());
      omb::OmbNameGroup* node = st->groups.back().get();
      *node = omb::OmbNameGroup{};
      std::memcpy(node->name, g->name.name.data(), std::min<size_t>(g->name.name.size(), omb::kNameGroupBytes - 1));
      st->symarrays.push_back(std::make_unique<std::vector<ZvSymbol*>>(std::move(members)));
      std::vector<ZvSymbol*>& v = *st->symarrays.back();
      node->members = ZvSymList{static_cast<uint32_t>(v.size()), 0, v.empty() ? nullptr : v.data(), v.size()};
      node->next = head;
      head = node;
    }
    (kind == 0 ? records_.run.eqgroups : records_.run.vargroups) = head;
    (kind == 0 ? m->runopts->eqgroups : m->runopts->vargroups) = head;
  }
  // HETERO: a chain of requests in program order, each with its own list.
  if (plan.mode == 1) {
    omb::FstHeteroReq* heterochain = nullptr;
    for (auto it = plan.hetero.rbegin(); it != plan.hetero.rend(); ++it) {
      SymList vars;
      vars.fill(datavariables(it->vars, "HETERO: the variable"));
      st->heteroreqs.emplace_back(new omb::FstHeteroReq{});
      omb::FstHeteroReq* node = st->heteroreqs.back().get();
      node->kind = static_cast<uint8_t>(it->kind);
      node->vars = vars.list;
      vars.list = ZvSymList{};
      node->next = heterochain;
      heterochain = node;
    }
    records_.run.heterolist = heterochain;
    m->runopts->heterolist = heterochain;
  }
  // OUTVARS: the run's second symbol list, written to OUT= beside the rest.
  st->outvars.fill(datavariables(plan.outvars, "the OUTVARS variable"));
  records_.run.modelsyms = plan.outvars.empty() ? nullptr : &st->outvars.list;
  m->runopts->modelsyms = records_.run.modelsyms;
  ZvSymbol* weight = datavariable(plan.weight, "the WEIGHT variable");
  ZvSymbol* time = datavariable(plan.time, "the TIME= variable");
  records_.method.weightsym = weight;
  m->methodopts->weightsym = weight;
  records_.run.timesym = time;
  m->runopts->timesym = time;
  if (plan.mode == 2) {
    const int32_t n = static_cast<int32_t>(st->solvevars.size());
    ZvSymbol** items = st->solvevars.empty() ? nullptr : st->solvevars.data();
    st->mixprobs = plan.mixprobs;
    st->mixvars = plan.mixvars;
    for (omb::OmbSolveOptions* s : {&records_.solve, m->solveopts}) {
      std::memcpy(s->solvevars, &n, sizeof n);
      std::memcpy(s->solvevars + 8, &items, sizeof items);
      s->mixcount = static_cast<int32_t>(st->mixprobs.size());
      s->mixprobs = st->mixprobs.empty() ? nullptr : st->mixprobs.data();
      s->mixvars = st->mixvars.empty() ? nullptr : st->mixvars.data();
    }
  }
  return ok;
}

bool Session::fillerrormodel(const RunPlan& plan, OmbModel* m, RunState* st) {
  auto* program = static_cast<ZvProgram*>(m->program);
  bool ok = true;
  auto resolve = [&](const std::vector<NameRef>& names, const char* what) {
    return resolvenames(program, names, what, &ok);
  };
  // ERRORMODEL in a solve: the statements, chained, with their equations'
  // names and their parameters' symbols.
  if (plan.mode == 2 && !plan.errorstmts.empty()) {
    const size_t n = plan.errorstmts.size();
    st->errstmts.assign(n, omb::OmbErrStmt{});
    st->errnames.assign(n, {});
    st->errnameptrs.assign(n, {});
    st->errparms.assign(n, {});
    st->errdists.assign(n, {});
    bool resolved = true;
    for (size_t i = 0; i < n; ++i) {
      const ErrorModelPlan& e = plan.errorstmts[i];
      for (const NameRef& q : e.equations) st->errnames[i].push_back(q.name);
      for (const std::string& q : st->errnames[i]) st->errnameptrs[i].push_back(q.c_str());
      for (const NameRef& q : e.parms) errorparmsymbol(program, plan, q.name);
      st->errparms[i] = resolve(e.parms, "the ERRORMODEL parameter");
      resolved = resolved && st->errparms[i].size() == e.parms.size();
      st->errdists[i] = e.dist;
      omb::OmbErrStmt& r = st->errstmts[i];
      r.next = i + 1 < n ? &st->errstmts[i + 1] : nullptr;
      r.neqs = static_cast<int32_t>(e.equations.size());
      r.nparms = static_cast<int32_t>(e.parms.size());
      r.eqnames = st->errnameptrs[i].data();
      r.parms = st->errparms[i].data();
      r.code = e.code;
      r.notails = e.tails ? 0 : 1;
      r.tailpercent = e.percent;
      r.taildf = e.df;
      r.line = e.line;
      r.column = e.column;
      r.name = st->errdists[i].c_str();
    }
    if (resolved) {
      records_.run.errormodelstmts = st->errstmts.data();
      m->runopts->errormodelstmts = st->errstmts.data();
    }
  }
  return ok;
}

bool Session::fillrandom(const RunPlan& plan, OmbModel* m, RunState* st) {
  auto* program = static_cast<ZvProgram*>(m->program);
  bool ok = true;
  auto resolve = [&](const std::vector<NameRef>& names, const char* what) {
    return resolvenames(program, names, what, &ok);
  };
  // RANDOM: the random effects, and the effects followed by the parameters
  // of their covariance.
  if (plan.mode == 1 && !plan.randomeffects.empty()) {
    const std::vector<ZvSymbol*> effects = resolve(plan.randomeffects, "RANDOM: the random effect");
    std::vector<ZvSymbol*> all = effects;
    for (ZvSymbol* c : resolve(plan.randomcov, "RANDOM: the covariance parameter")) all.push_back(c);
    st->rfxlist.fill(effects);
    st->rfxsymlist.fill(all);
  }
  // A SOLVE has no subjects to integrate the random effects over: it takes
  // them at their mean, 0, as a FIT's statistics and OUT= residuals do.  An
  // effect the data or the program give values to keeps them.
  if (plan.mode == 2 && !plan.solverandom.empty()) {
    std::string zeroed;
    for (const NameRef& n : plan.solverandom) {
      ZvSymbol* u = program->find(program, n.name.data(), static_cast<int64_t>(n.name.size()), 0);
      bool column = false;
      for (const std::string& h : st->inputnames) column = column || upper(h) == n.name;
      if (u == nullptr || column || (u->flags[0] & omb::kFlag25Assigned) != 0) continue;
      double zero = 0.0;
      program->setvalue(program, u, &zero, 0);
      zeroed += (zeroed.empty() ? "" : " ") + n.name;
    }
    if (!zeroed.empty() && !config_.quiet)
      std::fprintf(err_, "NOTE: The SOLVE takes the random effects of RANDOM (%s) at their mean, 0.\n", zeroed.c_str());
  }
  return ok;
}

bool Session::filllikelihood(const RunPlan& plan, OmbModel* m, RunState* st) {
  auto* program = static_cast<ZvProgram*>(m->program);
  bool ok = true;
  auto resolve = [&](const std::vector<NameRef>& names, const char* what) {
    return resolvenames(program, names, what, &ok);
  };
  // A program that assigns a variable named "like..." gives its own
  // objective (a general likelihood): the likelihood record of kind 4.
  if (plan.mode == 1 && !plan.errormodel.empty()) {
    errorparmsymbol(program, plan, plan.errormodel.back().name);
    const std::vector<ZvSymbol*> syms = resolve(plan.errormodel, "the ERRORMODEL symbol");
    if (syms.size() == plan.errormodel.size()) {
      st->likelist.fill(syms);
      const int32_t kind = 1;
      std::memcpy(st->likerecord.data() + 16, &kind, sizeof kind);
      std::memcpy(st->likerecord.data() + 24, &st->likelist.list, sizeof(ZvSymList));
      records_.run.likerecin = st->likerecord.data();
      m->runopts->likerecin = st->likerecord.data();
    }
  } else if (plan.mode == 1) {
    bool assigned = false;
    for (ZvSymbol* s = program->next(program, nullptr); s != nullptr; s = program->next(program, s)) {
      const std::string name(s->name, s->namelen);
      if (s->cls == omb::kSymVariable && (s->flags[0] & omb::kFlag25Assigned) != 0 && upper(name).rfind("LIKE", 0) == 0)
        assigned = true;
    }
    if (assigned) {
      const int32_t kind = 4;
      std::memcpy(st->likerecord.data() + 16, &kind, sizeof kind);
      records_.run.likerecin = st->likerecord.data();
      m->runopts->likerecin = st->likerecord.data();
    }
  }
  return ok;
}

// The five name lists (input variables, ENDOGENOUS, EXOGENOUS, PARMS,
// CONTROL) and the program's arrays (second list of the symbol marks).
bool Session::fillnamelists(const RunPlan& plan, OmbModel* m, RunState* st) {
  auto* program = static_cast<ZvProgram*>(m->program);
  bool ok = true;
  // ---- the five name lists
  const std::vector<NameRef>* lists[5] = {nullptr, &plan.endogenous, &plan.exogenous, &plan.parms, &plan.control};
  for (int k = 0; k < 5; ++k) {
    st->namestore[k].clear();
    if (k == 0) {
      st->namestore[k] = st->inputnames;
    } else {
      for (const NameRef& n : *lists[k]) st->namestore[k].push_back(n.name);
    }
    st->namelists[k].clear();
    for (std::string& s : st->namestore[k]) st->namelists[k].push_back(s.data());
    records_.namelists[k].count = static_cast<uint32_t>(st->namelists[k].size());
    records_.namelists[k].names = st->namelists[k].empty() ? nullptr : st->namelists[k].data();
  }
  // ---- the program's arrays (second list of the symbol marks)
  for (ZvSymbol* s = program->next(program, nullptr); s != nullptr; s = program->next(program, s)) {
    if (s->cls == omb::kSymArray || s->arraykind == 'a') st->arraynames.emplace_back(s->name, s->namelen);
  }
  for (std::string& s : st->arraynames) st->arraynameptrs.push_back(s.data());
  for (std::string& s : st->inputnames) st->inputnameptrs.push_back(s.data());
  return ok;
}

// The name-bearing lists, resolved against the compiled program, step by
// step; every step runs, and each shows its own problems.
bool Session::filllists(const RunPlan& plan, OmbModel* m, RunState* st) {
  bool ok = fillitems(plan, m, st);
  ok = fillinstruments(plan, m, st) && ok;
  ok = fillgroups(plan, m, st) && ok;
  ok = fillerrormodel(plan, m, st) && ok;
  if ((plan.mode == 1 || !plan.bounds.empty() || !plan.stmts.empty()) && !fillstatements(plan, m, st)) ok = false;
  ok = fillrandom(plan, m, st) && ok;
  ok = filllikelihood(plan, m, st) && ok;
  ok = fillnamelists(plan, m, st) && ok;
  return ok;
}

// The statement nodes of TEST, ESTIMATE, RESTRICT and BOUNDS: one program
// symbol per expression (made by the compiler), labels, and the bounds'
// symbols, chained on the run options' statement lists (the model's copy
// and the front end's record alike).
bool Session::fillstatements(const RunPlan& plan, OmbModel* m, RunState* st) {
  auto* program = static_cast<ZvProgram*>(m->program);
  bool ok = true;
  auto symlist = [&](std::vector<ZvSymbol*> syms) {
    st->symarrays.push_back(std::make_unique<std::vector<ZvSymbol*>>(std::move(syms)));
    std::vector<ZvSymbol*>& v = *st->symarrays.back();
    return ZvSymList{static_cast<uint32_t>(v.size()), 0, v.empty() ? nullptr : v.data(), v.size()};
  };
  omb::OmbStmtNode* tails[5] = {};
  void** heads[5] = {};
  heads[1] = &m->runopts->testhead;
  heads[3] = &m->runopts->restricthead;
  heads[4] = &m->runopts->estimatehead;
  for (void** h : heads)
    if (h != nullptr) *h = nullptr;
  const char* prefixes[5] = {"", "_TEST", "", "_RESTRICT", "_EST"};
  for (const StmtPlan& sp : plan.stmts) {
    auto node = std::make_unique<omb::OmbStmtNode>();
    *node = omb::OmbStmtNode{};
    node->kind = sp.kind;
    node->line = sp.line;
    node->column = sp.column;
    node->testkinds = sp.testkinds;
    std::memcpy(node->outopts, sp.outopts, sizeof node->outopts);
    std::vector<ZvSymbol*> exprs;
    st->labelarrays.push_back(std::make_unique<std::vector<std::array<char, omb::kFstLabelBytes>>>(sp.exprs.size()));
    auto& labels = *st->labelarrays.back();
    for (size_t k = 0; k < sp.exprs.size(); ++k) {
      const kelpix::ProcItem& item = sp.exprs[k];
      ZvSymbol* sym = kelpix::kelpixstatementexpr(program, item, prefixes[sp.kind]);
      if (sym == nullptr) {
        problem(item.line, item.column, "the expression could not be compiled");
        ok = false;
        continue;
      }
      exprs.push_back(sym);
      labels[k].fill(0);
      std::memcpy(labels[k].data(), item.label.data(), std::min<size_t>(item.label.size(), omb::kFstLabelBytes - 1));
    }
    node->exprs = symlist(std::move(exprs));
    node->labels = labels.empty() ? nullptr : reinterpret_cast<char(*)[omb::kFstLabelBytes]>(labels.data()->data());
    node->count = static_cast<int32_t>(node->exprs.count);
    // OUT=: a data set of its own, one writer entry per thread context.
    if (!sp.out.name.empty() && sp.kind != omb::kFstStmtRestrict) {
      std::string error;
      const std::string path = resolveoutput(sp.out, places_, &error);
      if (path.empty()) {
        std::fprintf(err_, "%s:%s\n", config_.program.c_str(), error.c_str());
        ok = false;
      } else {
        const int64_t nctx = m->callbacks->nctx(m);
        auto out = std::make_unique<OutputDesc>();
        out->entries.resize(static_cast<size_t>(std::max<int64_t>(1, nctx)));
        for (omb::OmbObsCursor& e : out->entries) e.desc = &out->desc;
        out->name = path;
        out->desc.nparts = static_cast<int32_t>(out->entries.size());
        out->desc.cursors = out->entries.data();
        out->desc.name = out->name.c_str();
        st->service.addoutput(&out->desc, path);
        node->outdesc = &out->desc;
        st->outputs.push_back(std::move(out));
      }
    }
    omb::OmbStmtNode* raw = node.get();
    st->stmtnodes.push_back(std::move(node));
    if (tails[sp.kind] == nullptr) *heads[sp.kind] = raw;
    else tails[sp.kind]->next = raw;
    tails[sp.kind] = raw;
  }
  m->runopts->testtail = tails[1];
  m->runopts->estimatetail = tails[4];

  // ---- BOUNDS: one node per statement, its relations split into the
  // non-strict (small <= large) and the strict (small < large) pairs of
  // symbol lists, the smaller side first.  A number stands as the program's
  // literal of that value.  The optimizer makes its bound records from them
  // (a strict bound keeps the method options' margin).
  m->runopts->boundshead = nullptr;
  omb::OmbBoundsNode* boundstail = nullptr;
  for (const BoundsPlan& bp : plan.bounds) {
    std::vector<ZvSymbol*> sides[4];  // left/right non-strict, left/right strict
    for (const BoundPlan& b : bp.bounds) {
      ZvSymbol* pair[2] = {};
      bool found = true;
      for (int k = 0; k < 2 && found; ++k) {
        const BoundSide& sd = k == 0 ? b.small : b.large;
        if (sd.name.name.empty()) {
          pair[k] = program->constant(program, sd.text.data(), static_cast<int64_t>(sd.text.size()), sd.value);
          if (pair[k] == nullptr) {
            problem(bp.line, bp.column, "the bound " + sd.text + " could not be made a program constant");
            found = false;
          }
        } else {
          pair[k] = program->find(program, sd.name.name.data(), static_cast<int64_t>(sd.name.name.size()), 0);
          if (pair[k] == nullptr) {
            problem(sd.name.line, sd.name.column, "the bounded name " + sd.name.name + " is not a symbol of the model program");
            found = false;
          }
        }
      }
      if (!found) {
        ok = false;
        continue;
      }
      const int at = b.strict ? 2 : 0;
      sides[at].push_back(pair[0]);
      sides[at + 1].push_back(pair[1]);
    }
    const size_t count = sides[0].size() + sides[2].size();
    if (count == 0) continue;
    auto node = std::make_unique<omb::OmbBoundsNode>();
    *node = omb::OmbBoundsNode{};
    node->count = static_cast<int32_t>(count);
    node->line = bp.line;
    node->leftns = symlist(std::move(sides[0]));
    node->rightns = symlist(std::move(sides[1]));
    node->leftst = symlist(std::move(sides[2]));
    node->rightst = symlist(std::move(sides[3]));
    omb::OmbBoundsNode* raw = node.get();
    st->boundsnodes.push_back(std::move(node));
    if (boundstail == nullptr) m->runopts->boundshead = raw;
    else boundstail->next = raw;
    boundstail = raw;
  }
  // The front end's record sees the same lists.
  records_.run.testhead = m->runopts->testhead;
  records_.run.testtail = m->runopts->testtail;
  records_.run.restricthead = m->runopts->restricthead;
  records_.run.estimatehead = m->runopts->estimatehead;
  records_.run.estimatetail = m->runopts->estimatetail;
  records_.run.boundshead = m->runopts->boundshead;
  return ok;
}

}  // namespace drv
}  // namespace ombfront
