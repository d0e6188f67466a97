// Solving: the routines of the simulation floor that the statistics call by
// name (the observation and lag counters of a task, which the method
// sequencer sets for the solves of its stages).
//
// Declarations only: it includes nothing above the records and the frame.
//
// Included by: fitstat
#pragma once

#include <cstdint>

namespace omb {

struct OmbModel;

// Sets _OBS_ and _LAG_ of task k from its observation and lag counters and
// copies both into the task's program instance.
void simsetobslag(OmbModel* model, int64_t k);

}  // namespace omb
