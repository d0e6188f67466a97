// Second derivatives from the program at set-up: the order-2 structure of a
// compiled model's residuals, one record entry per residual and unordered
// pair of parameters, and value slots that each task fills with the
// derivatives of its first-order entries (checked by central differences of
// those entries, run through the compiled program).
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "compiler/harness.h"
#include "fit/fit.h"
#include "fixture.h"
#include "frame/data.h"

namespace {

using fittest::FitModel;
using kelpixtest::Prog;

struct Model : FitModel {
  std::vector<omb::OmbTaskRec> tasks;
  explicit Model(uint32_t nsub) : FitModel(nsub), tasks(nsub) {
    for (auto& t : tasks) t.model = &model;
    model.tasks = tasks.data();
  }
  void resolve() {
    for (auto& sub : subs) omb::ombbindresolve(&model, sub.taskid, &sub.instance);
  }
};

TEST(ProgramSecondDerivativesSetup, RecordAndSlotsMatchDifferencesOfTheFirstDerivatives) {
  struct Case {
    const char* name;
    const char* program;
    std::vector<std::string> parms;
    // expected unordered pairs (by name) with a second derivative
    std::set<std::pair<std::string, std::string>> pairs;
  };
  const std::vector<Case> cases = {
      {"exponential rise",
       "PARMS b1 200 b2 0.001; y = b1 * (1 - exp(-b2 * x));",
       {"B1", "B2"},
       {{"B2", "B1"}, {"B2", "B2"}}},
      {"products and a linear parameter",
       "PARMS a 2 b 0.5 c 3; y = a * b * x + c * x * x + a * a * log(x);",
       {"A", "B", "C"},
       {{"A", "A"}, {"B", "A"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Prog prog(c.program, 2);
    ASSERT_TRUE(prog.ok()) << prog.errors();
    Model m(2);
    m.model.program = prog.p();
    m.method.derivmethod = 1;
    std::vector<omb::ZvSymbol*> fns = {prog.sym("RESID.Y")}, parms;
    for (const std::string& n : c.parms) parms.push_back(prog.sym(n));
    fns.reserve(8);
    parms.reserve(8);
    omb::FitSymList fl{1, 0, fns.data(), fns.capacity()};
    omb::FitSymList pl{static_cast<uint32_t>(parms.size()), 0, parms.data(), parms.capacity()};
    omb::FitPattern* d = omb::fitderivstruct(&m.ctx, &fl, &pl);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(omb::fitsecondderivs(&m.ctx, d, &pl), 1);
    EXPECT_EQ(m.errorflag, 0);
    omb::FitProblem& main = m.ctx.problems[omb::kProbMain];
    ASSERT_NE(m.ctx.deriv2struct, nullptr);
    ASSERT_NE(main.derivstruct, nullptr);
    EXPECT_NE(main.derivstruct, static_cast<void*>(d));  // a copy of the structure
    EXPECT_EQ(static_cast<omb::FitPattern*>(main.derivstruct)->entries.items, d->entries.items);
    const auto* t = static_cast<const omb::FitHessRec*>(main.hessrec);
    ASSERT_NE(t, nullptr);

    // one entry per residual and unordered pair, the larger index first
    std::set<std::pair<std::string, std::string>> got;
    for (int32_t k = 0; k < t->nentries; ++k) {
      EXPECT_GE(t->first[k], t->second[k]);
      EXPECT_EQ(t->rows[k], prog.sym("RESID.Y"));
      EXPECT_TRUE(got.insert({t->vars[t->first[k]]->name, t->vars[t->second[k]]->name}).second);
    }
    EXPECT_EQ(got, c.pairs);

    // the bound values against central differences of the first derivatives
    m.resolve();
    std::map<std::string, double> at;
    for (size_t j = 0; j < c.parms.size(); ++j) at[c.parms[j]] = prog.get(c.parms[j]);
    const double xs[2] = {3.0, 40.0};
    for (int s = 0; s < 2; ++s) {
      SCOPED_TRACE(s);
      auto firsts = [&](const std::map<std::string, double>& pv) {
        std::map<std::string, double> in = pv;
        in["X"] = xs[s];
        in["Y"] = 1.0;
        // one observation with parameter derivatives, as the estimation runs it
        omb::ZvResetRecord r{};
        prog.p()->reset(prog.p(), s, &r);
        for (auto& [n, v] : in) prog.set(n, v, s);
        omb::FitExecRequest req{};
        req.derivlevel = 1;
        req.task = static_cast<uint32_t>(s);
        req.count = 1;
        req.self56 = &req.odebase;
        EXPECT_EQ(prog.p()->run(prog.p(), &req), 0);
        std::map<std::string, double> out;  // first derivative by parameter name
        for (uint32_t k = 0; k < d->entries.count; ++k)
          out[d->cols.items[d->colindex[k]]->name] = prog.get(d->entries.items[k]->name, s);
        return out;
      };
      firsts(at);
      std::vector<double> values;
      for (int32_t k = 0; k < t->nentries; ++k) {
        ASSERT_NE(t->slots[s][k], nullptr);
        values.push_back(*t->slots[s][k]);
      }
      for (int32_t k = 0; k < t->nentries; ++k) {
        const std::string pi = t->vars[t->first[k]]->name, pj = t->vars[t->second[k]]->name;
        const double h = 1e-6 * std::max(1.0, std::fabs(at[pj]));
        auto up = at, down = at;
        up[pj] += h;
        down[pj] -= h;
        const double fd = (firsts(up)[pi] - firsts(down)[pi]) / (2 * h);
        EXPECT_NEAR(values[k], fd, 1e-6 * (1 + std::fabs(fd))) << pi << " " << pj;
      }
    }
    omb::fitfreelists(&m.ctx, nullptr);
    m.model.program = nullptr;
  }
}

}  // namespace
