// The optimizers' typed access to a real compiled program: look-ups by name,
// values through the main instance, numbered temporaries, constants, labels,
// type letters, lists and parameter marks; and every failure path.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "compiler/harness.h"
#include "opt/opt.h"
#include "opt/optsvc.h"  // compiled here so that its layout checks run in every build

using kelpixtest::Prog;
using omb::OptProgram;
using omb::ZvSymbol;

namespace {

TEST(OptProgram, FindsSymbolsByNameAndTellsConstants) {
  Prog prog("PARMS a 1.5 b 2; y = a * x + b;");
  ASSERT_TRUE(prog.ok()) << prog.errors();
  const OptProgram w(prog.p());
  struct Case {
    const char* name;
    bool found;
    bool literal;
  };
  const Case cases[] = {{"A", true, false}, {"a", true, false},  {"Y", true, false},    {"PRED.Y", true, false},
                        {"1", true, true},  {"0", true, true},   {"NOPE", false, false}, {"", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZvSymbol* s = w.find(c.name);
    ASSERT_EQ(s != nullptr, c.found);
    EXPECT_EQ(w.constant(c.name) != nullptr, c.literal);
    if (s != nullptr) {
      // the canonical spelling is upper case and matches the look-up
      std::string upper(c.name);
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      EXPECT_EQ(OptProgram::name(s), upper);
      EXPECT_EQ(w.typeletter(s), omb::kSymNumeric);
      EXPECT_FALSE(w.isinequality(s));
    }
  }
}

TEST(OptProgram, ValuesGoThroughTheMainInstance) {
  Prog prog("PARMS a 1.5 b 2; y = a * x + b;", 2);
  ASSERT_TRUE(prog.ok()) << prog.errors();
  const OptProgram w(prog.p());
  ASSERT_EQ(w.valuecontext(), prog.inst(0));
  ZvSymbol* a = w.find("A");
  double v = 0;
  ASSERT_TRUE(w.readvalue(a, &v));
  EXPECT_EQ(v, 1.5);
  // the address is the main instance's and stays put
  double* addr = w.valueaddress(a);
  EXPECT_EQ(addr, prog.addr("A", 0));
  EXPECT_EQ(w.valueaddress(a), addr);
  EXPECT_EQ(w.valueaddress(a, prog.inst(1)), prog.addr("A", 1));
  EXPECT_NE(w.valueaddress(a, prog.inst(1)), addr);
  // a stored value is what the next execution uses
  ASSERT_TRUE(w.storevalue(a, 3.0));
  EXPECT_EQ(prog.get("A"), 3.0);
  ASSERT_EQ(prog.obs({{"X", 2.0}}), omb::kExecContinue);
  ASSERT_TRUE(w.readvalue(w.find("Y"), &v));
  EXPECT_EQ(v, 3.0 * 2.0 + 2.0);
  // the other instance was not touched
  EXPECT_EQ(prog.get("A", 1), 1.5);
}

TEST(OptProgram, NumberedTemporariesAreMadeOnceAndFoundAgain) {
  Prog prog("PARMS a 1; y = a * x;");
  ASSERT_TRUE(prog.ok()) << prog.errors();
  const OptProgram w(prog.p());
  struct Case {
    const char* prefix;
    int64_t number;
    int32_t digits;
    const char* expect;  // null when the name cannot be made
  };
  const Case cases[] = {{"Proj", 0, 1, "Proj0"},         {"Proj", 12, 3, "Proj012"},  {"Bound", 7, 1, "Bound7"},
                        {"Bound", 12345, 1, "Bound12345"}, {"Bound", 123456, 1, nullptr}, {"Proj", -1, 1, nullptr},
                        {"ElevenChars", 1, 1, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + " " + std::to_string(c.number));
    char buf[omb::kOptTempNameMax + 1];
    std::memset(buf, 'x', sizeof buf);
    const int32_t len = w.tempname(buf, c.prefix, c.number, c.digits);
    ZvSymbol* s = w.tempsymbol(c.prefix, c.number, c.digits);
    if (c.expect == nullptr) {
      EXPECT_EQ(len, -1);
      EXPECT_STREQ(buf, "");
      EXPECT_EQ(s, nullptr);
      continue;
    }
    EXPECT_EQ(len, static_cast<int32_t>(std::strlen(c.expect)));
    EXPECT_STREQ(buf, c.expect);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(OptProgram::name(s), c.expect);
    EXPECT_EQ(s->cls, omb::kSymTemporary);
    EXPECT_EQ(w.typeletter(s), omb::kSymNumeric);
    EXPECT_EQ(w.find(c.expect), s);
    EXPECT_EQ(w.tempsymbol(c.prefix, c.number, c.digits), s);
    // a temporary has a value slot of its own that can be written and read
    ASSERT_TRUE(w.storevalue(s, 0.25 * static_cast<double>(c.number)));
    double v = -1;
    ASSERT_TRUE(w.readvalue(s, &v));
    EXPECT_EQ(v, 0.25 * static_cast<double>(c.number));
  }
  // symbol() finds an existing variable instead of making a new one
  EXPECT_EQ(w.symbol("Y"), w.find("Y"));
}

TEST(OptProgram, BoundCoefficientConstantsAreFoundOrMade) {
  Prog prog("PARMS a 1; y = a * x + 1;");
  ASSERT_TRUE(prog.ok()) << prog.errors();
  const OptProgram w(prog.p());
  struct Case {
    const char* name;
    double value;
  };
  for (const Case& c : {Case{"1", 1.0}, Case{"-1", -1.0}}) {
    SCOPED_TRACE(c.name);
    ZvSymbol* s = w.constantfor(c.name, c.value);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(OptProgram::isliteral(s));
    EXPECT_EQ(w.constant(c.name), s);
    EXPECT_EQ(w.constantfor(c.name, c.value), s);
    double v = 0;
    ASSERT_TRUE(w.readvalue(s, &v));
    EXPECT_EQ(v, c.value);
    // a constant holds its value in every instance
    EXPECT_EQ(*w.valueaddress(s, prog.inst(0)), c.value);
  }
  // a variable is not a constant even when its name is asked for
  EXPECT_EQ(w.constant("Y"), nullptr);
  EXPECT_EQ(w.makeconstant("", 2.0), nullptr);
}

TEST(OptProgram, LabelsTypeLettersListsAndParameterMarks) {
  Prog prog("PARMS a 1 b 2 c 3; y = a * x + b + c;");
  ASSERT_TRUE(prog.ok()) << prog.errors();
  omb::ZvProgram* p = prog.p();
  const OptProgram w(p);
  ZvSymbol* ineq = p->create(p, "Restr1", 6, omb::kSymTemporary, omb::kSymInequality);
  ASSERT_NE(ineq, nullptr);
  EXPECT_TRUE(w.isinequality(ineq));
  EXPECT_FALSE(w.isinequality(w.find("A")));
  EXPECT_TRUE(w.label(ineq, "A + B <= 4"));

  omb::ZvSymList list{};
  p->initlist(p, &list, 1);
  const std::vector<std::string> order = {"C", "A", "B", "A"};
  for (const std::string& n : order) ASSERT_TRUE(w.append(&list, w.find(n))) << n;
  ASSERT_EQ(list.count, order.size());
  for (size_t k = 0; k < order.size(); ++k) EXPECT_EQ(OptProgram::name(list.items[k]), order[k]);
  EXPECT_FALSE(w.append(&list, nullptr));
  EXPECT_FALSE(w.append(nullptr, w.find("A")));
  EXPECT_EQ(list.count, order.size());

  // parameter marks: index into the index word, mark into byte 28, nothing else changed
  const char* parms[] = {"A", "B", "C"};
  for (int32_t i = 0; i < 3; ++i) {
    ZvSymbol* s = w.find(parms[i]);
    const uint8_t before = s->flags[omb::kOptParmFlagByte];
    ZvSymbol copy = *s;
    OptProgram::markparameter(s, i);
    EXPECT_TRUE(OptProgram::isparameter(s));
    EXPECT_EQ(OptProgram::parameterindex(s), i);
    EXPECT_EQ(s->flags[omb::kOptParmFlagByte], before | omb::kOptParmFlag);
    // the host reads the mark at byte 28 (bit 0x80) and the index at byte 12
    const auto* raw = reinterpret_cast<const uint8_t*>(s);
    EXPECT_NE(raw[28] & 0x80, 0);
    int32_t word = -1;
    std::memcpy(&word, raw + 12, 4);
    EXPECT_EQ(word, i);
    EXPECT_EQ(s->flags[0], copy.flags[0]);
    EXPECT_EQ(s->cls, copy.cls);
    EXPECT_EQ(w.find(parms[i]), s);
  }
  EXPECT_FALSE(OptProgram::isparameter(w.find("Y")));
  EXPECT_EQ(OptProgram::parameterindex(w.find("Y")), -1);
  p->freelist(p, &list);
}

// Without a program, or with a program whose slots are empty, every service
// fails quietly instead of calling through a null slot.
TEST(OptProgram, FailsWithoutProgramSlotsOrSymbol) {
  omb::ZvProgram empty{};
  Prog prog("y = x;");
  ASSERT_TRUE(prog.ok()) << prog.errors();
  struct Case {
    const char* what;
    omb::ZvProgram* program;
    ZvSymbol* sym;
  };
  omb::ZvSymbol loose{};
  const Case cases[] = {{"no program", nullptr, &loose}, {"empty slots", &empty, &loose}, {"no symbol", prog.p(), nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const OptProgram w(c.program);
    double v = 7.0;
    EXPECT_EQ(w.valueaddress(c.sym), nullptr);
    EXPECT_FALSE(w.readvalue(c.sym, &v));
    EXPECT_FALSE(w.storevalue(c.sym, 1.0));
    EXPECT_EQ(v, 7.0);
    EXPECT_FALSE(w.label(c.sym, "x"));
    EXPECT_EQ(w.typeletter(c.sym), 0);
    omb::ZvSymList list{};
    EXPECT_FALSE(w.append(&list, c.sym));
    EXPECT_EQ(list.count, 0u);
    if (c.program == prog.p()) continue;  // the look-ups below work on a real program
    EXPECT_EQ(w.valuecontext(), nullptr);
    EXPECT_EQ(w.find("Y"), nullptr);
    EXPECT_EQ(w.symbol("Y"), nullptr);
    EXPECT_EQ(w.constant("1"), nullptr);
    EXPECT_EQ(w.constantfor("1", 1.0), nullptr);
    char buf[omb::kOptTempNameMax + 1] = "junk";
    EXPECT_EQ(w.tempname(buf, "Proj", 1, 1), -1);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(w.tempsymbol("Proj", 1, 1), nullptr);
  }
  EXPECT_EQ(OptProgram::name(nullptr), "");
  EXPECT_FALSE(OptProgram::isparameter(nullptr));
  OptProgram::markparameter(nullptr, 3);  // no crash
}

}  // namespace
