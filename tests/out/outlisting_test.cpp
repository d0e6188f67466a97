// The model summary items and the program listing of a compiled program.
#include <string>

#include "stagefixture.h"

namespace {

using outtest::StageModel;

// A symbol list of the run options: {i32 count, symbols}.
struct RunList {
  int32_t count;
  // Fills the four bytes after the count, so that the pointer stands at offset 8 on a 64-bit
  // platform.
  int32_t pad;
  omb::ZvSymbol** items;
};

struct Entry {
  std::string label;
  int32_t value;
};

// Copies the entries into plain label and value pairs, checking on the way that each is an integer
// printed with "%d" in width 4. The value is read through a pointer, so the model must still be
// alive.
std::vector<Entry> summary(omb::OutItemList* list) {
  std::vector<Entry> out;
  auto* e = static_cast<omb::OutItemEntry*>(list->entries);
  for (int32_t k = 0; k < list->count; ++k) {
    EXPECT_EQ(e[k].type, omb::kOutEntryInt);
    EXPECT_STREQ(e[k].format, "%d");
    EXPECT_EQ(e[k].width, 4);
    out.push_back({e[k].label, *static_cast<int32_t*>(e[k].value)});
  }
  return out;
}

// Note lines as "level:text" or "level=value".
std::vector<std::string> notes(omb::OutItemList* list) {
  std::vector<std::string> out;
  auto* l = static_cast<omb::OutNoteLine*>(list->entries);
  for (int32_t k = 0; k < list->count; ++k) {
    // Text notes and number notes get different separators, ":" and "=", so a name can't be
    // mistaken for a value when the lines are compared.
    if (l[k].kind == omb::kOutNoteText) {
      out.push_back(std::to_string(l[k].level) + ":" + l[k].text);
    } else {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%llu=%g", static_cast<unsigned long long>(l[k].level), l[k].value);
      out.push_back(buf);
    }
  }
  return out;
}

// y and z are assigned, x is only read, and the lag of y gives the program a lag length of 1. The
// names are in lower case here but are listed in upper case.
constexpr const char* kProgram =
    "y = a + b*x;\n"
    "z = c * lag(y);\n";

// The run options receive pointers to the lists in this object, and the lists point to its arrays.
// It must therefore stay in place, neither moved nor destroyed, while the model uses them.
struct Lists {
  omb::ZvSymbol* vars[2];
  omb::ZvSymbol* exog[1];
  omb::ZvSymbol* parms[3];
  omb::ZvSymbol* held[1];
  RunList l1{}, l3{}, lp{}, lh{};
  void bind(StageModel& m, bool withparms) {
    vars[0] = m.sym("y");
    vars[1] = m.sym("z");
    exog[0] = m.sym("x");
    parms[0] = m.sym("a");
    parms[1] = m.sym("b");
    parms[2] = m.sym("c");
    // c is both a parameter and held, so the summary has to count 3 - 1 = 2 parameters.
    held[0] = m.sym("c");
    l1 = {2, 0, vars};
    l3 = {1, 0, exog};
    lp = {3, 0, parms};
    lh = {1, 0, held};
    m.run.modelvars = &l1;
    m.run.exoglist = &l3;
    if (withparms) m.run.parmlist = &lp;
    m.method.parmcountlist = &lh;
  }
};

TEST(ProgListTest, ModelSummaryCountsEachRole) {
  struct Case {
    const char* name;
    bool withparms;
    uint8_t details;
    std::vector<Entry> expect;
  };
  const auto t = [](uint32_t n) { return outtest::catalogue(n); };
  // Labels are compared by their catalogue text and entries by position, so the order matters too.
  // Without a parameter list the third entry of the first case disappears, and the details flag
  // adds one entry at the end.
  const Case cases[] = {
      {"parameters less the held ones, lag length",
       true,
       0,
       {{t(0x863fc95b), 2}, {t(0x863fc95d), 1}, {t(0x863fc95e), 2}, {t(0x863fc964), 2}, {t(0x863fc966), 1}}},
      {"no parameters: no parameter entry; details add the lag query",
       false,
       1,
       {{t(0x863fc95b), 2}, {t(0x863fc95d), 1}, {t(0x863fc964), 2}, {t(0x863fc966), 1}, {t(0x863fc967), 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StageModel m(kProgram);
    Lists lists;
    lists.bind(m, c.withparms);
    m.run.listflags[2] = c.details;
    EXPECT_EQ(omb::outproglist(&m.model), 0);
    omb::OutItemList* list = omb::outfinditem(&m.model, u"ModSummary", nullptr, -1);
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->title, t(0x863fc90c).c_str());
    EXPECT_STREQ(list->title2, t(0x863fc980).c_str());
    const auto got = summary(list);
    ASSERT_EQ(got.size(), c.expect.size());
    for (size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].label, c.expect[k].label) << k;
      EXPECT_EQ(got[k].value, c.expect[k].value) << k;
    }
    const auto lines = notes(omb::outfinditem(&m.model, u"ModVars", nullptr, -1));
    // The parameter section may stand under one of three headings. Any of them counts as present,
    // and none may appear when no parameter list was given.
    const bool parmsection = std::find(lines.begin(), lines.end(), "2:" + t(0x863fc90e)) != lines.end() ||
                             std::find(lines.begin(), lines.end(), "2:" + t(0x863fcb08)) != lines.end() ||
                             std::find(lines.begin(), lines.end(), "2:" + t(0x863fcb09)) != lines.end();
    EXPECT_EQ(parmsection, c.withparms);
  }
}

TEST(ProgListTest, ModVarsListsNamesAndTheProgramsValues) {
  StageModel m(kProgram);
  Lists lists;
  lists.bind(m, true);
  // A has an estimate and a standard error, B only an estimate, C nothing.
  omb::ZvValueRecord ra{1.5, 0.25, 0, 0, 0, {}};
  // The standard error is the standard missing value, so B gets a line for its estimate but none
  // at level 5.
  omb::ZvValueRecord rb{-2.0, outtest::missingcode(outtest::kStandard), 0, 0, 0, {}};
  // Values are registered under the address of the symbol. c gets no record, so only its name is
  // listed.
  m.prog->registervalue(m.prog, reinterpret_cast<uint64_t>(m.sym("a")), reinterpret_cast<uint64_t>(&ra));
  m.prog->registervalue(m.prog, reinterpret_cast<uint64_t>(m.sym("b")), reinterpret_cast<uint64_t>(&rb));
  ASSERT_EQ(omb::outproglist(&m.model), 0);
  omb::OutItemList* list = omb::outfinditem(&m.model, u"ModVars", nullptr, -1);
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->title, outtest::catalogue(0x863fc95b).c_str());
  const auto lines = notes(list);
  ASSERT_GE(lines.size(), 9u);
  // Level 2 is a section heading, 3 a symbol name, 4 an estimate and 5 a standard error. Lines
  // beyond this head are left to the checks that follow.
  const std::vector<std::string> head = {"1:",
                                         "2:" + outtest::catalogue(0x863fc90d),
                                         "3:Y",
                                         "3:Z",
                                         "2:" + outtest::catalogue(0x863fcb09),
                                         "3:A",
                                         "4=1.5",
                                         "5=0.25",
                                         "3:B",
                                         "4=-2",
                                         "3:C"};
  ASSERT_GE(lines.size(), head.size());
  for (size_t k = 0; k < head.size(); ++k) EXPECT_EQ(lines[k], head[k]) << k;
  // The program's exogenous symbols follow under one heading.
  const std::string marked = "2:" + outtest::catalogue(0x863fc997);
  const auto at = std::find(lines.begin(), lines.end(), marked);
  ASSERT_NE(at, lines.end());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), marked), 1);
  // The search starts at the heading, not at the top of the list, because Y also appears earlier
  // among the model variables and would be found there.
  EXPECT_NE(std::find(at, lines.end(), "3:X"), lines.end());
  EXPECT_EQ(std::find(at, lines.end(), "3:Y"), lines.end());  // assigned: not exogenous
}

TEST(ProgListTest, ListingRowsAreCutAndNoSummaryMeansNothing) {
  // The line grows to 5 + 90 * 4 + 1 = 366 characters, well over the 259 that a listing row keeps.
  std::string longline = "w = 1";
  for (int k = 0; k < 90; ++k) longline += " + 1";
  longline += ";";
  ASSERT_GT(longline.size(), 300u);
  const std::string source = std::string(kProgram) + longline + "\n";
  struct Case {
    const char* name;
    uint8_t listing, nosummary;
    bool errorflag;
    bool items, table;
    int64_t status;
  };
  // The summary switch wins over the listing request: with it set, neither items nor table appear,
  // and the status is still 0. With the error flag up the items are built all the same, but the
  // table is not, and the status is 1.
  const Case cases[] = {
      {"listing asked", 1, 0, false, true, true, 0},
      {"no listing", 0, 0, false, true, false, 0},
      {"no summary", 1, 1, false, false, false, 0},
      {"error flag up", 1, 0, true, true, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StageModel m(source);
    Lists lists;
    lists.bind(m, true);
    m.run.listflags[0] = c.listing;
    m.run.listflags[1] = c.nosummary;
    if (c.errorflag) m.errorflag = 1;
    EXPECT_EQ(omb::outproglist(&m.model), c.status);
    EXPECT_EQ(omb::outfinditem(&m.model, u"ModSummary", nullptr, -1) != nullptr, c.items);
    EXPECT_EQ(omb::outfinditem(&m.model, u"ModVars", nullptr, -1) != nullptr, c.items);
    const auto tables = m.tables();
    // The key is made of table name, stage and number. The listing belongs to no stage, hence the
    // two blanks in a row before -1.
    ASSERT_EQ(tables.count("ProgList  -1"), c.table ? 1u : 0u);
    if (!c.table) continue;
    const outtest::CsvTable& t = tables.at("ProgList  -1");
    EXPECT_EQ(t.columns, std::vector<std::string>{"Source"});
    // One row for each source line: two from kProgram and the long one, which comes last and is
    // cut.
    ASSERT_EQ(t.rows.size(), 3u);
    EXPECT_EQ(t.cell(0, "Source"), "y = a + b*x;");
    EXPECT_EQ(t.cell(2, "Source"), longline.substr(0, 259));
    EXPECT_NE(m.text().find("Listing of Compiled Program Code"), std::string::npos);
  }
}

}  // namespace
