// ombrix: the command-line front end, the body of the program (main.cpp loads
// it once libombrix.so is loaded, and calls ombrixcommand).
//
// Finds libombrix.so by name (the copy the program loaded), hands it this
// process's host table and checks the interface version.  With
// a model program it runs each FIT and SOLVE statement of the program (the
// front end in host/frontend); without one it prints the library's build
// identification (--version), creates an instance through the extension
// object and destroys it again (--check-instance), or prints its usage.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "frontend.h"
#include "hostdata.h"
#include "hostrt.h"
#include "libfile.h"
#include "zvgrun.h"
#include "zvhost.h"

namespace {

// The library's exported entry points.
using ExtVerFn = int (*)(omb::ZvHost* host, int64_t* major, int64_t* minor);
using VerCopyFn = void (*)(void* buffer);
using ExtensionFn = void* (*)();

// The extension object as the host sees it (104 bytes).
struct Extension {
  uint32_t tag;  // "nevo"
  uint32_t pad4;
  uint64_t zero8[2];
  int (*extver)(Extension*, int64_t*, int64_t*, int64_t*);   // +24
  int (*extver2)(Extension*, int64_t*, int64_t*, int64_t*);  // +32
  uint64_t zero40;
  int (*nothing)();                                          // +48
  uint64_t zero56[2];
  omb::ZvPool* pool;                                         // +72
  void* (*newinst)(Extension*, const void* initdesc);        // +80
  omb::ZvStatus (*freeinst)(Extension*, void* instance);     // +88
  void* (*newmodel)(Extension*, void* instance);             // +96
};
static_assert(sizeof(Extension) == 104);
static_assert(offsetof(Extension, extver) == 24);
static_assert(offsetof(Extension, pool) == 72);
static_assert(offsetof(Extension, newinst) == 80);
static_assert(offsetof(Extension, freeinst) == 88);

// The instance's service-task record (80 bytes): the host posts work here.
struct MainTask {
  void* block;                  // +0
  omb::ZvEvent* request;        // +8
  omb::ZvEvent* reply;          // +16
  uint64_t unused[2];           // +24
  void* arg;                    // +40
  int32_t (*fn)(void* firstword, void* arg);  // +48
  omb::ZvThread* thread;        // +56
  omb::ZvEvent* exitevent;      // +64
  void* hook;                   // +72
};
static_assert(sizeof(MainTask) == 80);
static_assert(offsetof(MainTask, arg) == 40);
static_assert(offsetof(MainTask, fn) == 48);

constexpr size_t kInstanceTaskWord = 20;
constexpr size_t kBuildRecordBytes = 208;
constexpr size_t kRunOptionsBytes = 800;
constexpr size_t kMethodOptionsBytes = 656;
constexpr size_t kSolveOptionsBytes = 200;
constexpr size_t kRunErrorFlagOffset = 152;

// The host's option records and compiler words handed to each instance.
struct FrontRecords {
  alignas(16) unsigned char runopts[kRunOptionsBytes] = {};
  alignas(16) unsigned char methodopts[kMethodOptionsBytes] = {};
  alignas(16) unsigned char solveopts[kSolveOptionsBytes] = {};
  uint64_t compilerwords[3] = {};
  uint64_t errorflag = 0;
};

struct InitDesc {
  void* context;
  void (*callback)(void* context, void* instance);
};

void initinstance(void* context, void* instance) {
  auto* records = static_cast<FrontRecords*>(context);
  auto** words = static_cast<void**>(instance);
  uint64_t* flag = &records->errorflag;
  std::memcpy(records->runopts + kRunErrorFlagOffset, &flag, sizeof flag);
  words[0] = records->runopts;
  words[1] = records->methodopts;
  words[2] = records->solveopts;
  words[7] = records->compilerwords;
}

// Posted to the service task: ends it.
int32_t endservicetask(void*, void*) { return 1; }

void usage(std::FILE* out) {
  std::fputs(
      "usage: ombrix [PROGRAM] [options]\n"
      "  PROGRAM               a model program: each FIT and SOLVE statement is one run\n"
      "  --data NAME=PATH      the CSV file of data set NAME (repeatable); otherwise NAME.csv\n"
      "                        beside the program (inputs) or in the output directory\n"
      "  --threads N           worker threads of a run without THREADS= (default: all cores)\n"
      "  --output FORMAT       tables as text (default), csv, json or html\n"
      "  --out-dir DIR         where output data sets are written, an existing directory\n"
      "                        (default: beside the program)\n"
      "  --quiet               print no notes: tables still go to stdout, warnings and errors\n"
      "                        to stderr\n"
      "  --verbose             also note how many tasks each run uses\n"
      "  --trace-calls FILE    write the library calls of each run to FILE, one a line\n"
      "  --version             print the library's build identification and exit\n"
      "  --check-instance      create an instance of the library, destroy it again and exit\n"
      "  --option NAME=VALUE   set a named host option (repeatable)\n"
      "  --library PATH        load the library from PATH instead of by name\n"
      "  --fail-sibling NAME   make loading sibling NAME fail (for testing failures)\n"
      "  --help                print this text and exit\n"
      "Tables go to stdout; notes, warnings and errors to stderr.\n"
      "Without PROGRAM, --version or --check-instance, ombrix prints this text.\n"
      "Exit status: 0 done; 1 bad command line, or stdout could not be written; 2 bad\n"
      "program, data file or data-set name, or no library; 3 wrong interface version; 4, 5, 6\n"
      "the extension, instance or shutdown failed; 7 a run ended with errors.\n",
      out);
}

// The library to load for a bare name: the name itself when the run path
// finds it, else the same name in the directories the run path holds (this
// program's directory, the installed library directory relative to it, the
// library's build directory).  A dlopen that a sanitizer's runtime
// intercepts searches the runtime's run path, not ours.
std::string findlibrary(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return name;
  if (dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL) != nullptr) return name;
  const std::vector<std::string> dirs = ombhost::programdirs(OMBRIX_BIN_TO_LIB, OMBRIX_PROGRAM_DIR, OMBRIX_LIBRARY_DIR);
  for (const std::string& dir : dirs) {
    const std::string path = dir + "/" + name;
    if (ombhost::libraryfileproblem(path.c_str()).empty() && dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL) != nullptr)
      return path;
  }
  return name;
}

// Writes the calls a program's runs made, one a line, runs numbered.
// Whether text is a whole number from low to high, in decimal digits with
// nothing else.
bool wholenumber(const std::string& text, long low, long high) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  const long n = std::strtol(text.c_str(), nullptr, 10);
  return errno == 0 && n >= low && n <= high;
}

bool writetrace(const std::string& path, const ombfront::Trace& trace) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  for (const std::string& c : trace.calls) std::fprintf(f, "%s\n", c.c_str());
  for (size_t k = 0; k < trace.runs.size(); ++k)
    for (const std::string& c : trace.runs[k].calls) std::fprintf(f, "run %zu: %s\n", k + 1, c.c_str());
  return std::fclose(f) == 0;
}

const char* text(const void* record, size_t offset) {
  const char* p;
  std::memcpy(&p, static_cast<const char*>(record) + offset, sizeof p);
  return p != nullptr ? p : "";
}

int printversion(VerCopyFn copy) {
  alignas(8) unsigned char record[kBuildRecordBytes] = {};
  copy(record);
  int64_t built;
  std::memcpy(&built, record + 24, sizeof built);
  std::printf("ombrix %s\n", text(record, 0));
  std::printf("build tree: %s\n", text(record, 8));
  std::printf("built: %s (%lld)\n", text(record, 128), static_cast<long long>(built));
  std::printf("platform: %s\n", text(record, 120));
  std::printf("interface: 7.1\n");
  return 0;
}

// Creates an instance, ends its service task and destroys it.
int instanceroundtrip(ExtensionFn entry) {
  auto* ext = static_cast<Extension*>(entry());
  if (ext == nullptr) {
    std::fprintf(stderr, "ombrix: the library gave no extension object\n");
    return 4;
  }
  if (std::memcmp(&ext->tag, "nevo", 4) != 0) {
    std::fprintf(stderr, "ombrix: the extension object has a wrong tag\n");
    return 4;
  }
  FrontRecords records;
  ombhost::HostRun run;
  run.errorflag = &records.errorflag;
  ombhost::HostRun* previous = ombhost::hostsetcurrentrun(&run);
  InitDesc desc{&records, initinstance};
  void* instance = ext->newinst(ext, &desc);
  if (instance == nullptr) {
    std::fprintf(stderr, "ombrix: the instance could not be created\n");
    ombhost::hostsetcurrentrun(previous);
    if (ext->pool != nullptr) omb::zvrelease(ext->pool);
    return 5;
  }
  auto* task = static_cast<MainTask**>(instance)[kInstanceTaskWord];
  omb::ZvStatus status = omb::kZvOk;
  if (task != nullptr && task->thread != nullptr && task->request != nullptr && task->reply != nullptr) {
    // The service task runs posted work until a function returns non-zero;
    // the instance can only be destroyed after it has ended.
    void* block[2] = {nullptr, nullptr};
    task->arg = block;
    task->fn = endservicetask;
    omb::zveventset(task->request);
    omb::ZvTask* self = omb::zvcurrenttask(ombhost::hosttable());
    void* objects[1] = {task->reply};
    status = omb::zvtaskwait(self, 1, objects, false, omb::kZvInfinite);
  }
  omb::ZvStatus freed = ext->freeinst(ext, instance);
  ombhost::hostsetcurrentrun(previous);
  omb::ZvPool* pool = ext->pool;
  if (pool != nullptr) omb::zvrelease(pool);
  if (status != omb::kZvOk || freed != omb::kZvOk || records.errorflag != 0) {
    std::fprintf(stderr, "ombrix: destroying the instance failed (wait 0x%08x, release 0x%08x)\n",
                 status, freed);
    return 6;
  }
  std::printf("instance created and destroyed\n");
  return 0;
}

}  // namespace

// The program's arguments; its exit status.
extern "C" __attribute__((visibility("default"))) int ombrixcommand(int argc, char** argv) {
  // A reader that closes the pipe of the standard output (`| head`) is a
  // failed write, said at the end with status 1 as for a full disk: the
  // run goes on and writes its data sets instead of dying of the signal.
  std::signal(SIGPIPE, SIG_IGN);
  bool version = false;
  bool checkinstance = false;
  std::string library = "libombrix.so";
  ombfront::Config config;
  std::string tracepath;
  auto bad = [](const std::string& text) {
    std::fprintf(stderr, "ombrix: %s\n", text.c_str());
    return 1;
  };
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    const bool hasvalue = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return ombfront::finishoutput(0, stderr);
    } else if (arg == "--version") {
      version = true;
    } else if (arg == "--check-instance") {
      checkinstance = true;
    } else if (arg == "--data" && hasvalue) {
      const std::string value = argv[++i];
      const size_t eq = value.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == value.size())
        return bad("--data needs NAME=PATH, not \"" + value + "\"");
      std::string name = value.substr(0, eq);
      for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (!config.data.emplace(name, value.substr(eq + 1)).second) return bad("--data " + name + " is given twice");
    } else if (arg == "--threads" && hasvalue) {
      const std::string value = argv[++i];
      char* end = nullptr;
      const long n = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || n < 1 || n > 1024)
        return bad("--threads needs a whole number from 1 to 1024, not \"" + value + "\"");
      config.threads = static_cast<int>(n);
    } else if (arg == "--output" && hasvalue) {
      const std::string value = argv[++i];
      if (!ombhost::tablesparseformat(value, &config.format))
        return bad("--output needs text, csv, json or html, not \"" + value + "\"");
    } else if (arg == "--out-dir" && hasvalue) {
      config.outdir = argv[++i];
    } else if (arg == "--trace-calls" && hasvalue) {
      tracepath = argv[++i];
    } else if (arg == "--quiet") {
      config.quiet = true;
    } else if (arg == "--verbose") {
      config.verbose = true;
    } else if (!arg.empty() && arg[0] != '-' && config.program.empty()) {
      config.program = arg;
    } else if ((arg == "--option" || arg == "--library" || arg == "--fail-sibling") && i + 1 < argc) {
      std::string value = argv[++i];
      if (arg == "--fail-sibling") {
        ombhost::hostfailsiblingload(value, true);
      } else if (arg == "--library") {
        library = value;
      } else if (const size_t eq = value.find('='); eq == std::string::npos || eq == 0) {
        std::fprintf(stderr, "ombrix: --option needs NAME=VALUE, not \"%s\"\n", value.c_str());
        return 1;
      } else if (!ombhost::hostknownoption(std::string_view(value).substr(0, eq))) {
        // A misspelt name would be set and never read.
        return bad("--option " + value.substr(0, eq) + ": no such host option; the known ones are " +
                   ombhost::hostknownoptions());
      } else if (value.compare(0, eq, "host.cpucorecount") == 0 && !wholenumber(value.substr(eq + 1), 1, 1024)) {
        // The count caps threads: text or a count no processor has would be
        // stored and then read as no setting at all.
        return bad("--option host.cpucorecount needs a whole number from 1 to 1024, not \"" +
                   value.substr(eq + 1) + "\"");
      } else {
        ombhost::hostsetoptionarg(value);
      }
    } else {
      std::fprintf(stderr, "ombrix: unknown argument \"%s\"\n", arg.c_str());
      usage(stderr);
      return 1;
    }
  }

  if (config.quiet && config.verbose) return bad("--quiet and --verbose exclude each other");
  library = findlibrary(library);
  if (!config.program.empty()) {
    if (version || checkinstance) return bad(std::string(version ? "--version" : "--check-instance") + " takes no program");
    // The output directory must be there before anything runs: a run makes
    // no directory, so a mistyped name ends here rather than in a new folder.
    if (!config.outdir.empty()) {
      struct stat st {};
      if (stat(config.outdir.c_str(), &st) != 0 && errno == ENOENT)
        return bad("--out-dir " + config.outdir + ": no such directory");
      if (!S_ISDIR(st.st_mode) || access(config.outdir.c_str(), W_OK | X_OK) != 0)
        return bad("--out-dir " + config.outdir + ": not a directory this user can write in");
    }
    config.library = library;
    config.tracefile = tracepath;
    // An interrupted run removes the temporaries of its data sets.
    ombhost::installtemporarycleanup();
    ombfront::Trace trace;
    const int rc = ombfront::runcommand(config, tracepath.empty() ? nullptr : &trace, stderr);
    // The run has released its threads; their last steps finish before exit.
    ombhost::hostjointhreads(std::chrono::seconds(10));
    if (!tracepath.empty() && trace.writable && !writetrace(tracepath, trace)) {
      std::fprintf(stderr, "ombrix: cannot write %s\n", tracepath.c_str());
      return ombfront::finishoutput(rc != 0 ? rc : 1, stderr);
    }
    return ombfront::finishoutput(rc, stderr);
  }
  if (!tracepath.empty() || !config.data.empty() || config.quiet || config.verbose || !config.outdir.empty())
    return bad("--data, --out-dir, --quiet, --verbose and --trace-calls need a PROGRAM");
  if (version && checkinstance) return bad("--version and --check-instance exclude each other");
  // Nothing asked for: the usage says what to ask.
  if (!version && !checkinstance) {
    usage(stdout);
    return ombfront::finishoutput(0, stderr);
  }

  if (const std::string problem = ombhost::libraryfileproblem(library.c_str());
      !problem.empty() && (library.empty() || library.find('/') != std::string::npos)) {
    std::fprintf(stderr, "ombrix: cannot load %s: %s\n", library.c_str(), problem.c_str());
    return 2;
  }
  void* lib = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    std::fprintf(stderr, "ombrix: cannot load %s: %s\n", library.c_str(), dlerror());
    return 2;
  }
  auto extver = reinterpret_cast<ExtVerFn>(dlsym(lib, "zvextver"));
  auto vercopy = reinterpret_cast<VerCopyFn>(dlsym(lib, "zvvercn1"));
  auto extension = reinterpret_cast<ExtensionFn>(dlsym(lib, "ombrix"));
  // A module that links the library (the program's own body) finds the
  // library's entry points through it: they must be the file's own.
  if (!ombhost::definedby(lib, reinterpret_cast<void*>(extver)) ||
      !ombhost::definedby(lib, reinterpret_cast<void*>(vercopy)) ||
      !ombhost::definedby(lib, reinterpret_cast<void*>(extension))) {
    std::fprintf(stderr, "ombrix: %s lacks the entry points zvextver, zvvercn1 and ombrix\n",
                 library.c_str());
    return 2;
  }
  int64_t major = 0, minor = 0;
  if (extver(ombhost::hosttable(), &major, &minor) != 0 || major != 7 || minor != 1) {
    std::fprintf(stderr, "ombrix: interface version %lld.%lld, expected 7.1\n",
                 static_cast<long long>(major), static_cast<long long>(minor));
    return 3;
  }
  int rc = version ? printversion(vercopy) : instanceroundtrip(extension);
  ombhost::hostjointhreads(std::chrono::seconds(10));
  // The library stays loaded: its threads have ended, but unloading buys
  // nothing at exit.
  return ombfront::finishoutput(rc, stderr);
}
