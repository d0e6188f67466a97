// Differential equations: the sensitivity equations the integrator carries
// beside the states, initial values, integration marks and the
// partial-derivative tables (methods 20, 21, 30, 75, 81, 86, 125, 126).
//
// The integrated sensitivities bound to a partial-derivative table live in
// the task's ODE value vector: method 75 answers 1 for them, method 59 gives
// their byte offset from the vector's element 1 (the library adds the
// vector's address; with a non-zero last argument, the instance's own slot),
// and each execution that names a vector takes their values from it.
//
// For a state y (the partner of DERT.y) and a variable p, the sensitivity
// "@Y/@P" is a class 'd' symbol whose value the integrator supplies, as it
// supplies y's; its time derivative is the derivative symbol "@DERT.Y/@P",
// which the program computes beside DERT.Y with the sensitivities standing
// for the states' derivatives.  The two are each other's partners (method
// 114), like DERT.Y and Y; method 115 gives p for the sensitivity and y for
// its time derivative.
#include <algorithm>
#include <atomic>
#include <unordered_map>
#include <unordered_set>

#include "internal.h"

namespace kelpix {
namespace {

// The sensitivity of a state with respect to one variable, or (order 2)
// to a pair of variables, named like every derivative: '@' per order, the
// state, then "/@" and each variable in symbol order.
Sym* sensitivity(Program* prog, Sym* state, std::vector<Sym*> vars) {
  std::sort(vars.begin(), vars.end(), [](Sym* a, Sym* b) { return a->order < b->order; });
  std::string name(vars.size(), '@');
  name += state->name;
  for (Sym* v : vars) name += "/@" + v->name;
  auto it = prog->deriv.sensitivities.find(name);
  if (it != prog->deriv.sensitivities.end()) return it->second;
  Sym* s = findsym(prog, name);
  if (s == nullptr) s = makesym(prog, name, omb::kSymDerivative, omb::kSymNumeric);
  if (s == nullptr) return nullptr;
  s->dbase = state;
  s->dvars = vars;
  state->odestate = true;
  s->diffvar = vars.back();
  s->retained = true;  // integrated: carried from observation to observation
  s->hasinit = true;
  s->init = 0;
  s->pub.flags[0] |= omb::kFlag25NoOutput;
  s->pub.flags[2] |= omb::kFlag27NoOut;
  for (auto& inst : prog->instances) inst->slots[s->slot] = 0;
  prog->deriv.sensitivities.emplace(name, s);
  return s;
}

// The states (partners of DERT. symbols) and their derivative symbols.
std::vector<std::pair<Sym*, Sym*>> states(Program* prog) {
  std::vector<std::pair<Sym*, Sym*>> out;
  for (auto& sp : prog->symbols) {
    Sym* d = sp.get();
    // the record's links first: a derivative's long name lies apart from it
    if (d->dbase == nullptr && d->partner != nullptr && d->name.compare(0, 5, "DERT.") == 0) out.emplace_back(d->partner, d);
  }
  return out;
}

void addrelated(Sym* s, Sym* r) {
  if (std::find(s->related.begin(), s->related.end(), r) == s->related.end()) s->related.push_back(r);
}

// A variable a state can have a sensitivity to: a parameter or an initial
// value, i.e. a numeric variable the program never stores and that is no
// value of the observation (data, declared endogenous or exogenous, an
// "ACTUAL." value, a state or a derivative).
bool sensitivityvariable(const Sym* v) {
  if (v->pub.cls != omb::kSymVariable || v->chr >= 0 || v->dbase != nullptr) return false;
  if ((v->pub.flags[0] & (omb::kFlag25Assigned | omb::kFlag25Listed)) != 0) return false;
  return v->role != 2 && v->role != 3 && v->partner == nullptr && v->actualof == nullptr;
}

// The symbols the value of s moves with: those its defining statements
// read, directly or through other symbols (a state through its derivative
// and its initial value).  Iterative, so a long chain cannot exhaust the stack.
std::unordered_set<const Sym*> reachable(const Sym* s) {
  std::unordered_set<const Sym*> seen;
  std::vector<const Sym*> todo{s};
  while (!todo.empty()) {
    const Sym* x = todo.back();
    todo.pop_back();
    for (const Sym* r : x->related)
      if (seen.insert(r).second) todo.push_back(r);
  }
  return seen;
}

}  // namespace

bool odereaches(const Sym* s, const Sym* v) { return reachable(s).count(v) != 0; }

// A state's value is the integral of its derivative from its initial value:
// it depends on whatever the derivative depends on.  The dependency methods
// (129 to 131) and the sensitivities follow this link.  Nor is a state an
// exogenous candidate (byte 26 0x04), though the program reads it and never
// stores it: the integrator gives its value.  Runs after every generation.
void odelinkstates(Program* prog) {
  for (auto& [state, dert] : states(prog)) {
    addrelated(state, dert);
    state->pub.flags[1] &= static_cast<uint8_t>(~omb::kFlag26Exogenous);
  }
}

// Sensitivity equations of every state with respect to every variable in
// `vars` that it depends on: the sensitivity symbols, the keys of their time
// derivatives (kept even when constant: the integrator needs the symbol), and
// the derivatives of the equation variables, through which the states feed
// the residuals.  Unless `initial` (initial values, which may be data), only
// parameter-like variables get sensitivities.
bool odesensitivities(Program* prog, const std::vector<Sym*>& vars, bool initial) {
  const auto sts = states(prog);
  if (sts.empty() || vars.empty()) return true;
  bool added = false;
  std::vector<Sym*> used;  // the variables some state depends on
  for (auto& [state, dert] : sts) {
    const auto moves = reachable(state);
    for (Sym* v : vars) {
      if (v == state || v->pub.cls == omb::kSymLiteral || (!initial && !sensitivityvariable(v))) continue;
      if (moves.count(v) == 0) continue;  // a structural zero: no sensitivity
      if (std::find(used.begin(), used.end(), v) == used.end()) used.push_back(v);
      Sym* sens = sensitivity(prog, state, {v});
      if (sens == nullptr) return false;
      const size_t before = prog->deriv.keys.size();
      DKey* k = wantkey(prog, dert, v);
      if (k == nullptr) continue;
      k->forced = true;
      added |= prog->deriv.keys.size() != before;
    }
  }
  for (auto& sp : prog->symbols) {
    Sym* s = sp.get();
    if (!(s->pub.flags[2] & omb::kFlag27Normalized) || s->partner == nullptr) continue;
    Sym* y = s->partner;  // RESID.y's equation variable
    Sym* pred = findsym(prog, "PRED." + y->name);
    for (Sym* v : used) {
      const size_t before = prog->deriv.keys.size();
      wantkey(prog, y, v);
      if (pred != nullptr) wantkey(prog, pred, v);
      added |= prog->deriv.keys.size() != before;
    }
  }
  if (!added) return true;
  if (!regenerate(prog)) return false;
  // the time derivatives and the sensitivities are partners
  for (auto& [state, dert] : sts) {
    for (Sym* v : used) {
      auto it = prog->deriv.sensitivities.find("@" + state->name + "/@" + v->name);
      DKey* k = wantkey(prog, dert, v);
      if (it == prog->deriv.sensitivities.end() || k == nullptr || k->sym == nullptr) continue;
      k->sym->partner = it->second;
      k->sym->diffvar = state;
      k->sym->odesens = true;
      it->second->partner = k->sym;
    }
  }
  return true;
}

// Method 21's part: a derivative request with respect to parameters needs
// the sensitivities of the states that depend on them, made before the
// request is analysed so that a residual that reads a state moves with the
// parameters of the state's equation.
bool oderequest(Program* prog, const std::vector<Sym*>& vars, bool second) {
  const auto sts = states(prog);
  if (sts.empty()) return true;
  if (!odesensitivities(prog, vars, false)) return false;
  if (!second) return true;
  // A second-order request (derivatives of derivative symbols): the
  // sensitivities of order 2, @@Y/@A/@K, integrated like the first ones
  // beside their time derivatives @@DERT.Y/@A/@K, the derivatives in K of the
  // first sensitivities' time derivatives.
  struct Made {
    Sym* sens;     // @@Y/@A/@K
    Sym* tder1;    // @DERT.Y/@A
    Sym* var;      // K
  };
  std::vector<Made> made;
  std::vector<std::pair<Sym*, Sym*>> firsts;
  for (auto& [name, s1] : prog->deriv.sensitivities)
    if (s1->dvars.size() == 1 && s1->partner != nullptr) firsts.emplace_back(s1, s1->partner);
  // in the order the sensitivities were made: the new symbols' order does not
  // depend on the map's
  std::sort(firsts.begin(), firsts.end(),
            [](const auto& a, const auto& b) { return a.first->order < b.first->order; });
  bool added = false;
  std::unordered_map<const Sym*, std::unordered_set<const Sym*>> moves;  // per state
  for (auto& [s1, t1] : firsts) {
    Sym* state = s1->dbase;
    auto at = moves.find(state);
    if (at == moves.end()) at = moves.emplace(state, reachable(state)).first;
    for (Sym* v : vars) {
      if (v == state || !sensitivityvariable(v)) continue;
      if (at->second.count(v) == 0) continue;
      Sym* s2 = sensitivity(prog, state, {s1->dvars[0], v});
      if (s2 == nullptr) return false;
      const size_t before = prog->deriv.keys.size();
      DKey* k = wantkey(prog, t1, v);
      if (k == nullptr) continue;
      k->forced = true;
      added |= prog->deriv.keys.size() != before;
      made.push_back({s2, t1, v});
    }
  }
  if (!added) return true;
  if (!regenerate(prog)) return false;
  for (const Made& m : made) {
    DKey* k = wantkey(prog, m.tder1, m.var);
    if (k == nullptr || k->sym == nullptr) continue;
    k->sym->partner = m.sens;
    k->sym->diffvar = m.sens->dbase;
    m.sens->partner = k->sym;
  }
  return true;
}

// Method 30's part: the run's parameters (kind 20) are known.
bool odeprepare(Program* prog) {
  std::vector<Sym*> parms;
  for (auto& sp : prog->symbols)
    if (sp->kind == 20 && sp->dbase == nullptr && sp->slot >= 0) parms.push_back(sp.get());
  return odesensitivities(prog, parms, false);
}

// Method 20: (derivative, value) pairs.  At the start of a series each
// state takes its value symbol's value, and the sensitivity of the state
// with respect to the value symbol starts at 1.
int64_t odeinitvalues(Program* prog, const omb::ZvSymList* pairs) {
  if (pairs == nullptr) return -1;
  std::vector<Sym*> values;
  for (uint32_t k = 0; k + 1 < pairs->count; k += 2) {
    Sym* d = S(pairs->items[k]);
    Sym* v = S(pairs->items[k + 1]);
    if (d == nullptr || v == nullptr) continue;
    Sym* state = d->name.compare(0, 5, "DERT.") == 0 && d->partner != nullptr ? d->partner : d;
    prog->odeinit.emplace_back(state, v);
    if (v->pub.cls != omb::kSymLiteral) {
      if (state != d) addrelated(state, v);
      if (v->kind != 20) v->kind = 33;
      values.push_back(v);
    }
  }
  if (!odesensitivities(prog, values, true)) return -1;
  for (auto& [state, v] : prog->odeinit) {
    auto it = prog->deriv.sensitivities.find("@" + state->name + "/@" + v->name);
    if (it != prog->deriv.sensitivities.end()) it->second->init = 1;
  }
  for (auto& inst : prog->instances) odestart(prog, inst.get());
  return 0;
}

// At the start of a series: the states' initial values, the sensitivities'.
void odestart(Program* prog, Instance* inst) {
  for (auto& [state, v] : prog->odeinit)
    if (state->slot >= 0 && v->slot >= 0) inst->slots[state->slot] = inst->slots[v->slot];
  for (auto& [name, s] : prog->deriv.sensitivities) inst->slots[s->slot] = s->init;
}

// Method 125: the symbol's value is integrated, not reset per observation.
void odemark(Program* prog, Sym* s) {
  s->odemark = true;
  auto& rm = prog->resetmissing;
  rm.erase(std::remove(rm.begin(), rm.end(), s), rm.end());
  // its value now runs on from one observation to the next
  for (CodeBlock& b : prog->groups) planblock(prog, &b);
}

// Method 81: a table of count doubles the program writes after each
// execution of the model (method 86 binds its slots).
void* oderegistertable(Program* prog, const uint32_t* desc) {
  if (desc == nullptr || desc[1] == 0 || desc[0] != 8 * desc[1]) return nullptr;
  auto t = std::make_unique<OdeTable>();
  t->values.assign(desc[1], 0.0);
  OdeTable* p = t.get();
  std::lock_guard<std::mutex> lock(prog->valuemutex);
  prog->odetables.push_back(std::move(t));
  return p->values.data();
}

// Method 86: slot offset/8 of the table holds the value of the list's
// symbol (the first of the record's list).
int64_t odebindtable(Program* prog, void* table, const unsigned char* record, int64_t offset) {
  if (table == nullptr || record == nullptr || offset < 0 || offset % 8 != 0) return -1;
  std::lock_guard<std::mutex> lock(prog->valuemutex);
  for (auto& t : prog->odetables) {
    if (t->values.data() != table) continue;
    const size_t slot = static_cast<size_t>(offset / 8);
    if (slot >= t->values.size()) return -1;
    omb::ZvSymList list{};
    std::memcpy(&list, record + 48, sizeof list);
    if (list.count == 0 || list.items == nullptr || list.items[0] == nullptr) return -1;
    Sym* sym = S(list.items[0]);
    t->bindings.emplace_back(slot, sym);
    // an integrated sensitivity lives in the task's ODE value vector from
    // here on, at the element of its table slot (the first binding holds)
    // (so does the sensitivity of a dependent variable, whose value the
    // integrator supplies at the start of each execution as it supplies
    // the variable's own)
    auto it = prog->deriv.sensitivities.find(sym->name);
    const bool integrated = (it != prog->deriv.sensitivities.end() && it->second == sym) ||
                            (sym->dbase != nullptr && sym->dbase->odemark && !sym->dbase->odestate && sym->dvars.size() == 1);
    if (integrated && !sym->odevector) {
      sym->odevector = true;
      sym->odeindex = static_cast<int32_t>(slot);
      prog->odevectorsyms.push_back(sym);
    }
    prog->anyodetable.store(true, std::memory_order_release);
    return 0;
  }
  return -1;
}

// Before an execution with the task's ODE value vector (element 1 on): the
// values of the symbols kept there, which the integrator writes.
void odebeforerun(Program* prog, Instance* inst, const double* vector) {
  if (vector == nullptr) return;
  for (Sym* s : prog->odevectorsyms) inst->slots[s->slot] = vector[s->odeindex];
}

// After an execution of the model: the bound values into their tables.
void odeaftertrun(Program* prog, Instance* inst) {
  for (auto& t : prog->odetables)
    for (auto& [slot, s] : t->bindings)
      if (s->slot >= 0) std::atomic_ref<double>(t->values[slot]).store(inst->slots[s->slot], std::memory_order_relaxed);
}

}  // namespace kelpix
