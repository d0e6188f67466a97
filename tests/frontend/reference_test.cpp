// The language reference and the option tables agree: every option that FIT
// or SOLVE accepts has a row in the options tables of its reference page, and
// every option such a row names is one the statement accepts.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "buildpaths.h"
#include "frontend.h"

namespace {

namespace fs = std::filesystem;

std::string referencereadfile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The option names of a page's option tables: in every table whose heading
// row starts with "| Option", the words in backquotes of each row's first
// cell, without what follows a name ("CONVERGE=" -> CONVERGE).
std::set<std::string> documentedoptions(const std::string& page) {
  std::set<std::string> names;
  std::istringstream in(page);
  bool intable = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("| Option", 0) == 0) {
      intable = true;
      continue;
    }
    if (line.rfind("|", 0) != 0) {
      intable = false;
      continue;
    }
    if (!intable || line.rfind("|---", 0) == 0) continue;
    const size_t end = line.find(" |", 1);
    const std::string cell = line.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    for (size_t open = cell.find('`'); open != std::string::npos; open = cell.find('`', open + 1)) {
      const size_t close = cell.find('`', open + 1);
      if (close == std::string::npos) break;
      std::string word = cell.substr(open + 1, close - open - 1);
      word = word.substr(0, word.find_first_of("=( "));
      if (!word.empty()) names.insert(word);
      open = close;
    }
  }
  return names;
}

TEST(LanguageReference, EveryOptionOfFitAndSolveIsDocumentedAndNoOther) {
  struct Case {
    const char* page;
    uint32_t mode;
  };
  const Case cases[] = {{"fit.md", 1}, {"solve.md", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    const std::string page = referencereadfile(fs::path(OMBRIX_SOURCE_DIR) / "docs" / "reference" / c.page);
    ASSERT_FALSE(page.empty());
    const std::set<std::string> documented = documentedoptions(page);
    const std::vector<std::string> accepted = ombfront::optionnames(c.mode);
    ASSERT_GT(accepted.size(), 20u);
    for (const std::string& name : accepted) EXPECT_EQ(documented.count(name), 1u) << name << " is not documented";
    for (const std::string& name : documented) {
      EXPECT_TRUE(ombfront::knownoption(c.mode, name)) << name << " is documented but not accepted";
      EXPECT_NE(std::find(accepted.begin(), accepted.end(), name), accepted.end()) << name;
    }
  }
}

// The pages the reference's index names exist, and the manual page points
// to the reference.
TEST(LanguageReference, IndexPagesExistAndTheManualPagePointsThere) {
  const fs::path dir = fs::path(OMBRIX_SOURCE_DIR) / "docs" / "reference";
  const std::string index = referencereadfile(dir / "README.md");
  size_t pages = 0;
  for (size_t at = index.find("]("); at != std::string::npos; at = index.find("](", at + 1)) {
    const size_t end = index.find(')', at);
    ASSERT_NE(end, std::string::npos);
    const std::string page = index.substr(at + 2, end - at - 2);
    EXPECT_TRUE(fs::exists(dir / page)) << page;
    ++pages;
  }
  EXPECT_GE(pages, 10u);
  EXPECT_NE(referencereadfile(OMBRIX_MANPAGE).find("docs/reference"), std::string::npos);
}

}  // namespace
