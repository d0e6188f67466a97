// Task cursors of the front end: walk the tasks that write one output data
// object; the compiled-program instance of a task, and the hand-over of a
// task's input row to the program.
#include <cstring>

#include "frame/frame.h"
#include "frame/model.h"
#include "frame/modelsvc.h"
#include "omb_data.h"
#include "omb_sim.h"
#include "zvprogram.h"

namespace omb {
namespace {

constexpr uint32_t kModeEstimation = 1;
constexpr uint32_t kModeSolving = 2;

// Data descriptions of the model written per thread context.
constexpr int kCtxOutEntries[] = {kDescOutEst, kDescOutS, kDescOutV};
// Data description: cursor array at 40; offset of its 32-bit task key field
// at 124; count pointer at 152.  Cursor: 80 bytes, previous row at 40.
constexpr size_t kDescCursors = 40;
constexpr size_t kDescKeyOffset = 124;
constexpr size_t kDescCountPtr = 152;
constexpr size_t kCursorBytes = 80;
constexpr size_t kCursorPrevRow = 40;
// List of further output data objects: next at 0, object at 40.
constexpr size_t kListObject = 40;

uint32_t modeof(const OmbModel* model) {
  const uint32_t* mode = model->runopts->runmode;
  return mode != nullptr ? *mode : 0;
}

template <class T>
T readat(const void* base, size_t offset) {
  T value;
  std::memcpy(&value, static_cast<const unsigned char*>(base) + offset, sizeof value);
  return value;
}

void* descentry(const OmbModel* model, int entry) {
  return model->datadescs != nullptr ? model->datadescs[entry] : nullptr;
}

// How an estimation cursor's data object is walked.
enum class Walk { kObsOut, kPerContext, kNone };

Walk walkof(const OmbModel* model, const void* obj) {
  if (obj == nullptr) return Walk::kNone;
  if (obj == descentry(model, kDescOut)) return Walk::kObsOut;
  for (int entry : kCtxOutEntries) {
    if (obj == descentry(model, entry)) return Walk::kPerContext;
  }
  for (const void* node = model->runopts->outobjects; node != nullptr; node = readat<const void*>(node, 0)) {
    if (readat<const void*>(node, kListObject) == obj) return Walk::kPerContext;
  }
  return Walk::kNone;
}

// The first 32-bit word behind a data description's count pointer: the
// number of groups its rows cover.
int64_t outgroupcount(const void* dataobj) {
  const void* counts = readat<const void*>(dataobj, kDescCountPtr);
  return counts != nullptr ? readat<int32_t>(counts, 0) : 0;
}

}  // namespace

OmbTaskCursor* ombtaskcurnew(OmbModel* model, void* dataobj) {
  auto* cur = static_cast<OmbTaskCursor*>(omballoc(sizeof(OmbTaskCursor), model));
  if (cur == nullptr) return nullptr;
  cur->valid = 1;
  if (modeof(model) == kModeEstimation) cur->dataobj = dataobj;
  return cur;
}

void ombtaskcurnext(OmbModel* model, OmbTaskCursor* cur, const int32_t* flags) {
  const uint32_t mode = modeof(model);
  if (mode == kModeSolving) {
    if (cur->inner + 1 < static_cast<int64_t>(ombcount1(model))) {
      ++cur->inner;
    } else if (cur->outer + 1 < model->layout->outer) {
      ++cur->outer;
      cur->inner = 0;
    } else {
      cur->valid = 0;
    }
    return;
  }
  if (mode != kModeEstimation) {
    cur->valid = 0;
    return;
  }
  const int64_t m = ombnsubtasks(model);
  int64_t index = 0;
  switch (walkof(model, cur->dataobj)) {
    case Walk::kObsOut: {
      // The row last written by this task's writer names the next task.
      const int64_t task = cur->outer * m + cur->record;
      const void* desc = cur->dataobj;
      const auto* cursors = readat<const unsigned char*>(desc, kDescCursors);
      const auto* prev = readat<const unsigned char*>(cursors + task * kCursorBytes, kCursorPrevRow);
      const int32_t value = readat<int32_t>(prev, static_cast<size_t>(readat<int32_t>(desc, kDescKeyOffset)));
      cur->outer = static_cast<int32_t>(value / m);
      cur->record = static_cast<int32_t>(value % m);
      index = value;
      break;
    }
    case Walk::kPerContext:
      cur->outer = static_cast<int32_t>((cur->outer + 1) % omblevel0(model));
      index = cur->outer;
      break;
    case Walk::kNone:
      cur->valid = 0;
      return;
  }
  if (flags != nullptr && flags[index] != 0) cur->valid = 0;
}

int64_t ombtaskcurok(OmbModel* model, const OmbTaskCursor* cur) {
  (void)model;
  return cur->valid == 1 ? 1 : 0;
}

int64_t ombtaskcurtask(OmbModel* model, const OmbTaskCursor* cur) {
  const uint32_t mode = modeof(model);
  if (mode == kModeSolving) return (cur->outer % ombcount0(model)) * int64_t{ombcount1(model)} + cur->inner;
  if (mode != kModeEstimation) return -1;
  switch (walkof(model, cur->dataobj)) {
    case Walk::kObsOut: return cur->outer * ombnsubtasks(model) + cur->record;
    case Walk::kPerContext: return cur->outer;
    case Walk::kNone: return 0;
  }
  return 0;
}

int64_t ombtaskcurleft(OmbModel* model, const OmbTaskCursor* cur) {
  const uint32_t mode = modeof(model);
  if (mode == kModeSolving) {
    const int64_t items = model->layout->inner;
    const int64_t c1 = ombcount1(model);
    return items / c1 + (items % c1 > cur->inner ? 1 : 0);
  }
  if (mode != kModeEstimation) return 0;
  return walkof(model, cur->dataobj) == Walk::kObsOut ? outgroupcount(cur->dataobj) : 1;
}

void* ombtaskinst(const OmbTaskRec* task) {
  const OmbModel* model = task->model;
  const int64_t k = task - model->tasks;
  if (modeof(model) == kModeEstimation) {
    const OmbSubTask* sub = ombsubtask(model, k);
    return sub != nullptr ? sub->instance : nullptr;
  }
  const auto* block = static_cast<const SimSolveHead*>(model->solveblock);
  if (block == nullptr || block->jobs == nullptr) return nullptr;
  return block->jobs[k] != nullptr ? block->jobs[k]->instance : nullptr;
}

}  // namespace omb

namespace omb {

void ombtaskfeed(OmbModel* model, int64_t k) {
  constexpr size_t kCursorCurRow = 32;  // current record buffer of a cursor
  struct FeedRecord {
    int32_t zero0;
    int32_t zero4;
    int32_t trace;       // 8
    int32_t pad12;
    void* rows;          // 16: address of `row` below
    int32_t task;        // 24
    int32_t pad28;
    int32_t one32;       // 32
    int32_t one36;       // 36
    void* msgs40;        // 40
    void* msgs48;        // 48
    void* row;           // 56: current row of the task's cursor
    void* row64;         // 64
  };
  static_assert(sizeof(FeedRecord) == 72 && offsetof(FeedRecord, row) == 56 && offsetof(FeedRecord, task) == 24);

  FeedRecord rec{};
  rec.trace = model->runopts->trace != 0 ? 1 : 0;
  rec.rows = &rec.row;
  rec.task = static_cast<int32_t>(k);
  rec.one32 = 1;
  rec.one36 = 1;
  rec.msgs40 = model->msgs;
  rec.msgs48 = model->msgs;
  const void* desc = descentry(model, kDescMain);
  if (desc != nullptr) {
    const auto* cursors = readat<const unsigned char*>(desc, kDescCursors);
    if (cursors != nullptr) rec.row = readat<void*>(cursors + k * kCursorBytes, kCursorCurRow);
  }
  rec.row64 = rec.row;
  // The program's method 88 takes the record: (program, record, 0, 0).
  auto* program = static_cast<ZvProgram*>(model->program);
  if (program == nullptr) return;
  if (program->advance != nullptr) program->advance(program, &rec, 0, 0);
}

}  // namespace omb
