// Diagnostics of an estimation stage: whether the calling worker used enough
// observations for the estimation to mean anything.

#include <charconv>
#include <cstring>
#include <string>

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

// The BY values of the context's current group as "NAME=value ...", read
// from the last observation its task read (as the output data sets take
// them); empty without BY variables.  A number is written in its shortest
// form that reads back the same, a missing one as "."; a text without its
// trailing blanks.
std::string groupvalues(const OmbThreadCtx* ctx) {
  const OmbModel* model = ctx->model;
  if (model->datadescs == nullptr || ctx->subtasks == nullptr) return {};
  const auto* main = static_cast<const OmbDataDesc*>(model->datadescs[kDescMain]);
  if (main == nullptr || main->by == nullptr || main->by->count < 1 || main->cursors == nullptr) return {};
  const uint32_t task = ctx->subtasks[0].taskid;
  if (static_cast<int64_t>(task) >= main->nparts) return {};
  const OmbObsCursor& cur = main->cursors[task];
  if (ombcurpos(&cur) <= 0 || cur.prevbuf == nullptr) return {};
  std::string text;
  for (int32_t i = 0; i < main->by->count; ++i) {
    const OmbDataVar* var = main->by->vars[i];
    if (var == nullptr) continue;
    if (!text.empty()) text += ' ';
    text.append(var->name, static_cast<size_t>(var->namelen));
    text += '=';
    const uint8_t* field = cur.prevbuf + var->offset;
    if (var->type == 'n') {
      double value = 0.0;
      std::memcpy(&value, field, sizeof value);
      if (ombismissing(value)) {
        text += '.';
        continue;
      }
      char digits[32];
      const std::to_chars_result r = std::to_chars(digits, digits + sizeof digits, value);
      text.append(digits, r.ptr);
      continue;
    }
    size_t width = static_cast<size_t>(var->width > 0 ? var->width : 0);
    while (width > 0 && (field[width - 1] == ' ' || field[width - 1] == '\0')) --width;
    text.append(reinterpret_cast<const char*>(field), width);
  }
  return text;
}
}  // namespace

int32_t fstnobscheck(OmbThreadCtx* ctx) {
  OmbModel* model = ctx->model;
  const int64_t used = fitnused(ctx->accs + ombthreadindex(model));
  if (used >= ctx->minobs) return 0;
  auto* msgs = static_cast<ZvMessages*>(model->msgs);
  // Under BY the message names the group it is about: the groups run on
  // several threads, and their messages come in no fixed order.
  if (const std::string group = groupvalues(ctx); !group.empty()) {
    ombmsg(msgs, kZvLevelError, kFstMsgTooFewObsGroup, static_cast<long long>(used), group.c_str(),
           static_cast<long long>(ctx->minobs));
    return 1;
  }
  ombmsg(msgs, kZvLevelError, kFstMsgTooFewObs, static_cast<long long>(used), static_cast<long long>(ctx->minobs));
  return 1;
}

}  // namespace omb
