#!/usr/bin/python3
"""Writes functions.csv: built-in functions of the model language at chosen
arguments, with their values in 50-digit arithmetic rounded to the
nearest double.  A row is: function, its arguments (a, b, c; "." for a
missing value, empty for an argument not given), the value ("." where the
function gives a missing value).  Writes polygamma.csv too: psi^(n)(x) for
n = 2 to 5, a row n, x, value, and shapeslopes.csv: the derivatives of
PROBCHI, PROBT and PROBF with respect to a degrees of freedom, a row which
(1 PROBCHI, 2 PROBT, 3 PROBF by its first degrees of freedom, 4 by its
second), the arguments, value; and dffit.csv, data whose fit of y = LOG(PROBT(x, nu)) estimates
a degrees of freedom through the far tail, with dffit_ref.csv, the
least-squares estimate and its standard error in 50-digit arithmetic.  Run: /usr/bin/python3 functions_ref.py."""
import csv
import math
from decimal import Decimal, ROUND_HALF_UP, getcontext

import mpmath as mp

mp.mp.dps = 50
getcontext().prec = 1300
rows = []


def add(fn, args, value):
    rows.append([fn] + [("." if a is None else repr(float(a))) for a in args] + [""] * (3 - len(args)) +
                ["." if value is None else repr(float(value))])


def one(fn, f, xs, domain=lambda x: True):
    for x in xs:
        add(fn, [x], f(mp.mpf(x)) if domain(x) else None)


grid = [-700.5, -40.25, -3.75, -1.0, -0.5, -1e-8, 0.0, 1e-300, 1e-8, 0.3, 1.0, 2.5, 10.0, 33.3, 700.25]
pos = [1e-300, 1e-12, 0.3, 1.0, 2.0, 7.5, 1e5, 1e200]
unit = [-1.0, -0.999, -0.5, -1e-9, 0.0, 1e-9, 0.3, 0.999, 1.0]
one("ABS", abs, grid)
one("EXP", mp.exp, [-745.0, -708.0, -20.5, -1e-10, 0.0, 1e-10, 0.7, 300.5, 709.7])
one("LOG", mp.log, [-1.0, 0.0] + pos, lambda x: x > 0)
one("LOG10", mp.log10, [-1.0, 0.0] + pos, lambda x: x > 0)
one("LOG2", lambda x: mp.log(x, 2), [-1.0, 0.0] + pos, lambda x: x > 0)
one("SQRT", mp.sqrt, [-1e-300, 0.0] + pos, lambda x: x >= 0)
one("SIN", mp.sin, [-100.25, -3.0, -1e-9, 0.0, 0.5, 3.141592653589793, 1e5])
one("COS", mp.cos, [-100.25, -3.0, 0.0, 0.5, 1.5707963267948966, 1e5])
one("TAN", mp.tan, [-100.25, -1.5, 0.0, 0.5, 1.5707963267948966, 1e5])
for name in ("ARSIN", "ASIN"):
    one(name, mp.asin, [-1.5] + unit + [1.5], lambda x: -1 <= x <= 1)
for name in ("ARCOS", "ACOS"):
    one(name, mp.acos, [-1.5] + unit + [1.5], lambda x: -1 <= x <= 1)
one("ATAN", mp.atan, [-1e300, -2.0, -1e-9, 0.0, 0.5, 1e20])
one("SINH", mp.sinh, [-700.0, -20.0, -1e-9, 0.0, 0.5, 3.0, 710.0])
one("COSH", mp.cosh, [-700.0, -20.0, 0.0, 0.5, 3.0, 710.0])
one("TANH", mp.tanh, [-30.0, -2.0, -1e-9, 0.0, 0.5, 19.0, 400.0])
one("INT", lambda x: mp.mpf(int(x)), [-2.5, -0.5, 0.0, 0.5, 2.999, 1e300])
one("FLOOR", mp.floor, [-2.5, -0.5, 0.0, 0.5, 2.999, 1e300])
one("CEIL", mp.ceil, [-2.5, -0.5, 0.0, 0.5, 2.999, 1e300])
one("SIGN", mp.sign, [-1e300, -1e-300, 0.0, 1e-300, 3.0])
add("MISSING", [None], 1.0)
one("MISSING", lambda x: 0, [0.0, -2.0])
ncdf = lambda x: mp.mpf(0) if x < -1e10 else mp.ncdf(x)
npts = [-40.0, -37.5, -35.0, -30.5, -28.25, -20.0, -8.0, -5.0, -1.0, -1e-10, 0.0, 0.3, 1.0, 5.0, 8.5, 40.0, -1e200]
one("PROBNORM", ncdf, npts)
one("CDFNORMAL", ncdf, npts)
one("PDFNORMAL", lambda x: mp.mpf(0) if abs(x) > 1e10 else mp.npdf(x), [-1e155, -38.0, -33.3, -33.0, -10.0, -1.0, 0.0, 1e-9, 0.7, 32.99, 33.01, 37.5, 1e155])
probit = lambda p: mp.sqrt(2) * mp.erfinv(2 * p - 1)
ppts = [0.0, 1e-300, 1e-100, 1e-20, 1e-16, 1e-5, 0.02, 0.3, 0.49999, 0.4999999999999999, 0.5,
        0.5000000000000001, 0.5 + 1e-12, 0.50001, 0.75, 0.98, 0.999999, 1 - 2.0**-53, 1.0]
one("PROBIT", lambda p: -mp.sqrt(2) * mp.erfinv(1 - 2 * p) if p < 0.5 else probit(p), ppts, lambda p: 0 < p < 1)
gpts = [-200.5, -3.5, -0.5, -1e-9, -2.0, 0.0, 1e-300, 1e-9, 0.5, 1.0, 2.0, 4.5, 30.0, 170.5]
one("GAMMA", mp.gamma, gpts, lambda x: x > 0 or x != math.floor(x))
one("LGAMMA", lambda x: mp.log(abs(mp.gamma(x))), gpts + [2.4570247390376463, -2.457024738220797, 1e300],
    lambda x: x > 0 or x != math.floor(x))
one("FACT", lambda x: mp.factorial(x), [-1.0, 0.0, 1.0, 2.5, 5.0, 20.0, 170.0, 171.0],
    lambda x: x >= 0 and x == math.floor(x) and x <= 170)
epts = [-30.0, -5.0, -1.0, -1e-10, 0.0, 1e-10, 0.4, 0.5, 1.0, 5.9, 10.0, 27.0, 30.0]
one("ERF", mp.erf, epts)
one("ERFC", mp.erfc, epts)
one("LOGISTIC", lambda x: 1 / (1 + mp.exp(-x)), [-750.0, -710.0, -40.0, -1.0, 0.0, 1e-9, 2.0, 40.0, 750.0])
one("EXPM1", mp.expm1, [-50.0, -1.0, -0.01, -1e-12, 0.0, 1e-12, 0.005, 0.02, 1.0, 700.0])
one("LOG1P", mp.log1p, [-1.5, -1.0, -0.5, -1e-12, 0.0, 1e-12, 0.03, 0.04, 1.0, 1e300], lambda x: x > -1)
dpts = [-29.999999999966267, -3.0000000001, -2.0, -2.5, -1.0000001, -0.5, -1e-13, 0.0, 1e-300, 1e-13, 0.4999,
        0.5, 1.0, 1.4616321449683622, 1.4616321449683625, 1.46163214496, 2.0, 19.999, 20.0, 1000.5, 1e200,
        # next to the zeros below 0 (the doubles nearest them, one step off, 1e-9 and 1e-3 off)
        -0.5040830082644554, -0.5040830082644553, -0.5040830092644554, -1.5734984731623904, -1.5724984731623904,
        -2.6107208684441447, -2.6107208684441442, -10.708740838254144, -10.708740839254144, -99.80953650218777,
        -99.80853650218777]
one("DIGAMMA", mp.digamma, dpts, lambda x: x > 0 or x != math.floor(x))
one("TRIGAMMA", lambda x: mp.psi(1, x), [-29.999999999966267, -2.0, -2.5, -0.5, -1e-5, 0.0, 1e-150, 1e-13, 0.5, 1.0,
                                         19.9, 20.0, 1e8, 1e200], lambda x: x > 0 or x != math.floor(x))
for a, b in [(7.0, 3.0), (-7.0, 3.0), (7.0, -3.0), (5.5, 0.5), (1e300, 7.0), (3.0, 0.0), (-0.0, 2.0)]:
    add("MOD", [a, b], math.fmod(a, b) if b != 0 else None)
for y, x in [(1.0, 1.0), (-1.0, -1.0), (0.0, -2.0), (1e-300, 1e300), (3.0, 0.0)]:
    add("ATAN2", [y, x], mp.atan2(y, x))


def decround(x, u):
    q = Decimal(repr(x)) / Decimal(repr(u))
    n = q.quantize(Decimal(1), rounding=ROUND_HALF_UP)
    return float(n * Decimal(repr(u)))


for x in [0.3, 0.7, 0.15, -0.15, 2.675, 1.005, 123.456, -987.654321, 0.25, 1e300, 1e-300, 5e15, 17.0, -2.5]:
    for u in [0.1, 0.01, 0.001, 0.05, 0.25, 1.0, 2.5, 10.0, 1e-300]:
        add("ROUND", [x, u], decround(x, u))
for x in [-2.5, -0.5, 0.4999999999999999, 0.5, 1.5, 2.5, 1e300]:
    add("ROUND", [x], float(Decimal(repr(x)).quantize(Decimal(1), rounding=ROUND_HALF_UP)))
add("ROUND", [1.0, 0.0], None)
add("ROUND", [1.0, -0.1], None)
# quotients of 2^50 and more, whose rounding hides the nearest multiple, and
# a unit whose power of ten is no double
for x, u in [(8000000000730901.0, 3.0), (-8000000000730901.0, 3.0), (7.00000000000062e17, 1001.0),
             (4503599627370497.0, 2.0), (1e308, 3e307), (-1e308, 3e307), (1.7e308, 1e300)]:
    add("ROUND", [x, u], decround(x, u))


def chi(x, k):
    if x > k:
        return 1 - mp.gammainc(mp.mpf(k) / 2, mp.mpf(x) / 2, mp.inf, regularized=True)
    return mp.gammainc(mp.mpf(k) / 2, 0, mp.mpf(x) / 2, regularized=True)


for x, k in [(0.0, 3.0), (1e-300, 10000.0), (0.5, 10000.0), (10.0, 10000.0), (100.0, 10000.0), (1000.0, 10000.0),
             (9900.0, 10000.0), (5000.0, 1000.0), (3.0, 0.5), (1e300, 4.0), (2.0, 1e-5), (-1.0, 3.0), (1.0, 0.0)]:
    add("PROBCHI", [x, k], chi(x, k) if x >= 0 and k > 0 else None)


def chihuge(x, k):
    """P(X <= x) for a chi-square of many degrees of freedom: the gamma
    density of shape s = k/2 in units u = t/s - 1, integrated by quadrature
    over 60 standard deviations below the point (at 200 digits: ln Gamma(s)
    is as large as k)."""
    with mp.workdps(200):
        s, y = mp.mpf(k) / 2, mp.mpf(x) / 2
        mu = y / s - 1
        c = s * mp.log(s) - s - mp.loggamma(s)
        sd = 1 / mp.sqrt(s)
        lo = max(mp.mpf(-1), -60 * sd)
        if mu <= lo:
            return mp.mpf(0)
        if mu >= 60 * sd:
            return mp.mpf(1)
        pts = [lo] + [i * sd for i in range(-59, 60, 2) if lo < i * sd < mu] + [mu]
        return +mp.quad(lambda u: mp.exp((s - 1) * mp.log1p(u) - s * u + c), pts)


# degrees of freedom beyond 1e20 and below 1e-20
for x, k in [(1e-300, 1e100), (0.5, 1e100), (1e100, 1e100), (1e300, 1e100), (1.0000000001e20, 1e20),
             (0.99999999995e20, 1e20), (5e299, 1e300)]:
    add("PROBCHI", [x, k], chihuge(x, k))
for x, k in [(10.0, 1e-300), (1e-300, 1e-300), (1.7e308, 1e-300), (0.0, 1e-300), (3.0, 1e-25)]:
    add("PROBCHI", [x, k], chi(x, k))


def tcdf(t, d):
    t, d = mp.mpf(t), mp.mpf(d)
    if d > 1e30:
        return ncdf(t)  # the two differ by about t^4 / d, below 1e-26 here
    x = d / (d + t * t)
    tail = mp.betainc(d / 2, mp.mpf(1) / 2, 0, x, regularized=True) / 2
    return tail if t < 0 else 1 - tail


for t, d in [(0.0, 5.0), (1e300, 5.0), (-1e300, 5.0), (-1e200, 0.5), (-3.0, 1.0), (2.0, 7.5), (-40.0, 3.0),
             (1.0, 1e10), (-2.0, 1e6), (-1e-10, 1e300), (3.0, 1e300), (-1e300, 1e300), (0.5, 0.0)]:
    add("PROBT", [t, d], tcdf(t, d) if d > 0 else None)


for t, d in [(1.0, 1e-300), (-1e300, 1e-300), (-1e-6, 1e-12), (-2.0, 1e-9), (3.0, 1e-10), (-1.0, 1e100),
             (2.0, 1e300), (-1e-200, 1e-300)]:
    add("PROBT", [t, d], tcdf(t, d))
# where the first-order expansion in df/2 hands over to the beta tails, and
# on either side of it
for t, d in [(-0.5, 1e-8), (40.0, 9.999999999999999e-09), (-50.0, 5e-9), (1e300, 9.999999999999999e-09),
             (7.0, 1.0000000000000002e-08), (1e-5, 2e-8), (-1e250, 2e-8), (50.0, 1e-6), (-3.0, 1e-7)]:
    add("PROBT", [t, d], tcdf(t, d))


def fcdf(f, m, n):
    f, m, n = mp.mpf(f), mp.mpf(m), mp.mpf(n)
    def lower(a, b, x):
        # I_x(a, b) = x^a (1 - x)^b / (a B(a, b)) 2F1(a + b, 1; a + 1; x)
        return mp.exp(a * mp.log(x) + b * mp.log1p(-x) - mp.log(a) - mp.log(mp.beta(a, b))) * \
            mp.hyp2f1(a + b, 1, a + 1, x, maxterms=10**6)
    z = m * f / (m * f + n)
    if z <= m / (m + n):
        return lower(m / 2, n / 2, z)
    return 1 - lower(n / 2, m / 2, n / (m * f + n))


for f, m, n in [(0.0, 3.0, 4.0), (5.0, 1000.0, 1e6), (1.0, 1000.0, 1e6), (0.5, 1e5, 1e5), (2.0, 1e6, 1e4),
                (1e-300, 3.0, 4.0), (1e300, 3.0, 4.0), (1e100, 1e6, 1e6), (2.0, 0.5, 1e7), (3.0, 2.0, 5.0),
                (-1.0, 2.0, 3.0), (1.0, 0.0, 3.0)]:
    add("PROBF", [f, m, n], fcdf(f, m, n) if f >= 0 and m > 0 and n > 0 else None)

def fhuge(f, m, n):
    """P(F <= f) where a degrees of freedom is very large: the density of
    ln F integrated by quadrature from 60 of its standard deviations below
    its centre (at 200 digits: ln B(m/2, n/2) is as large as the degrees of
    freedom)."""
    with mp.workdps(200):
        a, b = mp.mpf(m) / 2, mp.mpf(n) / 2
        r = a / b
        lnb = mp.loggamma(a) + mp.loggamma(b) - mp.loggamma(a + b)
        sd = mp.sqrt(1 / a + 1 / b)
        v = mp.log(mp.mpf(f))
        lo = -60 * sd
        if v <= lo:
            return mp.mpf(0)
        if v >= 60 * sd:
            return mp.mpf(1)
        pts = [lo] + [i * sd for i in range(-59, 60, 2) if lo < i * sd < v] + [v]
        return +mp.quad(lambda u: mp.exp(a * (mp.log(r) + u) - (a + b) * mp.log1p(r * mp.exp(u)) - lnb), pts)


for f, m, n in [(10.0, 1e100, 5.0), (1e-300, 1e100, 5.0), (0.5, 5.0, 1e100), (1.0, 1e100, 1e100),
                (1.0000000001, 1e21, 1e21), (1.0, 1e21, 1e12), (0.99, 1e4, 1e21), (2.0, 7.0, 1e25),
                (1.5, 1e25, 20.0), (1e300, 1e12, 5.0), (1e-300, 1e12, 5.0), (3.0, 1e9, 5.0), (0.8, 4.0, 1e8)]:
    add("PROBF", [f, m, n], fhuge(f, m, n))

lists = [[1e200, 1.0, None], [None, -3.0, 2.0], [1e308, 1e308, None], [-1e300, 5.0, 2e300], [None, None, None],
         [0.1, 0.2, 0.3], [1e154, 2e154, 3e154], [1e16, 1.0, -1e16], [1e15 + 0.125, 1e15 + 0.25, 1e15 + 0.375],
         [1.7e308, 1.7e308, 1.7e308], [1e-200, 3e-200, None], [1e200, 3e200, 2e200]]
for a in lists:
    vals = [mp.mpf(v) for v in a if v is not None]
    add("MIN", a, min(vals) if vals else None)
    add("MAX", a, max(vals) if vals else None)
    if not vals or abs(mp.fsum(vals)) < 1.7e308:  # a sum beyond the range overflows: not a value
        add("SUM", a, mp.fsum(vals) if vals else None)
    add("MEAN", a, mp.fsum(vals) / len(vals) if vals else None)
    add("N", a, len(vals))
    add("NMISS", a, 3 - len(vals))
    add("COALESCE", a, vals[0] if vals else None)
    if all(abs(v) < 1e150 for v in vals):
        add("USS", a, mp.fsum(v * v for v in vals) if vals else None)
    if len(vals) >= 2:
        m = mp.fsum(vals) / len(vals)
        var = mp.fsum((v - m) ** 2 for v in vals) / (len(vals) - 1)
        if var < 1.7e308:  # a variance beyond the range overflows: not a value
            add("VAR", a, var)
    else:
        add("VAR", a, None)

# psi^(n)(x), n = 2 to 5: the derivatives of TRIGAMMA that the derivative code
# calls (no function of the language), to polygamma.csv
prows = []
for n in (2, 3, 4, 5):
    for x in [-29.999999999966267, -2.5, -1.0000001, -0.5, -1e-5, 1e-100, 1e-13, 0.01, 0.5, 1.0, 2.5, 19.9, 20.0,
              20.5, 1000.5, 1e8, 1e60]:
        v = mp.psi(n, mp.mpf(x))
        if abs(v) < 1.7e308:  # a value beyond the range overflows: not a value
            prows.append([repr(float(n)), repr(float(x)), repr(float(v))])

with open("polygamma.csv", "w", newline="") as out:
    w = csv.writer(out, lineterminator="\n")
    w.writerow(["n", "x", "value"])
    w.writerows(prows)

# the chi-square at the smallest doubles (x/2 below the normal range) and
# a few standard deviations above the centre of 1e17 to 1e19 degrees of
# freedom; the F distribution beside a small second degrees of freedom
for x, k in [(5e-324, 1e-5), (5e-324, 0.1), (5e-324, 0.5), (5e-324, 1.0), (5e-324, 1.5), (1e-310, 3.0),
             (1e-300, 2.0)]:
    add("PROBCHI", [x, k], chi(x, k))
for x, k in [(1.0000000089442718e17, 1e17), (1.0000000134164078e17, 1e17), (1e17, 1e17), (3e16, 3e16),
             (1.0000000028284271e18, 1e18), (1.0000000013416407e19, 1e19), (1e-300, 1e25)]:
    add("PROBCHI", [x, k], chihuge(x, k))


def fsmall(f, m, n):
    """P(F <= f) by the incomplete beta function at 400 digits (the point z
    lies within n / f of 1, where 50 digits of z would not do)."""
    with mp.workdps(400):
        f, m, n = mp.mpf(f), mp.mpf(m), mp.mpf(n)
        return +mp.betainc(m / 2, n / 2, 0, m * f / (m * f + n), regularized=True)


for f, m, n in [(1.0, 3.0, 1e-8), (1.0, 3.0, 1e-12), (1.0, 3.0, 1e-15), (1.0, 2.0, 1e-20), (1e-10, 0.001, 1e-20),
                (1e100, 1.0, 1e-20), (5.0, 40.0, 1e-9), (1e10, 3.0, 1e-9), (0.3, 1.0, 1e-9)]:
    add("PROBF", [f, m, n], fsmall(f, m, n))


def fseries(f, m, n):
    """P(F <= f) where the second degrees of freedom is small: with
    a = m/2, b = n/2 and w = n/(m f + n), the binomial series of
    (1 - t)^(a - 1) integrated, 1 - w^b/B(a, b) sum_j (1 - a)_j w^j /
    (j! (j + b)), at 600 digits with the gamma functions of mpmath; the
    series converges where a w is below about 1."""
    with mp.workdps(600):
        f, m, n = mp.mpf(f), mp.mpf(m), mp.mpf(n)
        a, b = m / 2, n / 2
        w = n / (m * f + n)
        s, t, j = 1 / b, mp.mpf(1), 0
        while True:
            j += 1
            t *= (j - a) * w / j
            term = t / (j + b)
            s += term
            if t == 0 or abs(term) < mp.mpf(10) ** -590 * abs(s):
                break
        return 1 - mp.exp(b * mp.log(w) - mp.log(mp.beta(a, b))) * s


def fsmallboth(f, m, n):
    """fsmall checked against fseries (two methods, to 1e-25)."""
    one, two = fsmall(f, m, n), fseries(f, m, n)
    assert abs(one - two) <= 1e-25 * abs(two), (f, m, n, one, two)
    return two


# a small second degrees of freedom (from 1e-300 to 2e-3) beside any first,
# at points beyond the lower tail's centre, where the upper tail is 1 less a
# small number; tiny first degrees of freedom likewise (the upper tail)
for f, m, n in [(3.0, 50.0, 1e-6), (0.01, 2.0, 0.001), (2.0, 2.0, 0.001), (1.0, 3.0, 1e-4), (1.0, 3.0, 1e-7),
                (1.0, 60.0, 1e-6), (1.0, 100.0, 1e-9), (0.01, 1.0, 1e-12), (0.01, 100.0, 1e-8), (0.01, 0.3, 1e-12),
                (0.01, 0.02, 1e-12), (0.01, 0.3, 1e-20), (0.01, 0.001, 1e-12), (1e5, 1e6, 1e-3),
                (10.0, 5.0, 1e-300), (10.0, 5.0, 1e-30), (1e-5, 1e-20, 1e-30), (0.5, 1e-12, 1e-30),
                (1e300, 3.0, 1e-10), (1e300, 1e-8, 1e-8), (1e300, 1e-20, 1e-20), (1e300, 1e-12, 1e-9),
                (1.0, 1.0, 5e-324), (1.0, 5e-324, 5e-324)]:
    add("PROBF", [f, m, n], fsmallboth(f, m, n))
# beside the largest double (the series alone: 400-digit betainc does not
# settle at a shape of 1e308)
add("PROBF", [0.5, 1.7976931348623157e308, 0.5], fseries(0.5, 1.7976931348623157e308, 0.5))
for f, m, n in [(10.0, 1e-300, 5.0), (10.0, 1e-30, 5.0), (1e-300, 1e-10, 3.0), (1e-300, 1e-20, 1e-20),
                (1e-300, 1e-8, 1e-12), (0.5, 1e-9, 2e-8), (1.0, 1e-6, 1e-5), (2.0, 0.001, 7.0),
                (1e-300, 1e-20, 1e-300), (1.0, 5e-324, 1.0)]:
    add("PROBF", [f, m, n], 1 - fsmallboth(1 / mp.mpf(f), n, m) if f != 0 else 0)

# the extremes of the point beside moderate degrees of freedom: values that
# underflow to 0 or are 1, and the smallest doubles
for f, m, n in [(5e-324, 1.0, 1.0), (1e-300, 1e6, 1000.0), (1e300, 1.0, 1e10), (1e-300, 0.3, 1e7),
                (1e-300, 1.0, 1e10), (1e300, 1e10, 1e10), (5e-324, 2.0, 3.0)]:
    add("PROBF", [f, m, n], fsmall(f, m, n))

# t^2 beyond the range, or t^2/df beyond 1e250: the tail's leading term
for t, d in [(1e154, 1.0), (5e153, 3.0), (-1.34e154, 0.5), (1.7976931348623157e308, 0.5), (-1e154, 10.0),
             (-1e160, 0.01), (-1e152, 1.0), (-1e200, 1e250)]:
    with mp.workdps(80):
        add("PROBT", [t, d], tcdf(t, d))

def fbigfirst(f, m, n):
    """P(F <= f) where the first degrees of freedom m is at least 1e15:
    E Q_n(n D / f), D = chi2_m / m, by the moments of D about 1 (those of the
    gamma distribution of shape m/2 and mean 1) times the derivatives of the
    upper chi-square tail Q_n at y = n/f, to the sixth (the next term is
    below 1e-40 of the value)."""
    with mp.workdps(60):
        s, y = mp.mpf(m) / 2, mp.mpf(n) / mp.mpf(f)
        q = lambda t: mp.gammainc(mp.mpf(n) / 2, t / 2, mp.inf, regularized=True)
        mu = [1, 0, 1 / s, 2 / s ** 2, 6 / s ** 3 + 3 / s ** 2, 24 / s ** 4 + 20 / s ** 3,
              120 / s ** 5 + 130 / s ** 4 + 15 / s ** 3]
        return mp.fsum(mp.diff(q, y, k) * y ** k * mu[k] / mp.factorial(k) for k in range(7))


# a first degrees of freedom of 1e15 and more beside a second near 1e-3
for f, m, n in [(0.5, 1e15, 0.001), (2.0, 1e15, 0.001), (1.0, 1e15, 0.001), (0.5, 1e17, 0.001)]:
    add("PROBF", [f, m, n], fbigfirst(f, m, n))

# d/d(df) of PROBCHI, PROBT and PROBF (the derivative code's slopes, no
# function of the language), to shapeslopes.csv: the numerical derivative of
# the smaller tail in 50-digit arithmetic, checked against the same at 70
# digits, from the far tails (tails near 1e-300) to the centre, at small,
# moderate and large degrees of freedom
def ttail(t, d):
    t, d = mp.mpf(t), mp.mpf(d)
    return mp.betainc(d / 2, mp.mpf(1) / 2, 0, d / (d + t * t), regularized=True) / 2


def chitail(x, k, lower):
    x, k = mp.mpf(x), mp.mpf(k)
    if lower:
        return mp.gammainc(k / 2, 0, x / 2, regularized=True)
    return mp.gammainc(k / 2, x / 2, mp.inf, regularized=True)


def ftail(f, m, n, lower):
    f, m, n = mp.mpf(f), mp.mpf(m), mp.mpf(n)
    if lower:
        return mp.betainc(m / 2, n / 2, 0, m * f / (m * f + n), regularized=True)
    return mp.betainc(n / 2, m / 2, 0, n / (m * f + n), regularized=True)


def slope(fn, nu):
    a = mp.diff(fn, mp.mpf(nu))
    with mp.workdps(70):
        b = mp.diff(fn, mp.mpf(nu))
    assert abs(a - b) <= mp.mpf(10) ** -30 * abs(b) + mp.mpf(10) ** -330, (a, b)
    return b


def chiseries(x, k, lower):
    """The smaller tail of the chi-square by the series of the lower one,
    P(s, y) = y^s e^-y / Gamma(s + 1) sum_n y^n / ((s + 1) ... (s + n)),
    s = k/2, y = x/2, summed to the working precision; the upper tail as 1
    less it (the caller works at enough digits)."""
    s, y = mp.mpf(k) / 2, mp.mpf(x) / 2
    term, total, n = mp.mpf(1), mp.mpf(1), 0
    while True:
        n += 1
        term *= y / (s + n)
        total += term
        if term < total * mp.mpf(10) ** (-mp.mp.dps - 5):
            break
    p = mp.exp(s * mp.log(y) - y - mp.loggamma(s + 1)) * total
    return p if lower else 1 - p


def chihugeslope(x, k, lower):
    """d/dk of the smaller tail of the chi-square at many degrees of freedom
    (where the hypergeometric series of mpmath do not settle): the numerical
    derivative of chiseries, at 60 digits beyond those the tail loses to
    1 less it, checked against the same at 80."""
    lost = 0 if lower else 330
    with mp.workdps(60 + lost):
        a = mp.diff(lambda v: chiseries(x, v, lower), mp.mpf(k))
    with mp.workdps(80 + lost):
        b = mp.diff(lambda v: chiseries(x, v, lower), mp.mpf(k))
    assert abs(a - b) <= mp.mpf(10) ** -30 * abs(b) + mp.mpf(10) ** -330, (a, b)
    return b


srows = []
for t, d in [(-1e300, 1e-3), (-2.0, 1e-3), (3.0, 1e-3), (-1e60, 5.0), (-3.0, 4.5), (2.0, 7.5), (-40.0, 3.0),
             (-1e-3, 10.0), (0.0, 4.0), (-1e150, 2.0), (-37.0, 1e6), (1.0, 1e6), (-2.0, 1e6), (5.0, 1e4)]:
    r = slope(lambda v: ttail(t, v), d)
    srows.append([2, t, d, "", r if t < 0 else -r])
for x, k in [(1e-300, 1e-3), (1e-5, 1e-3), (50.0, 1e-3), (1e-200, 3.0), (1300.0, 3.0), (2.0, 3.0), (3.5, 4.0),
             (40.0, 12.5), (950000.0, 1e6), (1.05e6, 1e6), (1e6, 1e6), (1.4e6, 1e6)]:
    lower = x < k
    r = slope(lambda v: chitail(x, v, lower), k) if k < 1e5 else chihugeslope(x, k, lower)
    srows.append([1, x, k, "", r if lower else -r])
# beside a tiny degrees of freedom, where the upper tail (the smaller) is
# about df/2 E1(x/2)
for x, k in [(1e-300, 1e-12), (1e-30, 1e-10), (0.01, 1e-12), (1.5, 1e-10), (2.0, 1e-9), (2.0, 1e-7), (3.0, 1e-6),
             (0.3, 1e-4), (50.0, 1e-8), (10.0, 1e-2)]:
    srows.append([1, x, k, "", -slope(lambda v: chitail(x, v, False), k)])
for f, m, n in [(1.5, 3.0, 7.0), (1e-100, 6.0, 10.0), (1e60, 5.0, 10.0), (2.0, 1e-3, 5.0), (0.5, 4.0, 1e-3),
                (1.3, 300.0, 500.0), (0.5, 4.0, 1e6), (0.05, 1e6, 4.0), (3.0, 1e6, 4.0), (0.999, 30.0, 40.0)]:
    lower = ftail(f, m, n, True) <= ftail(f, m, n, False)
    for which in (3, 4):
        if which == 3:
            r = slope(lambda v: ftail(f, v, n, lower), m)
        else:
            r = slope(lambda v: ftail(f, m, v, lower), n)
        srows.append([which, f, m, n, r if lower else -r])
# the upper chi-square tail (not a function of the language: the library's
# tail that the slopes above read) at degrees of freedom from 1e-12 to 2,
# where it is the smaller tail and about df/2 E1(x/2) as df goes to 0, to
# chiupper.csv: a row x, df, value
urows = []
for k in [1e-12, 1e-10, 1e-8, 1e-6, 1e-4, 1e-3, 1e-2, 0.1, 0.5, 1.9]:
    for x in [1e-300, 1e-200, 1e-100, 1e-30, 1e-10, 1e-4, 0.01, 0.3, 1.0, 1.1229, 2.0, 3.0, 3.9, 5.0, 10.0, 50.0]:
        urows.append([repr(x), repr(k), repr(float(chitail(x, k, False)))])
with open("chiupper.csv", "w", newline="") as out:
    w = csv.writer(out, lineterminator="\n")
    w.writerow(["x", "df", "value"])
    w.writerows(urows)

with open("shapeslopes.csv", "w", newline="") as out:
    w = csv.writer(out, lineterminator="\n")
    w.writerow(["which", "a", "b", "c", "value"])
    w.writerows([[str(r[0])] + [("" if v == "" else repr(float(v))) for v in r[1:]] for r in srows])

# Degrees of freedom estimated through far tails: y = ln P(T <= x) at
# nu = 4.5 plus a little noise, at x from -10^1.5 to -10^60 (tails down to
# 1e-270): the least-squares estimate of
# the degrees of freedom, found as the root of the gradient, and its
# standard error sqrt(s^2 / sum J^2), s^2 the sum of squares over n - 1, J
# the derivative of the model in the degrees of freedom
def dffit(name, xs, model, start):
    ys = [float(model(x, start) + mp.mpf(0.05) * mp.sin(3 * i)) for i, x in enumerate(xs)]
    with mp.workdps(40):
        def jac(nu):
            return [mp.diff(lambda v: model(x, v), nu) for x in xs]

        def grad(nu):
            return mp.fsum((y - model(x, nu)) * j for x, y, j in zip(xs, ys, jac(nu)))

        nuhat = mp.findroot(grad, mp.mpf(start))
        ssr = mp.fsum((y - model(x, nuhat)) ** 2 for x, y in zip(xs, ys))
        sehat = mp.sqrt(ssr / (len(xs) - 1) / mp.fsum(j * j for j in jac(nuhat)))
    with open(name + ".csv", "w", newline="") as out:
        w = csv.writer(out, lineterminator="\n")
        w.writerow(["x", "y"])
        w.writerows([[repr(x), repr(y)] for x, y in zip(xs, ys)])
    return [name, repr(float(nuhat)), repr(float(sehat))]


fits = [dffit("dffit", [float(-(mp.mpf(10) ** (mp.mpf(3) * i / 2))) for i in range(1, 41)],
              lambda x, v: mp.log(ttail(x, v)), 4.5)]
with open("dffit_ref.csv", "w", newline="") as out:
    w = csv.writer(out, lineterminator="\n")
    w.writerow(["data", "estimate", "stderr"])
    w.writerows(fits)

with open("functions.csv", "w", newline="") as out:
    w = csv.writer(out, lineterminator="\n")
    w.writerow(["fn", "a", "b", "c", "value"])
    w.writerows(rows)
