// Loads the built shared library by name, as a host does, and drives it
// through its exported entry points only.
#include "omb_frame.h"
#include "testhost.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include "buildpaths.h"

namespace omb {
namespace {

TEST(Exports, SharedLibraryExportsTheFourEntryPoints) {
  void* library = dlopen(OMBRIX_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();

  using ExtentFn = int32_t (*)(ZvHost*);
  using ExtverFn = int32_t (*)(ZvHost*, int64_t*, int64_t*);
  using RixFn = OmbExtension* (*)();
  using Vercn1Fn = void (*)(void*);
  auto zvextent = reinterpret_cast<ExtentFn>(dlsym(library, "zvextent"));
  auto zvextver = reinterpret_cast<ExtverFn>(dlsym(library, "zvextver"));
  auto ombrix = reinterpret_cast<RixFn>(dlsym(library, "ombrix"));
  auto zvvercn1 = reinterpret_cast<Vercn1Fn>(dlsym(library, "zvvercn1"));
  ASSERT_NE(zvextent, nullptr);
  ASSERT_NE(zvextver, nullptr);
  ASSERT_NE(ombrix, nullptr);
  ASSERT_NE(zvvercn1, nullptr);
  // Internal routines stay hidden.
  EXPECT_EQ(dlsym(library, "_ZN3omb7ombhostEv"), nullptr);
  EXPECT_EQ(dlsym(library, "_ZN3omb10ombnewinstEPNS_12OmbExtensionEPKNS_11OmbInitDescE"), nullptr);

  test::TestHost host;
  int64_t major = 0, minor = 0;
  EXPECT_EQ(zvextver(host.table(), &major, &minor), 0);
  EXPECT_EQ(major, 7);
  EXPECT_EQ(minor, 1);

  unsigned char record[208] = {};
  zvvercn1(record);
  const char* module1 = nullptr;
  std::memcpy(&module1, record + 32, sizeof module1);
  EXPECT_STREQ(module1, "zvubo");

  OmbExtension* ext = ombrix();
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(std::memcmp(&ext->tag, "nevo", 4), 0);
  EXPECT_NE(ext->newmodel, nullptr);  // the run framework's run start
  OmbInstance* instance = ext->newinst(ext, nullptr);
  ASSERT_NE(instance, nullptr);
  // End the service task as a host does, then the instance.
  OmbMainTask* task = instance->maintask;
  task->fn = [](void*, void*) -> int32_t { return 1; };
  zveventset(task->request);
  EXPECT_EQ(ext->freeinst(ext, instance), kZvOk);
  EXPECT_EQ(zvextent(nullptr), 0);
  zvrelease(ext->pool);
  dlclose(library);
}

}  // namespace
}  // namespace omb
