// The four entry points of libombrix.so.  They are the only symbols the
// shared library exports: everything else is hidden, and the components are
// linked with their symbols kept local.  Each entry hands on to the frame;
// the extension object takes the run framework's run start as its method
// that makes a model context.
#include "frame/frame.h"
#include "run/run.h"

#define OMB_EXPORT extern "C" __attribute__((visibility("default")))

// Stores the host table; 0.
OMB_EXPORT int32_t zvextent(omb::ZvHost* host) { return omb::ombzvextent(host); }

// Writes the interface version 7, 1 through the two out-pointers, then
// stores the host table; 0.
OMB_EXPORT int32_t zvextver(omb::ZvHost* host, int64_t* major, int64_t* minor) {
  return omb::ombzvextver(host, major, minor);
}

// The extension object, or null (the host table must be stored first).
OMB_EXPORT omb::OmbExtension* ombrix(void) {
  return omb::ombrixext([](omb::OmbExtension* ext, omb::OmbInstance* instance) {
    return omb::ombnewmodel(ext, instance);
  });
}

// Copies the 208-byte build-identification record into buffer.
OMB_EXPORT void zvvercn1(void* buffer) { omb::ombzvvercn1(buffer); }
