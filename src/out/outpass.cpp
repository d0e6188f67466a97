// The OUT= rows of an observation, as the observation passes write them
// after the pass's callback (through the OUT= hooks installed here) and the
// solve writes them for a solved observation.
#include <cstdint>

#include "out/out.h"
#include "pass/passcalls.h"
#include "pass/passhooks.h"

namespace omb {

void outpassrows(OmbModel* model, int64_t k, OmbObsCursor* in, OmbDataDesc* writer, OmbObsCursor* wcur) {
  outobsresid(model, k);
  fitobsgroupno(model, writer, wcur);
  fitobscopykey(model, in, wcur);
  outobsrows(model, wcur);
}

namespace {

constexpr PassOutHooks kOutHooks{.obsrows = outpassrows};

}  // namespace

void outpasshooksinstall() { passsetouthooks(&kOutHooks); }

}  // namespace omb
