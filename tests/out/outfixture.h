// A model context with what the output layer reads: the instance's table
// sibling (the host's own, or none), a scripted balanced-tree service, the
// transcoder and locale, the model's pool and message object, run options.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "frame/frame.h"
#include "hostrt.h"
#include "out/out.h"
#include "zvgrun.h"

namespace outtest {

// A missing value with the given code byte: top 16 bits all ones.
inline double missingcode(unsigned code) {
  return std::bit_cast<double>(0xFFFF000000000000ull | (static_cast<uint64_t>(code) << 40));
}
inline constexpr unsigned kStandard = 0xD1;
inline constexpr unsigned kUnderscore = 0xD2;
inline unsigned letter(char ch) { return 0xBE - static_cast<unsigned>(ch - 'A'); }

// The tree object the scripted service makes: the record at word 3, insert
// at word 6, find at word 7.
struct FakeTree {
  void* head[3] = {};
  omb::OmbTreeRec rec{nullptr, 16, nullptr};
  void* insert = nullptr;
  void* find = nullptr;
};
static_assert(offsetof(FakeTree, rec) == 24);
static_assert(offsetof(FakeTree, insert) == 48);
static_assert(offsetof(FakeTree, find) == 56);

struct FakeTreeService {
  omb::ZvTreeService pub{};
  omb::ZvTreeDesc desc{};
  FakeTree tree;
  int made = 0;
};

inline omb::ZvTree* newtree(omb::ZvTreeService* service, const omb::ZvTreeDesc* desc, uint64_t, uint64_t) {
  auto* s = reinterpret_cast<FakeTreeService*>(service);
  s->desc = *desc;
  s->tree.rec.keyoff = static_cast<int32_t>(desc->keyoff);
  s->tree.insert = reinterpret_cast<void*>(desc->ops->insert);
  s->tree.find = reinterpret_cast<void*>(desc->ops->find);
  ++s->made;
  return reinterpret_cast<omb::ZvTree*>(&s->tree);
}

struct OutModel {
  omb::ZvHost* host = ombhost::hosttable();
  omb::OmbInstance inst{};
  int64_t errorflag = 0;
  uint32_t mode = 1;
  omb::OmbRunOptions run{};
  omb::OmbModel model{};
  omb::ZvTableService* grun = nullptr;
  omb::ZvTranscoder* transcoder = nullptr;
  bool owntranscoder = false;
  omb::ZvLocale* locale = nullptr;
  FakeTreeService trees;

  explicit OutModel(bool tables = true, bool treeservice = true) {
    omb::ombsethost(host);
    const uint64_t pooldesc[3] = {};
    model.pool = omb::zvnewpool(host, pooldesc, nullptr, nullptr);
    unsigned char msgdesc[88] = {};
    const uint32_t flags = 0x10000;
    std::memcpy(msgdesc + 16, &flags, sizeof flags);
    model.msgs = omb::zvnewmessages(host, msgdesc);
    omb::ZvCharServices* cs = host->charservices;
    transcoder = cs->cachedtranscoder;
    if (transcoder == nullptr) {
      omb::zvnewtranscoder(cs, u"ZVChar", 6, u"XUR", 3, &transcoder);
      owntranscoder = true;
    }
    locale = omb::zvnewlocale(cs, u"en_US", 5);
    trees.pub.newtree = &newtree;
    if (treeservice) inst.zvomak = &trees.pub;
    if (tables) grun = omb::zvloadservice<omb::ZvTableService>(host, u"zvgrun", 6);
    inst.zvgrun = grun;
    inst.transcoder = transcoder;
    inst.locale = locale;
    run.errorflag = &errorflag;
    run.runmode = &mode;
    model.instance = &inst;
    model.runopts = &run;
    omb::outinit(&model);
  }
  ~OutModel() {
    // A channel still open is closed without output.
    if (model.tablechan != nullptr) close();
    if (grun != nullptr) omb::zvrelease(grun);
    if (locale != nullptr) omb::zvrelease(locale);
    if (owntranscoder && transcoder != nullptr) omb::zvrelease(transcoder);
    omb::zvrelease(static_cast<omb::ZvMessages*>(model.msgs));
    omb::zvrelease(static_cast<omb::ZvPool*>(model.pool));
  }
  OutModel(const OutModel&) = delete;
  OutModel& operator=(const OutModel&) = delete;

  // Closes the channel and returns what it rendered in `format`.
  std::string close(ombhost::TableFormat format = ombhost::TableFormat::kText) {
    std::string rendered;
    ombhost::tablessetoutput(format, [&](std::string_view text) { rendered.append(text); });
    omb::outchannelclose(&model);
    ombhost::tablessetoutput(ombhost::TableFormat::kText, nullptr);
    return rendered;
  }
  std::string render(ombhost::TableFormat format) {
    return ombhost::tablesrender(static_cast<omb::ZvTableChannel*>(model.tablechan), format);
  }
};

// The catalogue's text of a message, UTF-8 (empty when it has none).
inline std::string catalogue(uint32_t number) {
  auto text = ombhost::hostcataloguetext(number);
  return text ? ombhost::hostutf8(*text) : std::string();
}

}  // namespace outtest
