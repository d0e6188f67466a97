// The two shared records of solving: the simulation job (one per task) and
// the solve block of a run (model byte 64).  The frame, the observation loop
// of the estimation engine and the solving engine all read and write them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "omb_thread.h"
#include "zvprogram.h"

namespace omb {

struct ZvPool;
struct ZvTable;
struct OutSolveRow;

// The simulation job of one task.  It begins with the fields the frame writes
// (SimJobHead: model, instance, task, job group, outer items done, first
// replication, replication count); the job group is also the job's slot in
// its task, and the outer items done its current item number, which give a
// task's expected BY-group number.  The job runner owns the record; the
// observation loop of its task writes the counters marked below.
struct SimJob : SimJobHead {
  // ---- per-variable and per-equation arrays (nv = solved variables)
  int32_t* eqfixed;      // per equation: -1 when an actual value fixes its variable
  int32_t* varfixed;     // per variable: -1 when an actual value fixes it
  double** valueaddr;    // per variable: its value in the job's program instance
  double** eqresidaddr;  // per equation: its residual value
  double** predaddr;     // per variable: its PRED. value, or null
  double** residaddr;    // per variable: its RESID. value
  double* outresid;      // per variable: actual minus solved value
  double* residcopy;     // residuals of the last evaluation
  double* prevvalues;    // variable values of the last evaluation
  double* ownresid;      // RESID. slots of variables without a RESID. symbol
  double* newtondir;     // the Newton direction
  double* basepoint;     // start point of the step search
  double* residsaved;    // residuals before drawn errors were added
  double* errvalues;     // per variable: the error its equation drew at this observation (OUT= ERROR rows)
  double** actualaddr;   // per variable: its ACTUAL. data value (null without one)
  uint32_t forecast;     // 1 FORECAST, 0 SIMULATE (copied from the solve options by each task start)

  // ---- the current horizon run, replication and observation
  int32_t startoffset;   // start index: the observation counter starts here (multi-start runs)
  int32_t currentrep;    // current replication; 0 is the run without drawn errors
  int32_t itertotal;     // iterations summed over the job's observations
  int32_t itermax;       // largest iteration count of one observation
  double normmax;        // largest residual norm of a converged observation
  int32_t solvedcount;   // observations solved (counted by the observation loop)
  uint32_t converged;    // solved flag: the current observation converged
  int32_t itercount;     // iterations of the current observation
  double residnorm;      // residual norm of the last evaluation; -1 invalid
  uint32_t missingresids;
  int32_t worsteq;       // the equation that set the norm (-1 none)
  double beststep;       // largest step the step search evaluated (-1 before)
  uint32_t runstatus;    // execution status: status of the last program run
  uint32_t execcount;    // executions reported by the last program run
  int32_t seedword;      // state of the job's legacy normal generator
  int32_t startseed;     // the job's starting seed
  void* genstream;       // the job's generator stream
  uint32_t failreason;   // failure reason of the current observation
  uint32_t missfailcount;
  uint32_t msgbudget;    // failure messages left for the current outer item
  void* linesearch;      // the step-search request of the Newton step
  uint32_t finalpass;
  uint32_t overflowcount;
  void* odework;         // the task's ODE work record (OmbOdeWork), or null
  double** haddr;        // per equation: its H. value
  double* errdraws;      // error draws of the current observation
  double* parmdraws;     // parameter draws
  double* errdrawsextra; // error draws of equations outside the covariance
  double* drawbuf;       // the current quasi-random point
  int32_t drawcap;
  int32_t drawnext;
  int32_t drawused;
  void* quasistate;      // the job's quasi-random sequence
  void* linsolver;       // the job's linear-equation solver object
  void* csoobject;       // the constrained-solve object
  void* errrecord;       // the job's error-draw record
  void** errmodelrecs;   // evaluation record per error distribution
  double objvalue;       // value of the OUT= column _OBJVAL_
  ZvTable* soltable;     // the job's per-observation solution table, or null
  OutSolveRow* solrow;   // the row record of that table, or null

  // ---- failure reporting of the observation loop
  int64_t chainfirst;    // a failed observation of the dynamic phase whose successors fail with it (0 none)
  int64_t chaincount;    // the observations right after it that were not solved either
  int64_t chainname;     // the observation the messages name for chainfirst
  uint32_t lastkind;     // the message of the last failure reported, 0 none
  int32_t repeats;       // failures after it that would have repeated that message
  uint32_t repdrawn;     // the current replication is at least 1 (written by each task start)
  int32_t newtonsteps;   // Newton directions computed for the current outer item
  uint32_t repfailed;    // an observation of the current replication failed
  int32_t failedreps;    // replications of the current outer item (1 and up) with such an observation
  uint32_t fpseen;       // floating-point conditions the job's thread raised in the run
  int32_t fpline;        // the statement and observation of the job's first overflow noted (observation 0: none)
  int64_t fpobs;
  uint8_t fpfault;       // that note is of a built-in function's division by zero or invalid operation

  // ---- the values of the Jacobian's pattern entries, resolved once per
  // program instance (the convergence test reads them at every evaluation)
  const double** jacvalue;  // per pattern entry: its value in the instance, a literal's value, or null
  void* jacinstance;        // the instance they were resolved for; null before
};

// One statistics row per outer item: five cells of {value, tag}.  The jobs
// of the item's group merge their counts into it; the solve summary reads it.
struct SimRowStats {
  struct Cell {
    int64_t value;
    uint64_t tag;
  };
  Cell firstseed;
  Cell itertotal;
  Cell maxseed;
  Cell itermax;
  Cell solvedcount;
};
static_assert(sizeof(SimRowStats) == 80);

// Beside each statistics row: the Newton directions computed over the item's
// observations and the largest convergence measure of an observation solved
// (the residual norm it converged at), and the replications numbered 1 and
// up in which an observation was not solved.
struct SimRowCounts {
  int64_t newtonsteps;
  double normmax;
  int64_t failedreps;
};

// The solve block of a run: 392 bytes, allocated zero-filled by run start in
// every mode and filled by the solve set-up.  Where the leading fields agree
// with SimSolveHead the frame reads them through that record.
//
// What the frame's task start reads: the solved-variable list's count (the
// number of value pointers of each job set missing outside the solve range),
// the ACTUAL. count and index table (the variables whose actual value is
// copied there), and the execution switch `onepass` at 276, which the
// estimation set-up sets to 1.
struct SimSolveBlock {
  ZvPool* jobpool;          // 0: the solve's own pool
  int32_t jobcount;         // 8: one job per task
  int32_t pad12;
  SimJobHead** jobs;        // 16: one SimJob per task
  ZvSymList eqlist;         // 24: the equations
  ZvSymList eqlhs;          // 48: per equation, the variable it belongs to
  ZvSymList varlist;        // 72: the solved variables (count: listed values)
  int32_t* varmodelindex;   // 96
  int32_t* vareq;           // 104
  int32_t* eqvar;           // 112
  SimPattern jacpattern;    // 120: the Jacobian pattern
  int32_t actualcount;      // 232: solved variables with ACTUAL. data (copy count)
  int32_t pad236;
  int32_t* actualindex;     // 240: their indexes into a job's value pointers
  char** varnames;          // 248
  char** eqvarnames;        // 256
  char** eqnames;           // 264
  int32_t unmatchedcount;   // 272
  int32_t onepass;          // 276: execution switch; 1 for ONEPASS (and in estimation)
  uint32_t odeonly;         // 280
  int32_t pad284;
  int32_t* varmatcheq;      // 288
  ZvSymList hlist;          // 296: the H. symbols
  ZvSymList runlistcopy;    // 320
  void* fullplot;           // 344: the dependency plot of the whole model
  void* statstable;         // 352: one statistics row per outer item
  void* structure;          // 360: the block structure
  void* csoproblem;         // 368: the constrained-solve problem
  SimRowCounts* rowcounts;  // 376: per outer item, what the solve summary adds to the statistics row
  uint8_t pad384[8];
};
static_assert(sizeof(SimSolveBlock) == 392);
static_assert(offsetof(SimSolveBlock, jobcount) == offsetof(SimSolveHead, jobcount));
static_assert(offsetof(SimSolveBlock, jobs) == offsetof(SimSolveHead, jobs));
static_assert(offsetof(SimSolveBlock, varlist) == 72);
static_assert(offsetof(SimSolveBlock, jacpattern) == 120);
static_assert(offsetof(SimSolveBlock, actualcount) == 232);
static_assert(offsetof(SimSolveBlock, actualindex) == 240);
static_assert(offsetof(SimSolveBlock, onepass) == 276);
static_assert(offsetof(SimSolveBlock, hlist) == 296);
static_assert(offsetof(SimSolveBlock, csoproblem) == 368);
static_assert(offsetof(SimSolveBlock, rowcounts) == 376);

// The solve block of a model context and the job of task k, or null (no
// solve block, no jobs yet, or a task without a job).
inline SimSolveBlock* simblock(void* solveblock) { return static_cast<SimSolveBlock*>(solveblock); }
inline SimJob* simjobof(void* solveblock, int64_t k) {
  SimSolveBlock* block = simblock(solveblock);
  if (block == nullptr || block->jobs == nullptr || k < 0 || k >= block->jobcount) return nullptr;
  return static_cast<SimJob*>(block->jobs[k]);
}

}  // namespace omb
