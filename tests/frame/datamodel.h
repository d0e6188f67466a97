// A model context for the data tests: host pool and message object, run
// options with an error flag, a task layout, the instance's tree service and
// a table of data descriptions.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "omb_frame.h"
#include "frame/data.h"
#include "frame/model.h"
#include "frame/modelsvc.h"
#include "hostdata.h"
#include "hostrt.h"

namespace datatest {

struct DataModel {
  uint32_t mode;
  int64_t errorflag = 0;
  omb::OmbRunOptions run{};
  omb::OmbMethodOptions method{};
  omb::OmbTaskLayout layout{};
  omb::OmbSolveCounts solve{};
  omb::OmbFitCounts fit{};
  omb::OmbInstance instance{};
  void* descs[omb::kDescTableWords] = {};
  omb::OmbModel model{};

  explicit DataModel(uint32_t m = 2) : mode(m) {
    omb::ombsethost(ombhost::hosttable());
    ombhost::hostrecordmessages(true);
    const uint64_t pooldesc[3] = {};
    model.pool = omb::zvnewpool(ombhost::hosttable(), pooldesc, nullptr, nullptr);
    const uint64_t msgdesc[11] = {};
    model.msgs = omb::zvnewmessages(ombhost::hosttable(), msgdesc);
    run.runmode = &mode;
    run.errorflag = &errorflag;
    model.runopts = &run;
    model.methodopts = &method;
    model.layout = &layout;
    model.datadescs = descs;
    instance.zvomak = ombhost::treeservice();
    model.instance = &instance;
    layout.counts = m == 1 ? static_cast<void*>(&fit) : static_cast<void*>(&solve);
    solve.count0 = 1;
    solve.count1 = 1;
  }
  ~DataModel() {
    omb::zvrelease(static_cast<omb::ZvMessages*>(model.msgs));
    omb::zvrelease(static_cast<omb::ZvPool*>(model.pool));
  }
  // Messages this model's object issued with the given number.
  int count(uint32_t number) const {
    int n = 0;
    for (const auto& r : ombhost::hostmessagerecords(static_cast<omb::ZvMessages*>(model.msgs)))
      n += r.number == number ? 1 : 0;
    return n;
  }
};

// A hand-made description whose variables live in a variable set.
struct Desc {
  omb::OmbDataDesc d{};
  std::vector<omb::OmbObsCursor> cursors;
  Desc() { d.vars = ombhost::newvarset(); d.obsoff = -1; d.fieldoff = -1; d.nexttaskoff = -1; }
  ~Desc() { d.vars->release(d.vars); }
  Desc(const Desc&) = delete;
  Desc& operator=(const Desc&) = delete;
};

inline double missing(uint64_t code) {
  const uint64_t bits = 0xFFFF000000000000u | (code << 40);
  double v;
  std::memcpy(&v, &bits, 8);
  return v;
}
inline uint64_t bitsof(double v) {
  uint64_t b;
  std::memcpy(&b, &v, 8);
  return b;
}

// A scratch directory removed at the end.
struct Scratch {
  std::filesystem::path dir;
  Scratch() {
    char tmpl[] = "/tmp/ombdataXXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~Scratch() { std::filesystem::remove_all(dir); }
  std::string file(const std::string& name, const std::string& text) const {
    const std::filesystem::path p = dir / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

}  // namespace datatest
