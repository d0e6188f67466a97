// Build functions of the sibling services made in their own files, and the
// per-handle state that a sibling may keep (siblings.cpp).
#pragma once

#include <cstdint>
#include <string>

#include "hostrt.h"
#include "zvhost.h"

namespace ombhost {

// State a sibling handle owns; `drop` runs when the handle is released.
void hostsiblingsetstate(omb::ZvSibling* handle, void* state, void (*drop)(void* state));
void* hostsiblingstate(omb::ZvSibling* handle);

void buildtreeservice(omb::ZvSibling* handle);      // zvomak
void buildassocservice(omb::ZvSibling* handle);     // zvidun
void buildjobpoolservice(omb::ZvSibling* handle);   // zvfash
void buildcopulaservice(omb::ZvSibling* handle);    // zvsorv
void buildfileservice(omb::ZvSibling* handle);      // zvjirt
void buildtempnameservice(omb::ZvSibling* handle);  // zvhamo
void buildfuncservice(omb::ZvSibling* handle);      // zvpelk

// Whether the function service knows the distribution (an upper-case name).
bool funcsvcknows(const std::string& name);

// Whether `path` is a temporary name handed out and not yet removed.
bool hostistempname(const std::string& path);

}  // namespace ombhost
