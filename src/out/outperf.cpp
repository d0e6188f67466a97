// The end of a run: how the thread budget was divided (the Multithreading
// table) and the PerformanceSummary item with the task count and the totals
// of the five run timers.

#include <algorithm>
#include <cstring>
#include <vector>

#include "out/outpriv.h"

namespace omb {

namespace {

// Reports a run's thread division and timing in two independent steps, each switched by its own
// listing flag. The table step binds its columns to local variables, and each call of the row
// lambda overwrites those variables before the row goes out. The item step instead keeps its
// values in pool cells, because the entries hold pointers that must outlive the call. Both steps
// read totals from the model, so they belong after the work has finished.
constexpr uint32_t kMsgCalcType = 0x863fcb7au;
constexpr uint32_t kMsgFactor = 0x863fcb7bu;
constexpr uint32_t kMsgPriority = 0x863fcb7cu;
constexpr uint32_t kMsgLevelContexts = 0x863fcb7du;
constexpr uint32_t kMsgLevelBlocks = 0x863fcb7eu;
constexpr uint32_t kMsgLevelSubtasks = 0x863fcb7fu;
constexpr uint32_t kMsgLevelJobs = 0x863fcb83u;
constexpr uint32_t kMsgTasks = 0x863fcb80u;
constexpr uint32_t kMsgPerfTitle = 0x863fcb82u;
constexpr uint32_t kMsgTimers[5] = {0x863fcb81u, 0x863fcb79u, 0x863fcbdeu, 0x863fcbdfu, 0x863fcbe0u};
constexpr int64_t kCalcTypeChars = 32;

// Falls back to 0, which matches neither mode tested in outmtconfig, so the table then gets no
// rows.
uint32_t runmode(const OmbModel* model) {
  return model->runopts != nullptr && model->runopts->runmode != nullptr ? *model->runopts->runmode : 0;
}

}  // namespace

void outmtconfig(OmbModel* model) {
  if (model == nullptr || model->runopts == nullptr || model->runopts->listflags[3] == 0) return;
  ZvTable* table = outcreatetable(model, u"Multithreading", u"Multithreading Configuration", "", -1, nullptr);
  char16_t calctype[kCalcTypeChars] = {};
  int32_t factor = 0;
  double priority = 0.0;
  // Lengths are in bytes, so 32 UTF-16 units make 64. The bound variables must stay in scope until
  // the last row is written.
  outaddcolumn(model, table, kMsgCalcType, "CalcType", kOutText16, calctype, 2 * kCalcTypeChars);
  outaddcolumn(model, table, kMsgFactor, "Factor", kOutInt32, &factor, 4);
  outaddcolumn(model, table, kMsgPriority, "Priority", kOutDouble, &priority, 8);
  auto row = [&](uint32_t label, uint32_t count, double share) {
    // Blanks pad the fixed-width cell, so a short label keeps no tail of the row before.
    for (char16_t& c : calctype) c = u' ';
    int64_t chars = 0;
    std::vector<char16_t> text(kCalcTypeChars + 1, 0);
    // A failed lookup leaves the label blank, but the row with its count and share is still
    // written.
    if (ombmsgtextloc(outfr::locale(model), label, text.data(), kCalcTypeChars, &chars) != kZvOk) chars = 0;
    std::memcpy(calctype, text.data(), sizeof(char16_t) * static_cast<size_t>(std::clamp<int64_t>(chars, 0, kCalcTypeChars)));
    factor = static_cast<int32_t>(count);
    priority = share;
    outtablerow(table);
  };
  const OmbTaskLayout* layout = model->layout;
  if (layout == nullptr || layout->counts == nullptr) return;
  const uint32_t mode = runmode(model);
  // The mode decides which struct the untyped counts pointer is cast to, so it must match the
  // layout that was stored.
  if (mode == 1) {
    const auto* c = static_cast<const OmbFitCounts*>(layout->counts);
    row(kMsgLevelContexts, c->l0, c->share0);
    row(kMsgLevelBlocks, c->l1, c->share1);
    row(kMsgLevelSubtasks, c->l2, c->share2);
  } else if (mode == 2) {
    const auto* c = static_cast<const OmbSolveCounts*>(layout->counts);
    row(kMsgLevelContexts, c->count0, c->share0);
    row(kMsgLevelJobs, c->count1, c->share1);
  }
}

void outperfsummary(OmbModel* model) {
  if (model == nullptr || model->runopts == nullptr || model->runopts->listflags[4] == 0) return;
  constexpr int32_t kEntries = 12;
  OutItemList* list = outnewitem(model, u"PerformanceSummary", -1, nullptr, kEntries, sizeof(OutItemEntry));
  // A count above zero means the item was filled before; returning here avoids duplicate entries.
  if (list == nullptr || list->count != 0) return;
  list->title = outpv::msgtext8(model, outpv::kLabelCap, kMsgPerfTitle);
  list->title2 = outpv::msgtext8(model, outpv::kLabelCap, kMsgPerfTitle);
  list->name = outpv::textcell(model, "PerformanceSummary");
  int32_t* tasks = outpv::intcell(model, static_cast<int32_t>(ombntasks(model)));
  if (OutItemEntry* e = outpv::addentry(list, outpv::msgtext8(model, outpv::kLabelCap, kMsgTasks), kOutEntryInt,
                                         tasks, 4, "%d", 4, 1))
    (void)e;
  for (int k = 0; k < 5; ++k) {
    const auto* timer = static_cast<const OmbTimer*>(model->timers[k]);
    // A timer that was not made counts as 0 seconds, so its entry still appears.
    double* secs = outpv::dblcell(model, timer != nullptr ? ombtimersecs(timer) : 0.0);
    // The task count holds position 1, so the timers take positions 2 to 6, in the order of
    // kMsgTimers.
    outpv::addentry(list, outpv::msgtext8(model, outpv::kLabelCap, kMsgTimers[k]), kOutEntryDouble, secs, 8,
                    "BEST8.", 0, 2 + k);
  }
}

void outperftables(OmbModel* model) {
  outmtconfig(model);
  outperfsummary(model);
}

}  // namespace omb
