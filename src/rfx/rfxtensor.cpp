// Derivative tensors of the scaled residuals of one observation: with r =
// E / sqrt(s) (E an inner equation's residual, s its scale value), the
// scaled residuals, their first and second derivatives, and the third
// derivatives in two random effects (a, b) and a third variable p (a random
// effect: the first tensor; a stage parameter: the second), by the chain
// rule; and the sums of these over a subject's observations.
//
// The second derivative in a and b is the sum of five terms,
//   r_ab = -s_b r_a / s + E_a s_b / (2 s^1.5) + E_ab / sqrt(s)
//          - s_a r_b / (2 s) - r s_ab / (2 s),
// and the tensor adds the derivative in p of each term, each written as
// f1 f5 f3 + (f4 f3 + f6 f1) f2 with element callbacks (kSets below: f1 f2 f3
// is the term, f5 the derivative of f2, f4 f3 + f6 f1 that of f1 f3),
// accumulated by rfxtensor4.
#include <cmath>
#include <cstddef>
#include <vector>

#include "rfx/rfx.h"

namespace omb {

namespace {

// Indices into the dense tables of RfxObsDerivs: k 0 the residual, 1 the
// scale; x any variable (q random effects, then n stage parameters).
struct Tables {
  const RfxObsDerivs& d;
  int32_t nv() const { return d.q + d.n; }
  double g1(int32_t k, int32_t e, int32_t x) const {
    return d.d1[(size_t(k) * size_t(d.neq) + size_t(e)) * size_t(nv()) + size_t(x)];
  }
  double g2(int32_t k, int32_t e, int32_t a, int32_t x) const {
    return d.d2[((size_t(k) * size_t(d.neq) + size_t(e)) * size_t(d.q) + size_t(a)) * size_t(nv()) + size_t(x)];
  }
  double g3(int32_t k, int32_t e, int32_t a, int32_t b, int32_t x) const {
    return d.d3[(((size_t(k) * size_t(d.neq) + size_t(e)) * size_t(d.q) + size_t(a)) * size_t(d.q) + size_t(b)) *
                    size_t(nv()) +
                size_t(x)];
  }
};

size_t packed(int32_t i, int32_t j) {
  return i >= j ? size_t(i) * size_t(i + 1) / 2 + size_t(j) : size_t(j) * size_t(j + 1) / 2 + size_t(i);
}

// What the element callbacks read: the observation's tables, its scaled
// terms, and which variables the fourth index runs over (offset 0: the
// random effects; offset q: the stage parameters).
struct Inputs {
  Tables tab;
  const RfxTensorTerms* terms;
  int32_t poffset;
};

const Inputs& in(const RfxTensorCtx* c) { return *static_cast<const Inputs*>(c->data); }
double sc(const RfxTensorCtx* c, int32_t e) { return in(c).terms->scale[size_t(e)]; }
int32_t pv(const RfxTensorCtx* c, int32_t p) { return in(c).poffset + p; }

// ---- scaled quantities
double res(const RfxTensorCtx* c, int32_t e, int32_t, int32_t, int32_t) { return in(c).terms->r[size_t(e)]; }
double ra(const RfxTensorCtx* c, int32_t e, int32_t a, int32_t, int32_t) {
  const RfxTensorTerms& t = *in(c).terms;
  return t.rv[size_t(e) * size_t(t.nv) + size_t(a)];
}
double rb(const RfxTensorCtx* c, int32_t e, int32_t, int32_t b, int32_t) { return ra(c, e, b, 0, 0); }
double rp(const RfxTensorCtx* c, int32_t e, int32_t, int32_t, int32_t p) { return ra(c, e, pv(c, p), 0, 0); }
// r_xp: the scaled second derivative in random effect x and variable p
double rxp(const RfxTensorCtx* c, int32_t e, int32_t x, int32_t p) {
  const RfxTensorTerms& t = *in(c).terms;
  return t.rav[(size_t(e) * size_t(t.q) + size_t(x)) * size_t(t.nv) + size_t(pv(c, p))];
}
double blockap(const RfxTensorCtx* c, int32_t e, int32_t a, int32_t, int32_t p) { return rxp(c, e, a, p); }
double blockbp(const RfxTensorCtx* c, int32_t e, int32_t, int32_t b, int32_t p) { return rxp(c, e, b, p); }
// ---- powers of s, and s_p times them
double minvs(const RfxTensorCtx* c, int32_t e, int32_t, int32_t, int32_t) { return -1.0 / sc(c, e); }
double minv2s(const RfxTensorCtx* c, int32_t e, int32_t, int32_t, int32_t) { return -0.5 / sc(c, e); }
double invsqrt(const RfxTensorCtx* c, int32_t e, int32_t, int32_t, int32_t) { return 1.0 / std::sqrt(sc(c, e)); }
double inv2s15(const RfxTensorCtx* c, int32_t e, int32_t, int32_t, int32_t) {
  const double s = sc(c, e);
  return 0.5 / (s * std::sqrt(s));
}
double sp(const RfxTensorCtx* c, int32_t e, int32_t p) { return in(c).tab.g1(1, e, pv(c, p)); }
double spovs2(const RfxTensorCtx* c, int32_t e, int32_t, int32_t, int32_t p) {
  const double s = sc(c, e);
  return sp(c, e, p) / (s * s);
}
double spov2s2(const RfxTensorCtx* c, int32_t e, int32_t a, int32_t b, int32_t p) { return 0.5 * spovs2(c, e, a, b, p); }
double mspov2s15(const RfxTensorCtx* c, int32_t e, int32_t, int32_t, int32_t p) {
  const double s = sc(c, e);
  return -0.5 * sp(c, e, p) / (s * std::sqrt(s));
}
double m3spov4s25(const RfxTensorCtx* c, int32_t e, int32_t, int32_t, int32_t p) {
  const double s = sc(c, e);
  return -0.75 * sp(c, e, p) / (s * s * std::sqrt(s));
}
// ---- derivatives of the scale and of the residual
double sa(const RfxTensorCtx* c, int32_t e, int32_t a, int32_t, int32_t) { return in(c).tab.g1(1, e, a); }
double sb(const RfxTensorCtx* c, int32_t e, int32_t, int32_t b, int32_t) { return in(c).tab.g1(1, e, b); }
double sab(const RfxTensorCtx* c, int32_t e, int32_t a, int32_t b, int32_t) { return in(c).tab.g2(1, e, a, b); }
double sap(const RfxTensorCtx* c, int32_t e, int32_t a, int32_t, int32_t p) { return in(c).tab.g2(1, e, a, pv(c, p)); }
double sbp(const RfxTensorCtx* c, int32_t e, int32_t, int32_t b, int32_t p) { return in(c).tab.g2(1, e, b, pv(c, p)); }
double sabp(const RfxTensorCtx* c, int32_t e, int32_t a, int32_t b, int32_t p) {
  return in(c).tab.g3(1, e, a, b, pv(c, p));
}
double ea(const RfxTensorCtx* c, int32_t e, int32_t a, int32_t, int32_t) { return in(c).tab.g1(0, e, a); }
double eab(const RfxTensorCtx* c, int32_t e, int32_t a, int32_t b, int32_t) { return in(c).tab.g2(0, e, a, b); }
double eap(const RfxTensorCtx* c, int32_t e, int32_t a, int32_t, int32_t p) { return in(c).tab.g2(0, e, a, pv(c, p)); }
double eabp(const RfxTensorCtx* c, int32_t e, int32_t a, int32_t b, int32_t p) {
  return in(c).tab.g3(0, e, a, b, pv(c, p));
}
double one(const RfxTensorCtx*, int32_t, int32_t, int32_t, int32_t) { return 1.0; }
double zero(const RfxTensorCtx*, int32_t, int32_t, int32_t, int32_t) { return rfxzero(); }

// The five terms of r_ab and their derivatives in p.
struct CallbackSet {
  RfxTensorFn f[6];
};
const CallbackSet kSets[5] = {
    {{minvs, ra, sb, spovs2, blockap, sbp}},
    {{inv2s15, ea, sb, m3spov4s25, eap, sbp}},
    {{invsqrt, eab, one, mspov2s15, eabp, zero}},
    {{minv2s, rb, sa, spov2s2, blockbp, sap}},
    {{minv2s, res, sab, spov2s2, rp, sabp}},
};

}  // namespace

void rfxtensor4(RfxTensorCtx* c, RfxTensorFn f1, RfxTensorFn f2, RfxTensorFn f3, RfxTensorFn f4, RfxTensorFn f5,
                RfxTensorFn f6) {
  if (c->E < 1) return;
  for (int32_t e = 0; e < c->E; ++e)
    for (int32_t a = 0; a < c->Q; ++a)
      for (int32_t b = 0; b < c->Q; ++b)
        for (int32_t p = 0; p < c->P; ++p) {
          const double v1 = f1(c, e, a, b, p), v2 = f2(c, e, a, b, p), v3 = f3(c, e, a, b, p);
          const double add = v1 * f5(c, e, a, b, p) * v3 + (f4(c, e, a, b, p) * v3 + f6(c, e, a, b, p) * v1) * v2;
          c->out[((size_t(e) * size_t(c->Q) + size_t(a)) * size_t(c->Q) + size_t(b)) * size_t(c->P) + size_t(p)] += add;
        }
}

int32_t rfxtensorterms(const RfxObsDerivs& d, RfxTensorTerms* out) {
  const int32_t neq = d.neq, q = d.q, n = d.n, nv = q + n;
  const Tables tab{d};
  RfxTensorTerms& t = *out;
  t.neq = neq;
  t.q = q;
  t.n = n;
  t.nv = nv;
  t.r.assign(size_t(neq), 0.0);
  t.scale.assign(size_t(neq), 1.0);
  t.rv.assign(size_t(neq) * size_t(nv), 0.0);
  t.rav.assign(size_t(neq) * size_t(q) * size_t(nv), 0.0);
  t.logscale = 0.0;
  // ---- scaled residuals and first derivatives: r_x = E_x / sqrt(s) - r s_x / (2 s)
  for (int32_t e = 0; e < neq; ++e) {
    const double s = d.scale != nullptr ? d.scale[e] : 1.0;
    if (!(s > 0.0) || !std::isfinite(s) || !std::isfinite(d.res[e])) return kRfxMissing;
    t.scale[size_t(e)] = s;
    const double r = d.res[e] / std::sqrt(s);
    t.r[size_t(e)] = r;
    t.logscale += std::log(s);
    for (int32_t x = 0; x < nv; ++x)
      t.rv[size_t(e) * size_t(nv) + size_t(x)] = tab.g1(0, e, x) / std::sqrt(s) - 0.5 * r * tab.g1(1, e, x) / s;
  }
  // ---- second derivatives in a random effect a and any variable x:
  //   r_ax = E_ax / sqrt(s) - (s_x r_a + s_a r_x + r s_ax) / (2 s) + r s_a s_x / (4 s^2)
  for (int32_t e = 0; e < neq; ++e) {
    const double s = t.scale[size_t(e)], r = t.r[size_t(e)];
    const double* rv = &t.rv[size_t(e) * size_t(nv)];
    for (int32_t a = 0; a < q; ++a)
      for (int32_t x = 0; x < nv; ++x) {
        const double sa = tab.g1(1, e, a), sx = tab.g1(1, e, x);
        t.rav[(size_t(e) * size_t(q) + size_t(a)) * size_t(nv) + size_t(x)] =
            tab.g2(0, e, a, x) / std::sqrt(s) - (sx * rv[a] + sa * rv[x] + r * tab.g2(1, e, a, x)) / (2.0 * s) +
            r * sa * sx / (4.0 * s * s);
      }
  }
  // ---- the two tensors: the five terms' derivatives in p
  Inputs inputs{tab, &t, 0};
  t.tensor1.assign(size_t(neq) * size_t(q) * size_t(q) * size_t(q), 0.0);
  t.tensor2.assign(size_t(neq) * size_t(q) * size_t(q) * size_t(n), 0.0);
  RfxTensorCtx c1{t.tensor1.data(), neq, q, q, &inputs};
  for (const CallbackSet& set : kSets) rfxtensor4(&c1, set.f[0], set.f[1], set.f[2], set.f[3], set.f[4], set.f[5]);
  inputs.poffset = q;
  RfxTensorCtx c2{t.tensor2.data(), neq, q, n, &inputs};
  for (const CallbackSet& set : kSets) rfxtensor4(&c2, set.f[0], set.f[1], set.f[2], set.f[3], set.f[4], set.f[5]);
  return 0;
}

int32_t rfxtensorobs(const RfxObsDerivs& d, double weight, RfxTensorSums* sums) {
  RfxTensorTerms t;
  if (int32_t s = rfxtensorterms(d, &t); s != 0) return s;
  const int32_t neq = t.neq, q = t.q, n = t.n, nv = t.nv;
  const size_t tq = size_t(q) * size_t(q + 1) / 2;
  const size_t nx = size_t(neq) * size_t(q + 1);
  RfxTensorSums& u = *sums;
  auto grow = [](std::vector<double>& v, size_t size) {
    if (v.size() != size) v.assign(size, 0.0);
  };
  grow(u.r, size_t(neq));
  grow(u.ra, size_t(neq) * size_t(q));
  grow(u.rth, size_t(neq) * size_t(n));
  grow(u.rab, size_t(neq) * tq);
  grow(u.rath, size_t(neq) * size_t(q) * size_t(n));
  grow(u.tensor1, t.tensor1.size());
  grow(u.tensor2, t.tensor2.size());
  grow(u.weighted, tq);
  grow(u.cross, nx * (nx + 1) / 2);
  u.logscale += t.logscale;
  for (int32_t e = 0; e < neq; ++e) {
    u.r[size_t(e)] += t.r[size_t(e)];
    for (int32_t x = 0; x < nv; ++x) {
      const double v = t.rv[size_t(e) * size_t(nv) + size_t(x)];
      if (x < q) u.ra[size_t(e) * size_t(q) + size_t(x)] += v;
      else u.rth[size_t(e) * size_t(n) + size_t(x - q)] += v;
    }
    for (int32_t a = 0; a < q; ++a)
      for (int32_t x = 0; x < nv; ++x) {
        const double v = t.rav[(size_t(e) * size_t(q) + size_t(a)) * size_t(nv) + size_t(x)];
        if (x < q) {
          if (x <= a) u.rab[size_t(e) * tq + packed(a, x)] += v;
        } else {
          u.rath[(size_t(e) * size_t(q) + size_t(a)) * size_t(n) + size_t(x - q)] += v;
        }
      }
    // the residual-weighted second-derivative blocks
    for (int32_t a = 0; a < q; ++a)
      for (int32_t b = 0; b <= a; ++b)
        u.weighted[packed(a, b)] += t.r[size_t(e)] * t.rav[(size_t(e) * size_t(q) + size_t(a)) * size_t(nv) + size_t(b)];
  }
  for (size_t k = 0; k < t.tensor1.size(); ++k) u.tensor1[k] += t.tensor1[k];
  for (size_t k = 0; k < t.tensor2.size(); ++k) u.tensor2[k] += t.tensor2[k];
  // ---- weight x x': x the first derivatives in the random effects (q per
  // equation, equation by equation), then the residuals
  std::vector<double> x(nx);
  for (int32_t e = 0; e < neq; ++e)
    for (int32_t a = 0; a < q; ++a) x[size_t(e) * size_t(q) + size_t(a)] = t.rv[size_t(e) * size_t(nv) + size_t(a)];
  for (int32_t e = 0; e < neq; ++e) x[size_t(neq) * size_t(q) + size_t(e)] = t.r[size_t(e)];
  if (weight != 0.0)
    for (size_t i = 0; i < nx; ++i)
      for (size_t j = 0; j <= i; ++j) u.cross[i * (i + 1) / 2 + j] += weight * x[i] * x[j];
  return 0;
}

}  // namespace omb
