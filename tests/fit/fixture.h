// A model with one thread context on the process host, for the estimation
// engine's tests: pool, message object, option records and sub-tasks.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "fit/fit.h"
#include "frame/model.h"
#include "frame/modelsvc.h"
#include "run/run.h"
#include "hostrt.h"
#include "opt/opt.h"
#include "omb_model.h"
#include "omb_options.h"
#include "zvprogram.h"

namespace fittest {

// The records are members that point at one another: run at mode and errorflag, model at run,
// method and layout, ctx at model and the two vectors. A copy would still point into its source,
// which is why copying is deleted. Tests read errorflag here after a call, since the engine
// reaches it through run.errorflag.
struct FitModel {
  uint32_t mode = 1;
  int64_t errorflag = 0;
  omb::OmbRunOptions run{};
  omb::OmbMethodOptions method{};
  omb::OmbTaskLayout layout{};
  omb::OmbFitCounts fit{};
  omb::OmbModel model{};
  omb::OmbThreadCtx ctx{};
  std::vector<omb::OmbSubTask> subs;
  std::vector<omb::FitThreadAcc> accs;

  explicit FitModel(uint32_t nsub = 2) {
    omb::ZvHost* host = ombhost::hosttable();
    omb::ombsethost(host);
    ombhost::hostclearmessagerecords();
    const uint64_t desc[3] = {};
    model.pool = omb::zvnewpool(host, desc, nullptr, nullptr);
    const uint64_t mdesc[11] = {0, 0, 0x10000};
    model.msgs = omb::zvnewmessages(host, mdesc);
    run.runmode = &mode;
    run.errorflag = &errorflag;
    model.runopts = &run;
    model.methodopts = &method;
    model.runsvc = omb::ombrunservices();
    // The sub-task count is held in three places that must agree: here, in the size of subs, and
    // in ctx.subcount.
    fit = {0, 0, 1, 1, 1, nsub};
    layout.counts = &fit;
    model.layout = &layout;
    // Both vectors get their final size before ctx takes their data pointers. Growing either one
    // later could move its elements and leave ctx.subtasks or ctx.accs dangling.
    subs.resize(nsub);
    accs.resize(1);
    ctx.model = ctx.model2 = &model;
    ctx.subcount = static_cast<int32_t>(nsub);
    ctx.subtasks = subs.data();
    ctx.accs = accs.data();
    ctx.pool = model.pool;
    model.ctxs = &ctx;
    for (uint32_t j = 0; j < nsub; ++j) {
      subs[j].ctx = &ctx;
      subs[j].taskid = j;
    }
    accs[0].ctx = &ctx;
  }
  ~FitModel() {
    // The optimizer's own pool, made by a context set-up that no run finish
    // released.
    if (ctx.optpool != nullptr) omb::optpooldel(static_cast<omb::OptPool*>(ctx.optpool));
    // Released in reverse order of creation: the message object first, then the pool that was made
    // before it.
    omb::zvrelease(static_cast<omb::ZvMessages*>(model.msgs));
    omb::zvrelease(static_cast<omb::ZvPool*>(model.pool));
  }
  FitModel(const FitModel&) = delete;
  FitModel& operator=(const FitModel&) = delete;

  std::vector<ombhost::MessageRecord> messages() const {
    return ombhost::hostmessagerecords(static_cast<omb::ZvMessages*>(model.msgs));
  }
  // Adds one for each record whose number matches, so a message that never came gives 0.
  int count(uint32_t number) const {
    int n = 0;
    for (const auto& r : messages()) n += r.number == number;
    return n;
  }
};

// Symbols made by hand for the layout tests: stable addresses, own names.
struct Symbols {
  // A deque keeps existing elements in place when one is added at the end, so returned pointers
  // and the name pointers inside the symbols stay valid. A vector would move them as it grew.
  std::deque<omb::ZvSymbol> syms;
  std::deque<std::string> names;
  omb::ZvSymbol* make(const std::string& name, char cls = omb::kSymVariable, int32_t index = 0) {
    names.push_back(name);
    omb::ZvSymbol s{};
    // Points at the stored copy, because the caller's string may be a temporary.
    s.name = names.back().data();
    s.namelen = static_cast<uint16_t>(name.size());
    s.cls = cls;
    s.scratch12 = index;
    syms.push_back(s);
    return &syms.back();
  }
};

}  // namespace fittest
