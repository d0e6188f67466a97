// Work arrays of a thread context, the FIML tables and the per-observation
// Jacobian with its solver.
#include <cmath>
#include <map>
#include <set>

#include "fixture.h"
#include "dla/dla.h"
#include "frame/data.h"
#include "sparse/solver/spssolver.h"

extern "C" void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);
extern "C" void dgesv_(const int* n, const int* nrhs, double* a, const int* lda, int* ipiv, double* b,
                       const int* ldb, int* info);

namespace {

using fittest::FitModel;
using fittest::Symbols;
using omb::FitEntry;
using omb::FitEqRec;
using omb::FitPattern;
using omb::FitProblem;
using omb::FitSymList;
using omb::ZvSymbol;

// A compiled program made by hand: symbols by name, one value per symbol and
// program instance, and the dependents, kinds and roles the Jacobian set-up asks for.
struct FakeProgram {
  omb::ZvProgram table{};  // first: the methods receive its address
  Symbols syms;
  std::map<std::string, ZvSymbol*> byname;
  std::map<std::pair<const void*, const ZvSymbol*>, double> values;
  std::map<const ZvSymbol*, std::vector<ZvSymbol*>> dependents;
  std::map<const ZvSymbol*, int64_t> kinds, roles;
  FitPattern derivs{};  // the answer of the derivative request
  int derivcalls = 0;

  static FakeProgram* of(omb::ZvProgram* p) { return reinterpret_cast<FakeProgram*>(p); }
  static FakeProgram*& current() {
    static FakeProgram* c = nullptr;
    return c;
  }

  FakeProgram() {
    current() = this;
    table.constant = [](omb::ZvProgram* p, const char* t, int64_t n, double) {
      return of(p)->get(std::string(t, static_cast<size_t>(n)), omb::kSymLiteral);
    };
    table.find = [](omb::ZvProgram* p, const char* t, int64_t n, int64_t) -> ZvSymbol* {
      auto it = of(p)->byname.find(std::string(t, static_cast<size_t>(n)));
      return it != of(p)->byname.end() ? it->second : nullptr;
    };
    table.findprefixed = [](omb::ZvProgram* p, const char* a, int64_t an, const char* b, int64_t bn,
                            int64_t) -> ZvSymbol* {
      auto it = of(p)->byname.find(std::string(a, static_cast<size_t>(an)) + std::string(b, static_cast<size_t>(bn)));
      return it != of(p)->byname.end() ? it->second : nullptr;
    };
    table.instance = [](omb::ZvProgram*, int64_t k) { return reinterpret_cast<void*>(static_cast<intptr_t>(k + 1)); };
    table.address = [](omb::ZvProgram* p, ZvSymbol* s, void* inst, int64_t) {
      return &of(p)->values[{inst, s}];
    };
    table.kindget = [](void* s, uint64_t, uint64_t) { return current()->kinds[static_cast<ZvSymbol*>(s)]; };
    table.roleget = [](void* s, uint64_t, uint64_t) { return current()->roles[static_cast<ZvSymbol*>(s)]; };
    table.roleset = [](void* s, uint64_t a, uint64_t) {
      current()->roles[static_cast<ZvSymbol*>(s)] = static_cast<int64_t>(a);
      return int64_t{0};
    };
    table.nextrelated = [](omb::ZvProgram* p, ZvSymbol* f, ZvSymbol* prev, int64_t, int64_t) -> ZvSymbol* {
      const auto& deps = of(p)->dependents[f];
      auto it = prev == nullptr ? deps.begin() : std::find(deps.begin(), deps.end(), prev);
      if (prev != nullptr && it != deps.end()) ++it;
      return it != deps.end() ? *it : nullptr;
    };
    table.anyrelated = [](omb::ZvProgram*, ZvSymbol*, int64_t, int64_t, int64_t) { return int64_t{1}; };
    table.derivatives = [](omb::ZvProgram* p, void* req, int64_t) {
      ++of(p)->derivcalls;
      std::memcpy(static_cast<uint8_t*>(req) + 48, &of(p)->derivs, sizeof(FitPattern));
      return int64_t{0};
    };
  }
  ~FakeProgram() { current() = nullptr; }
  FakeProgram(const FakeProgram&) = delete;
  FakeProgram& operator=(const FakeProgram&) = delete;

  ZvSymbol* get(const std::string& name, char cls = omb::kSymDerivative) {
    auto it = byname.find(name);
    if (it != byname.end()) return it->second;
    ZvSymbol* s = syms.make(name, cls);
    s->type = omb::kSymNumeric;
    return byname[name] = s;
  }
  // An endogenous candidate: numeric variable of kind 10.
  ZvSymbol* variable(const std::string& name, int64_t role = 0) {
    ZvSymbol* s = get(name, omb::kSymVariable);
    kinds[s] = 10;
    roles[s] = role;
    return s;
  }
};

// A model with a program, task records for every sub-task and the size counters.
struct ArraysModel : FitModel {
  FakeProgram prog;
  std::vector<omb::OmbTaskRec> tasks;
  int32_t counters[9] = {};

  explicit ArraysModel(uint32_t nsub = 2, uint32_t nblocks = 1) : FitModel(nsub * nblocks) {
    model.program = &prog.table;
    run.storage = counters;
    fit.l1 = nblocks;
    fit.l2 = nsub;
    accs.resize(nblocks);
    ctx.accs = accs.data();
    for (auto& a : accs) a.ctx = &ctx;
    tasks.resize(nsub * nblocks);
    for (auto& t : tasks) t.model = &model;
    model.tasks = tasks.data();
    for (uint32_t s = 0; s < nsub * nblocks; ++s) subs[s].instance = prog.table.instance(&prog.table, s);
  }
  ~ArraysModel() { omb::fitjacrelease(&ctx); }
  ArraysModel(const ArraysModel&) = delete;
  ArraysModel& operator=(const ArraysModel&) = delete;
  // Resolves every task's bindings: each bound word then holds its symbol's value address.
  void resolve() {
    for (size_t k = 0; k < tasks.size(); ++k) {
      void* inst = nullptr;
      omb::ombbindresolve(&model, static_cast<int64_t>(k), &inst);
    }
  }
};

// Equations of one problem, given by residual symbol and (parameter, derivative) entries.
struct EqSpec {
  std::string resid;
  std::vector<std::pair<std::string, std::string>> entries;
};

struct ProblemData {
  std::vector<ZvSymbol*> parms, resfns;
  std::deque<std::vector<FitEntry>> entries;
  std::vector<FitEqRec> eqs;
  std::deque<std::vector<omb::FitEqWork>> work;
};

void buildproblem(ArraysModel& m, int32_t slot, const std::vector<EqSpec>& specs, ProblemData& d,
                  std::vector<ZvSymbol*>* allparms = nullptr) {
  for (const EqSpec& e : specs) {
    d.resfns.push_back(m.prog.get(e.resid, omb::kSymVariable));
    auto& ents = d.entries.emplace_back();
    for (const auto& [p, dv] : e.entries) {
      ZvSymbol* ps = m.prog.get(p, omb::kSymVariable);
      if (std::find(d.parms.begin(), d.parms.end(), ps) == d.parms.end()) d.parms.push_back(ps);
      if (allparms != nullptr && std::find(allparms->begin(), allparms->end(), ps) == allparms->end())
        allparms->push_back(ps);
      ents.push_back({ps, m.prog.get(dv), 1000, -1});
    }
    FitEqRec rec{};
    rec.entries = ents.data();
    rec.nentries = static_cast<int32_t>(ents.size());
    rec.eqindex = static_cast<int32_t>(d.eqs.size());
    d.eqs.push_back(rec);
  }
  FitProblem& p = m.ctx.problems[slot];
  p.parms = {static_cast<uint32_t>(d.parms.size()), 0, d.parms.data(), d.parms.size()};
  p.resfns = {static_cast<uint32_t>(d.resfns.size()), 0, d.resfns.data(), d.resfns.size()};
  p.eqrecs = d.eqs.data();
  for (int32_t s = 0; s < m.ctx.subcount; ++s) {
    auto& w = d.work.emplace_back(specs.size());
    m.subs[s].slots[slot].eqwork = w.data();
  }
}

std::vector<std::string> names(char** arr, int32_t n) {
  std::vector<std::string> out;
  for (int32_t k = 0; k < n; ++k) out.emplace_back(arr[k]);
  return out;
}

// ---------------------------------------------------------------------------

TEST(FitWorkArrays, MainProblemWithoutVarianceEquations) {
  ArraysModel m;
  std::vector<ZvSymbol*> inst;
  for (int k = 1; k <= 3; ++k) inst.push_back(m.prog.get("z" + std::to_string(k), omb::kSymVariable));
  m.ctx.instlist = {3, 0, inst.data(), 3};
  ProblemData main, full;
  buildproblem(m, omb::kProbMain, {{"r1", {{"a", "d_a"}, {"b", "d_b"}}}, {"r2", {{"a", "d_a"}, {"c", "d_c"}}}}, main);
  m.ctx.problems[omb::kProbFull].parms = m.ctx.problems[omb::kProbMain].parms;
  m.ctx.problems[omb::kProbFull].pairmap = reinterpret_cast<int32_t*>(&m);  // kept across the copy
  m.ctx.problems[omb::kProbFull].npairs = 7;
  m.ctx.problems[omb::kProbVariance].nparms = 4;

  int32_t counter = -1;
  omb::fitworkarrays(&m.ctx, &counter, nullptr);
  ASSERT_EQ(m.errorflag, 0);
  const FitProblem& p = m.ctx.problems[omb::kProbMain];
  EXPECT_EQ(names(p.colnames, p.ncols),
            (std::vector<std::string>{"z1", "z2", "z3", "1", "d_a", "d_b", "d_c", "r1", "r2"}));
  EXPECT_EQ(counter, 3);
  EXPECT_EQ(p.eqrecs[0].entries[0].column, p.eqrecs[1].entries[0].column);  // shared derivative, one column

  // The full problem is the main one but for its pair maps; slot 1 is slot 0.
  const FitProblem& f = m.ctx.problems[omb::kProbFull];
  EXPECT_EQ(f.ncols, p.ncols);
  EXPECT_EQ(f.colnames, p.colnames);
  EXPECT_EQ(f.entrycol, p.entrycol);
  EXPECT_EQ(f.pairmap, reinterpret_cast<int32_t*>(&m));
  EXPECT_EQ(f.npairs, 7);
  EXPECT_EQ(m.ctx.problems[omb::kProbVariance].nparms, 0);
  for (auto& s : m.subs) EXPECT_EQ(s.slots[omb::kProbFull].colvec, s.slots[omb::kProbMain].colvec);

  // Bindings on every task: after resolution each column word points at its
  // symbol's value in the sub-task's own instance.
  m.resolve();
  for (auto& s : m.subs) {
    double* const* col = s.slots[omb::kProbMain].colvec;
    for (int32_t c = 0; c < p.ncols; ++c) {
      double* want = m.prog.table.address(&m.prog.table, m.prog.byname.at(p.colnames[c]), s.instance, 0);
      double* got = col[c];
      EXPECT_EQ(got, want) << "column " << c;
    }
  }
  // The arrays were counted by kind.
  EXPECT_GT(m.counters[omb::kSizeEntryMaps], 0);
  EXPECT_GT(m.counters[omb::kSizeVectors], 0);
}

TEST(FitWorkArrays, VarianceModelGetsItsOwnColumnsAndBindings) {
  ArraysModel m;
  m.ctx.instlist = {0, 0, nullptr, 0};
  ProblemData main, full, var;
  std::vector<ZvSymbol*> fullparms;
  buildproblem(m, omb::kProbMain, {{"r1", {{"a", "d_a"}}}, {"r2", {{"b", "d_b"}}}}, main, &fullparms);
  buildproblem(m, omb::kProbVariance, {{"h.r2", {{"s", "d_s"}, {"t", "d_t"}}}}, var, &fullparms);
  var.eqs[0].eqindex = 1;  // the variance of the second main equation
  buildproblem(m, omb::kProbFull,
               {{"r1", {{"a", "d_a"}}}, {"r2", {{"b", "d_b"}}}, {"gmm_h.r2", {{"s", "d_s"}, {"t", "d_t"}}}}, full,
               &fullparms);
  m.ctx.problems[omb::kProbFull].parms = {static_cast<uint32_t>(fullparms.size()), 0, fullparms.data(),
                                          fullparms.size()};

  int32_t counter = 0;
  omb::fitworkarrays(&m.ctx, &counter, nullptr);
  ASSERT_EQ(m.errorflag, 0);
  const FitProblem& v = m.ctx.problems[omb::kProbVariance];
  EXPECT_EQ(names(v.colnames, v.ncols), (std::vector<std::string>{"d_s", "d_t", "h.r2"}));
  EXPECT_EQ(v.rescolstart, 2);
  EXPECT_EQ(v.nparms, 2);
  EXPECT_EQ(names(v.parmnames, v.nparms + 1), (std::vector<std::string>{"s", "t", "Residual"}));
  // The index map over the full parameters (a, b, s, t) points at s and t only.
  EXPECT_EQ(std::vector<int32_t>(v.parmmap, v.parmmap + 4), (std::vector<int32_t>{2, 2, 0, 1}));

  // The full problem has its own layout; the main columns were not reused.
  const FitProblem& f = m.ctx.problems[omb::kProbFull];
  EXPECT_NE(f.colnames, m.ctx.problems[omb::kProbMain].colnames);
  EXPECT_EQ(names(f.colnames, f.ncols),
            (std::vector<std::string>{"1", "d_a", "d_b", "d_s", "d_t", "r1", "r2", "gmm_h.r2"}));
  EXPECT_EQ(counter, 4);
  EXPECT_NE(f.eqstart, nullptr);  // H equations keep the start array

  // The H symbol feeds the variance slot of main equation 1 on every sub-task.
  m.resolve();
  for (auto& s : m.subs) {
    double* want = m.prog.table.address(&m.prog.table, m.prog.byname.at("h.r2"), s.instance, 0);
    double* got = nullptr;
    std::memcpy(&got, &s.slots[omb::kProbMain].eqwork[1].variance, sizeof got);
    EXPECT_EQ(got, want);
    double* none = nullptr;
    std::memcpy(&none, &s.slots[omb::kProbMain].eqwork[0].variance, sizeof none);
    EXPECT_EQ(none, nullptr);
  }
}

TEST(FitWorkArrays, PerEquationInstrumentNumbering) {
  ArraysModel m;
  std::vector<ZvSymbol*> inst;
  for (int k = 1; k <= 3; ++k) inst.push_back(m.prog.get("z" + std::to_string(k), omb::kSymVariable));
  m.ctx.instlist = {3, 0, inst.data(), 3};
  ProblemData main;
  buildproblem(m, omb::kProbMain, {{"r1", {{"a", "d_a"}}}, {"r2", {{"a", "d_a"}, {"b", "d_b"}}}}, main);
  m.ctx.problems[omb::kProbFull].parms = m.ctx.problems[omb::kProbMain].parms;
  std::vector<ZvSymbol*> own1{inst[2]}, own2{inst[0], inst[1]};
  FitSymList l1{1, 0, own1.data(), 1}, l2{2, 0, own2.data(), 2};
  main.eqs[0].instlist = &l1;
  main.eqs[1].instlist = &l2;
  int chain = 0;
  m.run.eqinstchain = &chain;

  omb::fitworkarrays(&m.ctx, nullptr, nullptr);
  ASSERT_EQ(m.errorflag, 0);
  const FitProblem& p = m.ctx.problems[omb::kProbMain];
  EXPECT_EQ(p.totalinst, 3);
  EXPECT_EQ(m.ctx.problems[omb::kProbFull].totalinst, 3);
  EXPECT_EQ(main.eqs[0].instoffset, 0);
  EXPECT_EQ(main.eqs[1].instoffset, 1);
  EXPECT_EQ(main.eqs[0].instpos[0], 2);
  EXPECT_EQ(std::vector<int32_t>(main.eqs[1].instpos, main.eqs[1].instpos + 2), (std::vector<int32_t>{0, 1}));
  for (int e = 0; e < 2; ++e)
    for (int k = 0; k < main.eqs[e].nentries; ++k) EXPECT_EQ(main.eqs[e].entrycols[k], main.eqs[e].entries[k].column);
  // Per-equation mode: no constant column, no sharing.
  EXPECT_EQ(names(p.colnames, p.ncols), (std::vector<std::string>{"z1", "z2", "z3", "d_a", "d_a", "d_b", "r1", "r2"}));
}

// ---------------------------------------------------------------------------

// A problem of the given shape, set straight into the context (no layout).
void shapeproblem(ArraysModel& m, int32_t slot, int32_t ncols, int32_t nparms, std::vector<ZvSymbol*>& parms,
                  std::vector<ZvSymbol*>& eqs, const std::string& tag) {
  for (int32_t k = 0; k < nparms; ++k) parms.push_back(m.prog.get(tag + "p" + std::to_string(k), omb::kSymVariable));
  FitProblem& p = m.ctx.problems[slot];
  p.ncols = ncols;
  p.nparms = nparms;
  p.nparms1 = nparms + 1;
  p.parms = {static_cast<uint32_t>(nparms), 0, parms.data(), parms.size()};
  p.resfns = {static_cast<uint32_t>(eqs.size()), 0, eqs.data(), eqs.size()};
}

TEST(FitAccumArrays, GmmWeightSizeAndLagTables) {
  struct Case {
    const char* name;
    int32_t ninst, neq, nparms;
    bool overflow;
  };
  const Case cases[] = {{"K = 311", 100, 3, 10, false}, {"K = 23170 is too large", 7720, 3, 9, true}};
  ombhost::hostrecordmessages(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArraysModel m(2, 1);
    m.layout.itemtotal = 50;
    m.method.methods[12] = 1;  // GMM
    m.method.bwfactor = -1;
    m.method.bwexponent = -1;
    std::vector<ZvSymbol*> inst, eqs, parms;
    for (int32_t k = 0; k < c.ninst; ++k) inst.push_back(m.prog.get("z" + std::to_string(k), omb::kSymVariable));
    for (int32_t k = 0; k < c.neq; ++k) eqs.push_back(m.prog.get("r" + std::to_string(k), omb::kSymVariable));
    m.ctx.instlist = {static_cast<uint32_t>(c.ninst), 0, inst.data(), inst.size()};
    shapeproblem(m, omb::kProbMain, 8, c.nparms, parms, eqs, "");
    m.ctx.problems[omb::kProbFull] = m.ctx.problems[omb::kProbMain];

    omb::fitaccumarrays(&m.ctx);
    const int64_t k = int64_t{c.neq} * c.ninst + 1 + c.nparms;
    if (c.overflow) {
      EXPECT_EQ(k, 23170);
      EXPECT_NE(m.errorflag, 0);
      EXPECT_EQ(m.run.outofmemory, 1);
      EXPECT_EQ(m.count(omb::kFitMsgSizeLimit), 1);
      EXPECT_EQ(m.accs[0].vmat, nullptr);
      continue;
    }
    ASSERT_EQ(m.errorflag, 0);
    EXPECT_EQ(k, 311);
    EXPECT_EQ(m.ctx.gmmweightsize, 8u * 311u * 312u / 2u);
    EXPECT_EQ(m.ctx.gmmlags, 3);  // floor(50^0.2) + 1
    EXPECT_EQ(m.ctx.gmmblock1, 16 * 300);
    EXPECT_EQ(m.ctx.gmmblock2, 8 * 300 * 301 / 2);
    ASSERT_NE(m.accs[0].vmat, nullptr);
    ASSERT_NE(m.accs[0].vcopy, nullptr);
    // The weight arrays span their whole size (the last double is writable and zero).
    EXPECT_EQ(m.accs[0].vmat[m.ctx.gmmweightsize / 8 - 1], 0.0);
    // Lag rows are consecutive cuts of one block per sub-task.
    for (auto& s : m.subs) {
      ASSERT_NE(s.gmmlag1, nullptr);
      for (int r = 0; r <= 3; ++r) {
        EXPECT_EQ(s.gmmlag1[r] - s.gmmlag1[0], r * c.neq);
        EXPECT_EQ(s.gmmlag2[r] - s.gmmlag2[0], r * c.ninst);
      }
    }
    // n = 50 < b^3 is no warning here (b^3 = 10.5); the moment labels are E x I + P + 1.
    EXPECT_EQ(m.count(omb::kFitMsgFewObsBw), 0);
    EXPECT_EQ(m.ctx.momlabelcount, 311);
    EXPECT_GT(m.counters[omb::kSizeGmm], 0);
    ASSERT_NE(m.ctx.packinv, nullptr);
    EXPECT_EQ(m.ctx.packinv->capacity, std::max<int64_t>(m.ctx.colbound, 0));
  }
  ombhost::hostrecordmessages(false);
}

TEST(FitAccumArrays, LagCountAgainstItemsPerPart) {
  ombhost::hostrecordmessages(true);
  ArraysModel m(3, 1);  // three sub-tasks per worker
  m.layout.itemtotal = 6;  // two items per part
  m.method.methods[12] = 1;
  m.method.bwfactor = 3;   // b = 3 x 6^0.2 = 4.3: five lags
  m.method.bwexponent = 0.2;
  std::vector<ZvSymbol*> inst{m.prog.get("z", omb::kSymVariable)}, eqs{m.prog.get("r", omb::kSymVariable)}, parms;
  m.ctx.instlist = {1, 0, inst.data(), 1};
  shapeproblem(m, omb::kProbMain, 3, 1, parms, eqs, "");
  m.ctx.problems[omb::kProbFull] = m.ctx.problems[omb::kProbMain];
  omb::fitaccumarrays(&m.ctx);
  EXPECT_NE(m.errorflag, 0);
  EXPECT_EQ(m.count(omb::kFitMsgLagCount), 1);
  EXPECT_EQ(m.count(omb::kFitMsgFewObsBw), 1);  // 6 < 4.3^3
  ombhost::hostrecordmessages(false);
}

TEST(FitAccumArrays, PerEquationMomentMatricesOnTwoWorkers) {
  ArraysModel m(2, 2);
  std::vector<ZvSymbol*> inst, eqs, parms;
  for (int k = 0; k < 4; ++k) inst.push_back(m.prog.get("z" + std::to_string(k), omb::kSymVariable));
  for (int k = 0; k < 2; ++k) eqs.push_back(m.prog.get("r" + std::to_string(k), omb::kSymVariable));
  m.ctx.instlist = {4, 0, inst.data(), 4};
  shapeproblem(m, omb::kProbMain, 9, 3, parms, eqs, "");
  m.ctx.problems[omb::kProbMain].totalinst = 5;
  m.ctx.problems[omb::kProbFull] = m.ctx.problems[omb::kProbMain];
  int chain = 0;
  m.run.eqinstchain = &chain;
  omb::fitaccumarrays(&m.ctx);
  ASSERT_EQ(m.errorflag, 0);
  const int64_t side = 9 + 5 - (4 - 2);
  EXPECT_EQ(m.ctx.eqinstside, side);
  EXPECT_EQ(m.ctx.totalinst, 8 * side * (side + 1) / 2);
  for (auto& a : m.accs) {
    ASSERT_NE(a.eqinstmat, nullptr);
    EXPECT_EQ(a.eqinstmat[m.ctx.totalinst / 8 - 1], 0.0);
  }
  EXPECT_NE(m.accs[0].eqinstmat, m.accs[1].eqinstmat);
  // The packed-inverse workspaces serve the per-equation side.
  EXPECT_EQ(m.ctx.packinv->capacity, side);
  EXPECT_EQ(m.accs[1].packinv->capacity, side);
}

TEST(FitAccumArrays, EveryWorkerAndSubTaskGetsItsAccumulators) {
  ArraysModel m(2, 2);
  std::vector<ZvSymbol*> inst{m.prog.get("z", omb::kSymVariable)}, eqs{m.prog.get("r", omb::kSymVariable)}, parms;
  m.ctx.instlist = {1, 0, inst.data(), 1};
  shapeproblem(m, omb::kProbMain, 4, 2, parms, eqs, "");
  m.ctx.problems[omb::kProbFull] = m.ctx.problems[omb::kProbMain];
  m.method.optmethod = 'M';
  m.run.singulartol = 1e-9;
  omb::fitaccumarrays(&m.ctx);
  ASSERT_EQ(m.errorflag, 0);
  const int64_t cpdoubles = m.ctx.cpsize / 8;
  EXPECT_EQ(m.ctx.cpsize, 8 * 4 * 5 / 2);
  for (auto& a : m.accs) {
    ASSERT_NE(a.xpx, nullptr);
    EXPECT_EQ(a.xpx[cpdoubles - 1], 0.0);
    EXPECT_NE(a.resxpx, nullptr);
    EXPECT_NE(a.pmat, nullptr);
    EXPECT_NE(a.amat, nullptr);
    ASSERT_NE(a.packinv, nullptr);
    EXPECT_EQ(a.packinv->tol, 1e-9);
    EXPECT_EQ(a.vmat, nullptr);  // no GMM
  }
  std::set<double*> distinct;
  for (auto& s : m.subs) {
    ASSERT_NE(s.xpx, nullptr);
    distinct.insert(s.xpx);
    EXPECT_NE(s.vec, nullptr);
  }
  EXPECT_EQ(distinct.size(), m.subs.size());
  ASSERT_NE(m.ctx.parmones, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(m.ctx.parmones), 3), "111");
  EXPECT_NE(m.ctx.s, nullptr);
  EXPECT_EQ(m.ctx.sdata, nullptr);  // no residual-matrix data set
}

// The S that OLS and 2SLS leave is kept only for the stages that start from
// it: SUR and 3SLS, and FIML, which runs one of them first when it is alone.
// Each such store is as large as S, the square of the equations.
TEST(FitAccumArrays, StageSMatricesOnlyForTheSystemMethods) {
  struct Case {
    int method;  // -1: none but OLS
    bool kept;
  };
  for (const Case c : {Case{-1, false}, Case{omb::kMethod2sls, false}, Case{omb::kMethodItols, false},
                       Case{omb::kMethodSur, true}, Case{omb::kMethod3sls, true}, Case{omb::kMethodFiml, true}}) {
    SCOPED_TRACE(c.method);
    ArraysModel m(2, 2);
    std::vector<ZvSymbol*> eqs{m.prog.get("r1", omb::kSymVariable), m.prog.get("r2", omb::kSymVariable)}, parms;
    shapeproblem(m, omb::kProbMain, 5, 3, parms, eqs, "");
    m.ctx.problems[omb::kProbFull] = m.ctx.problems[omb::kProbMain];
    m.method.methods[omb::kMethodOls] = 1;
    if (c.method >= 0) m.method.methods[c.method] = 1;
    omb::fitaccumarrays(&m.ctx);
    ASSERT_EQ(m.errorflag, 0);
    EXPECT_NE(m.ctx.s, nullptr);
    EXPECT_EQ(m.ctx.resmat1 != nullptr, c.kept);
    EXPECT_EQ(m.ctx.resmat2 != nullptr, c.kept);
  }
}

// One-equation least squares keep each equation's cross-products apart: a
// triangle over the equation's own columns (its items' distinct columns in
// increasing order, then its residual's), in room that grows with the
// equations.  A system method, whose S pairs every two equations, keeps the
// triangle of all the columns.
TEST(FitAccumArrays, OneEquationLeastSquaresKeepEachEquationsOwnCrossProducts) {
  struct Case {
    int method;
    bool byequation;
  };
  constexpr int n = 40;  // a chain: r0 on b; ri on a (through y(i-1)) and b (through the shared x)
  for (const Case c : {Case{omb::kMethodOls, true}, Case{omb::kMethodItols, true}, Case{omb::kMethodSur, false}}) {
    SCOPED_TRACE(c.method);
    ArraysModel m;
    m.ctx.instlist = {0, 0, nullptr, 0};
    ProblemData main;
    std::vector<EqSpec> specs{{"r0", {{"b", "d_x"}}}};
    for (int i = 1; i < n; ++i)
      specs.push_back({"r" + std::to_string(i), {{"a", "d_y" + std::to_string(i - 1)}, {"b", "d_x"}}});
    buildproblem(m, omb::kProbMain, specs, main);
    m.ctx.problems[omb::kProbFull].parms = m.ctx.problems[omb::kProbMain].parms;
    omb::fitworkarrays(&m.ctx, nullptr, nullptr);
    ASSERT_EQ(m.errorflag, 0);
    m.method.methods[c.method] = 1;
    omb::fitaccumarrays(&m.ctx);
    ASSERT_EQ(m.errorflag, 0);
    const FitProblem& p = m.ctx.problems[omb::kProbMain];
    ASSERT_EQ(p.nentries, 2 * n - 1);
    for (auto& a : m.accs) EXPECT_NE(a.xpx, nullptr);
    for (auto& s : m.subs) EXPECT_NE(s.xpx, nullptr);
    if (!c.byequation) {
      EXPECT_EQ(p.eqxp, nullptr);
      EXPECT_EQ(m.ctx.cpsize, int64_t{8} * p.ncols * (p.ncols + 1) / 2);
      continue;
    }
    // 3 numbers for (x, r0), 6 for each (x, y(i-1), ri).
    EXPECT_EQ(m.ctx.cpsize, 8 * (3 + 6 * (n - 1)));
    ASSERT_NE(p.eqxp, nullptr);
    EXPECT_EQ(m.ctx.problems[omb::kProbFull].eqxp, p.eqxp);
    const omb::FitEqXp& l = *p.eqxp;
    int64_t offset = 0;
    for (int32_t e = 0; e < n; ++e) {
      std::set<int32_t> own;
      for (int32_t k = p.eqrecs[e].firstentry; k < p.eqrecs[e].firstentry + p.eqrecs[e].nentries; ++k) {
        own.insert(p.entrycol[k]);
        EXPECT_EQ(l.cols[l.colstart[e] + l.itemlocal[k]], p.entrycol[k]);
      }
      std::vector<int32_t> want(own.begin(), own.end());
      want.push_back(p.eqrecs[e].rescolumn);
      EXPECT_EQ(std::vector<int32_t>(l.cols + l.colstart[e], l.cols + l.colstart[e + 1]), want) << "equation " << e;
      EXPECT_EQ(l.offset[e], offset);
      const int64_t k = static_cast<int64_t>(want.size());
      offset += k * (k + 1) / 2;
    }
    EXPECT_EQ(l.offset[n], offset);
  }
}

// S of one-equation least squares is diagonal: unless something reads the
// pairs of two equations (OUTS=, OUTSUSED=, SDATA=, COVS, CORRS, FITPLOT, the
// profile intervals) S, its copies and the residuals' cross-products hold one
// number per equation; otherwise, and for a system method, the packed
// triangle.
TEST(FitAccumArrays, DiagonalSOnlyWhereNothingReadsThePairs) {
  struct Case {
    const char* name;
    int method;
    int desc;       // a data set given, or -1
    int outflag;    // an output flag set, or -1
    bool residplot, profile, diagonal;
  };
  const Case cases[] = {
      {"OLS", omb::kMethodOls, -1, -1, false, false, true},
      {"ITOLS", omb::kMethodItols, -1, -1, false, false, true},
      {"OLS OUTS=", omb::kMethodOls, omb::kDescOutS, -1, false, false, false},
      {"OLS OUTSUSED=", omb::kMethodOls, omb::kDescOutSUsed, -1, false, false, false},
      {"OLS SDATA=", omb::kMethodOls, omb::kDescSData, -1, false, false, false},
      {"OLS COVS", omb::kMethodOls, -1, 3, false, false, false},
      {"OLS CORRS", omb::kMethodOls, -1, 4, false, false, false},
      {"OLS COVB", omb::kMethodOls, -1, 1, false, false, true},
      {"OLS FITPLOT", omb::kMethodOls, -1, -1, true, false, false},
      {"OLS PRL=LR", omb::kMethodOls, -1, -1, false, true, false},
      {"SUR", omb::kMethodSur, -1, -1, false, false, false},
  };
  constexpr int n = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArraysModel m;
    m.ctx.instlist = {0, 0, nullptr, 0};
    ProblemData main;
    std::vector<EqSpec> specs{{"r0", {{"b", "d_x"}}}};
    for (int i = 1; i < n; ++i)
      specs.push_back({"r" + std::to_string(i), {{"a", "d_y" + std::to_string(i - 1)}, {"b", "d_x"}}});
    buildproblem(m, omb::kProbMain, specs, main);
    m.ctx.problems[omb::kProbFull].parms = m.ctx.problems[omb::kProbMain].parms;
    omb::fitworkarrays(&m.ctx, nullptr, nullptr);
    ASSERT_EQ(m.errorflag, 0);
    void* descs[omb::kDescTableWords] = {};
    int dummy = 0;
    if (c.desc >= 0) descs[c.desc] = &dummy;
    m.model.datadescs = descs;
    if (c.outflag >= 0) m.method.outflags[c.outflag] = 1;
    m.method.residgraphics = c.residplot ? 1 : 0;
    m.method.intervalflags[2] = c.profile ? 1 : 0;
    m.method.methods[c.method] = 1;
    omb::fitaccumarrays(&m.ctx);
    m.model.datadescs = nullptr;
    ASSERT_EQ(m.errorflag, 0);
    EXPECT_EQ(m.ctx.sdiagonal != 0, c.diagonal);
    EXPECT_EQ(m.ctx.ressize, c.diagonal ? 8 * n : 8 * n * (n + 1) / 2);
    // The store's places: the diagonal alone, or the packed triangle.
    EXPECT_EQ(omb::ombsidx(&m.ctx, 7, 7), c.diagonal ? 7 : 7 * 8 / 2 + 7);
    EXPECT_EQ(omb::ombsidx(&m.ctx, 7, 3), c.diagonal ? -1 : 7 * 8 / 2 + 3);
    EXPECT_EQ(8 * omb::ombscount(&m.ctx, n), m.ctx.ressize);
  }
}

// One-equation two-stage least squares on common instruments, when nothing
// reads the pairs of two equations, keep the instruments' triangle once and
// beside it each equation's columns against the instruments and its own
// triangle (which the sweep fills with the projections), and a diagonal S:
// room that grows with the equations.  A request that reads the pairs or the
// whole triangle, and a system method, keep the triangle of all the columns.
TEST(FitAccumArrays, TwoStageLeastSquaresKeepTheInstrumentsOnceAndEachEquationsOwnColumns) {
  struct Case {
    const char* name;
    int method, second;  // a second method, or -1
    int desc;            // a data set given, or -1
    int outflag;         // an output flag set, or -1
    double hccme;
    bool fsrsq, byequation;
  };
  const Case cases[] = {
      {"2SLS", omb::kMethod2sls, -1, -1, -1, 0.0, false, true},
      {"IT2SLS", omb::kMethodIt2sls, -1, -1, -1, 0.0, false, true},
      {"2SLS OUTS=", omb::kMethod2sls, -1, omb::kDescOutS, -1, 0.0, false, false},
      {"2SLS SDATA=", omb::kMethod2sls, -1, omb::kDescSData, -1, 0.0, false, false},
      {"2SLS COVS", omb::kMethod2sls, -1, -1, 3, 0.0, false, false},
      {"2SLS HCCME=1", omb::kMethod2sls, -1, -1, -1, 1.0, false, false},
      {"2SLS FSRSQ", omb::kMethod2sls, -1, -1, -1, 0.0, true, false},
      {"2SLS then 3SLS", omb::kMethod2sls, omb::kMethod3sls, -1, -1, 0.0, false, false},
  };
  constexpr int n = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArraysModel m;
    std::vector<ZvSymbol*> inst{m.prog.get("one", omb::kSymVariable), m.prog.get("z", omb::kSymVariable)};
    m.ctx.instlist = {2, 0, inst.data(), 2};
    m.ctx.instrumental = 1;
    ProblemData main;
    std::vector<EqSpec> specs{{"r0", {{"b", "d_x"}}}};
    for (int i = 1; i < n; ++i)
      specs.push_back({"r" + std::to_string(i), {{"a", "d_y" + std::to_string(i - 1)}, {"b", "d_x"}}});
    buildproblem(m, omb::kProbMain, specs, main);
    m.ctx.problems[omb::kProbFull].parms = m.ctx.problems[omb::kProbMain].parms;
    omb::fitworkarrays(&m.ctx, nullptr, nullptr);
    ASSERT_EQ(m.errorflag, 0);
    void* descs[omb::kDescTableWords] = {};
    int dummy = 0;
    if (c.desc >= 0) descs[c.desc] = &dummy;
    m.model.datadescs = descs;
    if (c.outflag >= 0) m.method.outflags[c.outflag] = 1;
    m.method.hccme = c.hccme;
    m.method.fsrsq = c.fsrsq ? 1 : 0;
    m.method.methods[c.method] = 1;
    if (c.second >= 0) m.method.methods[c.second] = 1;
    omb::fitaccumarrays(&m.ctx);
    m.model.datadescs = nullptr;
    ASSERT_EQ(m.errorflag, 0);
    const FitProblem& p = m.ctx.problems[omb::kProbMain];
    ASSERT_EQ(p.ninst, 2);
    EXPECT_EQ(m.ctx.sdiagonal != 0, c.byequation);
    if (!c.byequation) {
      EXPECT_EQ(p.eqxp, nullptr);
      EXPECT_EQ(m.ctx.cpsize, int64_t{8} * p.ncols * (p.ncols + 1) / 2);
      EXPECT_EQ(m.ctx.ressize, 8 * n * (n + 1) / 2);
      continue;
    }
    ASSERT_NE(p.eqxp, nullptr);
    EXPECT_EQ(m.ctx.problems[omb::kProbFull].eqxp, p.eqxp);
    const omb::FitEqXp& l = *p.eqxp;
    // Own triangles: 3 numbers for (x, r0), 6 for each (x, y(i-1), ri); then
    // the instruments' 3; then 2 per place: 2 for r0's, 3 for each other's.
    EXPECT_EQ(l.ninst, 2);
    EXPECT_EQ(l.instbase, 3 + 6 * (n - 1));
    EXPECT_EQ(l.colstart[n], 2 + 3 * (n - 1));
    EXPECT_EQ(m.ctx.cpsize, 8 * (3 + 6 * (n - 1) + 3 + 2 * (2 + 3 * (n - 1))));
    EXPECT_EQ(m.ctx.ressize, 8 * n);
    // The last place's row ends the store.
    std::vector<double> x(static_cast<size_t>(m.ctx.cpsize / 8));
    EXPECT_EQ(omb::fiteqxpzz(l, x.data()) - x.data(), l.instbase);
    EXPECT_EQ(omb::fiteqxpzrow(l, x.data(), l.colstart[n] - 1) + 2, x.data() + x.size());
  }
}

// ---------------------------------------------------------------------------

TEST(FitHessArrays, GmmPairMapsNumberDistinctPairsAfterTheMoments) {
  ArraysModel m;
  m.method.methods[12] = 1;
  std::vector<ZvSymbol*> inst{m.prog.get("z1", omb::kSymVariable), m.prog.get("z2", omb::kSymVariable)};
  std::vector<ZvSymbol*> eqs{m.prog.get("r", omb::kSymVariable)}, parms;
  m.ctx.instlist = {2, 0, inst.data(), 2};
  shapeproblem(m, omb::kProbMain, 4, 3, parms, eqs, "");
  m.ctx.problems[omb::kProbFull] = m.ctx.problems[omb::kProbMain];
  // Pairs (1,0), (0,1) again, (2,2), (1,0) again, (2,0).
  std::vector<int32_t> first{1, 0, 2, 1, 2}, second{0, 1, 2, 0, 0};
  omb::FitHessRec t{3, 5, first.data(), second.data()};
  m.ctx.problems[omb::kProbMain].hessrec = &t;
  m.ctx.instrumental = 1;
  omb::fithessarrays(&m.ctx, omb::kProbMain);
  ASSERT_EQ(m.errorflag, 0);
  const FitProblem& f = m.ctx.problems[omb::kProbFull];
  const int32_t q = 2;  // 1 equation x 2 instruments
  ASSERT_EQ(f.npairs, 3);
  EXPECT_EQ(std::vector<int32_t>(f.pairinv, f.pairinv + 3), (std::vector<int32_t>{1, 5, 3}));
  EXPECT_EQ(f.pairmap[1], q + 1);
  EXPECT_EQ(f.pairmap[5], q + 2);
  EXPECT_EQ(f.pairmap[3], q + 3);
  EXPECT_EQ(f.pairmap[0], 0);
  // Instrumental sizes: n1 = 2 + 1 + 5 entries.
  EXPECT_EQ(m.ctx.hess1size, 8 * 8);
  EXPECT_EQ(m.ctx.hess2size, 8 * 8 * 9 / 2);
  const int64_t comb = q + 3 * 4 / 2 + 1;
  EXPECT_EQ(m.ctx.hesscombsize, 8 * comb * (comb + 1) / 2);
  EXPECT_EQ(m.ctx.hessparmsize, 8 * 3 * 4 / 2);
  for (auto& a : m.accs) {
    ASSERT_NE(a.hesspinv, nullptr);
    EXPECT_EQ(a.hesspinv->capacity, comb);
    EXPECT_NE(a.hesscomb, nullptr);
  }
  for (auto& s : m.subs) EXPECT_NE(s.hess3, nullptr);
}

// ---------------------------------------------------------------------------

TEST(FitFimlArrays, EveryEntryItsOwnColumnAndPerParameterRecords) {
  ArraysModel m;
  ProblemData fiml;
  std::vector<ZvSymbol*> fullparms;
  buildproblem(m, omb::kProbFiml,
               {{"r1", {{"a", "d_a"}, {"b", "d_b"}}}, {"r2", {{"a", "d_a"}, {"c", "d_c"}}}, {"r3", {{"a", "d3_a"}}}},
               fiml, &fullparms);
  for (size_t k = 0; k < fullparms.size(); ++k) fullparms[k]->scratch12 = static_cast<int32_t>(k);
  m.ctx.problems[omb::kProbFull].parms = {static_cast<uint32_t>(fullparms.size()), 0, fullparms.data(),
                                          fullparms.size()};
  ProblemData main;
  buildproblem(m, omb::kProbMain, {{"r1", {}}, {"r2", {}}, {"r3", {}}}, main);

  omb::fitfimlarrays(&m.ctx, nullptr);
  ASSERT_EQ(m.errorflag, 0);
  const FitProblem& p = m.ctx.problems[omb::kProbFiml];
  EXPECT_EQ(names(p.colnames, p.ncols),
            (std::vector<std::string>{"r1", "r2", "r3", "d_a", "d_b", "d_a", "d_c", "d3_a"}));
  EXPECT_EQ(p.rescolstart, 0);
  EXPECT_EQ(m.ctx.fimlcolbound, 5 + 3 + 1);
  // Every sub-task has the work the likelihood modes accumulate into (without
  // its two sums every FIML observation was rejected).
  for (const auto& s : m.subs) {
    EXPECT_NE(s.liksums, nullptr);
    EXPECT_NE(s.likgrad, nullptr);
    EXPECT_NE(s.fimlwork, nullptr);
  }
  // Records of a, b, c: equations and columns of their entries.
  const auto* recs = static_cast<const omb::FitFimlParm*>(m.ctx.fimlparmrecs);
  ASSERT_NE(recs, nullptr);
  ASSERT_EQ(recs[0].count, 3);
  EXPECT_EQ(std::vector<int32_t>(recs[0].eqs, recs[0].eqs + 3), (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(std::vector<int32_t>(recs[0].cols, recs[0].cols + 3), (std::vector<int32_t>{3, 5, 7}));
  ASSERT_EQ(recs[1].count, 1);
  EXPECT_EQ(recs[1].cols[0], 4);
  ASSERT_EQ(recs[2].count, 1);
  EXPECT_EQ(recs[2].eqs[0], 1);
  EXPECT_EQ(names(p.parmnames, 4), (std::vector<std::string>{"a", "b", "c", "Residual"}));
  EXPECT_EQ(std::vector<int32_t>(p.parmmap, p.parmmap + 3), (std::vector<int32_t>{0, 1, 2}));
  // Every sub-task's FIML column words point at the right values after resolution.
  m.resolve();
  for (auto& s : m.subs) {
    for (int32_t c = 0; c < p.ncols; ++c) {
      double* got = nullptr;
      std::memcpy(&got, s.fimlvec1 + c, sizeof got);
      EXPECT_EQ(got, m.prog.table.address(&m.prog.table, m.prog.byname.at(p.colnames[c]), s.instance, 0));
    }
  }
}

// ---------------------------------------------------------------------------
// The Jacobian and its solver
// ---------------------------------------------------------------------------

// A 3 x 3 Jacobian of equations e1..e3 in endogenous y1..y3, dense pattern.
struct JacModel : ArraysModel {
  std::vector<ZvSymbol*> eqs, endo, derivs;
  std::vector<uint32_t> rows, cols, rowcounts, colcounts;
  std::vector<char*> endonames;
  FitPattern pat{};
  omb::FitSymList endolist{}, fimleqs{};

  explicit JacModel(uint32_t nsub = 1) : ArraysModel(nsub, 1) {
    run.linsolver = 1;
    for (int i = 0; i < 3; ++i) {
      eqs.push_back(prog.get("e" + std::to_string(i + 1), omb::kSymVariable));
      endo.push_back(prog.get("y" + std::to_string(i + 1), omb::kSymVariable));
      endonames.push_back(endo.back()->name);
    }
    for (uint32_t i = 0; i < 3; ++i)
      for (uint32_t j = 0; j < 3; ++j) {
        derivs.push_back(prog.get("D_e" + std::to_string(i + 1) + "_y" + std::to_string(j + 1)));
        rows.push_back(i);
        cols.push_back(j);
      }
    rowcounts = {3, 3, 3};
    colcounts = {3, 3, 3};
    pat.rows = {3, 0, eqs.data(), 3};
    pat.cols = {3, 0, endo.data(), 3};
    pat.entries = {9, 0, derivs.data(), 9};
    pat.rowindex = rows.data();
    pat.colindex = cols.data();
    pat.rowcounts = rowcounts.data();
    pat.colcounts = colcounts.data();
    ctx.jacpattern = &pat;
    ctx.fimleqs = {3, 0, eqs.data(), 3};
    ctx.endolist = {3, 0, endo.data(), 3};
    ctx.endonames = endonames.data();
  }
  void setvalues(omb::OmbSubTask& s, const double (&a)[9]) {
    for (int k = 0; k < 9; ++k) prog.values[{s.instance, derivs[static_cast<size_t>(k)]}] = a[k];
  }
};

double lapacklogdet(const double (&a)[9]) {
  double m[9];
  // Column-major copy of the row-major matrix (the determinant is the same either way).
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m[j * 3 + i] = a[i * 3 + j];
  int n = 3, info = 0, ipiv[3];
  dgetrf_(&n, &n, m, &n, ipiv, &info);
  double s = 0;
  for (int i = 0; i < 3; ++i) s += std::log(std::fabs(m[i * 3 + i]));
  return s;
}

TEST(FitJacobian, FactorAndLogDeterminantAgainstLapack) {
  const double cases[][9] = {
      {4, 1, 0, 2, 5, 1, 0, 3, 6},
      {0, 2, 1, 3, 0, 1, 1, 1, 0},  // needs pivoting
      {1e-3, 7, 2, -4, 2e2, 1, 3, 0.5, -9},
  };
  for (const auto& a : cases) {
    for (double scale : {1.0, -2.5}) {
      JacModel m;
      omb::fitjacsolvers(&m.ctx);
      ASSERT_EQ(m.errorflag, 0);
      omb::OmbSubTask& s = m.subs[0];
      ASSERT_NE(s.solver, nullptr);
      EXPECT_EQ(s.solver->orientation, 0u);  // J as the pattern lays it out: a solve gives J^-1 b
      m.setvalues(s, a);
      ASSERT_EQ(omb::fitjacfactor(&s), 0);
      // as the solvers are made: no scale, the solver's own determinant
      EXPECT_EQ(omb::fitjaclogdet(&s), s.solver->logdet(s.solver));
      // a solve gives J^-1 b for J as the pattern lays it out (rows the
      // equations): the Jacobian terms of the likelihood rely on it
      for (int k = 0; k < 3; ++k) {
        double x[3] = {0, 0, 0}, m2[9];
        x[k] = 1.0;
        s.solver->solve(s.solver, x, x);
        for (int i = 0; i < 3; ++i)
          for (int j = 0; j < 3; ++j) m2[j * 3 + i] = a[i * 3 + j];
        double b[3] = {0, 0, 0};
        b[k] = 1.0;
        int n = 3, one = 1, info = 0, ipiv[3];
        dgesv_(&n, &one, m2, &n, ipiv, b, &n, &info);
        ASSERT_EQ(info, 0);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(x[i], b[i], 1e-12 * (1 + std::fabs(b[i]))) << k << " " << i;
      }
      s.jacscale = scale;
      EXPECT_NEAR(omb::fitjaclogdet(&s), lapacklogdet(a) + 3 * std::log(std::fabs(scale)), 1e-10);
      if (scale == 1.0) {
        EXPECT_EQ(omb::fitjaclogdet(&s), s.solver->logdet(s.solver));
      }
    }
  }
}

TEST(FitJacobian, SolversPerSubTaskCountTheirStorage) {
  JacModel m(3);
  omb::fitjacsolvers(&m.ctx);
  ASSERT_EQ(m.errorflag, 0);
  std::set<omb::SpsLinSolver*> distinct;
  for (auto& s : m.subs) {
    ASSERT_NE(s.solver, nullptr);
    EXPECT_EQ(s.solver->n, 3);
    distinct.insert(s.solver);
  }
  EXPECT_EQ(distinct.size(), 3u);
  EXPECT_GT(m.counters[omb::kSizeSolver], 0);
}

TEST(FitJacobian, BadValuesAreReportedWithTheirNames) {
  struct Case {
    const char* name;
    double value;
    uint32_t message;
    bool quiet;
  };
  const Case cases[] = {
      {"huge", 1e155, omb::kFitMsgJacHuge, false},
      {"missing", omb::ombmissing(), omb::kFitMsgJacMissing, false},
      {"huge, no print", -1e155, 0, true},
      {"at the limit", 1.3407807929943e154, 0, false},
  };
  ombhost::hostrecordmessages(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JacModel m;
    omb::fitjacsolvers(&m.ctx);
    m.ctx.noprint = c.quiet ? 1 : 0;
    omb::OmbSubTask& s = m.subs[0];
    const double a[9] = {4, 1, 0, 2, 5, 1, 0, 3, c.value};
    m.setvalues(s, a);
    const bool bad = c.message != 0 || c.quiet;
    EXPECT_EQ(omb::fitjacfactor(&s), bad ? 1 : 0);
    EXPECT_EQ(m.errorflag, 0);
    const auto msgs = m.messages();
    if (c.message == 0) {
      EXPECT_TRUE(msgs.empty());
      continue;
    }
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].number, c.message);
    EXPECT_EQ(msgs[0].level, 4);
    EXPECT_EQ(msgs[0].inserts, (std::vector<std::string>{"D_e3_y3", "e3", "y3"}));
  }
  ombhost::hostrecordmessages(false);
}

TEST(FitJacobian, SingularJacobianReportsTheFirstTwo) {
  ombhost::hostrecordmessages(true);
  for (bool every : {false, true}) {
    SCOPED_TRACE(every ? "every failure" : "first two");
    JacModel m;
    m.method.itdetail = every ? 1 : 0;
    omb::fitjacsolvers(&m.ctx);
    omb::OmbSubTask& s = m.subs[0];
    const double singular[9] = {1, 2, 3, 2, 4, 6, 0, 1, 1};
    m.setvalues(s, singular);
    for (int obs = 0; obs < 3; ++obs) {
      m.accs[0].used = obs;
      EXPECT_EQ(omb::fitjacfactor(&s), 1);
    }
    EXPECT_EQ(m.errorflag, 0);
    EXPECT_EQ(m.ctx.jacfailures, 3);
    std::vector<uint32_t> numbers;
    std::vector<std::string> obsinserts;
    for (const auto& r : m.messages()) {
      numbers.push_back(r.number);
      if (r.number == omb::kFitMsgJacSingular) {
        ASSERT_EQ(r.inserts.size(), 3u);
        obsinserts.push_back(r.inserts[1]);
        EXPECT_EQ(r.level, 4);
      }
    }
    std::vector<uint32_t> want = {omb::kFitMsgJacSingular, omb::kFitMsgJacSingularNote, omb::kFitMsgJacSingular,
                                  omb::kFitMsgJacSingularNote};
    if (every) want.push_back(omb::kFitMsgJacSingular);
    EXPECT_EQ(numbers, want);
    std::vector<std::string> wantobs = {"1", "2"};
    if (every) wantobs.push_back("3");
    EXPECT_EQ(obsinserts, wantobs);
    // A good Jacobian afterwards factors again.
    const double good[9] = {4, 1, 0, 2, 5, 1, 0, 3, 6};
    m.setvalues(s, good);
    EXPECT_EQ(omb::fitjacfactor(&s), 0);
  }
  ombhost::hostrecordmessages(false);
}

// ---------------------------------------------------------------------------

TEST(FitJacobian, EndogenousVariablesFromTheEquations) {
  struct Case {
    const char* name;
    int nendo;          // endogenous variables the equations depend on
    bool fiml;
    std::vector<std::string> endo;
    uint32_t message;   // 0: none
    bool flag;
    bool dropped;
  };
  const std::vector<Case> cases = {
      {"square", 3, true, {"y1", "y2", "y3"}, 0, false, false},
      {"two for three, likelihood", 2, true, {"y1", "y2"}, omb::kFitMsgEndoCount, true, false},
      {"two for three, diagonal request", 2, false, {"y1", "y2"}, omb::kFitMsgEndoCount, false, true},
  };
  ombhost::hostrecordmessages(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArraysModel m;
    m.method.diagjac = 1;
    std::vector<ZvSymbol*> vars, resids;
    for (int i = 1; i <= 3; ++i) {
      ZvSymbol* v = m.prog.variable("x" + std::to_string(i));  // the FIT statement's variables
      vars.push_back(v);
      ZvSymbol* eq = m.prog.get("EQ.x" + std::to_string(i), omb::kSymVariable);
      resids.push_back(eq);
      // EQ.xi depends on y_i (or y2 for the third when only two are endogenous), and on an exogenous w.
      const int target = i <= c.nendo ? i : c.nendo;
      m.prog.dependents[eq] = {m.prog.get("w", omb::kSymVariable), m.prog.variable("y" + std::to_string(target))};
    }
    FitSymList fitlist{3, 0, vars.data(), 3};
    m.method.eqlist = &fitlist;
    m.ctx.problems[omb::kProbFiml].resfns = {3, 0, resids.data(), 3};
    const int32_t ok = omb::fitjacendogenous(&m.ctx, c.fiml ? 1 : 0);
    EXPECT_EQ(ok, c.message == 0 ? 1 : 0);
    std::vector<std::string> got;
    for (uint32_t k = 0; k < m.ctx.endolist.count; ++k) got.emplace_back(m.ctx.endonames[k]);
    EXPECT_EQ(got, c.endo);
    EXPECT_EQ(m.ctx.endonamelen, 2);
    EXPECT_EQ(m.errorflag != 0, c.flag);
    EXPECT_EQ(m.method.diagjac, c.dropped ? 0 : 1);
    EXPECT_EQ(m.count(omb::kFitMsgEndoCount), c.message != 0 ? 1 : 0);
    EXPECT_EQ(m.count(omb::kFitMsgDiagDropped), c.dropped ? 1 : 0);
    EXPECT_EQ(m.ctx.fimleqs.count, 3u);
  }
  ombhost::hostrecordmessages(false);
}

TEST(FitJacobian, EquationWithoutEndogenousVariable) {
  ombhost::hostrecordmessages(true);
  ArraysModel m;
  std::vector<ZvSymbol*> vars{m.prog.variable("x1"), m.prog.variable("x2")};
  std::vector<ZvSymbol*> resids{m.prog.get("EQ.x1", omb::kSymVariable)};
  m.prog.dependents[resids[0]] = {m.prog.variable("y1")};
  // x2 has no EQ. symbol: error 0x863fca33 with its name.
  FitSymList fitlist{2, 0, vars.data(), 2};
  m.run.modelvars = &fitlist;
  m.ctx.problems[omb::kProbFiml].resfns = {1, 0, resids.data(), 1};
  // A variable that is read but whose role says "not endogenous" while the first list is given.
  omb::fitjacendogenous(&m.ctx, 1);
  EXPECT_NE(m.errorflag, 0);
  EXPECT_EQ(m.count(omb::kFitMsgNoEqVar), 1);
  // With a first name list, only role-3 variables qualify: y1 (role 0) does not.
  EXPECT_GE(m.count(omb::kFitMsgNoEndo), 1);
  ombhost::hostrecordmessages(false);
}

TEST(FitJacobian, SetupBuildsThePatternAndChecksIt) {
  ombhost::hostrecordmessages(true);
  JacModel m(2);
  // The program's answer: e1..e3 in y1..y3, but nothing in y3's column.
  std::vector<ZvSymbol*> vars;
  for (int i = 1; i <= 3; ++i) {
    ZvSymbol* v = m.prog.variable("x" + std::to_string(i));
    vars.push_back(v);
    m.prog.dependents[m.prog.get("EQ.x" + std::to_string(i), omb::kSymVariable)] = {m.endo[static_cast<size_t>(i - 1)]};
    m.prog.kinds[m.endo[static_cast<size_t>(i - 1)]] = 10;
  }
  std::vector<ZvSymbol*> resids{m.prog.get("EQ.x1"), m.prog.get("EQ.x2"), m.prog.get("EQ.x3")};
  FitSymList fitlist{3, 0, vars.data(), 3};
  m.method.eqlist = &fitlist;
  m.ctx.problems[omb::kProbFiml].resfns = {3, 0, resids.data(), 3};
  m.ctx.jacpattern = nullptr;
  m.method.diagjac = 1;
  // Diagonal answer of the program over (EQ.xi, yj).
  std::vector<ZvSymbol*> d{m.derivs[0], m.derivs[4], m.derivs[8]};
  std::vector<uint32_t> r{0, 1, 2}, cl{0, 1, 2}, rc{1, 1, 1}, cc{1, 1, 1};
  m.prog.derivs = FitPattern{{3, 0, resids.data(), 3}, {3, 0, m.endo.data(), 3}, {3, 0, d.data(), 3},
                             r.data(), cl.data(), rc.data(), cc.data(), nullptr};
  omb::fitjacsetup(&m.ctx, nullptr, 0);
  ASSERT_EQ(m.errorflag, 0);
  EXPECT_EQ(m.prog.derivcalls, 1);
  ASSERT_NE(m.ctx.jacpattern, nullptr);
  for (auto& s : m.subs) ASSERT_NE(s.solver, nullptr);
  const double diag[9] = {2, 0, 0, 0, 3, 0, 0, 0, 4};
  for (auto& s : m.subs) {
    for (int k = 0; k < 3; ++k) m.prog.values[{s.instance, d[static_cast<size_t>(k)]}] = diag[k * 4];
    ASSERT_EQ(omb::fitjacfactor(&s), 0);
    s.jacscale = 1;
    EXPECT_NEAR(omb::fitjaclogdet(&s), std::log(24.0), 1e-12);
  }

  // The same with y3's column empty: error 0x863fc833 naming y3.
  JacModel m2(1);
  std::vector<ZvSymbol*> vars2;
  for (int i = 1; i <= 3; ++i) {
    vars2.push_back(m2.prog.variable("x" + std::to_string(i)));
    m2.prog.dependents[m2.prog.get("EQ.x" + std::to_string(i), omb::kSymVariable)] = {m2.endo[static_cast<size_t>(i - 1)]};
    m2.prog.kinds[m2.endo[static_cast<size_t>(i - 1)]] = 10;
  }
  std::vector<ZvSymbol*> resids2{m2.prog.get("EQ.x1"), m2.prog.get("EQ.x2"), m2.prog.get("EQ.x3")};
  FitSymList fitlist2{3, 0, vars2.data(), 3};
  m2.method.eqlist = &fitlist2;
  m2.ctx.problems[omb::kProbFiml].resfns = {3, 0, resids2.data(), 3};
  m2.ctx.jacpattern = nullptr;
  m2.method.diagjac = 1;
  std::vector<ZvSymbol*> d2{m2.derivs[0], m2.derivs[4], m2.derivs[7]};
  std::vector<uint32_t> r2{0, 1, 2}, c2{0, 1, 1}, rc2{1, 1, 1}, cc2{1, 2, 0};
  m2.prog.derivs = FitPattern{{3, 0, resids2.data(), 3}, {3, 0, m2.endo.data(), 3}, {3, 0, d2.data(), 3},
                              r2.data(), c2.data(), rc2.data(), cc2.data(), nullptr};
  omb::fitjacsetup(&m2.ctx, nullptr, 0);
  EXPECT_NE(m2.errorflag, 0);
  EXPECT_EQ(m2.count(omb::kFitMsgEndoNoEntry), 1);
  EXPECT_EQ(m2.subs[0].solver, nullptr);
  ombhost::hostrecordmessages(false);
}

// With fiml = 1 the program's answer covers the parameter derivatives too; the
// pattern keeps the residual rows, the Jacobian structure the derivative rows.
TEST(FitJacobian, FullInformationSetupSplitsTheAnswer) {
  JacModel m(1);
  std::vector<ZvSymbol*> vars, resids;
  for (int i = 1; i <= 3; ++i) {
    vars.push_back(m.prog.variable("x" + std::to_string(i)));
    resids.push_back(m.prog.get("EQ.x" + std::to_string(i), omb::kSymVariable));
    m.prog.dependents[resids.back()] = {m.endo[static_cast<size_t>(i - 1)]};
    m.prog.kinds[m.endo[static_cast<size_t>(i - 1)]] = 10;
  }
  FitSymList fitlist{3, 0, vars.data(), 3};
  m.method.eqlist = &fitlist;
  m.ctx.problems[omb::kProbFiml].resfns = {3, 0, resids.data(), 3};
  m.ctx.problems[omb::kProbMain].resfns = {3, 0, resids.data(), 3};
  m.ctx.jacpattern = nullptr;
  // The model's derivative structure: two parameter derivatives.
  std::vector<ZvSymbol*> dsyms{m.prog.get("dA"), m.prog.get("dB")};
  FitPattern d{};
  d.entries = {2, 0, dsyms.data(), 2};
  // The answer over (dA, dB, EQ.x1..3) x (y1..y3).
  std::vector<ZvSymbol*> rows{dsyms[0], dsyms[1], resids[0], resids[1], resids[2]};
  std::vector<ZvSymbol*> ents{m.prog.get("dA_y3"), m.derivs[0], m.derivs[4], m.prog.get("dB_y2"), m.derivs[8]};
  std::vector<uint32_t> ri{0, 2, 3, 1, 4}, ci{2, 0, 1, 1, 2}, rc{1, 1, 1, 1, 1}, cc{1, 2, 2};
  m.prog.derivs = FitPattern{{5, 0, rows.data(), 5}, {3, 0, m.endo.data(), 3}, {5, 0, ents.data(), 5},
                             ri.data(), ci.data(), rc.data(), cc.data(), nullptr};
  omb::fitjacsetup(&m.ctx, &d, 1);
  ASSERT_EQ(m.errorflag, 0);
  const auto* pat = static_cast<const FitPattern*>(m.ctx.jacpattern);
  ASSERT_NE(pat, nullptr);
  ASSERT_EQ(pat->entries.count, 3u);
  for (uint32_t k = 0; k < 3; ++k) {
    EXPECT_EQ(pat->rowindex[k], k);
    EXPECT_EQ(pat->colindex[k], k);
    EXPECT_EQ(pat->entries.items[k], m.derivs[k * 4]);
  }
  const auto* js = static_cast<const FitPattern*>(m.ctx.jacstruct);
  ASSERT_NE(js, nullptr);
  ASSERT_EQ(js->entries.count, 2u);
  EXPECT_EQ(std::string(js->entries.items[0]->name), "dA_y3");
  EXPECT_EQ(js->rowindex[0], 0u);
  EXPECT_EQ(js->colindex[0], 2u);
  EXPECT_EQ(std::string(js->entries.items[1]->name), "dB_y2");
  EXPECT_EQ(js->rowindex[1], 1u);
  EXPECT_EQ(std::vector<uint32_t>(js->colcounts, js->colcounts + 3), (std::vector<uint32_t>{0, 1, 1}));
  ASSERT_NE(m.subs[0].solver, nullptr);
  // The covariance choice was settled: no letter -> 'g' with the first switch.
  EXPECT_EQ(m.method.fimlhess, 'g');
  EXPECT_EQ(m.method.fimlcov[0], 1);
  EXPECT_EQ(m.method.optmethod, 'G');
}

// Any allocation that fails while the accumulators are made leaves the run's
// error flag up and the out-of-memory mark set (also for the packed-inverse
// workspaces), and nothing is dereferenced on the way out.
TEST(FitAccumArrays, EveryAllocationFailureStopsWithTheFlag) {
  int64_t succeeded_at = -1;
  for (int64_t after = 0; after < 400 && succeeded_at < 0; ++after) {
    SCOPED_TRACE(after);
    ArraysModel m(2, 2);
    m.method.methods[12] = 1;
    m.method.bwfactor = -1;
    m.method.bwexponent = -1;
    m.layout.itemtotal = 40;
    std::vector<ZvSymbol*> inst{m.prog.get("z", omb::kSymVariable)}, eqs{m.prog.get("r", omb::kSymVariable)},
        parms;
    m.ctx.instlist = {1, 0, inst.data(), 1};
    shapeproblem(m, omb::kProbMain, 4, 2, parms, eqs, "");
    m.ctx.problems[omb::kProbFull] = m.ctx.problems[omb::kProbMain];
    std::FILE* quiet = std::fopen("/dev/null", "w");
    ombhost::hostsetmessagesink(quiet);
    ombhost::hostfailallocations(after, 1);
    omb::fitaccumarrays(&m.ctx);
    ombhost::hostfailallocations(0, 0);
    ombhost::hostsetmessagesink(stdout);
    if (quiet != nullptr) std::fclose(quiet);
    if (m.errorflag == 0) {
      succeeded_at = after;
      EXPECT_NE(m.ctx.packinv, nullptr);
      for (auto& a : m.accs) EXPECT_NE(a.packinv, nullptr);
      continue;
    }
    EXPECT_EQ(m.run.outofmemory, 1);
  }
  EXPECT_GT(succeeded_at, 20);  // many allocations, each failure seen
}

// With H equations the FIML equations' variance slots take the constant "1"
// or their own H symbol, and each H entry gets a variance derivative slot.
TEST(FitFimlArrays, VarianceBindingsOfTheHEquations) {
  ArraysModel m;
  ProblemData fiml, main, var;
  std::vector<ZvSymbol*> fullparms;
  buildproblem(m, omb::kProbMain, {{"r1", {{"a", "d_a"}}}, {"r2", {{"b", "d_b"}}}}, main, &fullparms);
  buildproblem(m, omb::kProbFiml, {{"r1", {{"a", "d_a"}}}, {"r2", {{"b", "d_b"}}}}, fiml, &fullparms);
  buildproblem(m, omb::kProbVariance, {{"h.r2", {{"s", "d_s"}}}}, var, &fullparms);
  for (size_t k = 0; k < fullparms.size(); ++k) fullparms[k]->scratch12 = static_cast<int32_t>(k);
  m.ctx.problems[omb::kProbFull].parms = {static_cast<uint32_t>(fullparms.size()), 0, fullparms.data(),
                                          fullparms.size()};
  m.prog.get("1", omb::kSymLiteral);
  ZvSymbol* h = m.prog.get("h.r2", omb::kSymVariable);
  h->scratch12 = 1;  // the variance of equation 2
  // H structure: h.r2 in s and in b.
  std::vector<ZvSymbol*> hrows{h}, hcols{fullparms[2], fullparms[1]};
  std::vector<ZvSymbol*> hents{m.prog.get("dh_s"), m.prog.get("dh_b")};
  std::vector<uint32_t> ri{0, 0}, ci{0, 1}, rc{2}, cc{1, 1};
  FitPattern hs{{1, 0, hrows.data(), 1}, {2, 0, hcols.data(), 2}, {2, 0, hents.data(), 2},
                ri.data(), ci.data(), rc.data(), cc.data(), nullptr};
  omb::fitfimlarrays(&m.ctx, &hs);
  ASSERT_EQ(m.errorflag, 0);
  const FitEqRec& e2 = m.ctx.problems[omb::kProbFiml].eqrecs[1];
  ASSERT_EQ(e2.nvarentries, 2);
  EXPECT_EQ(e2.varentries[0].parm, fullparms[2]);
  EXPECT_EQ(e2.varentries[0].deriv, hents[0]);
  EXPECT_EQ(e2.varentries[0].index, 2);
  EXPECT_EQ(e2.varentries[1].parm, fullparms[1]);
  EXPECT_EQ(m.ctx.problems[omb::kProbFiml].eqrecs[0].nvarentries, 0);
  // The FIML entries copy the main ones with the parameter's symbol index.
  ASSERT_EQ(e2.nfimlentries, 1);
  EXPECT_EQ(e2.fimlentries[0].parm, fullparms[1]);
  EXPECT_EQ(e2.fimlentries[0].index, 1);
  m.resolve();
  auto addr = [&](const char* n, omb::OmbSubTask& s) {
    return m.prog.table.address(&m.prog.table, m.prog.byname.at(n), s.instance, 0);
  };
  for (auto& s : m.subs) {
    const omb::FitEqWork* w = s.slots[omb::kProbFiml].eqwork;
    double *v0 = nullptr, *v1 = nullptr, *hd0 = nullptr, *hd1 = nullptr, *fd = nullptr;
    std::memcpy(&v0, &w[0].variance, sizeof v0);
    std::memcpy(&v1, &w[1].variance, sizeof v1);
    EXPECT_EQ(v0, addr("1", s));
    EXPECT_EQ(v1, addr("h.r2", s));  // bound after "1": the H symbol wins
    ASSERT_NE(s.varderivslots, nullptr);
    std::memcpy(&hd0, s.varderivslots[1], sizeof hd0);
    std::memcpy(&hd1, s.varderivslots[1] + 1, sizeof hd1);
    EXPECT_EQ(hd0, addr("dh_s", s));
    EXPECT_EQ(hd1, addr("dh_b", s));
    std::memcpy(&fd, w[1].fimlderivs, sizeof fd);
    EXPECT_EQ(fd, addr("d_b", s));
  }
}

// A class-'l' derivative of 1 outside per-equation mode takes the column of
// "1" and is bound into the entry value array at its entry's position; any
// other constant (-1 here) is a column of its own.
TEST(FitWorkArrays, LiteralDerivativeGoesToTheEntryValues) {
  ArraysModel m;
  m.ctx.instlist = {0, 0, nullptr, 0};
  ProblemData main;
  buildproblem(m, omb::kProbMain, {{"r1", {{"a", "d_a"}, {"b", "1"}, {"c", "-1"}}}}, main);
  m.prog.get("1")->cls = omb::kSymLiteral;
  m.prog.get("-1")->cls = omb::kSymLiteral;
  m.ctx.problems[omb::kProbFull].parms = m.ctx.problems[omb::kProbMain].parms;
  omb::fitworkarrays(&m.ctx, nullptr, nullptr);
  ASSERT_EQ(m.errorflag, 0);
  const FitProblem& p = m.ctx.problems[omb::kProbMain];
  EXPECT_EQ(names(p.colnames, p.ncols), (std::vector<std::string>{"1", "d_a", "-1", "r1"}));
  EXPECT_EQ(main.eqs[0].entries[1].column, 0);
  EXPECT_EQ(main.eqs[0].entries[2].column, 2);
  m.resolve();
  for (auto& s : m.subs) {
    double* got = nullptr;
    std::memcpy(&got, s.slots[omb::kProbMain].entryvals + 1, sizeof got);
    EXPECT_EQ(got, m.prog.table.address(&m.prog.table, m.prog.byname.at("1"), s.instance, 0));
  }
}

}  // namespace
