// The set of key values already seen, column registration and the column
// list, and the BY and key columns of an output data set.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "datamodel.h"

namespace {

using datatest::DataModel;
using datatest::Desc;

constexpr uint32_t kRepeated = 0x863fcc09u;

// The descriptor points at this object's own keys and vars, so a copy would still refer to the
// original; use it in place.
struct SeenDesc : Desc {
  omb::OmbKeyList keys{};
  omb::OmbDataVar* vars[2] = {};
  explicit SeenDesc(DataModel& m) {
    // Registration order fixes the layout: ID takes bytes 0 to 3 and T bytes 4 to 11, which is
    // what Rec builds and the length check of 12 confirms.
    vars[0] = omb::ombregname(&m.model, &d, "ID", 0, nullptr, 'c', 4);
    vars[1] = omb::ombregname(&m.model, &d, "T", 0, nullptr, 'n', 8);
    keys.count = 2;
    keys.vars = vars;
    d.keys = &keys;
    d.name = "PANEL";
  }
};

struct Rec {
  // A plain byte array, since a struct of four characters and a double would normally be padded to
  // 16 bytes. memcpy also copes with the double at offset 4, where it need not be aligned.
  uint8_t bytes[12];
  Rec(const char id[4], double t) {
    std::memcpy(bytes, id, 4);
    std::memcpy(bytes + 4, &t, 8);
  }
};

TEST(SeenKeysTest, RepeatsAreReportedOncePerSet) {
  DataModel m;
  SeenDesc s(m);
  ASSERT_EQ(s.d.reclen, 12);
  const Rec a("A   ", 1), b("B   ", 1), a2("A   ", 2), alower("a   ", 1), amiss("A   ", datatest::missing(0xD1));
  struct Step {
    const char* what;
    const Rec* lookup;
    const Rec* store;  // null: store flag 0
    bool release;      // slot 13 before the call
    int messages;      // total so far
    bool error;
    int32_t repeats;
  };
  // The steps share one descriptor, so their order counts: step 7 finds the A stored in step 6.
  // Storing comes before the look-up within a call, hence the hit in step 1. Once a set has
  // reported a repeat it stays silent, and a release lets the next set report again, so messages
  // is a running total while error is for the one call.
  const Step steps[] = {
      {"stored and looked up in one call is found", &a, &a, false, 1, true, 1},
      {"a second repeat is silent", &a, nullptr, false, 1, false, 1},
      {"after release: another key is not found", &b, &a, true, 1, false, 0},
      {"the stored key is found and reported again", &a, nullptr, false, 2, true, 1},
      {"release, then a look-up without a set does nothing", &a, nullptr, true, 2, false, 0},
      {"other value of the second key field", &a2, &a, false, 2, false, 0},
      {"character fields compare without case", &alower, nullptr, false, 3, true, 1},
      {"a missing numeric key field matches", &amiss, &a, true, 4, true, 1},
  };
  for (const Step& k : steps) {
    SCOPED_TRACE(k.what);
    if (k.release) {
      omb::ombkeyseenfree(&m.model, &s.d);
      EXPECT_EQ(s.d.seen, nullptr);
      EXPECT_EQ(s.d.seenpool, nullptr);
      EXPECT_EQ(s.d.repeats, 0);
    }
    omb::ombclearerror(m.model.runopts);
    omb::ombkeyseen(&m.model, &s.d, k.lookup->bytes, k.store != nullptr ? k.store->bytes : nullptr,
                    k.store != nullptr ? 1 : 0);
    EXPECT_EQ(m.count(kRepeated), k.messages);
    EXPECT_EQ(omb::ombtesterror(m.model.runopts) != 0, k.error);
    EXPECT_EQ(s.d.repeats, k.repeats);
  }
  // The message names the data set.
  const auto recs = ombhost::hostmessagerecords(static_cast<omb::ZvMessages*>(m.model.msgs));
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back().level, omb::kZvLevelError);
  ASSERT_FALSE(recs.back().inserts.empty());
  EXPECT_EQ(recs.back().inserts[0], "PANEL");
  omb::ombkeyseenfree(&m.model, &s.d);
}

TEST(SeenKeysTest, WithoutKeyFieldsNothingHappens) {
  DataModel m;
  SeenDesc s(m);
  const Rec a("A   ", 1);
  for (int count : {-1, 0}) {
    s.keys.count = count;
    // Storing and looking up the same record would report a repeat at the first call if there were
    // key fields, as the first step of the test above shows.
    omb::ombkeyseen(&m.model, &s.d, a.bytes, a.bytes, 1);
    omb::ombkeyseen(&m.model, &s.d, a.bytes, a.bytes, 1);
    EXPECT_EQ(s.d.seen, nullptr);
    EXPECT_EQ(m.count(kRepeated), 0);
  }
  s.d.keys = nullptr;
  omb::ombkeyseen(&m.model, &s.d, a.bytes, a.bytes, 1);
  EXPECT_EQ(s.d.seen, nullptr);
  EXPECT_EQ(omb::ombtesterror(m.model.runopts), 0);
}

TEST(ColumnTest, RegistrationAndKeyOrder) {
  DataModel m;
  Desc out;
  void* addrs1[2] = {};
  void* addrs2[2] = {};
  struct Case {
    const char* what;
    const char* name;
    uint8_t type;
    int32_t width;
    void** addrs;
    int32_t offset, reclen, width_after;
    bool error;
  };
  // Rows build on one another in out. NAME gets bytes 8 to 19 and B starts at 20, so narrowing
  // NAME to 6 moves nothing, whereas a width of 16 would reach byte 23 and overlap B.
  const Case cases[] = {
      {"new column at the row's end", "Y", 'n', 8, addrs1, 0, 8, 8, false},
      {"second column", "NAME", 'r', 12, addrs1, 8, 20, 12, false},
      {"third column", "B", 'n', 8, addrs1, 20, 28, 8, false},
      {"existing name, narrower: keeps its offset and the row", "NAME", 'c', 6, addrs2, 8, 28, 6, false},
      {"existing name, wider than its room: refused", "NAME", 'c', 16, addrs1, 8, 28, 6, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    omb::ombclearerror(m.model.runopts);
    omb::OmbDataVar* v = omb::ombregname(&m.model, &out.d, k.name, 2, k.addrs, k.type, k.width);
    // A refused registration still returns the existing column, with its old width, so callers
    // learn of the failure from the error flag and not from a null pointer.
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->offset, k.offset);
    EXPECT_EQ(out.d.reclen, k.reclen);
    EXPECT_EQ(v->width, k.width_after);
    EXPECT_EQ(omb::ombtesterror(m.model.runopts) != 0, k.error);
    if (!k.error) {
      EXPECT_EQ(v->type, k.type);
      EXPECT_EQ(v->addrs, k.addrs);
    }
    EXPECT_EQ(v->tag, 0xFFFFFFFFu);
  }
  // The alternative name wins when given and not empty.
  omb::ombregnamealt(&m.model, &out.d, "Z", 1, addrs1, 'n', 8, "");
  omb::ombregnamealt(&m.model, &out.d, "Q", 1, addrs1, 'n', 8, "ALT");
  EXPECT_NE(omb::ombdsfindvar(&out.d, "Z", 1), nullptr);
  EXPECT_NE(omb::ombdsfindvar(&out.d, "ALT", 3), nullptr);
  EXPECT_EQ(omb::ombdsfindvar(&out.d, "Q", 1), nullptr);
  // The list is in name order, not in order of registration, and NAME stands in it once in spite
  // of three registrations.
  omb::ombcollist(&m.model, &out.d);
  std::vector<std::string> names;
  for (const omb::OmbColNode* c = out.d.colhead; c != nullptr; c = c->next)
    names.emplace_back(c->var->name, static_cast<size_t>(c->var->namelen));
  EXPECT_EQ(names, (std::vector<std::string>{"ALT", "B", "NAME", "Y", "Z"}));
  EXPECT_EQ(out.d.coltail->next, nullptr);
}

// A main description with BY variables REGION ('c', 6) and YEAR ('n') and
// two parts, and an output description of three writer entries.
TEST(ColumnTest, ByAndKeyColumnsOfAnOutputDataSet) {
  struct Case {
    const char* what;
    bool bylist;
    int by;  // BY variables in the main list
    int keys;
    int32_t reclen;
    int32_t groupoff;
  };
  // With two BY variables the row is _TYPE_ at 0, REGION at 8, YEAR at 14 and the group number at
  // 22, 30 bytes in all. A groupoff of 0 means no group number, since _TYPE_ already holds offset
  // 0.
  const Case cases[] = {
      {"two BY variables: columns and a group number at the row's end", true, 2, 0, 8 + 6 + 8 + 8, 22},
      {"no BY variables: no column, no group number", true, 0, 0, 8, 0},
      {"no BY list at all", false, 0, 0, 8, 0},
      {"key columns carry no group number", true, 0, 1, 8 + 8, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    DataModel m;
    m.solve.count0 = 3;  // three tasks
    Desc main;
    omb::OmbDataVar* region = omb::ombregname(&m.model, &main.d, "REGION", 0, nullptr, 'c', 6);
    omb::OmbDataVar* year = omb::ombregname(&m.model, &main.d, "YEAR", 0, nullptr, 'n', 8);
    omb::OmbDataVar* byvars[2] = {region, year};
    omb::OmbByList by{k.by, 0, byvars, 14, 0};
    // byvars + 1 makes YEAR the one key variable, even in the case that has no BY variables.
    omb::OmbKeyList keys{k.keys, 0, byvars + 1, 0, 0};
    if (k.bylist) main.d.by = &by;
    if (k.keys > 0) main.d.keys = &keys;
    main.d.nparts = 2;
    uint8_t bufs[2][24] = {};
    omb::OmbObsCursor curs[2] = {};
    for (int j = 0; j < 2; ++j) curs[j].curbuf = bufs[j];
    main.d.cursors = curs;
    // ombaddgrpcols and ombaddkeycols are handed just the model and the output descriptor and find
    // the main one through this slot, so it is set first.
    m.descs[omb::kDescMain] = &main.d;

    Desc out;
    out.d.nparts = 3;
    omb::ombregname(&m.model, &out.d, "_TYPE_", 0, nullptr, 'r', 8);
    omb::ombaddgrpcols(&m.model, &out.d);
    if (k.keys > 0) omb::ombaddkeycols(&m.model, &out.d);
    // The output gets a BY list even when the main description has none; its count is then 0.
    ASSERT_NE(out.d.by, nullptr);
    EXPECT_EQ(out.d.by->count, k.by);
    EXPECT_EQ(out.d.by->groupoff, k.groupoff);
    EXPECT_EQ(out.d.reclen, k.reclen);
    if (k.by == 2) {
      const omb::OmbDataVar* r = omb::ombdsfindvar(&out.d, "REGION", 6);
      const omb::OmbDataVar* y = omb::ombdsfindvar(&out.d, "YEAR", 4);
      ASSERT_NE(r, nullptr);
      ASSERT_NE(y, nullptr);
      // The character column is of type 'c' in the main description but 'r' in the output; the
      // numeric type carries over.
      EXPECT_EQ(r->type, 'r');
      EXPECT_EQ(r->width, 6);
      EXPECT_EQ(y->type, 'n');
      EXPECT_EQ(out.d.by->vars[0], r);
      // One address per part of the main description (two), in its current records.
      EXPECT_EQ(r->addrs[0], bufs[0] + region->offset);
      EXPECT_EQ(r->addrs[1], bufs[1] + region->offset);
      EXPECT_EQ(y->addrs[1], bufs[1] + year->offset);
    }
    if (k.keys > 0) {
      ASSERT_NE(out.d.keys, nullptr);
      EXPECT_EQ(out.d.keys->count, 1);
      const omb::OmbDataVar* y = omb::ombdsfindvar(&out.d, "YEAR", 4);
      ASSERT_NE(y, nullptr);
      EXPECT_EQ(out.d.keys->vars[0], y);
      EXPECT_EQ(y->addrs[0], bufs[0] + year->offset);
    }
  }
}

}  // namespace
