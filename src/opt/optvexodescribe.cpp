// VEXO back end: the problem description.  Parameters take simple bounds from
// BOUNDS against literals (the tightest wins; a strict bound lies inside the
// non-strict one), and rows come from the RESTRICT set, from BOUNDS relations
// between two parameters, and from a pushed sub-problem's restrictions.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "opt/optvexoint.h"

namespace omb {
namespace vexo {
namespace {

// A strict bound lies inside the non-strict one by t relative to the bound's
// own size, on either side of zero: the margin grows with |v| so that a
// negative bound is tightened, never loosened.
double strictlower(double v, double t) { return v + t * (1.0 + std::fabs(v)) / (1.0 - t); }
double strictupper(double v, double t) { return v - t * (1.0 + std::fabs(v)) / (1.0 + t); }

int32_t indexof(const FitProblem& b, const ZvSymbol* sym) {
  if (sym == nullptr || b.parms.items == nullptr) return -1;
  for (uint32_t i = 0; i < b.parms.count; ++i)
    if (b.parms.items[i] == sym) return static_cast<int32_t>(i);
  return -1;
}

}  // namespace

// Fills the description for the n parameters of block b; nonzero when the
// model's restrictions are not over these parameters.
int32_t optvexodescribe(OmbThreadCtx* p, OptVexoAdapter& a, const FitProblem& b) {
  OptVexoProblem& d = a.desc;
  const int32_t n = static_cast<int32_t>(b.parms.count);
  OmbMethodOptions* mo = p->model->methodopts;
  const OptProgram program(static_cast<ZvProgram*>(p->model->program));
  void* instance = firstinstance(p);
  const double margin = mo->boundmargin != 0.0 ? mo->boundmargin : 1e-8;
  d.lower.clear();
  d.upper.clear();
  d.lowerfrom.clear();
  d.upperfrom.clear();
  d.relsmall.clear();
  d.rellarge.clear();
  d.relitem.clear();
  d.nbounded = 0;

  // ---- BOUNDS: literals give simple bounds (the tightest wins), two parameters a relation row ----
  int32_t item = 0;
  for (auto* node = static_cast<const OmbBoundsNode*>(p->model->runopts->boundshead); node != nullptr;
       node = node->next) {
    if (d.lower.empty()) {
      d.lower.assign(size_t(n), -kFltMax);
      d.upper.assign(size_t(n), kFltMax);
      d.lowerfrom.assign(size_t(n), 0);
      d.upperfrom.assign(size_t(n), 0);
    }
    for (int strict = 0; strict < 2; ++strict) {
      const ZvSymList& left = strict ? node->leftst : node->leftns;
      const ZvSymList& right = strict ? node->rightst : node->rightns;
      const uint32_t count = std::min(left.count, right.count);
      for (uint32_t j = 0; j < count; ++j) {
        ++item;  // numbered as the statements list them, non-strict pairs first
        ZvSymbol* small = left.items[j];
        ZvSymbol* large = right.items[j];
        const int32_t is = indexof(b, small), il = indexof(b, large);
        const double* vs = OptProgram::isliteral(small) ? program.valueaddress(small, instance) : nullptr;
        const double* vl = OptProgram::isliteral(large) ? program.valueaddress(large, instance) : nullptr;
        if (vs != nullptr && il >= 0) {
          const double v = strict ? strictlower(*vs, margin) : *vs;
          if (v > d.lower[size_t(il)]) {
            d.lower[size_t(il)] = v;
            d.lowerfrom[size_t(il)] = item;
          }
        } else if (vl != nullptr && is >= 0) {
          const double v = strict ? strictupper(*vl, margin) : *vl;
          if (v < d.upper[size_t(is)]) {
            d.upper[size_t(is)] = v;
            d.upperfrom[size_t(is)] = item;
          }
        } else if (is >= 0 && il >= 0) {
          d.relsmall.push_back(is);
          d.rellarge.push_back(il);
          d.relitem.push_back(item);
          // A strict relation keeps the same row: the interior-point solve
          // stays strictly inside it, and the margin only moves the limit.
          (void)strict;
        }
      }
    }
  }
  for (size_t i = 0; i < d.lower.size(); ++i)
    if (d.lower[i] > -kFltMax || d.upper[i] < kFltMax) ++d.nbounded;

  // ---- rows: restrictions with at least one term, then the relations ----
  d.rowkind.clear();
  d.rowlo.clear();
  d.rowhi.clear();
  d.rowfrom.clear();
  d.rowsrc.clear();
  d.rowterms.clear();
  d.recordrow.clear();
  if (const OmbStmtNode* head = restrictions(p)) {
    const ZvStmtValues& v = head->values;
    if (static_cast<int32_t>(v.params.count) != n) return 1;
    const int32_t records = v.nexprs;
    const int32_t nineq = std::clamp(head->nineq, 0, records);
    d.recordrow.assign(size_t(records), -1);
    std::vector<char> secondrow(static_cast<size_t>(records), 0);
    for (uint32_t k = 0; k < head->derivs.entries.count; ++k)
      if (head->derivs.rowindex != nullptr && head->derivs.rowindex[k] < uint32_t(records))
        secondrow[head->derivs.rowindex[k]] = 1;
    int64_t at = 0;
    for (int32_t r = 0; r < records; ++r) {
      const int32_t terms = v.entrycounts[r];
      std::vector<int32_t> parms;
      for (int32_t k = 0; k < terms; ++k) {
        const int32_t i = v.entryparams[at + k];
        if (i < 0 || i >= n) return 1;
        parms.push_back(i);
      }
      at += terms;
      if (terms < 1) continue;
      d.recordrow[size_t(r)] = static_cast<int32_t>(d.rowkind.size());
      d.rowkind.push_back(secondrow[size_t(r)] ? 3 : 1);
      d.rowlo.push_back(0.0);
      d.rowhi.push_back(r >= records - nineq ? kFltMax : 0.0);
      d.rowfrom.push_back(kFromRestrict);
      d.rowsrc.push_back(r);
      d.rowterms.push_back(std::move(parms));
    }
  }
  // ---- the sub-problem's rows (a TEST's restrictions) ----
  d.subrow.clear();
  if (const ZvStmtValues* v = subvalues(p); v != nullptr) {
    const OptProgram prog(static_cast<ZvProgram*>(p->model->program));
    const RfxPattern2* second = subderivs(p);
    const int32_t records = std::max(v->nexprs, 0);
    d.subrow.assign(size_t(records), -1);
    std::vector<char> secondrow(static_cast<size_t>(records), 0);
    for (uint32_t k = 0; second != nullptr && k < second->entries.count; ++k)
      if (second->rowindex != nullptr && second->rowindex[k] < uint32_t(records)) secondrow[second->rowindex[k]] = 1;
    int64_t at = 0;
    for (int32_t r = 0; r < records; ++r) {
      const int32_t terms = v->entrycounts[r];
      std::vector<int32_t> parms;
      for (int32_t k = 0; k < terms; ++k) {
        const int32_t i = v->entryparams[at + k];
        if (i < 0 || i >= n) return 1;
        parms.push_back(i);
      }
      at += terms;
      if (terms < 1) continue;
      d.subrow[size_t(r)] = static_cast<int32_t>(d.rowkind.size());
      d.rowkind.push_back(secondrow[size_t(r)] ? 3 : 1);
      d.rowlo.push_back(0.0);
      d.rowhi.push_back(prog.isinequality(v->values[r]) ? kFltMax : 0.0);
      d.rowfrom.push_back(kFromSub);
      d.rowsrc.push_back(r);
      d.rowterms.push_back(std::move(parms));
    }
  }
  for (size_t j = 0; j < d.relsmall.size(); ++j) {
    d.rowkind.push_back(1);
    d.rowlo.push_back(0.0);
    d.rowhi.push_back(kFltMax);
    d.rowfrom.push_back(kFromRelation);
    d.rowsrc.push_back(static_cast<int32_t>(j));
    d.rowterms.push_back({d.relsmall[j], d.rellarge[j]});
  }
  // ---- the random-effects covariance restriction, last ----
  psddescribe(p, a);
  return 0;
}

}  // namespace vexo
}  // namespace omb
