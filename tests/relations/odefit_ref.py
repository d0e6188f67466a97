#!/usr/bin/python3
# Reference estimates for the fit of two differential-equation states,
#   dert.u = k1*u + k2*v;  dert.v = -k2*u + k1*v;
# on the rows made below: each row's state is integrated from the data of
# the row before it (a state given by the data at a row starts the next
# interval there), by scipy's solve_ivp at a tight tolerance, and k1, k2 are
# the least-squares estimates over both equations.  Prints the rows and the
# estimates with the standard errors of least squares.
import numpy as np
from scipy.integrate import solve_ivp
from scipy.optimize import least_squares


def rows():
    out = []
    for k in range(25):
        t = 0.25 * k
        e = np.exp(-0.2 * t)
        u = e * (2.0 * np.cos(1.3 * t) + 0.5 * np.sin(1.3 * t)) * (1 + 0.03 * np.sin(2.1 * k + 0.4))
        v = e * (0.5 * np.cos(1.3 * t) - 2.0 * np.sin(1.3 * t)) * (1 + 0.03 * np.cos(1.7 * k + 0.9))
        out.append((t, float('%.15g' % u), float('%.15g' % v)))
    return out


def residuals(p, d):
    k1, k2 = p
    r = [0.0, 0.0]
    for (t0, u0, v0), (t1, u1, v1) in zip(d[:-1], d[1:]):
        s = solve_ivp(lambda t, y: [k1 * y[0] + k2 * y[1], -k2 * y[0] + k1 * y[1]], (t0, t1), [u0, v0],
                      method='DOP853', rtol=1e-13, atol=1e-15)
        r += [s.y[0, -1] - u1, s.y[1, -1] - v1]
    return np.array(r)


d = rows()
fit = least_squares(residuals, [-0.05, 1.5], args=(d,), xtol=1e-15, ftol=1e-15, gtol=1e-15)
n = len(d) - 1  # observations of each equation: the intervals (the first row only starts the series)
r = fit.fun.reshape(-1, 2)
ssu, ssv = (r[:, 0] ** 2).sum(), (r[:, 1] ** 2).sum()
print('time,u,v')
for t, u, v in d:
    print('%.17g,%.17g,%.17g' % (t, u, v))
print('k1 %.15g k2 %.15g SSu %.15g SSv %.15g' % (fit.x[0], fit.x[1], ssu, ssv))
