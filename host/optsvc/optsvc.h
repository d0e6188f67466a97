// The two optimization services of the host: `zvteral` (constrained
// nonlinear programming; interior point or active-set SQP) and `zvquem`
// (unconstrained limited-memory quasi-Newton).  Their object layouts are in
// src/opt/optsvc.h, shared with the library.
#pragma once

#include "opt/optsvc.h"
#include "zvhost.h"

namespace ombhost {

// Fill the create entries of the two sibling handles.
void buildoptservice(omb::ZvSibling* handle);   // zvteral, entry 15
void buildquemservice(omb::ZvSibling* handle);  // zvquem, entry 14

namespace optsvc {
// A new optimizer object of the optimization service (what entry 15 makes),
// or null when memory runs out; released by its destroy entry.
omb::OptVexoObject* optsvcnew();
// A new problem object of the nonlinear-optimization service (entry 14).
omb::OptQuemObject* quemnew();
}  // namespace optsvc

}  // namespace ombhost
