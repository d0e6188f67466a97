// Solving: the routines of the simulation floor that the statistics and the
// observation passes call by name (the observation and lag counters of a
// task, which the method sequencer sets for the solves of its stages and the
// passes for each observation), with the task record's fields they set.
//
// Declarations and inline field setters only: it includes nothing above the
// records and the frame.
//
// Included by: fitstat pass
#pragma once

#include <cstdint>

#include "omb_model.h"

namespace omb {

struct OmbModel;

// Sets _OBS_ and _LAG_ of task k from its observation and lag counters and
// copies both into the task's program instance.
void simsetobslag(OmbModel* model, int64_t k);

// The task record's fields that simsetsimiter and simsetobslag set, without
// copying them into the program's symbols.
inline void simsetsimiterfields(OmbTaskRec* task, int64_t draw) {
  task->weight = 1.0;
  task->simiter = static_cast<double>(draw + 1);
}
inline void simsetobslagfields(OmbTaskRec* task) {
  task->obs = static_cast<double>(task->obscount);
  task->lag = static_cast<double>(static_cast<int32_t>(task->inrangecount));
}

}  // namespace omb
