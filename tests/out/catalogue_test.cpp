// Every message number that the library's sources use has a text in the
// host's catalogue.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "hostrt.h"
#include "buildpaths.h"

namespace {

// Scans the .cpp and .h files under src for number literals, then looks each distinct one up in
// the catalogue.
TEST(CatalogueTest, EveryMessageNumberInTheSourcesHasAText) {
  const std::filesystem::path src = std::filesystem::path(OMBRIX_SOURCE_DIR) / "src";
  // The directory iterator below throws on a missing path, so a wrong source directory has to end
  // the test here.
  ASSERT_TRUE(std::filesystem::is_directory(src));
  // The families of numbered messages and statuses: engine, random numbers, host.
  const std::regex number("0x(863fc|8c7fe|803fc|82ffc)[0-9a-f]{3}", std::regex::icase);
  // A number used in several places is looked up once, and failures come out in ascending order.
  std::set<uint32_t> used;
  int files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(src)) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
    ++files;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    for (std::sregex_iterator it(s.begin(), s.end(), number), end; it != end; ++it) {
      // Base 16 accepts the 0x prefix. Five family digits plus three more make 32 bits, so the
      // cast loses nothing.
      used.insert(static_cast<uint32_t>(std::stoul(it->str(), nullptr, 16)));
    }
  }
  // Without these lower bounds a scan that found nothing would pass.
  EXPECT_GT(files, 10);
  EXPECT_GT(used.size(), 10u);
  for (uint32_t n : used) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08x", n);
    EXPECT_TRUE(ombhost::hostcataloguetext(n).has_value()) << hex << " has no catalogue text";
  }
}

TEST(CatalogueTest, TheCatalogueLoadsWithoutProblems) {
  std::vector<std::string> problems;
  EXPECT_GT(ombhost::hostloadcatalogue(std::string(OMBRIX_SOURCE_DIR) + "/host/messages", &problems), 0);
  EXPECT_TRUE(problems.empty()) << (problems.empty() ? "" : problems.front());
}

}  // namespace
