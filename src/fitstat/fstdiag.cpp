// Diagnostics of an estimation stage: whether the calling worker used enough
// observations for the estimation to mean anything.

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fitstat/fitstat.h"
#include "frame/data.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "omb_data.h"
#include "omb_model.h"
#include "pass/passcalls.h"

namespace omb {

namespace {
constexpr uint32_t kFstMsgTooFewObs = 0x863fc835u;       // used, minimum
constexpr uint32_t kFstMsgTooFewObsGroup = 0x863fcfc6u;  // used, the BY values, minimum
constexpr uint32_t kFstMsgTooFewObsMore = 0x863fcfc7u;   // groups not shown, MAXERRORS=

// The BY groups' messages of too few observations, kept per run until its
// groups have all run (their threads finish them in no fixed order), then
// printed in the order of the groups.
struct GroupShortfall {
  int64_t group = 0;
  long long used = 0, minobs = 0;
  std::string values;
};
std::mutex shortfallslock;
std::map<const OmbModel*, std::vector<GroupShortfall>>& shortfalls() {
  static std::map<const OmbModel*, std::vector<GroupShortfall>> kept;
  return kept;
}

// The BY values of the context's current group as "NAME=value ..." (empty
// without BY variables).
std::string groupvalues(const OmbThreadCtx* ctx) {
  if (ctx->subtasks == nullptr) return {};
  return ombcurbyvalues(ctx->model, ctx->subtasks[0].taskid);
}
}  // namespace

int32_t fstnobscheck(OmbThreadCtx* ctx) {
  OmbModel* model = ctx->model;
  const int64_t used = fitnused(ctx->accs + ombthreadindex(model));
  if (used >= ctx->minobs) return 0;
  auto* msgs = static_cast<ZvMessages*>(model->msgs);
  // Under BY the message names the group it is about: the groups run on
  // several threads, and their messages come in no fixed order.
  if (std::string group = groupvalues(ctx); !group.empty()) {
    GroupShortfall s;
    s.group = ombctxgroupno(ctx);
    s.used = static_cast<long long>(used);
    s.minobs = static_cast<long long>(ctx->minobs);
    s.values = std::move(group);
    const std::lock_guard<std::mutex> hold(shortfallslock);
    shortfalls()[model].push_back(std::move(s));
    return 1;
  }
  ombmsg(msgs, kZvLevelError, kFstMsgTooFewObs, static_cast<long long>(used), static_cast<long long>(ctx->minobs));
  return 1;
}

void fstnobsflush(OmbModel* model) {
  std::vector<GroupShortfall> kept;
  {
    const std::lock_guard<std::mutex> hold(shortfallslock);
    auto it = shortfalls().find(model);
    if (it == shortfalls().end()) return;
    kept = std::move(it->second);
    shortfalls().erase(it);
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const GroupShortfall& a, const GroupShortfall& b) { return a.group < b.group; });
  const int32_t setting = model->runopts != nullptr ? model->runopts->reportlimit : 0;
  const size_t limit = static_cast<size_t>(setting < 1 ? 50 : setting);
  auto* msgs = static_cast<ZvMessages*>(model->msgs);
  for (size_t k = 0; k < kept.size() && k < limit; ++k)
    ombmsg(msgs, kZvLevelError, kFstMsgTooFewObsGroup, kept[k].used, kept[k].values.c_str(), kept[k].minobs);
  if (kept.size() > limit)
    ombmsg(msgs, kZvLevelNote, kFstMsgTooFewObsMore, static_cast<long long>(kept.size() - limit),
           static_cast<int>(limit));
}

}  // namespace omb
