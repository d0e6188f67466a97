// Helpers shared by the front end's run files: host-object release, upper
// case, file identity, the equations a statement may name, the instance's
// records, key fields and symbol-list names, the run driver's snapshot and
// the standard output's first write error.
#include "session.h"

namespace ombfront {
namespace drv {

namespace {

// The equations a FIT statement may name: a variable with an equation in
// normalized form (Y for Y = ...), or a general-form equation by the name
// after its prefix (DEMAND for EQ.DEMAND = ...), written with or without the
// prefix.
constexpr const char* kEquationPrefixes[] = {"RESID.", "EQ.", "ERROR."};

}  // namespace

// Releases a host object through its word 2.
void releaseobject(void* object) {
  if (object == nullptr) return;
  using Release = omb::ZvStatus (*)(void*);
  reinterpret_cast<Release>(static_cast<void**>(object)[2])(object);
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A file's identity whatever the spelling of its path: the device and inode
// of the file, or, for a file not made yet, of its directory with its name.
std::string fileidentity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0)
    return "file " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  const size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (::stat(ombhost::directoryof(path).c_str(), &st) == 0)
    return "dir " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + "/" + name;
  return "path " + path;
}

std::string equationvariable(const std::string& name) {
  for (const char* prefix : kEquationPrefixes) {
    const size_t n = std::strlen(prefix);
    if (name.size() > n && name.compare(0, n, prefix) == 0) return name.substr(n);
  }
  return name;
}

ZvSymbol* findname(ZvProgram* program, const std::string& name) {
  return program->find(program, name.data(), static_cast<int64_t>(name.size()), 0);
}

// Whether the program has the variable, or an equation for it.
bool hasequation(ZvProgram* program, const std::string& name) {
  const std::string var = equationvariable(name);
  if (findname(program, var) != nullptr) return true;
  for (const char* prefix : kEquationPrefixes)
    if (findname(program, prefix + var) != nullptr) return true;
  return false;
}

bool errorliteral(const std::string& name, double* value) {
  if (name.empty()) return false;
  char* end = nullptr;
  const double v = std::strtod(name.c_str(), &end);
  if (end != name.c_str() + name.size()) return false;
  if (value != nullptr) *value = v;
  return true;
}

bool declaredvariable(const RunPlan& plan, const std::string& name) {
  for (const std::vector<NameRef>* list : {&plan.vars, &plan.endogenous, &plan.exogenous, &plan.control})
    for (const NameRef& n : *list)
      if (n.name == name) return true;
  return false;
}

ZvSymbol* errorparmsymbol(ZvProgram* program, const RunPlan& plan, const std::string& name) {
  const auto len = static_cast<int64_t>(name.size());
  if (double value = 0.0; errorliteral(name, &value)) return program->constant(program, name.data(), len, value);
  if (ZvSymbol* s = findname(program, name); s != nullptr) return s;
  if (!declaredvariable(plan, name)) return nullptr;
  return program->create(program, name.data(), len, omb::kSymVariable, omb::kSymNumeric);
}

// The symbol that stands for a named equation: its variable, made (numeric,
// marked as an equation variable) when only the general-form equation has
// that name.  Null when the program has neither.
ZvSymbol* equationsymbol(ZvProgram* program, const std::string& name) {
  const std::string var = equationvariable(name);
  if (ZvSymbol* s = findname(program, var); s != nullptr) return s;
  if (!hasequation(program, var)) return nullptr;
  ZvSymbol* s = program->create(program, var.data(), static_cast<int64_t>(var.size()), omb::kSymVariable,
                                omb::kSymNumeric);
  if (s != nullptr) s->flags[0] |= omb::kFlag25EquationVar;
  return s;
}

void initinstance(void* context, omb::OmbInstance* instance) {
  auto* r = static_cast<Records*>(context);
  instance->runopts = &r->run;
  instance->methodopts = &r->method;
  instance->solveopts = &r->solve;
  instance->compilerwords = r->compilerwords;
}

// The main input's key fields: the ID variables, then the SUBJECT variables
// that are no ID variable.  A change of any starts a new key (and subject).
std::vector<std::string> keyfields(const MainInput& main) {
  std::vector<std::string> keys = main.id;
  for (const std::string& s : main.subject)
    if (std::find(keys.begin(), keys.end(), s) == keys.end()) keys.push_back(s);
  return keys;
}

// The names of a symbol list.
std::vector<std::string> namesof(const ZvSymList* list) {
  std::vector<std::string> out;
  if (list == nullptr) return out;
  for (uint32_t k = 0; k < list->count; ++k)
    out.emplace_back(list->items[k]->name, list->items[k]->namelen);
  return out;
}

// What the run driver is handed: the model's option copies and the names
// behind their lists.
void snapshot(const OmbModel* m, const RunState* st, RunTrace* rt) {
  rt->run = *m->runopts;
  rt->method = *m->methodopts;
  rt->solve = *m->solveopts;
  const omb::OmbRunOptions& r = *m->runopts;
  const omb::OmbMethodOptions& o = *m->methodopts;
  auto& l = rt->lists;
  l["equations"] = namesof(static_cast<const ZvSymList*>(o.eqlist));
  l["parms"] = namesof(static_cast<const ZvSymList*>(r.parmlist));
  l["vars"] = namesof(static_cast<const ZvSymList*>(r.modelvars));
  l["exogenous"] = namesof(static_cast<const ZvSymList*>(r.exoglist));
  l["control"] = namesof(static_cast<const ZvSymList*>(r.misschecklist));
  l["instruments"] = namesof(static_cast<const ZvSymList*>(o.instlista));
  l["exclude"] = namesof(static_cast<const ZvSymList*>(o.instlistb));
  l["outvars"] = namesof(static_cast<const ZvSymList*>(r.modelsyms));
  // groups: "NAME: MEMBER ..." per EQGROUP and VARGROUP
  for (const char* key : {"eqgroups", "vargroups"}) {
    for (auto* g = static_cast<const omb::OmbNameGroup*>(key[0] == 'e' ? r.eqgroups : r.vargroups); g != nullptr;
         g = g->next) {
      std::string line = std::string(g->name) + ":";
      for (const std::string& n : namesof(&g->members)) line += " " + n;
      l[key].push_back(line);
    }
  }
  // per-equation instruments: "EQUATION: INSTRUMENT ..." per statement
  for (auto* s = static_cast<const omb::OmbEqInstStmt*>(r.eqinstchain); s != nullptr; s = s->next) {
    std::string line = s->eqvar != nullptr ? std::string(s->eqvar->name, s->eqvar->namelen) + ":" : std::string(":");
    for (uint32_t k = 0; k < s->list.count; ++k) line.append(1, ' ').append(s->list.items[k]->name, s->list.items[k]->namelen);
    l["eqinst"].push_back(line);
  }
  int32_t nsolve = 0;
  ZvSymbol** solve = nullptr;
  std::memcpy(&nsolve, m->solveopts->solvevars, sizeof nsolve);
  std::memcpy(&solve, m->solveopts->solvevars + 8, sizeof solve);
  ZvSymList solvelist{};
  solvelist.count = static_cast<uint32_t>(nsolve);
  solvelist.items = solve;
  l["solvevars"] = namesof(&solvelist);
  const auto* weight = static_cast<const ZvSymbol*>(o.weightsym);
  l["weight"] = weight != nullptr ? std::vector<std::string>{weight->name} : std::vector<std::string>{};
  const auto* time = static_cast<const ZvSymbol*>(r.timesym);
  l["time"] = time != nullptr ? std::vector<std::string>{time->name} : std::vector<std::string>{};
  for (int k = 0; k < 5; ++k) {
    std::vector<std::string>& names = l["namelist" + std::to_string(k)];
    for (uint32_t j = 0; r.namelists != nullptr && j < r.namelists[k].count; ++j) names.emplace_back(r.namelists[k].names[j]);
  }
  l["arrays"] = st->arraynames;
  // Random effects: the two lists, the main input's key fields and the
  // variable its subject field lies on.
  l["rfxlist"] = namesof(static_cast<const ZvSymList*>(o.rfxlist));
  l["rfxsymlist"] = namesof(static_cast<const ZvSymList*>(o.rfxsymlist));
  if (const auto* main = static_cast<const omb::OmbDataDesc*>(m->datadescs[omb::kDescMain]); main != nullptr) {
    for (int32_t k = 0; main->keys != nullptr && k < main->keys->count; ++k)
      l["keys"].emplace_back(main->keys->vars[k]->name, static_cast<size_t>(main->keys->vars[k]->namelen));
    auto* tree = main->vars;
    for (void* n = main->fieldoff >= 0 ? tree->first(&tree->rec) : nullptr; n != nullptr; n = tree->next(n)) {
      const auto* node = static_cast<const omb::OmbDataVarNode*>(n);
      if (node->var.offset == main->fieldoff)
        l["subjectfield"].emplace_back(node->var.name, static_cast<size_t>(node->var.namelen));
    }
  }
  // The statement nodes: per TEST, ESTIMATE and RESTRICT node its kind, test
  // kinds and option bytes, then its expressions' names and labels; per
  // BOUNDS relation "small <= large" or "small < large".
  for (const char* key : {"TEST", "ESTIMATE", "RESTRICT"}) {
    void* head = key[0] == 'T' ? r.testhead : key[0] == 'E' ? r.estimatehead : r.restricthead;
    std::vector<std::string>& out = l[key];
    for (auto* n = static_cast<const omb::OmbStmtNode*>(head); n != nullptr; n = n->next) {
      char word[64];
      std::snprintf(word, sizeof word, "kind %d tests 0x%02x options %d%d%d", n->kind, n->testkinds, n->outopts[0],
                    n->outopts[1], n->outopts[2]);
      out.emplace_back(word);
      for (uint32_t k = 0; k < n->exprs.count; ++k) {
        std::string e(n->exprs.items[k]->name, n->exprs.items[k]->namelen);
        if (n->exprs.items[k]->type == omb::kSymInequality) e += " (inequality)";
        if (n->labels != nullptr && n->labels[k][0] != 0) e += " '" + std::string(n->labels[k]) + "'";
        out.push_back(e);
      }
    }
  }
  std::vector<std::string>& bounds = l["BOUNDS"];
  for (auto* n = static_cast<const omb::OmbBoundsNode*>(r.boundshead); n != nullptr; n = n->next) {
    for (uint32_t k = 0; k < n->leftns.count; ++k)
      bounds.push_back(std::string(n->leftns.items[k]->name) + " <= " + n->rightns.items[k]->name);
    for (uint32_t k = 0; k < n->leftst.count; ++k)
      bounds.push_back(std::string(n->leftst.items[k]->name) + " < " + n->rightst.items[k]->name);
  }
}

void notestdouterror() {
  int none = 0;
  g_stdouterror.compare_exchange_strong(none, errno != 0 ? errno : EIO);
}

std::atomic<int> g_stdouterror{0};

}  // namespace drv
}  // namespace ombfront
