// The random-effects hooks of the observation passes: the observation of the
// inner and quadrature modes, and the objective and gradient passes of a
// random-effects stage.
#include "pass/passhooks.h"
#include "rfx/rfxrecord.h"

namespace omb {
namespace {

constexpr PassRfxHooks kRfxHooks{
    .innerobs = rfxinnerobs,
    .quadobs = rfxquadobs,
    .objpass = ombreobjpass,
    .gradpass = ombregradpass,
};

}  // namespace

void rfxpasshooksinstall() { passsetrfxhooks(&kRfxHooks); }

}  // namespace omb
