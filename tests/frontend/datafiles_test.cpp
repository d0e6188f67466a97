// Data-set names to files: inside the program's directory (inputs) or the
// output directory (outputs), never out of them; a path only where the user
// typed it on the command line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "frontend.h"

namespace {

namespace fs = std::filesystem;
using ombfront::DataPlaces;
using ombfront::DataRef;
using ombfront::DataRole;

// Scratch tree for one test, removed again when the object goes out of scope. secret.csv lies
// beside prog, not in it, so "../secret.csv" points at a file that exists and its refusal can't be
// mistaken for a missing file.
struct Dirs {
  fs::path root;
  Dirs() {
    // mkdtemp overwrites the six X's in place, so the template has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/ombfrontXXXXXX";
    root = mkdtemp(tmpl);
    fs::create_directories(root / "prog");
    fs::create_directories(root / "out");
    // prog must already exist here, because ofstream creates files but not their directories.
    for (const char* f : {"prog/klein.csv", "prog/Mixed.csv", "prog/my.data.csv", "prog/raw.csv", "secret.csv", "prog/my data.csv"})
      std::ofstream(root / f) << "x\n1\n";
    // A directory with a data file's name: DIR leads to something that exists and still has to be
    // refused.
    fs::create_directories(root / "prog/dir.csv");
  }
  ~Dirs() { fs::remove_all(root); }
};

// The fixed position 3:14 is what the input test expects at the front of each refusal.
DataRef ref(DataRole role, const std::string& name, bool quoted = false) {
  DataRef r;
  r.role = role;
  r.name = name;
  r.quoted = quoted;
  r.line = 3;
  r.column = 14;
  return r;
}

TEST(FrontDataFiles, InputNamesLeadIntoTheProgramDirectory) {
  Dirs d;
  DataPlaces places;
  places.programdir = (d.root / "prog").string();
  places.outdir = (d.root / "out").string();
  places.given["OTHER"] = (d.root / "secret.csv").string();
  // nothing.csv is never created, so this entry reaches the error for a given path that does not
  // exist.
  places.given["GONE"] = (d.root / "nothing.csv").string();
  places.given["GIVENDIR"] = (d.root / "prog").string();
  places.given["NULL"] = "/dev/null";
  struct Case {
    DataRef ref;
    std::string path;   // expected path relative to root; empty: refused
    const char* error;  // part of the error when refused
  };
  // An unquoted name is lowered and gets .csv: KLEIN gives prog/klein.csv. A quoted one keeps its
  // case, and .csv is added only where it is lacking: raw gives raw.csv, while my.data.csv stays
  // as it is.
  const Case cases[] = {
      {ref(DataRole::kData, "KLEIN"), "prog/klein.csv", ""},
      {ref(DataRole::kData, "Mixed", true), "prog/Mixed.csv", ""},
      {ref(DataRole::kEstData, "my.data.csv", true), "prog/my.data.csv", ""},
      {ref(DataRole::kSData, "raw", true), "prog/raw.csv", ""},
      {ref(DataRole::kData, "OTHER"), "secret.csv", ""},  // typed by the user with --data
      {ref(DataRole::kData, "other"), "secret.csv", ""},  // names match whatever their case
      {ref(DataRole::kData, "GONE"), "", "given with --data does not exist"},
      {ref(DataRole::kData, "MISSING"), "", "no file"},
      {ref(DataRole::kData, "DIR"), "", "prog/dir.csv is a directory, not a data file"},
      {ref(DataRole::kData, "GIVENDIR"), "", "given with --data is a directory, not a data file"},
      {ref(DataRole::kData, "NULL"), "", "/dev/null given with --data is a character device, not a data file"},
      {ref(DataRole::kData, "../secret", true), "", "plain file name"},
      {ref(DataRole::kData, "../secret.csv", true), "", "plain file name"},
      {ref(DataRole::kData, "/etc/passwd", true), "", "plain file name"},
      {ref(DataRole::kData, "a/b", true), "", "plain file name"},
      {ref(DataRole::kData, "WORK.MACRO"), "", "no file"},
      {ref(DataRole::kData, "", true), "", "plain file name"},
      {ref(DataRole::kData, "-rf", true), "", "plain file name"},
      {ref(DataRole::kData, "a;b", true), "", "plain file name"},
      {ref(DataRole::kData, "$(id)", true), "", "plain file name"},
      // a quoted name is a file name as written, blanks and all; an unquoted name has none
      {ref(DataRole::kData, "my data", true), "prog/my data.csv", ""},
      {ref(DataRole::kData, "my data.csv", true), "prog/my data.csv", ""},
      {ref(DataRole::kData, "my;data", true), "", "(letters, digits, blanks, '_', '-' and '.'; not ';')"},
      {ref(DataRole::kData, "my data"), "", "(letters, digits, '_', '-' and '.'; not a blank)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref.name);
    // Fresh for each case, so a message left by an earlier one can't satisfy the checks below.
    std::string error;
    const std::string got = ombfront::resolveinput(c.ref, places, &error);
    if (c.path.empty()) {
      EXPECT_EQ(got, "");
      // A refused row needs a non-empty error text, since find("") succeeds on any string.
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      // rfind with position 0 matches only at the very start, so the place must lead the message.
      EXPECT_EQ(error.rfind("3:14: ", 0), 0u) << error;
    } else {
      // lexically_normal compares spelling only, without touching the disk; a wrongly refused name
      // shows its error here.
      EXPECT_EQ(fs::path(got).lexically_normal(), (d.root / c.path).lexically_normal()) << error;
    }
  }
}

TEST(FrontDataFiles, OutputNamesLeadIntoTheOutputDirectory) {
  Dirs d;
  DataPlaces places;
  places.programdir = (d.root / "prog").string();
  places.outdir = (d.root / "out").string();
  // The directory elsewhere is never made: an output path given by the user is returned as typed,
  // without having to exist.
  places.given["KEEP"] = (d.root / "elsewhere/k.csv").string();
  struct Case {
    DataRef ref;
    std::string path;
  };
  // The .csv ending is recognised in either case, so Est.CSV does not become Est.CSV.csv.
  const Case cases[] = {
      {ref(DataRole::kOut, "RESULT"), "out/result.csv"},
      {ref(DataRole::kOutEst, "Est.CSV", true), "out/Est.CSV"},
      {ref(DataRole::kOutS, "cov", true), "out/cov.csv"},
      {ref(DataRole::kOutParms, "KEEP"), "elsewhere/k.csv"},
      {ref(DataRole::kOutV, "../up", true), ""},
      {ref(DataRole::kOut, "x/y", true), ""},
      {ref(DataRole::kOut, "my est", true), "out/my est.csv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref.name);
    std::string error;
    const std::string got = ombfront::resolveoutput(c.ref, places, &error);
    if (c.path.empty()) {
      EXPECT_EQ(got, "");
      EXPECT_NE(error.find("plain file name"), std::string::npos) << error;
    } else {
      EXPECT_EQ(fs::path(got).lexically_normal(), (d.root / c.path).lexically_normal());
    }
  }
  // resolving writes nothing
  EXPECT_TRUE(fs::is_empty(d.root / "out"));
}

}  // namespace
