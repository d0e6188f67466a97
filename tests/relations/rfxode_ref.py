"""Reference for the random-effects fit of a decay whose rate has a subject
effect: y = 3 exp(-(k + b) t) + e, b ~ N(0, s2b), e ~ N(0, s2e).

Prints the data rows (id, time, u, y; u = 3 at each subject's first row) and
the maximum-likelihood estimates, their standard errors (inverse Hessian of
the negative log-likelihood) and the negative log-likelihood at the maximum,
under the Laplace approximation (1 node) and under adaptive Gauss-Hermite
quadrature with 3 nodes centred at each subject's mode and scaled by its
inner curvature.  The inner problem is solved in closed form derivatives
(no integration).  Needs numpy and scipy.
"""
import numpy as np
import scipy.optimize as so

rng = np.random.default_rng(20261218)
times = np.arange(6) * 0.5
rows = []
for s in range(8):
    b = 0.2 * rng.standard_normal()
    for j, t in enumerate(times):
        y = 3.0 * np.exp(-(0.5 + b) * t) + 0.1 * rng.standard_normal()
        rows.append((s + 1, t, 3.0 if j == 0 else np.nan, y))
d = np.array(rows)
ids = np.unique(d[:, 0])


def inner(k, s2e, s2b, t, y, b):
    f = 3.0 * np.exp(-(k + b) * t)
    r = y - f
    fp = -t * f
    fpp = t * t * f
    g = 0.5 * np.sum(r * r) / s2e + 0.5 * b * b / s2b
    gp = -np.sum(r * fp) / s2e + b / s2b
    gpp = (np.sum(fp * fp) - np.sum(r * fpp)) / s2e + 1.0 / s2b
    return g, gp, gpp


def nll(p, nq):
    k, s2e, s2b = p
    if s2e <= 0 or s2b <= 0:
        return np.inf
    z, w = np.polynomial.hermite.hermgauss(nq)
    tot = 0.0
    for s in ids:
        m = d[:, 0] == s
        t, y = d[m, 1], d[m, 3]
        n = len(t)
        b = 0.0
        for _ in range(100):
            _, gp, gpp = inner(k, s2e, s2b, t, y, b)
            step = gp / gpp
            b -= step
            if abs(step) < 1e-15:
                break
        g0, _, h = inner(k, s2e, s2b, t, y, b)
        const = 0.5 * n * np.log(2 * np.pi * s2e) + 0.5 * np.log(2 * np.pi * s2b)
        scale = np.sqrt(2.0 / h)
        # integral of exp(-g(b)) db = scale * sum w_k exp(z_k^2) exp(-g(mu + scale z_k))
        terms = [np.log(wk) + zk * zk - inner(k, s2e, s2b, t, y, b + scale * zk)[0] for zk, wk in zip(z, w)]
        top = max(terms)
        logint = np.log(scale) + top + np.log(sum(np.exp(v - top) for v in terms))
        tot += const - logint
    return tot


def fit(nq):
    r = so.minimize(nll, [0.5, 0.01, 0.04], args=(nq,), method='Nelder-Mead',
                    options=dict(xatol=1e-13, fatol=1e-15, maxiter=40000, maxfev=40000))
    p = r.x
    for _ in range(3):  # Newton polish on the difference gradient and Hessian
        H, g = hessgrad(p, nq)
        p = p - np.linalg.solve(H, g)
    H, g = hessgrad(p, nq)
    return p, nll(p, nq), np.sqrt(np.diag(np.linalg.inv(H))), g


def hessgrad(p, nq):
    k = len(p)
    h = np.abs(p) * 1e-4
    H = np.zeros((k, k))
    g = np.zeros(k)
    for i in range(k):
        ei = np.zeros(k); ei[i] = h[i]
        g[i] = (nll(p + ei, nq) - nll(p - ei, nq)) / (2 * h[i])
        for j in range(k):
            ej = np.zeros(k); ej[j] = h[j]
            H[i, j] = (nll(p + ei + ej, nq) - nll(p + ei - ej, nq) - nll(p - ei + ej, nq)
                       + nll(p - ei - ej, nq)) / (4 * h[i] * h[j])
    return H, g


for r in rows:
    print('{%d, %.17g, %s, %.17g},' % (r[0], r[1], 'kNa' if np.isnan(r[2]) else '3', r[3]))
for nq in (1, 3):
    p, f, se, g = fit(nq)
    print('nquad', nq, 'estimates', ', '.join('%.15g' % v for v in p), 'negll %.15g' % f,
          'se', ', '.join('%.10g' % v for v in se), 'grad', g)
