// What the front end's tests share: a scratch directory for a program and
// its data, and a run of the command in this process.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "buildpaths.h"
#include "frontend.h"
#include "hostrt.h"

namespace fronttest {

// A scratch directory, removed with everything in it at the end.
struct Workspace {
  std::filesystem::path dir;
  Workspace() {
    char tmpl[] = "/tmp/ombfrontXXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~Workspace() { std::filesystem::remove_all(dir); }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;
  // Writes the file and returns its path.
  std::string write(const std::string& name, const std::string& text) const {
    std::ofstream(dir / name) << text;
    return (dir / name).string();
  }
};

// Runs the command in this process; its stderr text in *err.
inline int runfront(ombfront::Config config, ombfront::Trace* trace, std::string* err) {
  config.library = OMBRIX_LIBRARY;
  std::FILE* f = std::tmpfile();
  const int rc = ombfront::runcommand(config, trace, f);
  std::rewind(f);
  err->clear();
  char buf[512];
  while (std::fgets(buf, sizeof buf, f) != nullptr) *err += buf;
  std::fclose(f);
  ombhost::hostrecordmessages(false);
  return rc;
}

}  // namespace fronttest
