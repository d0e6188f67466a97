// The run's output items rendered as tables of its channel: labelled values
// as Label/Value rows, note lines as Note rows, in the channel's order (the
// run's items first, then by group); items of other layouts left out.
#include <gtest/gtest.h>

#include <string>

#include "items.h"
#include "out/outfixture.h"

namespace {

using outtest::OutModel;

// The host's own keyed tree, with the library's item order.
struct ItemTree {
  omb::ZvSibling* trees = omb::zvloadsibling(ombhost::hosttable(), u"zvomak", 6);
  void* tree = nullptr;
  ItemTree() {
    const omb::ZvTreeDesc desc = omb::outitemtreedesc();
    using New = void* (*)(omb::ZvSibling*, const omb::ZvTreeDesc*, uint64_t, uint64_t);
    tree = reinterpret_cast<New>(reinterpret_cast<void**>(trees)[omb::kTreeSvcNew])(trees, &desc, 0, 0);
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
  omb::OutItemList* cov = omb::outnewitem(&m.model, u"CovB", 5, "OLS", 2, 8);  // a matrix: not a table here
  ASSERT_NE(cov, nullptr);
  cov->count = 1;
  omb::outnewitem(&m.model, u"ModSummary", -1, nullptr, 0, 0);  // empty: nothing to show

  EXPECT_EQ(ombfront::renderitems(m.model.itemtree, static_cast<omb::ZvTableChannel*>(m.model.tablechan)), 2);
  const std::string text = m.render(ombhost::TableFormat::kText);
  const std::string var = outtest::catalogue(omb::kOutMsgRangeVar);
  const std::string first = outtest::catalogue(omb::kOutMsgRangeFirst);
  const std::string last = outtest::catalogue(omb::kOutMsgRangeLast);
  ASSERT_FALSE(var.empty());
  const size_t notes = text.find("Equations  -1");
  const size_t range = text.find("RangeInfo  5");
  ASSERT_NE(notes, std::string::npos) << text;
  ASSERT_NE(range, std::string::npos) << text;
  EXPECT_LT(notes, range);  // run-level items first
  EXPECT_NE(text.find("Note"), std::string::npos);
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
  EXPECT_EQ(ombfront::renderitems(nullptr, static_cast<omb::ZvTableChannel*>(m.model.tablechan)), 0);
  EXPECT_EQ(ombfront::renderitems(items.tree, nullptr), 0);
}

}  // namespace
