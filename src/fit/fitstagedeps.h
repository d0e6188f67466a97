// Private to the estimation stage: the headers of the observation passes,
// of the estimation statistics, of the output layer and of random effects
// whose routines the stage and its numerics call.
#pragma once

#include <cstdint>

#include "fit/fitfiml.h"
#include "pass/pass.h"
#include "fitstat/fitstat.h"
#include "omb_thread.h"
#include "opt/opt.h"
#include "out/out.h"
#include "out/outest.h"
#include "rfx/rfxrecord.h"
