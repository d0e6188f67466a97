// Maximum-product matching of a square matrix: scaled base-2 logarithmic
// weights, a greedy start and an epsilon-scaling forward auction.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "sparse/order/order.h"

namespace omb::order {

namespace {

// Stands for infinity: the square root of the largest finite double leaves
// room for the sums and differences of weights and prices below.
constexpr double kBig = 1.3407807929942596e154;

}  // namespace

int32_t ordlogweights(int32_t m, int32_t n, const int32_t* colptr, const int32_t* rowind,
                      double* values, int32_t* match, double* price, double epsmin,
                      int32_t* list) {
  if (m != n) return kOrdUnmatchable;
  if (n == 0) return kOrdOk;

  // --- scaling: columns by their largest magnitude, then row maxima
  for (int32_t i = 0; i < m; ++i) price[i] = 0.0;
  for (int32_t j = 0; j < n; ++j) {
    if (colptr[j + 1] == colptr[j]) return kOrdUnmatchable;
    double cmax = 0.0;
    for (int32_t k = colptr[j]; k < colptr[j + 1]; ++k) cmax = std::max(cmax, std::fabs(values[k]));
    if (cmax == 0.0) return kOrdUnmatchable;
    for (int32_t k = colptr[j]; k < colptr[j + 1]; ++k) {
      values[k] /= cmax;
      double a = std::fabs(values[k]);
      if (a > price[rowind[k]]) price[rowind[k]] = a;
    }
  }
  for (int32_t i = 0; i < m; ++i) {
    if (price[i] == 0.0) return kOrdUnmatchable;
  }

  // --- weights: log2 of the scaled magnitude, shifted to be non-negative
  const int32_t nnz = colptr[n];
  double lowest = kBig;
  for (int32_t k = 0; k < nnz; ++k) {
    if (values[k] == 0.0) {
      values[k] = -kBig;
    } else {
      values[k] = std::log2(std::fabs(values[k] / price[rowind[k]]));
      lowest = std::min(lowest, values[k]);
    }
  }
  if (lowest != 0.0) {
    for (int32_t k = 0; k < nnz; ++k) values[k] -= lowest;
  }
  const double* w = values;

  // --- greedy start
  for (int32_t i = 0; i < m; ++i) {
    match[i] = -1;
    price[i] = 0.0;
  }
  double slack = 0.0;   // S: how far the greedy choices lie below the column maxima
  double wmax = 0.0;    // W
  double pstart = 0.0;  // P0
  int32_t nlist = 0;
  for (int32_t j = 0; j < n; ++j) {
    double colmax = -kBig, best = -kBig;
    int32_t cand = -1;
    for (int32_t k = colptr[j]; k < colptr[j + 1]; ++k) {
      colmax = std::max(colmax, w[k]);
      if (match[rowind[k]] == -1 && w[k] > best) {
        best = w[k];
        cand = k;
      }
    }
    if (cand != -1) {
      match[rowind[cand]] = j;
      price[rowind[cand]] = w[cand];
      slack += colmax - w[cand];
      pstart = std::max(pstart, w[cand]);
    } else {
      slack += colmax;
      list[nlist++] = j;
    }
    wmax = std::max(wmax, colmax);
  }
  if (nlist == 0) return kOrdOk;

  double eps = slack * 0.125 / m;
  if (eps < 8.0 * epsmin) eps = epsmin;
  const double bound = (1.0 - 2.0 * m) * wmax - (m - 1) * epsmin;

  bool bidding = true;
  for (;;) {
    // --- bidding passes until every column holds a row
    while (bidding && nlist > 0) {
      double minprofit = kBig;
      int32_t displaced = 0;
      for (int32_t r = 0; r < nlist; ++r) {
        int32_t j = list[r];
        double q1 = -kBig, q2 = -kBig, w1 = -kBig;
        int32_t i1 = -1;
        for (int32_t k = colptr[j]; k < colptr[j + 1]; ++k) {
          double profit = w[k] - price[rowind[k]];
          if (profit > q2) {
            if (profit > q1) {
              q2 = q1;
              q1 = profit;
              i1 = rowind[k];
              w1 = w[k];
            } else {
              q2 = profit;
            }
          }
        }
        if (i1 == -1) return -nlist;
        if (q2 > -kBig) minprofit = std::min(minprofit, q1);
        if (match[i1] != -1) list[displaced++] = match[i1];
        match[i1] = j;
        // With a single candidate q2 is -BIG and the price becomes BIG: fixed.
        price[i1] = w1 <= -kBig ? eps - q2 : w1 + (eps - q2);
      }
      if (bound - pstart > minprofit && displaced != 0) return -displaced;
      nlist = displaced;
    }
    bidding = true;

    // --- phase end
    if (eps <= epsmin) return kOrdOk;
    double primal = 0.0, dual = 0.0;
    for (int32_t j = 0; j < n; ++j) {
      double maxprofit = -kBig;
      for (int32_t k = colptr[j]; k < colptr[j + 1]; ++k) {
        int32_t i = rowind[k];
        if (match[i] == j) {
          primal += w[k];
          dual += price[i] < kBig ? price[i] : w[k];
        }
        maxprofit = std::max(maxprofit, w[k] - price[i]);
      }
      if (maxprofit > -kBig) dual += maxprofit;
    }
    // A zero primal sum (every matched entry its column's and row's maximum)
    // cannot be a divisor: the relative test then fails and the phases go on.
    if (primal != 0.0 && (dual - primal) / primal < epsmin) return kOrdOk;
    double t = (dual - primal) * 0.125 / m;
    if (t < 8.0 * epsmin) t = epsmin;
    eps = std::min(eps * 0.125, t);

    // --- rows not fixed are bid for again
    nlist = 0;
    pstart = -kBig;
    for (int32_t i = 0; i < m; ++i) {
      if (price[i] == kBig) continue;
      list[nlist++] = match[i];
      match[i] = -1;
      pstart = std::max(pstart, price[i]);
    }
    if (nlist == 0) {
      if (eps <= epsmin) return kOrdOk;
      bidding = false;  // gap again with the unchanged matching
    }
  }
}

}  // namespace omb::order
