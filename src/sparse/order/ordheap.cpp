// Keyed binary min-heap with positions, for shortest-path searches.
#include "include/zvhost.h"
#include "sparse/order/order.h"

namespace omb::order {

namespace {

// Moves the hole at slot s up while the parent's key is strictly greater,
// then writes the entry there.
void siftup(OrdHeap* heap, int32_t s, int32_t id, double key) {
  OrdHeapEntry* e = heap->entries;
  while (s > 0) {
    int32_t parent = (s - 1) / 2;
    if (!(e[parent].key > key)) break;
    e[s] = e[parent];
    heap->positions[e[s].id] = s;
    s = parent;
  }
  e[s].key = key;
  e[s].id = id;
  heap->positions[id] = s;
}

}  // namespace

// The caller supplies and keeps the positions array, which is neither filled here nor released by
// ordheapfree. Returns 1 when the entries cannot be allocated.
int32_t ordheapcreate(ZvPool* pool, OrdHeap* heap, int32_t capacity, int32_t* positions) {
  heap->count = 0;
  heap->capacity = capacity;
  heap->positions = positions;
  heap->entries = static_cast<OrdHeapEntry*>(
      pool->alloc(pool, static_cast<uint64_t>(capacity > 0 ? capacity : 1) * sizeof(OrdHeapEntry), 0));
  return heap->entries == nullptr ? 1 : 0;
}

void ordheapfree(ZvPool* pool, OrdHeap* heap) {
  if (heap->entries != nullptr) pool->free(pool, heap->entries);
  heap->entries = nullptr;
  heap->capacity = 0;
}

// Walks just the entries still held, so the cost follows the count and not the capacity.
void ordheapreset(OrdHeap* heap) {
  for (int32_t s = 0; s < heap->count; ++s) heap->positions[heap->entries[s].id] = -1;
  heap->count = 0;
}

// The new entry starts as a hole after the last slot, so count must be below capacity and id not
// already present.
void ordheapinsert(OrdHeap* heap, int32_t id, double key) {
  siftup(heap, heap->count++, id, key);
}

// Returns nothing, so entries[0] must be read before the call, and the heap must not be empty.
void ordheappopmin(OrdHeap* heap) {
  int32_t count = --heap->count;
  if (count == 0) return;
  OrdHeapEntry* e = heap->entries;
  OrdHeapEntry moving = e[count];
  int32_t s = 0;
  // With keys 1, 3, 2, 5 the moving key is 5: the smaller child 2 rises to slot 0 and 5 lands in
  // slot 2.
  while (2 * s + 1 < count) {
    int32_t c = 2 * s + 1;
    if (c + 1 < count && e[c].key > e[c + 1].key) ++c;
    if (!(moving.key > e[c].key)) break;
    e[s] = e[c];
    heap->positions[e[s].id] = s;
    s = c;
  }
  e[s] = moving;
  heap->positions[moving.id] = s;
}

// Sifts upwards only, so id must be in the heap and key no larger than its present one.
void ordheapdecrease(OrdHeap* heap, int32_t id, double key) {
  siftup(heap, heap->positions[id], id, key);
}

}  // namespace omb::order
