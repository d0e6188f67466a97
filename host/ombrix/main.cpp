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

namespace {

constexpr const char* kLibrary = "libombrix.so";
constexpr const char* kCommand = "ombrix-command.so";

// The directories beside this program where the library and the body are
// looked for: its own, the installed library directory relative to it, and
// the build tree's.
std::vector<std::string> searchdirs(const char* builddir) {
  std::vector<std::string> dirs;
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    const std::string exe(self, static_cast<size_t>(n));
    const std::string here = exe.substr(0, exe.find_last_of('/'));
    dirs.push_back(here);
    dirs.push_back(here + "/" + OMBRIX_BIN_TO_LIB);
  }
  dirs.push_back(builddir);
  return dirs;
}

// Loads `name` from the first of `dirs` that holds it; `error` says why it
// could not (nothing found, or the dynamic loader's reason).
void* loadfrom(const std::vector<std::string>& dirs, const char* name, std::string* error) {
  for (const std::string& dir : dirs) {
    const std::string path = dir + "/" + name;
    if (access(path.c_str(), F_OK) != 0) continue;
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (handle == nullptr) *error = dlerror();
    return handle;
  }
  return nullptr;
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
  const char* given = libraryarg(argc, argv);
  if (given == nullptr || dlopen(given, RTLD_NOW | RTLD_LOCAL) == nullptr) {
    // By name, through this program's run path, as the loader would; a dlopen
    // that a sanitizer's runtime intercepts searches the runtime's run path,
    // so a library not found so is looked for where the run path points.
    if (dlopen(kLibrary, RTLD_NOW | RTLD_GLOBAL) == nullptr) {
      std::string error = dlerror();
      const bool notfound = error.find("cannot open shared object file") != std::string::npos;
      if (!notfound || loadfrom(searchdirs(OMBRIX_LIBRARY_DIR), kLibrary, &error) == nullptr) {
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
