# Values of the far tails of chi-square distributions with many degrees of
# freedom for prbtails_test.cpp (FarTailsOfLargeShapesKeepTheirDigits), at
# 50 digits: the lower tail P(a, y) by its power series and the upper tail
# Q(a, y) by its continued fraction, at y = x/2 and a = df/2 for the exact
# double x.  Needs mpmath.
import math
import mpmath as mp

mp.mp.dps = 50


def lower(a, y):
    term = mp.mpf(1)
    s = mp.mpf(1)
    n = 1
    while True:
        term *= y / (a + n)
        s += term
        n += 1
        if term < s * mp.mpf(10) ** -45:
            break
    return mp.exp(a * mp.log(y) - y - mp.loggamma(a + 1)) * s


def upper(a, y):
    tiny = mp.mpf(10) ** -300
    b = y + 1 - a
    c = 1 / tiny
    d = 1 / b
    h = d
    i = 1
    while True:
        an = -i * (i - a)
        b += 2
        d = an * d + b
        d = tiny if abs(d) < tiny else d
        c = b + an / c
        c = tiny if abs(c) < tiny else c
        d = 1 / d
        step = d * c
        h *= step
        i += 1
        if abs(step - 1) < mp.mpf(10) ** -45:
            break
    return mp.exp(a * mp.log(y) - y - mp.loggamma(a)) * h


points = []
for df in [1000.0, 3000.0, 10000.0, 100000.0]:
    for k in [-30, -20, -10, 10, 20, 30]:
        x = float(df + k * math.sqrt(2 * df))
        if x > 0:
            points.append((x, df))
# tails near 1e-306, where the density of the point is formed about the
# bottom of the normal range
points += [(948011.7204513922, 1e6), (463508.9922129743, 5e5), (84185.69842467428, 1e5)]
for x, df in points:
    a = mp.mpf(df) / 2
    y = mp.mpf(x) / 2
    side = "lower" if x < df else "upper"
    v = lower(a, y) if x < df else upper(a, y)
    if v < mp.mpf(10) ** -307:
        continue
    # within 1e-13, or 2e-13 where the tail is near the bottom of the normal
    # range (one rounding of x moves those tails by 1e-12 and more)
    tol = "1e-13" if v > mp.mpf(10) ** -300 else "2e-13"
    print("      {%r, %r, %s, %s, %s}," % (x, df, "true" if side == "lower" else "false", mp.nstr(v, 25), tol))
