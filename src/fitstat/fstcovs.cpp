// The cross-equation covariance S: the SDATA= record and its accessors, the
// per-thread estimate of S under the VARDEF= rule, and its in-place inverse
// with determinant and pivot flags.
#include <algorithm>
#include <atomic>
#include <string_view>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "dla/dla.h"
#include "fitstat/fitstat.h"
#include "frame/data.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "omb_data.h"
#include "omb_model.h"
#include "omb_options.h"
#include "omb_sim.h"

namespace omb {

namespace {

constexpr double kWeightFloor = 1.053671212772351e-8;   // w(i) w(j) at or below: the element is 0
// Added to |prev| in the convergence measure, in units of the element's own
// scale sqrt(prev_ii prev_jj), so that data in any units converge alike.
constexpr double kConvFloor = 1e-6;
// A variance of one equation is singular only when it is zero to the range
// of the numbers: its own size is the only scale it has, so a fixed tolerance
// would call every equation of data measured in small units singular.  Above
// this floor the inverse stays below the limit that counts as an error.
constexpr double kVarianceFloor = 1.491668147e-154;
constexpr double kDetLimit = 1.3407807929942597e152;    // diagonal factors the determinant can take
constexpr double kInverseLimit = 1.3407807929943e154;   // a larger inverse diagonal is an error
constexpr double kCorrFloor = 1e-12;
// Two cells of a symmetric pair agree when they differ by no more than this
// share of the larger (a value written and read back with fewer digits).
constexpr double kSymmetryTol = 1e-10;
constexpr uint32_t kNoRow = 0xFFFFFFFFu;

OmbDataDesc* sdesc(OmbModel* model) {
  if (model == nullptr || model->datadescs == nullptr) return nullptr;
  return static_cast<OmbDataDesc*>(model->datadescs[kDescSData]);
}

int32_t curneqs(const OmbThreadCtx* ctx) {
  const auto* p = static_cast<const FitProblem*>(ctx->curproblem);
  return p != nullptr ? static_cast<int32_t>(p->resfns.count) : 0;
}

FitThreadAcc* workeracc(OmbThreadCtx* ctx) { return &ctx->accs[ombthreadindex(ctx->model)]; }

void identity(const OmbThreadCtx* ctx, double* out, int32_t m) {
  std::memset(out, 0, sizeof(double) * static_cast<size_t>(ombscount(ctx, m)));
  for (int32_t i = 0; i < m; ++i) out[ombsidx(ctx, i, i)] = 1.0;
}

// The context's S workspace and pivot flags, made on first use for order m.
DlaPackInv* sworkspace(OmbThreadCtx* ctx, int32_t m) {
  if (ctx->packinv == nullptr || ctx->packinv->capacity < m) {
    const OmbMethodOptions* mo = ctx->model->methodopts;
    const int32_t svd = mo != nullptr && (mo->svdflag != 0 || mo->svdflag2 != 0) ? 1 : 0;
    ctx->packinv = dlapackinvnew(static_cast<ZvPool*>(ctx->pool), std::max(m, 1), 0, nullptr, svd);
  }
  return ctx->packinv;
}

char* spivots(OmbThreadCtx* ctx, int32_t m) {
  if (ctx->spivots == nullptr && m > 0) {
    // Sized for the largest equation count of the context's problems.
    int32_t cap = m;
    for (const FitProblem& p : ctx->problems) cap = std::max(cap, static_cast<int32_t>(p.resfns.count));
    ctx->spivots = static_cast<char*>(ombpoolalloc(static_cast<ZvPool*>(ctx->pool), cap + 1, ctx->model));
  }
  return ctx->spivots;
}

// The context's per-equation work vector, made on first use.
double* eqwork(OmbThreadCtx* ctx, int32_t m) {
  if (ctx->eqvec == nullptr && m > 0) {
    int32_t cap = m;
    for (const FitProblem& p : ctx->problems) cap = std::max(cap, static_cast<int32_t>(p.resfns.count));
    ctx->eqvec = static_cast<double*>(ombpoolalloc(static_cast<ZvPool*>(ctx->pool), sizeof(double) * cap, ctx->model));
  }
  return ctx->eqvec;
}

std::string_view fieldtext(const uint8_t* record, uint32_t pos, uint32_t width) {
  const char* text = reinterpret_cast<const char*>(record + pos);
  const int32_t n = ombtrimlen(text, static_cast<int32_t>(width));
  return {text, static_cast<size_t>(n > 0 ? n : 0)};
}

bool equalnocase(std::string_view a, const char* b) {
  const size_t n = std::strlen(b);
  if (a.size() != n) return false;
  return n == 0 || ombcasecmp(a.data(), b, static_cast<int32_t>(n)) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Accessors
// ---------------------------------------------------------------------------
FstCovS* fstsrecord(OmbModel* model) {
  OmbDataDesc* d = sdesc(model);
  return d != nullptr ? static_cast<FstCovS*>(d->readerslot) : nullptr;
}
int32_t fstsdim(OmbModel* model) {
  FstCovS* r = fstsrecord(model);
  return r != nullptr ? static_cast<int32_t>(r->dimension) : 0;
}
uint32_t* fstsrowmap(OmbModel* model) {
  FstCovS* r = fstsrecord(model);
  return r != nullptr ? r->rowmap : nullptr;
}
uint32_t* fstscolmap(OmbModel* model) {
  FstCovS* r = fstsrecord(model);
  return r != nullptr ? r->colmap : nullptr;
}
double* fstsmatrix(OmbModel* model) {
  FstCovS* r = fstsrecord(model);
  return r != nullptr ? r->s : nullptr;
}
double* fstsvector(OmbModel* model) {
  FstCovS* r = fstsrecord(model);
  return r != nullptr ? r->stddev : nullptr;
}
double* fstsscale(OmbModel* model) {
  FstCovS* r = fstsrecord(model);
  return r != nullptr ? r->asym : nullptr;
}

// ---------------------------------------------------------------------------
// SDATA= reader
// ---------------------------------------------------------------------------
void fstreadsdata(OmbModel* model, int32_t neqs, const char* const* names, const uint16_t* lengths) {
  OmbDataDesc* desc = sdesc(model);
  if (desc == nullptr) return;
  OmbRunOptions* run = model->runopts;
  const int64_t n = neqs > 0 ? neqs : 0;

  // ---- the record, its maps and the packed S
  auto* rec = static_cast<FstCovS*>(omballoc(sizeof(FstCovS), model));
  if (rec == nullptr) {
    ombseterror(run);
    return;
  }
  rec->neqs = static_cast<uint32_t>(n);
  rec->rowmap = static_cast<uint32_t*>(omballoc(sizeof(uint32_t) * (n + 1), model));
  rec->colmap = static_cast<uint32_t*>(omballoc(sizeof(uint32_t) * (n + 1), model));
  rec->names = static_cast<char**>(omballoc(sizeof(char*) * (n + 1), model));
  rec->s = static_cast<double*>(omballoc(sizeof(double) * (n * (n + 1) / 2 + 1), model));
  if (rec->s == nullptr || rec->rowmap == nullptr || rec->colmap == nullptr || rec->names == nullptr) {
    ombseterror(run);
    return;
  }
  const bool solving = run->runmode != nullptr && *run->runmode == 2;
  // With error distributions of their own (an error kind, ERRORMODEL
  // statements of a solve) S becomes a correlation and its standard
  // deviations scale the equations' quantiles.
  const bool errormodel = solving && run->errormodelstmts != nullptr;
  if (run->likerec != nullptr || errormodel || (model->solveopts != nullptr && model->solveopts->errorkind[0] != 0)) {
    rec->stddev = static_cast<double*>(omballoc(sizeof(double) * (n + 1), model));
    if (rec->stddev == nullptr) {
      ombseterror(run);
      return;
    }
  }
  desc->readerslot = rec;

  // ---- _NAME_, BY variables and _TYPE_
  OmbDataVar* namevar = ombdsfindvar(desc, "_NAME_", 6);
  if (namevar == nullptr) {
    ombmsg(model->msgs, kZvLevelError, kFstMsgNoVariable, "SDATA=", "_NAME_");
    ombseterror(run);
    return;
  }
  if (namevar->type == 'n') {
    ombmsg(model->msgs, kZvLevelWarning, kFstMsgNotCharacter, "_NAME_", "SDATA");
    ombseterror(run);
    return;
  }
  rec->namepos = static_cast<uint32_t>(namevar->offset);
  rec->namewidth = static_cast<uint32_t>(namevar->width);
  if (desc->by != nullptr && desc->by->count > 0) ombmsg(model->msgs, kZvLevelWarning, kFstMsgByIgnored, "SDATA=");
  OmbDataVar* typevar = ombdsfindvar(desc, "_TYPE_", 6);
  if (typevar != nullptr) {
    if (typevar->type == 'n') {
      ombmsg(model->msgs, kZvLevelWarning, kFstMsgNotCharacter, "_TYPE_", "SDATA");
      ombseterror(run);
      return;
    }
    rec->typepos = static_cast<uint32_t>(typevar->offset);
    rec->typewidth = static_cast<uint32_t>(typevar->width);
  }

  // ---- equation columns, in the order of the list
  std::vector<OmbDataVar*> columns;
  for (int64_t e = 0; e < n; ++e) {
    OmbDataVar* v = ombdsfindvar(desc, names[e], lengths[e]);
    if (v == nullptr) {
      ombmsg(model->msgs, kZvLevelWarning, kFstMsgNoVariable, "SDATA=", names[e]);
      continue;
    }
    if (v->type != 'n') {
      ombmsg(model->msgs, kZvLevelWarning, kFstMsgNotNumeric, names[e], "SDATA");
      ombseterror(run);
      return;
    }
    v->tag = static_cast<uint32_t>(e);
    rec->rowmap[columns.size()] = static_cast<uint32_t>(e);
    rec->names[columns.size()] = const_cast<char*>(names[e]);
    columns.push_back(v);
  }
  rec->dimension = static_cast<uint32_t>(columns.size());
  for (int64_t e = 0; e < n; ++e) rec->colmap[e] = kNoRow;
  for (uint32_t k = 0; k < rec->dimension; ++k) rec->colmap[rec->rowmap[k]] = k;

  // ---- the rows; each cell as its row gave it, for the symmetry check
  const size_t side = rec->dimension;
  std::vector<double> given(side * side, 0.0);
  std::vector<uint8_t> read(side * side, 0);
  OmbObsCursor* cur = desc->cursors;
  if (cur != nullptr && ombcurrewind(cur) == 0) {
    do {
      const uint8_t* record = cur->curbuf;
      bool asymrow = false;
      if (typevar != nullptr) {
        const std::string_view type = fieldtext(record, rec->typepos, rec->typewidth);
        asymrow = !equalnocase(type, "COV") && equalnocase(type, "ASYM");
      }
      uint32_t row = kNoRow;
      if (!asymrow) {
        const std::string_view name = fieldtext(record, rec->namepos, rec->namewidth);
        OmbDataVar* v = name.empty() ? nullptr : ombdsfindvar(desc, name.data(), static_cast<int32_t>(name.size()));
        if (v == nullptr || v->tag == 0xFFFFFFFFu || v->tag >= n) continue;
        row = rec->colmap[v->tag];
        if (row == kNoRow) continue;
      } else if (rec->asym == nullptr) {
        rec->asym = static_cast<double*>(omballoc(sizeof(double) * (rec->dimension + 1), model));
        if (rec->asym == nullptr) {
          ombseterror(run);
          return;
        }
      }
      for (uint32_t c = 0; c < rec->dimension; ++c) {
        double value;
        std::memcpy(&value, record + columns[c]->offset, sizeof(double));
        if (asymrow) {
          rec->asym[c] = value;
        } else {
          rec->s[dlapackidx(row, c)] = value;
          given[row * side + c] = value;
          read[row * side + c] = 1;
        }
      }
    } while (ombcurnext(cur) == 0);
  }
  // ---- a covariance is symmetric: the row of one equation and the column
  // of another give their pair one value (else which row came last would
  // decide it).  One triangle may be left missing: the pair then takes the
  // value the other gives, whichever row came last.
  auto shown = [](double v, char* buf, size_t cap) {
    if (ombismissing(v)) std::snprintf(buf, cap, ".");
    else std::snprintf(buf, cap, "%.15g", v);
    return buf;
  };
  for (size_t i = 0; i < side; ++i)
    for (size_t j = i + 1; j < side; ++j) {
      if (read[i * side + j] == 0 || read[j * side + i] == 0) continue;
      const double a = given[i * side + j], b = given[j * side + i];
      if (ombismissing(a) || ombismissing(b)) {
        rec->s[dlapackidx(i, j)] = ombismissing(a) ? b : a;
        continue;
      }
      if (std::fabs(a - b) <= kSymmetryTol * std::max(std::fabs(a), std::fabs(b))) continue;
      char va[32], vb[32];
      ombmsgprint(model->msgs, kZvLevelError,
                  u"SDATA= is not symmetric: the covariance of %hs and %hs is %hs in the row of %hs and %hs in the row "
                  u"of %hs.",
                  0, rec->names[i], rec->names[j], shown(a, va, sizeof va), rec->names[i], shown(b, vb, sizeof vb),
                  rec->names[j]);
      ombseterror(run);
      return;
    }
  if (!solving || ombtesterror(run)) return;
  // Replications draw their errors from every cell: a missing one leaves
  // the covariance undefined.
  if (model->solveopts != nullptr && model->solveopts->replications != 0)
    for (uint32_t i = 0; i < rec->dimension; ++i)
      for (uint32_t j = i; j < rec->dimension; ++j) {
        if (!ombismissing(rec->s[dlapackidx(i, j)])) continue;
        if (i == j)
          ombmsgprint(model->msgs, kZvLevelError,
                      u"SDATA= has a missing value for the variance of %hs: its errors cannot be drawn.", 0,
                      rec->names[i]);
        else
          ombmsgprint(model->msgs, kZvLevelError,
                      u"SDATA= has a missing value for the covariance of %hs and %hs: its errors cannot be drawn.", 0,
                      rec->names[i], rec->names[j]);
        ombseterror(run);
        return;
      }

  // ---- solving: correlation form and its Cholesky factor
  const int32_t dim = static_cast<int32_t>(rec->dimension);
  if (rec->stddev != nullptr) {
    for (int32_t i = 0; i < dim; ++i) {
      const double sii = rec->s[dlapackidx(i, i)];
      rec->stddev[i] = sii < 0.0 ? 0.0 : std::sqrt(sii);
      for (int32_t j = 0; j <= i; ++j) {
        const double prod = rec->stddev[i] * rec->stddev[j];
        rec->s[dlapackidx(i, j)] = prod > kCorrFloor ? rec->s[dlapackidx(i, j)] / prod : 0.0;
      }
    }
  }
  if (rec->stddev != nullptr) fstsetdistvar(run, rec->stddev);
  const std::vector<double> before(rec->s, rec->s + static_cast<size_t>(dim) * (dim + 1) / 2);
  for (int32_t i = 0; i < dim; ++i) dlapackcholrow(i, rec->s, run->singulartol);
  // Replications draw their errors as L z: a matrix that is no covariance
  // would give draws of another covariance, so it is refused.
  if (model->solveopts != nullptr && model->solveopts->replications != 0 && !fstfactorholds(rec->s, before.data(), dim)) {
    ombmsgprint(model->msgs, kZvLevelError,
                u"The covariance of the equations in SDATA= is not positive semidefinite: its errors cannot be drawn.",
                0);
    ombseterror(run);
  }
}

bool fstfactorholds(const double* l, const double* s, int32_t n) {
  double scale = 0.0;
  for (int32_t i = 0; i < n; ++i) scale = std::max(scale, std::fabs(s[dlapackidx(i, i)]));
  const double tol = 1e-9 * std::max(scale, 1e-300);
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = 0; j <= i; ++j) {
      double sum = 0.0;
      for (int32_t k = 0; k <= j; ++k) sum += l[dlapackidx(i, k)] * l[dlapackidx(j, k)];
      if (ombismissing(s[dlapackidx(i, j)]) || !(std::fabs(sum - s[dlapackidx(i, j)]) <= tol)) return false;
    }
  return true;
}

void fstsidentity(OmbModel* model) {
  if (model == nullptr || model->datadescs == nullptr) return;
  const auto* eqs = model->solveopts != nullptr ? reinterpret_cast<const int32_t*>(model->solveopts->solveeqs) : nullptr;
  int64_t n = eqs != nullptr && eqs[0] > 0 ? eqs[0] : 0;
  // Without an equation list of its own the solve covers every equation of
  // its block.
  if (n == 0 && model->solveblock != nullptr) n = simblock(model->solveblock)->eqlist.count;
  auto* desc = static_cast<OmbDataDesc*>(omballoc(sizeof(OmbDataDesc), model));
  auto* rec = static_cast<FstCovS*>(omballoc(sizeof(FstCovS), model));
  auto* rowmap = static_cast<uint32_t*>(omballoc(sizeof(uint32_t) * (n + 1), model));
  auto* colmap = static_cast<uint32_t*>(omballoc(sizeof(uint32_t) * (n + 1), model));
  if (desc == nullptr || rec == nullptr || rowmap == nullptr || colmap == nullptr) {
    ombseterror(model->runopts);
    return;
  }
  for (int64_t i = 0; i < n; ++i) rowmap[i] = colmap[i] = static_cast<uint32_t>(i);
  rec->dimension = static_cast<uint32_t>(n);
  rec->neqs = static_cast<uint32_t>(n);
  rec->rowmap = rowmap;
  rec->colmap = colmap;
  desc->readerslot = rec;
  desc->obsoff = desc->fieldoff = desc->nexttaskoff = -1;
  model->datadescs[kDescSData] = desc;
}

void fstsetdistvar(OmbRunOptions* runopts, const double* values) {
  auto* specs = static_cast<FstErrorSpec*>(runopts->errorspecs);
  for (int32_t r = 0; specs != nullptr && r < runopts->errorspeccount; ++r) {
    FstErrorSpec& spec = specs[r];
    const uint32_t code = spec.desc != nullptr ? spec.desc[2] : 0;
    for (int32_t k = 0; k < spec.neqs; ++k) {
      double v = 1.0;
      if (code == 0 || code == 1 || code == 25) {
        v = values[spec.eqindex[k]];
        if (v == 0.0) v = 1.0;
      }
      spec.variance[k] = v;
    }
  }
}

// ---------------------------------------------------------------------------
// Estimate of S
// ---------------------------------------------------------------------------
double fsteqvardef(const OmbThreadCtx* ctx, const FitThreadAcc* acc, int32_t e, double dfp, double* nobs) {
  const OmbRunOptions* run = ctx->model->runopts;
  double n = static_cast<double>(acc->used);
  double wsum = acc->weighttotal;
  if (run != nullptr && run->pereqmissing != 0) {
    if (acc->eqcounts != nullptr) n -= acc->eqcounts[e];
    if (acc->eqsums != nullptr) wsum = acc->eqsums[e];
  }
  if (nobs != nullptr) *nobs = n;
  return ombvardef(ctx->vardef, n, dfp, wsum);
}

void fstsestimate(OmbThreadCtx* ctx, int32_t mode, double* out) {
  OmbModel* model = ctx->model;
  const int32_t m = curneqs(ctx);
  FitThreadAcc* acc = workeracc(ctx);

  switch (mode) {
    case 'i':
      identity(ctx, out, m);
      acc->sconv = ombmissing();
      ctx->strace = m;
      return;

    case 'd': {
      FstCovS* rec = fstsrecord(model);
      if (rec == nullptr || rec->s == nullptr) {
        fstsestimate(ctx, 'i', out);
        return;
      }
      const int32_t n = static_cast<int32_t>(rec->dimension);
      const bool direct = n == m;
      if (!direct) identity(ctx, out, m);
      acc->sconv = ombmissing();
      // Equations that SDATA= gives replace their identity diagonal.
      double trace = m;
      bool outside = false;
      for (int32_t i = 0; i < n; ++i) {
        const int64_t ri = direct ? i : rec->rowmap[i];
        if (ri >= m) {
          // An SDATA= equation that the current list does not hold.
          outside = true;
          continue;
        }
        for (int32_t j = 0; j <= i; ++j) {
          const int64_t rj = direct ? j : rec->rowmap[j];
          if (rj >= m) continue;
          const double v = rec->s[dlapackidx(i, j)];
          double cell;
          if (ctx->singleeq != 0 && j != i) cell = 0.0;
          else if (!ombismissing(v)) cell = v;
          else cell = i == j ? 1.0 : 0.0;
          out[dlapackidx(ri, rj)] = cell;
          if (i == j) trace += cell - 1.0;
        }
      }
      ctx->strace = trace;
      if (outside && std::atomic_ref<int32_t>(rec->outsidewarned).exchange(1) == 0) {
        for (int32_t i = 0; i < n; ++i)
          if (!direct && rec->rowmap[i] >= static_cast<uint32_t>(m))
            ombmsg(model->msgs, kZvLevelWarning, kFstMsgSOutside,
                   rec->names != nullptr && rec->names[i] != nullptr ? rec->names[i] : "");
      }
      return;
    }

    case 'f': {
      const auto* p = static_cast<const FitProblem*>(ctx->curproblem);
      const double* x = acc->resxpx;
      const double* prev = ctx->scopy;
      double* w = eqwork(ctx, m);
      if (w == nullptr) return;
      acc->sconv = 0.0;
      for (int32_t i = 0; i < m; ++i) {
        const double dfp = p != nullptr && p->eqrecs != nullptr ? p->eqrecs[i].dfweight : 0.0;
        w[i] = std::sqrt(fsteqvardef(ctx, acc, i, dfp));
        // A store of the diagonal alone keeps each equation's own variance.
        for (int32_t j = ctx->sdiagonal != 0 ? i : 0; j <= i; ++j) {
          const double ww = w[i] * w[j];
          const double v = ww > kWeightFloor ? x[ombsidx(ctx, i, j)] / ww : 0.0;
          out[ombsidx(ctx, i, j)] = v;
          if (prev != nullptr && (ctx->singleeq == 0 || i == j)) {
            const double old = prev[ombsidx(ctx, i, j)];
            const double unit = std::sqrt(std::fabs(prev[ombsidx(ctx, i, i)] * prev[ombsidx(ctx, j, j)]));
            const double floor = unit > 0.0 && unit < kInverseLimit ? kConvFloor * unit : kConvFloor;
            acc->sconv = std::max(acc->sconv, std::fabs(v - old) / (std::fabs(old) + floor));
          }
        }
      }
      return;
    }

    default:
      return;
  }
}

// ---------------------------------------------------------------------------
// Inverse of S
// ---------------------------------------------------------------------------
void fstsinverseto(OmbThreadCtx* ctx, double* s, int32_t diagonal, int32_t /*unused*/, double* det,
                   uint32_t* singular, DlaPackInv* ws, char* pivots) {
  OmbModel* model = ctx->model;
  const OmbMethodOptions* mo = model->methodopts;
  const int32_t m = curneqs(ctx);
  const bool wanted = ((mo != nullptr && mo->detrequest != 0) && diagonal == 0) || ctx->detneeded != 0;
  *det = wanted ? 1.0 : ombmissing();
  *singular = 0;

  if (m == 1) {
    // ---- one equation
    if (wanted) *det = s[0];
    if (!(s[0] > kVarianceFloor)) {
      *singular = 1;
      s[0] = 0.0;
      if (pivots != nullptr) pivots[0] = '0';
    } else {
      s[0] = 1.0 / s[0];
      if (pivots != nullptr) pivots[0] = '1';
    }
  } else if (diagonal == 0 && m > 1 && ctx->sdiagonal == 0) {
    // ---- full S by the packed sweep
    std::memset(ws->flags, '0', static_cast<size_t>(m));
    ws->wantdet = wanted ? 1 : 0;
    if (dlapackinv(s, nullptr, m, m, ws) != 0) {
      // Refused (entries beyond the sweep's range): nothing usable is left.
      std::memset(ws->flags, '0', static_cast<size_t>(m));
      if (wanted) *det = ombmissing();
    } else if (wanted) {
      *det = ws->determinant;
    }
    if (pivots != nullptr) std::memcpy(pivots, ws->flags, static_cast<size_t>(m));
    for (int32_t i = 0; i < m; ++i) {
      if (ws->flags[i] != '0') continue;
      *singular = 1;
      for (int32_t j = 0; j < m; ++j) s[dlapackidx(i, j)] = 0.0;
    }
  } else if (m > 1) {
    // ---- diagonal only
    double* inv = eqwork(ctx, m);
    if (inv == nullptr) return;
    for (int32_t i = 0; i < m; ++i) {
      const double sii = s[ombsidx(ctx, i, i)];
      if (wanted && !ombismissing(*det)) *det = sii < kDetLimit ? *det * sii : ombmissing();
      if (!(sii > kVarianceFloor)) {
        if (pivots != nullptr) pivots[i] = '0';
        *singular = 1;
        inv[i] = 0.0;
      } else {
        if (pivots != nullptr) pivots[i] = '1';
        inv[i] = 1.0 / sii;
      }
    }
    std::memset(s, 0, sizeof(double) * static_cast<size_t>(ombscount(ctx, m)));
    for (int32_t i = 0; i < m; ++i) s[ombsidx(ctx, i, i)] = inv[i];
  }

  double largest = 0.0;
  for (int32_t i = 0; i < m; ++i) largest = std::max(largest, s[ombsidx(ctx, i, i)]);
  if (largest > kInverseLimit) {
    ombmsg(model->msgs, kZvLevelError, kFstMsgSHuge);
    ombseterror(model->runopts);
  }
}

void fstsinverse(OmbThreadCtx* ctx, double* s, uint32_t diagonal, uint32_t /*flag*/) {
  const int32_t m = curneqs(ctx);
  DlaPackInv* ws = sworkspace(ctx, m);
  char* piv = spivots(ctx, m);
  if (ws == nullptr && diagonal == 0 && m > 1) {
    ombseterror(ctx->model->runopts);
    return;
  }
  uint32_t singular = 0;
  fstsinverseto(ctx, s, static_cast<int32_t>(diagonal), 0, &ctx->sdet, &singular, ws, piv);
  ctx->ssingular = static_cast<int32_t>(singular);

  // A system stage (SUR, 3SLS, their iterated forms, FIML) weights its
  // equations by the full inverse: with a dependent row the weights of those
  // equations, their standard errors and the likelihood's ln|S| mean nothing.
  const uint32_t code = ctx->methodcode;
  const bool weighted =
      diagonal == 0 && m > 1 && ctx->gmm == 0 && (code == kFitCodeLs || code == kFitCodeInst || code == kFitCodeFiml);
  if (singular != 0 && weighted && ombtesterror(ctx->model->runopts) == 0) {
    ombmsg(ctx->model->msgs, kZvLevelError, kFstMsgSHuge);
    ombseterror(ctx->model->runopts);
  }
}

}  // namespace omb
