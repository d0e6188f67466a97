// The host table's arrival, the build-identification record and the
// extension object "nevo".
#include "frame/frame.h"

#include <cstring>

#ifndef OMB_BUILD_RELEASE
#define OMB_BUILD_RELEASE "0.0.0"
#endif
#ifndef OMB_BUILD_TREE
#define OMB_BUILD_TREE "ombrix"
#endif
#ifndef OMB_BUILD_EPOCH
#define OMB_BUILD_EPOCH 0
#endif
#ifndef OMB_BUILD_DATE
#define OMB_BUILD_DATE "Thu Jan 01 00:00:00 UTC 1970"
#endif

namespace omb {
namespace {

// Fixed-width keys, blank padded to 65 characters.
constexpr char kHotfixKey[] = "OMBRIX_VERSION_HOTFIX_NUMBER=                                    ";
constexpr char kImageKey[] = "OMBRIX_IMAGE_DESCRIPTION=                                        ";
// A size of 66 is 65 key characters plus the terminating zero, so a key edited to another length
// stops the build.
static_assert(sizeof kHotfixKey == 66 && sizeof kImageKey == 66);
static_assert(sizeof OMB_BUILD_DATE == 29, "the build date text is 28 characters");

// The initializers are positional: their order must follow the fields of OmbBuildId, and
// ombzvvercn1 hands the record out as raw bytes.
const OmbBuildId kBuildId = {
    OMB_BUILD_RELEASE, OMB_BUILD_TREE, "", static_cast<int64_t>(static_cast<int32_t>(OMB_BUILD_EPOCH)),
    "zvubo",           "omb1",         "zvubo2", "omb2",
    "",                "version",      "::",     "",
    kHotfixKey,        "",             kImageKey, "LX64A",
    OMB_BUILD_DATE,    {0, 0, 0, 0, 0, 0, 0, 0, 0},
};

int32_t return_zero(OmbExtension*) { return 0; }

// A null target is skipped, so a caller may ask for just some of the three numbers.
void write_triple(int64_t* a, int64_t* b, int64_t* c, int64_t va, int64_t vb, int64_t vc) {
  if (a != nullptr) *a = va;
  if (b != nullptr) *b = vb;
  if (c != nullptr) *c = vc;
}

}  // namespace

const OmbBuildId& ombbuildid() { return kBuildId; }

// The host passed on here is what ombrixext later fetches through ombhost, so this or ombzvextver
// has to run before it.
int32_t ombzvextent(ZvHost* host) {
  ombsethost(host);
  return 0;
}

int32_t ombzvextver(ZvHost* host, int64_t* major, int64_t* minor) {
  if (major != nullptr) *major = kOmbInterfaceMajor;
  if (minor != nullptr) *minor = kOmbInterfaceMinor;
  ombsethost(host);
  return 0;
}

// No length is passed, so the caller's buffer must have room for a whole OmbBuildId; a null buffer
// is left alone.
void ombzvvercn1(void* buffer) {
  if (buffer != nullptr) std::memcpy(buffer, &kBuildId, sizeof kBuildId);
}

int32_t ombextver(OmbExtension*, int64_t* a, int64_t* b, int64_t* c) {
  write_triple(a, b, c, 7, 1, 1);
  return 0;
}

int32_t ombextver2(OmbExtension*, int64_t* a, int64_t* b, int64_t* c) {
  write_triple(a, b, c, 1, 0, 0);
  return 0;
}

// Builds the object inside a pool of its own. Null comes back when no host is set or when the pool
// or the block cannot be had.
OmbExtension* ombrixext(OmbNewModelFn newmodel) {
  ZvHost* host = ombhost();
  if (host == nullptr) return nullptr;
  const uint64_t desc[3] = {0, 0, 0};
  ZvPool* pool = zvnewpool(host, desc, nullptr, nullptr);
  if (pool == nullptr) return nullptr;
  auto* ext = static_cast<OmbExtension*>(zvpoolalloc(pool, sizeof(OmbExtension), kZvZeroFill));
  if (ext == nullptr) {
    // Nobody else knows the pool yet, so it is released here before giving up.
    zvrelease(pool);
    return nullptr;
  }
  // The tag is copied as bytes, as many as the field holds, so kOmbExtensionTag must be at least
  // that long.
  std::memcpy(&ext->tag, kOmbExtensionTag, sizeof ext->tag);
  ext->extver = ombextver;
  ext->extver2 = ombextver2;
  ext->nothing = return_zero;
  // The object carries the pool it lives in: releasing that pool ends the object too, so ext must
  // not be touched afterwards.
  ext->pool = pool;
  ext->newinst = ombnewinst;
  ext->freeinst = ombfreeinst;
  ext->newmodel = newmodel;
  return ext;
}

}  // namespace omb
