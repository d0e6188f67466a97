// ombrix: the command-line front end.
//
// Loads libombrix.so by name (beside this program, through its run path),
// hands it this process's host table, checks the interface version, and then
// either prints the library's build identification (--version) or creates an
// instance through the extension object and destroys it again.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hostrt.h"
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
      "usage: ombrix [options]\n"
      "  --version             print the library's build identification and exit\n"
      "  --option NAME=VALUE   set a named host option (repeatable)\n"
      "  --library PATH        load the library from PATH instead of by name\n"
      "  --fail-sibling NAME   make loading sibling NAME fail (for testing failures)\n"
      "  --help                print this text and exit\n"
      "Without --version, ombrix creates an instance of the library and destroys it.\n",
      out);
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

int main(int argc, char** argv) {
  bool version = false;
  std::string library = "libombrix.so";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    } else if (arg == "--version") {
      version = true;
    } else if ((arg == "--option" || arg == "--library" || arg == "--fail-sibling") && i + 1 < argc) {
      std::string value = argv[++i];
      if (arg == "--fail-sibling") {
        ombhost::hostfailsiblingload(value, true);
      } else if (arg == "--library") {
        library = value;
      } else if (!ombhost::hostsetoptionarg(value)) {
        std::fprintf(stderr, "ombrix: --option needs NAME=VALUE, not \"%s\"\n", value.c_str());
        return 1;
      }
    } else {
      std::fprintf(stderr, "ombrix: unknown argument \"%s\"\n", arg.c_str());
      usage(stderr);
      return 1;
    }
  }

  void* lib = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    std::fprintf(stderr, "ombrix: cannot load %s: %s\n", library.c_str(), dlerror());
    return 2;
  }
  auto extver = reinterpret_cast<ExtVerFn>(dlsym(lib, "zvextver"));
  auto vercopy = reinterpret_cast<VerCopyFn>(dlsym(lib, "zvvercn1"));
  auto extension = reinterpret_cast<ExtensionFn>(dlsym(lib, "ombrix"));
  if (extver == nullptr || vercopy == nullptr || extension == nullptr) {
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
  // The library stays loaded: its threads have ended, but unloading buys
  // nothing at exit.
  return rc;
}
