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

// How many parameters the function service's distribution takes, for a
// caller that checks a parameter list before the run: at least `least`, at
// most `most` (-1: no bound; NORMALMIX takes 1 + 3K), said as `count` with
// the `form` of the list.  False for a name the service does not know.
struct FuncSvcArity {
  size_t least;
  int most;
  const char* count;  // "1 or 2 parameters"
  const char* form;   // "(shape [scale])"
};
bool funcsvcarity(const std::string& name, FuncSvcArity* arity);

// Whether `path` is a temporary name handed out and not yet removed.
bool hostistempname(const std::string& path);

}  // namespace ombhost
