// Constraint check and the Householder QR of the active constraint rows.
//
// Dependence rule: reflections are numbered by rank, not by row.  The k-th
// independent row is reflected on columns k .. n-1 and its vector is stored at
// rank position k, so a dependent row (flag '0') leaves no gap and the
// independent rows after it are still factored.  With the independent rows
// first this is the plain row-by-row factorization.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "opt/optint.h"

namespace omb {

using optla::ismissing;
using optqr::vecstart;

// ---------------------------------------------------------------------------
// Constraint check and violation marks
// ---------------------------------------------------------------------------
int32_t optconcheck(OptCore* core) {
  if (core->confn == nullptr) return 0;
  const int32_t rc = core->confn(core);
  if (rc != 0) return rc;
  OptActiveSet* act = core->act;
  act->violated = 0;
  // Clears the 'v' marks of the previous check. Records with status '1' keep it and are also
  // passed over by the violation test below.
  for (int32_t i = 0; i < act->nineq; ++i)
    if (core->ineqlist[i]->status != '1') core->ineqlist[i]->status = '0';
  const int32_t rows = act->neq + act->nactineq;
  for (int32_t k = 0; k < rows; ++k) {
    const double v = *core->eqlist[k]->valueptr;
    // A missing value ends the check with 1, and by then conval already holds the new values of
    // the rows before k.
    if (ismissing(v)) return 1;
    core->conval[k] = v;
  }
  double worst = 0.0;
  for (int32_t i = 0; i < act->nineq; ++i) {
    OptConstraint* rec = core->ineqlist[i];
    const double v = *rec->valueptr;
    if (ismissing(v)) return 1;
    // An inequality holds when its value is at least 0, less a tolerance that depends on the
    // record and the trial point: with a tolerance of 1e-8, -1e-9 passes and -0.5 is marked.
    if (rec->status != '1' && v < -optfeastol(core, rec, core->xtrial)) {
      act->violated = 1;
      rec->status = 'v';
      // The most negative raw value wins: of -0.2, -0.5 and -0.3 the second is recorded. Without a
      // violation worstidx keeps its earlier value, so read it only when violated is 1.
      if (v < worst) {
        worst = v;
        act->worstidx = i;
      }
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Helpers over the stored factorization
// ---------------------------------------------------------------------------
namespace optqr {

// Forms Q'v in place, one reflection v + beta (u'v) u at a time, first to last. Scalars are found
// by row but vectors by rank: with flags 1, 0, 1 the third row uses hhbeta[2] and the vector at
// position 1.
void applyqt(const OptCore* core, double* v) {
  const OptActiveSet* act = core->act;
  const int32_t n = core->npar, rows = act->neq + act->nactineq;
  int32_t pos = 0;
  for (int32_t r = 0; r < rows && pos < n; ++r) {
    if (act->rowstat[r] == '0') continue;
    const double* u = act->hhvec + vecstart(pos, n);
    const double s = act->hhbeta[r] * optla::dot(v + pos, u, n - pos);
    for (int32_t j = 0; j < n - pos; ++j) v[pos + j] += s * u[j];
    ++pos;
  }
}

// Forms Qv by applying the same reflections last to first. Each is its own inverse, so this undoes
// applyqt. The independent rows are counted first because the walk starts from the highest rank
// position.
void applyq(const OptCore* core, double* v) {
  const OptActiveSet* act = core->act;
  const int32_t n = core->npar, rows = act->neq + act->nactineq;
  int32_t pos = 0;
  for (int32_t r = 0; r < rows; ++r) pos += act->rowstat[r] != '0';
  pos = std::min(pos, n);
  for (int32_t r = rows - 1; r >= 0 && pos > 0; --r) {
    if (act->rowstat[r] == '0') continue;
    --pos;
    const double* u = act->hhvec + vecstart(pos, n);
    const double s = act->hhbeta[r] * optla::dot(v + pos, u, n - pos);
    for (int32_t j = 0; j < n - pos; ++j) v[pos + j] += s * u[j];
  }
}

// Back substitution for L'mu = rhs, with rhs indexed by rank and mu by row. With flags 1, 0, 1 it
// gets mu[2] = rhs[1] / L[2][1], then mu[0] = (rhs[0] - mu[2] L[2][0]) / L[0][0], and mu[1] stays
// 0.
void solvelt(const OptCore* core, const double* rhs, double* mu) {
  const OptActiveSet* act = core->act;
  const int32_t rows = act->neq + act->nactineq;
  int32_t pos = 0;
  for (int32_t r = 0; r < rows; ++r) pos += act->rowstat[r] != '0';
  for (int32_t r = 0; r < rows; ++r) mu[r] = 0.0;
  for (int32_t i = rows - 1; i >= 0; --i) {
    if (act->rowstat[i] == '0') continue;
    --pos;
    double s = rhs[pos];
    for (int32_t j = i + 1; j < rows; ++j)
      if (act->rowstat[j] != '0') s -= mu[j] * act->lrows[j][pos];
    mu[i] = s / act->lrows[i][pos];
  }
}

// Forward substitution for Ly = b over the independent rows. Here b is indexed by row and y by
// rank; entries of y past the rank are not written, so a caller that passes y on to applyq must
// zero them first.
void solvel(const OptCore* core, const double* b, double* y) {
  const OptActiveSet* act = core->act;
  const int32_t rows = act->neq + act->nactineq;
  int32_t pos = 0;
  for (int32_t r = 0; r < rows; ++r) {
    if (act->rowstat[r] == '0') continue;
    double s = b[r];
    for (int32_t j = 0; j < pos; ++j) s -= y[j] * act->lrows[r][j];
    y[pos] = s / act->lrows[r][pos];
    ++pos;
  }
}

}  // namespace optqr

// ---------------------------------------------------------------------------
// Factorization of the active rows, A = L Q'
// ---------------------------------------------------------------------------
namespace {

// Factors m rows of n values in place; shared by the optimizer and the plain
// kernels.  p holds m row products, t one scaled vector.
void factorrows(int32_t m, int32_t n, double** rows, double* p, double* t, double* vectors, double* scalars,
                char* flags, double tol) {
  int32_t pos = 0;
  for (int32_t k = 0; k < m; ++k) {
    double sigma = 0.0;
    double* v = nullptr;
    if (pos < n) {
      v = vectors + vecstart(pos, n);
      sigma = optla::nrm2(n - pos, 1, rows[k] + pos);
      // A zero remainder would make the divisor below 0, so no vector is formed and the row falls
      // through to the dependent case.
      if (sigma != 0.0) {
        const double a = rows[k][pos];
        const double s = a >= 0.0 ? 1.0 : -1.0;
        // Giving sigma the sign of a avoids cancellation in the divisor. For a remainder (3, 4),
        // sigma is 5, the divisor 8 and v = (1, 0.5); the scalar is then -2 / 1.25 = -1.6, the row
        // product -8, and the row becomes (-5, 0).
        optla::vscale(v + 1, rows[k] + pos + 1, n - pos - 1, 1.0 / (a + s * sigma));
        v[0] = 1.0;
      }
    }
    // Written as a negated test so that a NaN norm also counts as dependent. pos does not advance,
    // so the next independent row reuses this vector slot.
    if (pos >= n || !(sigma > tol)) {
      scalars[k] = 0.0;
      flags[k] = '0';
      continue;
    }
    flags[k] = '1';
    const int32_t len = n - pos;
    scalars[k] = -2.0 / optla::dot(v, v, len);
    // Starts at row k because the rows above are finished. Columns before pos are left alone too:
    // they already hold this row's entries of L.
    for (int32_t i = k; i < m; ++i) p[i - k] = scalars[k] * optla::dot(rows[i] + pos, v, len);
    for (int32_t i = k; i < m; ++i) {
      optla::vscale(t, v, len, p[i - k]);
      for (int32_t j = 0; j < len; ++j) rows[i][pos + j] += t[j];
    }
    ++pos;
  }
}

// Solves A'mult = g in the least-squares sense: with A = LQ' this is L'mult = Q'g. The prediction
// multpred starts out equal to mult, and wkvec is overwritten.
void computemult(OptCore* core) {
  OptActiveSet* act = core->act;
  const int32_t n = core->npar, rows = act->neq + act->nactineq;
  std::memcpy(core->wkvec, core->grad, sizeof(double) * size_t(n));
  optqr::applyqt(core, core->wkvec);
  optqr::solvelt(core, core->wkvec, act->mult);
  std::memcpy(act->multpred, act->mult, sizeof(double) * size_t(rows));
}

}  // namespace

int32_t optactqr(OptCore* core) {
  OptActiveSet* act = core->act;
  const int32_t n = core->npar, m = act->neq + act->nactineq;
  // Zeroed before the early returns, so a failed gradient call or a missing coefficient leaves no
  // rows counted as active.
  act->nactive = 0;
  if (core->congradfn == nullptr || m == 0) return 0;
  const int32_t rc = core->congradfn(core);
  if (rc != 0) return rc;
  // Assemble the Jacobian of the active rows.
  for (int32_t i = 0; i < m; ++i) {
    std::fill(act->conrows[i], act->conrows[i] + n, 0.0);
    const OptConstraint* rec = core->eqlist[i];
    for (int32_t j = 0; j < rec->nterms; ++j) {
      const double c = *rec->coefs[j];
      if (ismissing(c)) return 1;
      // parmflags turns the term's parameter index into a column. The coefficient is assigned, not
      // summed, so of two terms on one column the later one stands.
      act->conrows[i][core->parmflags[rec->parmidx[j]]] = c;
    }
  }
  // The factorization overwrites its input, while the plain rows are still needed afterwards:
  // optbidirection forms g - A'lambda from conrows.
  for (int32_t i = 0; i < m; ++i) std::memcpy(act->lrows[i], act->conrows[i], sizeof(double) * size_t(n));
  std::fill(core->wkpair, core->wkpair + core->wkpaircap / 8, 0.0);
  // wkpair is shared out as m row products followed by a scaled vector of up to n values, so it
  // must hold m + n doubles.
  factorrows(m, n, act->lrows, core->wkpair, core->wkpair + m, act->hhvec, act->hhbeta, act->rowstat,
             core->pinvtol);
  act->qrcurrent = 1;
  // This is the rank, not the number of rows: flags 1, 0, 1 give 2.
  act->nactive = int32_t(std::count(act->rowstat, act->rowstat + m, '1'));
  computemult(core);
  return 0;
}

// Recomputes the multipliers for the present gradient from the stored factorization, without
// evaluating the constraints again. A return of 0 means there was no current factorization and
// mult is unchanged.
int32_t optqrmult(OptCore* core) {
  if (!core->act->qrcurrent) return 0;
  computemult(core);
  return 1;
}

// Predicts the multipliers after a step of length s along d from the model gradient g - s H d,
// with H taken from matsave. Only multpred receives the result; mult still belongs to the present
// point.
int32_t optqrmultstep(OptCore* core) {
  OptActiveSet* act = core->act;
  const int32_t n = core->npar;
  const double s = core->ls.lsaccstep;
  for (int32_t i = 0; i < n; ++i)
    core->wkvec[i] = -s * optla::packrowdot(act->matsave + optla::packidx(i, 0), i, act->step, n);
  optla::vadd(core->wkvec, core->wkvec, core->grad, n);
  optqr::applyqt(core, core->wkvec);
  optqr::solvelt(core, core->wkvec, act->multpred);
  return 1;
}

// ---------------------------------------------------------------------------
// Plain-array kernels
// ---------------------------------------------------------------------------
int32_t optqrfactor(int32_t m, int32_t n, double** rows, double* p, double* t, double* vectors, double* scalars,
                    char* flags, double tol) {
  if (m < 1) return 1;
  factorrows(m, n, rows, p, t, vectors, scalars, flags, tol);
  return 1;
}

// Array form of optqr::applyqt: scalars and flags go by row, vectors by rank position, and y holds
// n values changed in place.
int32_t optqrapplyt(int32_t m, int32_t n, const double* vectors, double* y, const double* scalars,
                    const char* flags) {
  int32_t pos = 0;
  for (int32_t k = 0; k < m && pos < n; ++k) {
    if (flags[k] == '0') continue;
    const double* u = vectors + vecstart(pos, n);
    const double s = scalars[k] * optla::dot(y + pos, u, n - pos);
    for (int32_t j = 0; j < n - pos; ++j) y[pos + j] += s * u[j];
    ++pos;
  }
  return 1;
}

int32_t optqrformq(double** q, const double* vectors, int32_t n, int32_t m, double* p, double* t,
                   const char* flags, const double* scalars) {
  // The fill runs through q[0], so the n rows must lie in one contiguous block of n * n values.
  // With m below 1 the result is the identity.
  std::fill(q[0], q[0] + int64_t(n) * n, 0.0);
  for (int32_t i = 0; i < n; ++i) q[i][i] = 1.0;
  if (m < 1) return 1;
  int32_t pos = 0;
  for (int32_t k = 0; k < m; ++k) pos += flags[k] != '0';
  pos = std::min(pos, n);
  // Going from the last reflection to the first leaves column i of Q in q[i], so the rows from the
  // rank onward span the null space of the factored rows.
  for (int32_t k = m - 1; k >= 0 && pos > 0; --k) {
    if (flags[k] == '0') continue;
    --pos;
    const double* u = vectors + vecstart(pos, n);
    const int32_t len = n - pos;
    // The n products must be complete before the update, which goes column by column and changes
    // the rows they are taken from.
    for (int32_t i = 0; i < n; ++i) p[i] = scalars[k] * optla::dot(q[i] + pos, u, len);
    for (int32_t j = 0; j < len; ++j) {
      optla::vscale(t, p, n, u[j]);
      for (int32_t i = 0; i < n; ++i) q[i][pos + j] += t[i];
    }
  }
  return 1;
}

}  // namespace omb
