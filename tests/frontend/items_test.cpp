// The run's output items rendered as tables of its channel: labelled values
// as Label/Value rows, note lines as Section/Contents rows, in the channel's
// order (the run's items first, then by group); items of other layouts left
// out.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "items.h"
#include "out/outfixture.h"
#include "out/outest.h"

namespace {

using outtest::OutModel;

// The host's own keyed tree, with the library's item order.
struct ItemTree {
  omb::ZvSibling* trees = omb::zvloadsibling(ombhost::hosttable(), u"zvomak", 6);
  void* tree = nullptr;
  ItemTree() {
    const omb::ZvTreeDesc desc = omb::outitemtreedesc();
    auto* service = reinterpret_cast<omb::ZvTreeService*>(trees);
    tree = service->newtree(service, &desc, 0, 0);
  }
  ~ItemTree() {
    if (tree != nullptr) omb::zvrelease(static_cast<omb::ZvTree*>(tree));
    omb::zvrelease(trees);
  }
};

TEST(FrontItems, ValuesAndNotesBecomeTablesInGroupOrder) {
  OutModel m(true, false);
  ItemTree items;
  ASSERT_NE(items.tree, nullptr);
  m.model.itemtree = items.tree;
  // made in the order a run makes them: a group's first, then the run's
  ASSERT_EQ(omb::outrangeinfo(&m.model, 5, 1.0, 40.0, "DATE", 7), 0);
  omb::OutItemList* eqs = omb::outnewitem(&m.model, u"Equations", -1, nullptr, 0, 0);
  ASSERT_NE(eqs, nullptr);
  omb::outnotefmt(&m.model, eqs, 2, u"three equations");
  omb::outnotefmt(&m.model, eqs, 2, u"two identities");
  // a matrix item without its values: not a table (its entry is a whole,
  // zeroed matrix record, as the library makes them)
  omb::OutItemList* cov = omb::outnewitem(&m.model, u"CovB", 5, "OLS", 1, sizeof(omb::OutItemMatrix));
  ASSERT_NE(cov, nullptr);
  cov->count = 1;
  omb::outnewitem(&m.model, u"ModSummary", -1, nullptr, 0, 0);  // empty: nothing to show

  EXPECT_EQ(ombfront::renderitems(m.model.itemtree, static_cast<omb::ZvTableChannel*>(m.model.tablechan), true), 2);
  const std::string text = m.render(ombhost::TableFormat::kText);
  const std::string var = outtest::catalogue(omb::kOutMsgRangeVar);
  const std::string first = outtest::catalogue(omb::kOutMsgRangeFirst);
  const std::string last = outtest::catalogue(omb::kOutMsgRangeLast);
  ASSERT_FALSE(var.empty());
  // the notes under their title, the range's rows from its first label on
  const size_t notes = text.find(ombhost::tablestitle("Equations  -1", "") + "\n");
  const size_t range = text.find(var);
  ASSERT_NE(notes, std::string::npos) << text;
  ASSERT_NE(range, std::string::npos) << text;
  EXPECT_LT(notes, range);  // run-level items first
  EXPECT_NE(text.find("Section"), std::string::npos);
  EXPECT_LT(text.find("three equations"), text.find("two identities"));
  for (const std::string& cell : {var, first, last, std::string("DATE")})
    EXPECT_NE(text.find(cell, range), std::string::npos) << cell << "\n" << text;
  // the values, after their labels on the same line
  const size_t firstline = text.find(first, range);
  EXPECT_NE(text.substr(firstline, text.find('\n', firstline) - firstline).find(" 1"), std::string::npos) << text;
  const size_t lastline = text.find(last, range);
  EXPECT_NE(text.substr(lastline, text.find('\n', lastline) - lastline).find("40"), std::string::npos) << text;
  EXPECT_EQ(text.find("CovB"), std::string::npos) << text;
  EXPECT_EQ(text.find("ModSummary"), std::string::npos);
  // the same items in another format
  EXPECT_NE(m.render(ombhost::TableFormat::kCsv).find("DATE"), std::string::npos);
  m.model.itemtree = nullptr;

  // nothing to render into, or nothing to render
  EXPECT_EQ(ombfront::renderitems(nullptr, static_cast<omb::ZvTableChannel*>(m.model.tablechan), true), 0);
  EXPECT_EQ(ombfront::renderitems(items.tree, nullptr, true), 0);
}

// The line of the rendered text that holds `cell`, or empty.
std::string lineof(const std::string& text, const std::string& cell) {
  const size_t at = text.find(cell);
  if (at == std::string::npos) return std::string();
  const size_t from = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
  return text.substr(from, text.find('\n', at) - from);
}

// Note lines form an outline by level: headings (2), entries (3), their
// arguments (4) and the arguments' own (5 for text; values stay with the
// entry).  Names pack into rows; entries with arguments take a row each.
TEST(FrontItems, NoteOutlinesBecomeSections) {
  OutModel m(true, false);
  ItemTree items;
  ASSERT_NE(items.tree, nullptr);
  m.model.itemtree = items.tree;
  omb::OutItemList* eqs = omb::outnewitem(&m.model, u"Equations", -1, nullptr, 0, 0);
  ASSERT_NE(eqs, nullptr);
  eqs->title = const_cast<char*>("The model has 2 equations");
  omb::outnotefmt(&m.model, eqs, 1, u"The model has 2 equations");  // the title again: not a section
  omb::outnotefmt(&m.model, eqs, 2, u"Y = ");
  omb::outnotefmt(&m.model, eqs, 3, u"F");
  omb::outnotefmt(&m.model, eqs, 4, u"A");
  omb::outnotefmt(&m.model, eqs, 4, u"B");
  omb::outnotefmt(&m.model, eqs, 5, u"X");
  omb::outnotefmt(&m.model, eqs, 2, u"Instruments");
  omb::outnotefmt(&m.model, eqs, 3, u"Y ->");
  omb::outnotefmt(&m.model, eqs, 3, u"1");
  omb::outnotefmt(&m.model, eqs, 3, u"Z");
  omb::outnotefmt(&m.model, eqs, 3, u"W ->");
  omb::outnotefmt(&m.model, eqs, 3, u"1");
  omb::OutItemList* vars = omb::outnewitem(&m.model, u"ModVars", -1, nullptr, 0, 0);
  ASSERT_NE(vars, nullptr);
  omb::outnotefmt(&m.model, vars, 1, u"");
  omb::outnotefmt(&m.model, vars, 2, u"Parameters");
  omb::outnotefmt(&m.model, vars, 3, u"A");
  omb::OutNoteLine* lines = nullptr;
  // the estimate and its standard error as value lines at levels 4 and 5
  for (double v : {1.5, 0.25}) {
    omb::outnotefmt(&m.model, vars, 4, u"");
    lines = static_cast<omb::OutNoteLine*>(vars->entries);
    lines[vars->count - 1].kind = omb::kOutNoteValue;
    lines[vars->count - 1].value = v;
  }
  lines[vars->count - 1].level = 5;
  omb::outnotefmt(&m.model, vars, 2, u"Exogenous Symbols");
  for (int k = 0; k < 20; ++k) {
    const std::u16string name = u"VARIABLE" + std::u16string(1, static_cast<char16_t>(u'A' + k));
    omb::outnotefmt(&m.model, vars, 3, u"%ls", name.c_str());
  }

  EXPECT_EQ(ombfront::renderitems(m.model.itemtree, static_cast<omb::ZvTableChannel*>(m.model.tablechan), true), 2);
  const std::string text = m.render(ombhost::TableFormat::kText);
  const size_t titled = text.find("The model has 2 equations");
  ASSERT_NE(titled, std::string::npos) << text;
  EXPECT_EQ(text.find("The model has 2 equations", titled + 1), std::string::npos) << text;  // the title only
  const std::string eq = lineof(text, "F(A, B(X))");
  EXPECT_EQ(eq.rfind("Y =", 0), 0u) << text;
  const std::string firstlist = lineof(text, "Y -> 1 Z");
  EXPECT_EQ(firstlist.rfind("Instruments", 0), 0u) << text;
  EXPECT_EQ(firstlist.find("W ->"), std::string::npos) << text;  // each equation's list on its own row
  EXPECT_NE(lineof(text, "W -> 1"), "") << text;
  EXPECT_EQ(lineof(text, "A(1.5, 0.25)").rfind("Parameters", 0), 0u) << text;
  // twenty names of nine characters: more than one row, none wider than the packing width
  const std::string firstrow = lineof(text, "VARIABLEA");
  EXPECT_EQ(firstrow.rfind("Exogenous Symbols", 0), 0u) << text;
  EXPECT_EQ(firstrow.find("VARIABLET"), std::string::npos) << text;
  EXPECT_NE(lineof(text, "VARIABLET"), "") << text;
  m.model.itemtree = nullptr;
}

// A matrix item: a Name column and one numeric column per name, the symmetric
// matrix from its packed lower triangle; a matrix under another name stays
// out, as do entry texts' padding blanks.
TEST(FrontItems, MatrixItemsBecomeNamedTables) {
  OutModel m(true, false);
  ItemTree items;
  ASSERT_NE(items.tree, nullptr);
  m.model.itemtree = items.tree;
  double packed[] = {4.0, -1.5, 9.0, 0.25, 2.0, 16.0, 0, 0, 0, 0};  // order 3, one scratch row
  const char* names[] = {"AA", "BETA", "C"};
  omb::OutItemMatrix cov{packed, 3, 0, const_cast<char* const*>(names), omb::kOutMatrixKind, 0};
  omb::OutItemMatrix other = cov;
  for (const auto& [name, record] : {std::pair{u"CovB", &cov}, std::pair{u"Unknown", &other}}) {
    omb::OutItemList* list = omb::outnewitem(&m.model, name, 1, "OLS", 1, sizeof(omb::OutItemMatrix));
    ASSERT_NE(list, nullptr);
    list->name = const_cast<char*>("Covariance of Estimates");
    list->entries = record;
    list->count = 1;
  }
  omb::OutItemList* summary = omb::outnewitem(&m.model, u"MinSummary", 1, "OLS", 1, sizeof(omb::OutItemEntry));
  ASSERT_NE(summary, nullptr);
  static char method[] = "    Gauss ";
  static omb::OutItemEntry entry{};
  entry.label = const_cast<char*>("Method");
  entry.type = 2;
  entry.value = method;
  entry.length = sizeof method - 1;
  summary->entries = &entry;
  summary->count = 1;

  EXPECT_EQ(ombfront::renderitems(m.model.itemtree, static_cast<omb::ZvTableChannel*>(m.model.tablechan), true), 2);
  const std::string text = m.render(ombhost::TableFormat::kText);
  EXPECT_NE(text.find("Covariance of Estimates"), std::string::npos) << text;
  EXPECT_EQ(text.find("Unknown"), std::string::npos) << text;
  // the cells of the first line that begins with `row`
  const auto cells = [&](const std::string& row) {
    std::vector<std::string> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(row, 0) != 0) continue;
      std::istringstream in(line);
      for (std::string cell; in >> cell;) out.push_back(cell);
      break;
    }
    return out;
  };
  EXPECT_EQ(cells("Name "), (std::vector<std::string>{"Name", "AA", "BETA", "C"})) << text;
  EXPECT_EQ(cells("AA "), (std::vector<std::string>{"AA", "4", "-1.5", "0.25"})) << text;
  EXPECT_EQ(cells("BETA "), (std::vector<std::string>{"BETA", "-1.5", "9", "2"})) << text;
  EXPECT_EQ(cells("C "), (std::vector<std::string>{"C", "0.25", "2", "16"})) << text;
  EXPECT_EQ(cells("Method"), (std::vector<std::string>{"Method", "Gauss"})) << text;
  // numbers stay numbers in a typed format
  const std::string csv = m.render(ombhost::TableFormat::kCsv);
  EXPECT_NE(csv.find("BETA,-1.5,9,2"), std::string::npos) << csv;
  m.model.itemtree = nullptr;
}

}  // namespace
