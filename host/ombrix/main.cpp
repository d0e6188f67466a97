// ombrix: the program's launcher.
//
// The program's body (command.cpp, built as ombrix-command.so) links
// libombrix.so, so that it runs the library's one copy of the routines the
// host calls.  Were the program itself to link it, a missing or broken library
// would stop it in the dynamic loader before it could say so; the launcher
// loads the library first, by the search the loader would make, says which
// one it cannot load (exit status 2), and only then loads the body, which
// finds the library already loaded under its name, and calls it.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libfile.h"

namespace {

constexpr const char* kLibrary = "libombrix.so";
constexpr const char* kCommand = "ombrix-command.so";

// The folders where the library and the body are looked for.
std::vector<std::string> searchdirs(const char* builddir) {
  return ombhost::programdirs(OMBRIX_BIN_TO_LIB, OMBRIX_PROGRAM_DIR, builddir);
}

// The first path `dir/name` of `dirs` that exists, or "".
std::string firstof(const std::vector<std::string>& dirs, const char* name) {
  for (const std::string& dir : dirs)
    if (const std::string path = dir + "/" + name; access(path.c_str(), F_OK) == 0) return path;
  return {};
}

// Loads `name` from the first of `dirs` that holds it; `error` says why it
// could not (nothing found, a file the loader must not be given, or the
// dynamic loader's reason).
void* loadfrom(const std::vector<std::string>& dirs, const char* name, std::string* error) {
  const std::string path = firstof(dirs, name);
  if (path.empty()) return nullptr;
  if (const std::string problem = ombhost::libraryfileproblem(path.c_str()); !problem.empty()) {
    *error = path + ": " + problem;
    return nullptr;
  }
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (handle == nullptr) *error = dlerror();
  return handle;
}

// The path given with --library, if any (the last one, as the body reads it).
const char* libraryarg(int argc, char** argv) {
  const char* path = nullptr;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--library") path = argv[i + 1];
    if (arg == "--library" || arg == "--data" || arg == "--threads" || arg == "--output" || arg == "--out-dir" ||
        arg == "--trace-calls" || arg == "--option" || arg == "--fail-sibling")
      ++i;
  }
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  // The library's part threads are its parallelism; the BLAS, loaded with it
  // below, is to start no team of threads of its own, since an idle team
  // spins on every core for a while after it starts.
  setenv("OPENBLAS_NUM_THREADS", "1", 0);
  // A library given with --library is the one copy, when it loads (the body
  // loads it as the body opens any library it is given); when it does not,
  // the body says so.
  // A file the loader must not be given (cut short, a FIFO, another
  // machine's) is not opened here: the body says what is wrong with it.
  const char* given = libraryarg(argc, argv);
  if (given == nullptr || !ombhost::libraryfileproblem(given).empty() ||
      dlopen(given, RTLD_NOW | RTLD_LOCAL) == nullptr) {
    // The file the loader would take by name is looked at first: one cut
    // short would kill the program inside the loader.
    const std::vector<std::string> dirs = searchdirs(OMBRIX_LIBRARY_DIR);
    if (const std::string path = firstof(dirs, kLibrary); !path.empty()) {
      if (const std::string problem = ombhost::libraryfileproblem(path.c_str()); !problem.empty()) {
        std::fprintf(stderr, "ombrix: cannot load %s: %s: %s\n", kLibrary, path.c_str(), problem.c_str());
        return 2;
      }
    }
    // By name, through this program's run path, as the loader would; a dlopen
    // that a sanitizer's runtime intercepts searches the runtime's run path,
    // so a library not found so is looked for where the run path points.
    if (dlopen(kLibrary, RTLD_NOW | RTLD_GLOBAL) == nullptr) {
      std::string error = dlerror();
      const bool notfound = error.find("cannot open shared object file") != std::string::npos;
      if (!notfound || loadfrom(dirs, kLibrary, &error) == nullptr) {
        std::fprintf(stderr, "ombrix: cannot load %s: %s\n", kLibrary, error.c_str());
        return 2;
      }
    }
  }
  std::string error = std::string(kCommand) + " is neither beside the program nor in its library directory";
  void* body = loadfrom(searchdirs(OMBRIX_COMMAND_DIR), kCommand, &error);
  auto* command = body != nullptr ? reinterpret_cast<int (*)(int, char**)>(dlsym(body, "ombrixcommand")) : nullptr;
  if (command == nullptr) {
    std::fprintf(stderr, "ombrix: cannot load %s: %s\n", kCommand, body != nullptr ? dlerror() : error.c_str());
    return 2;
  }
  return command(argc, argv);
}
