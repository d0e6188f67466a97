// Degrees of freedom of the parameters of variance equations under full
// information maximum likelihood: each takes those of the equations whose
// variance it models (df sum over use count), on hand-made problem records.
#include <string>
#include <vector>

#include "fit/fit.h"
#include "fixture.h"

namespace {

using fittest::FitModel;

struct DfCase {
  const char* name;
  uint32_t code;                               // method code of the stage
  std::vector<std::vector<int32_t>> mean;      // mean parameters of each equation
  std::vector<std::vector<int32_t>> variance;  // variance parameters of each equation
  std::vector<double> dfsum;                   // expected df sum of every parameter
  std::vector<int32_t> usecount;               // expected use count of every parameter
};

TEST(FitDfVariance, VarianceParametersTakeTheirEquationsDegreesOfFreedom) {
  const DfCase cases[] = {
      // y = a + b x, h.y = exp(c + d z): c and d count like a and b
      {"one equation", 3, {{0, 1}}, {{2, 3}}, {2, 2, 2, 2}, {1, 1, 1, 1}},
      // d models the variances of both equations (df 2 and 1): their sum over 2 uses
      {"shared variance parameter", 3, {{0, 1}, {2}}, {{3}, {3, 4}}, {2, 2, 1, 3, 1}, {1, 1, 1, 2, 1}},
      // a parameter of both the mean and the variance keeps its mean share
      {"mean parameter in a variance", 3, {{0, 1}}, {{1, 2}}, {2, 2, 2}, {1, 1, 1}},
      // not a likelihood stage: the variance parameters are not in this problem's equations
      {"least squares", 0, {{0, 1}}, {{2, 3}}, {2, 2, 0, 0}, {1, 1, 0, 0}},
  };
  for (const DfCase& c : cases) {
    SCOPED_TRACE(c.name);
    FitModel m(1);
    omb::FitProblem& prob = m.ctx.problems[omb::kProbFiml];
    m.ctx.curproblem = &prob;
    m.ctx.methodcode = c.code;
    const int32_t np = static_cast<int32_t>(c.dfsum.size());
    std::vector<omb::ZvSymbol> syms(static_cast<size_t>(np) + c.mean.size());
    std::vector<omb::ZvSymbol*> parmsyms, eqsyms;
    for (int32_t k = 0; k < np; ++k) parmsyms.push_back(&syms[static_cast<size_t>(k)]);
    for (size_t e = 0; e < c.mean.size(); ++e) eqsyms.push_back(&syms[static_cast<size_t>(np) + e]);
    std::vector<omb::FitParmRec> parms(static_cast<size_t>(np));
    std::vector<std::vector<omb::FitEntry>> mean(c.mean.size()), var(c.mean.size());
    std::vector<omb::FitEqRec> eqs(c.mean.size());
    for (size_t e = 0; e < c.mean.size(); ++e) {
      for (int32_t q : c.mean[e]) {
        mean[e].push_back({parmsyms[static_cast<size_t>(q)], nullptr, q, -1});
        ++parms[static_cast<size_t>(q)].usecount;
      }
      // the variance entries' positions are deliberately wrong: the symbol decides
      for (int32_t q : c.variance[e]) var[e].push_back({parmsyms[static_cast<size_t>(q)], nullptr, -7, -1});
      eqs[e].entries = mean[e].data();
      eqs[e].nentries = static_cast<int32_t>(mean[e].size());
      eqs[e].varentries = var[e].data();
      eqs[e].nvarentries = static_cast<int32_t>(var[e].size());
      eqs[e].eqindex = static_cast<int32_t>(e);
    }
    prob.parmrecs = parms.data();
    prob.eqrecs = eqs.data();
    prob.nparms = np;
    prob.parms = {static_cast<uint32_t>(np), 0, parmsyms.data(), static_cast<uint64_t>(np)};
    prob.resfns = {static_cast<uint32_t>(c.mean.size()), 0, eqsyms.data(), c.mean.size()};
    std::vector<double> weights(static_cast<size_t>(np), 0.0);
    m.accs[0].restrweights = weights.data();

    omb::ombparmdf(&m.ctx, nullptr, 0);
    // run twice: the result does not depend on an earlier call
    omb::ombparmdf(&m.ctx, nullptr, 0);
    for (int32_t k = 0; k < np; ++k) {
      SCOPED_TRACE(k);
      EXPECT_DOUBLE_EQ(parms[static_cast<size_t>(k)].dfsum, c.dfsum[static_cast<size_t>(k)]);
      EXPECT_EQ(parms[static_cast<size_t>(k)].usecount, c.usecount[static_cast<size_t>(k)]);
    }
  }
}

}  // namespace
