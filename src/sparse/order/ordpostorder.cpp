// Postorder of the elimination forest left by the minimum-degree orderings,
// and the permutation that follows from it.
#include "sparse/order/order.h"

namespace omb::order {

namespace {

// Group of node x, or 0 when there are no groups.
inline int32_t nodegroup(int32_t x, const int32_t* map, const int32_t* group) {
  if (group == nullptr) return 0;
  return map != nullptr ? group[map[x]] : group[x];
}

}  // namespace

int32_t ordposttree(int32_t root, int32_t k, int32_t* child, const int32_t* sibling,
                    int32_t* post, int32_t* stack) {
  int32_t top = 0;
  stack[0] = root;
  while (top >= 0) {
    int32_t j = stack[top];
    if (child[j] != -1) {
      // Push the children so that the first of the list ends on top.
      int32_t count = 0;
      for (int32_t c = child[j]; c != -1; c = sibling[c]) ++count;
      int32_t slot = top + count;
      for (int32_t c = child[j]; c != -1; c = sibling[c]) stack[slot--] = c;
      top += count;
      child[j] = -1;
    } else {
      --top;
      post[j] = k++;
    }
  }
  return k;
}

void ordpostorder(int32_t n, const int32_t* parent, const int32_t* size, const int32_t* front,
                  int32_t* post, int32_t* child, int32_t* sibling, int32_t* stack,
                  const int32_t* map, const int32_t* group) {
  if (n <= 0) return;
  // --- child lists in increasing node order
  for (int32_t j = 0; j < n; ++j) {
    child[j] = -1;
    sibling[j] = -1;
  }
  for (int32_t j = n - 1; j >= 0; --j) {
    if (size[j] <= 0 || parent[j] == -1) continue;
    int32_t p = parent[j];
    sibling[j] = child[p];
    if (nodegroup(j, map, group) == nodegroup(p, map, group)) child[p] = j;
  }
  // --- the child with the largest front goes last among its siblings
  for (int32_t i = 0; i < n; ++i) {
    if (size[i] <= 0 || child[i] == -1) continue;
    int32_t big = -1, bigprev = -1, bigfront = 0, last = -1, prevc = -1;
    for (int32_t c = child[i]; c != -1; prevc = c, c = sibling[c]) {
      if (big == -1 || front[c] >= bigfront) {
        big = c;
        bigprev = prevc;
        bigfront = front[c];
      }
      last = c;
    }
    if (big != last) {
      if (bigprev == -1) child[i] = sibling[big];
      else sibling[bigprev] = sibling[big];
      sibling[last] = big;
      sibling[big] = -1;
    }
  }
  // --- number the trees in increasing order of their roots
  for (int32_t i = 0; i < n; ++i) post[i] = -1;
  int32_t k = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (size[i] <= 0) continue;
    bool root = parent[i] == -1 ||
                nodegroup(i, map, group) != nodegroup(parent[i], map, group);
    if (root) k = ordposttree(i, k, child, sibling, post, stack);
  }
}

void ordfinishperm(int32_t n, const int32_t* parent, const int32_t* size, const int32_t* post,
                   int32_t* next, int32_t* prev, int32_t* head) {
  for (int32_t k = 0; k < n; ++k) {
    head[k] = -1;
    next[k] = -1;
  }
  for (int32_t e = 0; e < n; ++e) {
    if (post[e] != -1) head[post[e]] = e;
  }
  // Each element's block starts where the blocks before it end.
  int32_t pos = 0;
  for (int32_t k = 0; k < n && head[k] != -1; ++k) {
    int32_t e = head[k];
    next[e] = pos;
    pos += size[e];
  }
  // Absorbed vertices take the first places of their element's block, the
  // element itself the last; dense vertices follow everything.
  for (int32_t i = 0; i < n; ++i) {
    if (size[i] != 0) continue;
    if (parent[i] != -1) {
      next[i] = next[parent[i]];
      ++next[parent[i]];
    } else {
      next[i] = pos++;
    }
  }
  for (int32_t i = 0; i < n; ++i) prev[next[i]] = i;
}

}  // namespace omb::order
