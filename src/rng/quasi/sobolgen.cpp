// Build-time generator of the Sobol direction-number table: reads the
// published text layout "d s a m_1 ... m_s" (one header line, then
// dimensions 2 to 21201) and writes a C++ source holding one 80-byte entry per
// coordinate.  Any deviation from the expected layout fails the build.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kCoordinates = 21200;
constexpr int kMaxDegree = 18;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "sobol table: %s\n", why.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) fail("usage: sobolgen <direction numbers> <output.cpp>");
  std::ifstream in(argv[1]);
  if (!in) fail(std::string("cannot read ") + argv[1]);
  std::string line;
  std::getline(in, line);  // header
  std::ofstream out(argv[2]);
  if (!out) fail(std::string("cannot write ") + argv[2]);
  out << "// Generated at build time from the direction-number data; do not edit.\n"
         "#include \"rng/rng.h\"\n\nnamespace omb {\n\n"
         "const ZvnrSobolEntry kZvnrSobolTable[kZvnrSobolMaxDim] = {\n";
  int coordinate = 0;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    std::istringstream fields(line);
    long dimension = 0, degree = 0, coefficients = 0;
    if (!(fields >> dimension >> degree >> coefficients)) fail("bad line: " + line);
    if (dimension != coordinate + 2) fail("dimensions out of order at " + line);
    if (degree < 1 || degree > kMaxDegree) fail("degree out of range at " + line);
    if (coefficients < 0 || coefficients >= (1L << (degree - 1))) fail("coefficients out of range at " + line);
    std::vector<long> m(kMaxDegree, 0);
    for (int k = 0; k < degree; ++k) {
      if (!(fields >> m[k])) fail("missing direction number at " + line);
      if (m[k] % 2 == 0 || m[k] >= (1L << (k + 1))) fail("direction number out of range at " + line);
    }
    long extra;
    if (fields >> extra) fail("extra field at " + line);
    out << "    {" << degree << ", " << coefficients << "u, {";
    for (int k = 0; k < kMaxDegree; ++k) out << (k ? "," : "") << m[k];
    out << "}},\n";
    if (++coordinate > kCoordinates) fail("more coordinates than expected");
  }
  if (coordinate != kCoordinates) fail("expected 21200 coordinates, found " + std::to_string(coordinate));
  out << "};\n\n}  // namespace omb\n";
  return out ? 0 : 1;
}
