// Data descriptions, observation cursors, BY groups and key fields, the
// writers of the data-set service with the rows of the output data sets,
// and the binding of the compiled program's symbols to data and per-task
// slots.
// Records are in omb_data.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "omb_data.h"
#include "omb_model.h"
#include "omb_thread.h"

namespace omb {

// ---- cursors.  Reads return the reader part's status (0 read), or -1 when
// the cursor has no reader part or the part has no read operation.
int32_t ombcurrewind(OmbObsCursor* cur);
int32_t ombcurnext(OmbObsCursor* cur);
int32_t ombcurseek(OmbObsCursor* cur, int64_t k);
int32_t ombcurreread(OmbObsCursor* cur);
int32_t ombcurread(OmbObsCursor* cur);
int32_t ombcurreadgrp(OmbObsCursor* cur);
void ombcurrebase(OmbObsCursor* cur);
void ombcurrebaseall(int64_t n, OmbObsCursor* cursors);
int64_t ombcurpos(const OmbObsCursor* cur);
// The BY values of the group task `task` of DATA= is in, as "NAME=value ...",
// read from the last observation its cursor read (as the output data sets
// take them); empty without BY variables or before the first read.  A number
// is written in its shortest form that reads back the same, a missing one
// as "."; a text without its trailing blanks.
std::string ombcurbyvalues(const OmbModel* model, int64_t task);
void ombcursetpos(OmbObsCursor* cur, int64_t k);
int64_t ombcurnobs(OmbModel* model, const OmbObsCursor* cur);
int64_t ombcurremain(OmbModel* model, const OmbObsCursor* cur);
// Observations from the cursor's position on that its part holds only as
// the lead-in of the run after them (reader slot 5); 0 without.
int64_t ombcurleadrows(const OmbObsCursor* cur);
int32_t ombcurgrpchg(const OmbObsCursor* cur);
int32_t ombcurkeychg(OmbObsCursor* cur);
// The key-change test over the key fields that are no ID variable
// (kVarIdent): 1 when one of them differs between the current and the
// previous record, which a new run of observations (its lead-in) follows;
// the previous record becomes the current one as with ombcurkeychg.
int32_t ombcurrunchg(OmbObsCursor* cur);
// Slot forms (model first).
int32_t ombcurrewindcb(OmbModel* model, OmbObsCursor* cur);  // 16
int32_t ombcurnextcb(OmbModel* model, OmbObsCursor* cur);    // 17
int32_t ombgrpchgcb(OmbModel* model, OmbObsCursor* cur);     // 27
int32_t ombrepchgcb(OmbModel* model, OmbObsCursor* cur);     // 28
int32_t ombkeychgcb2(OmbModel* model, OmbObsCursor* cur);    // 14

// ---- descriptions
int32_t ombdsopen(const OmbDataDesc* desc);
const char* ombdsname(const OmbDataDesc* desc);
int64_t ombdsnobs(OmbModel* model, const OmbDataDesc* desc);
void ombsetgroupno(OmbModel* model, OmbDataDesc* desc, int64_t g, void* record);  // 9
int32_t ombkeychgcb(OmbModel* model, OmbDataDesc* desc, uint8_t* record, uint8_t** prev);  // 11
int32_t ombkeychg(OmbDataDesc* desc, uint8_t* record, uint8_t** prev);
void ombkeyseen(OmbModel* model, OmbDataDesc* desc, const void* lookup, const void* store,
                uint8_t storeflag);                         // 12
void ombkeyseenfree(OmbModel* model, OmbDataDesc* desc);     // 13
void ombcollist(OmbModel* model, OmbDataDesc* desc);         // 7
void ombruncb(OmbModel* model, OmbCallRequest* req);         // 18
int64_t ombctxngroups(const OmbThreadCtx* ctx);
int64_t ombcurgroupno(OmbModel* model, const OmbObsCursor* cur);
int32_t ombcuringroup(OmbModel* model, const OmbObsCursor* cur);
void ombdsfieldaddrs(OmbModel* model, const OmbKeyList* list, int32_t i, char** name, int32_t n,
                     void** addrs, uint8_t* type, int32_t* width);
OmbDataVar* ombregname(OmbModel* model, OmbDataDesc* desc, const char* name, int32_t n, void** addrs,
                       uint8_t type, int32_t width);
OmbDataVar* ombregnamealt(OmbModel* model, OmbDataDesc* desc, const char* name, int32_t n, void** addrs,
                          uint8_t type, int32_t width, const char* alt);
void ombaddgrpcols(OmbModel* model, OmbDataDesc* desc);
void ombaddkeycols(OmbModel* model, OmbDataDesc* desc);
// Finds a variable of a description by name (null when absent).
OmbDataVar* ombdsfindvar(const OmbDataDesc* desc, const char* name, int32_t namelen);
// Fills the data slots of a callback table (7, 9, 11 to 14, 16 to 18, 27, 28).
void ombdatacallbacks(OmbCallbacks* cb);

// ---- writers of the data-set service, and the rows of the output data
// sets (the names are the output's, whose data sets they write)

// Opens a writer for records of `reclen` bytes through the model's data-set
// service (OmbDataService); null without a service or when it declines.
void* outwriteropen(OmbModel* model, uint64_t reclen);
// Hands one whole record to a writer (a null writer drops it).
void outwriterrow(void* writer, const void* record);
// Releases a writer (null: nothing).
void outwriterrelease(void* writer);
// Closes the model's data-set service (method 1 with the model's field).
void outdatasvcclose(OmbModel* model);
// Assembles the record of writer entry `entry` of desc (its position in the
// description's entry array selects each column's value address): 'n'
// columns take 8 bytes (a null address: the standard missing value), 'r'
// columns their width in bytes, 'c' columns a terminated text cut to the
// width, text blank-padded.  The row written before becomes the previous
// record; the record goes to the entry's writer (none: dropped).  Fields that
// are not columns (group and observation numbers) keep what the caller put
// into the current record.  Runs on the entry's own thread.
void outdsrow(OmbDataDesc* desc, OmbObsCursor* entry);
// The first half of outdsrow: assembles the record without writing it.  0,
// or 1 when the entry does not belong to desc or has no record.
int32_t outdsfill(OmbDataDesc* desc, OmbObsCursor* entry);
// Once the columns of desc are declared: lists them in key order and gives
// every writer entry its two record buffers (previous, then current) and a
// writer for the record length.  0, or 1 when memory ran out.
int32_t outdsentries(OmbModel* model, OmbDataDesc* desc);
// Releases the writer of every entry of a data set (null allowed).
void outdsclose(void* dataset);

// ---- program symbol binding
struct OmbBindNode {
  void* symbol;
  void** slot;
  OmbBindNode* next;  // 16
};
void ombbindactual(OmbModel* model);
// Frees the symbol lists of the main description's binding table (while the
// program that made them is still open) and detaches the table.
void ombbindrelease(OmbModel* model);
void ombobstosyms(OmbModel* model, int64_t k);
// The copies ombobstosyms makes for task k, worked out once for a task's
// loop: the binding table's symbols, their types and value addresses in the
// task's instance stay put for the whole run, so only the copies remain per
// observation.  A plan belongs to one binding table and one instance; the
// planned copy falls back to ombobstosyms when either has changed.
struct OmbObsCopy {
  int32_t offset;  // in the observation record
  int32_t width;   // bytes
  void* to;        // the symbol's value, or its text buffer
  void* symbol;    // the program's symbol, when its value is a number
};
struct OmbObsPlan {
  const OmbDataBind* bind = nullptr;
  void* instance = nullptr;
  std::vector<OmbObsCopy> copies;  // in the order ombobstosyms makes them
};
void ombobsplan(OmbModel* model, int64_t k, OmbObsPlan* plan);
// ombobstosyms(model, k) with a plan of ombobsplan for the same task.
void ombobstosymsplanned(OmbModel* model, int64_t k, const OmbObsPlan* plan);
int32_t ombsymlisted(const void* symbol);
void ombbindadd(OmbTaskRec* task, void* symbol, void** slot);
void ombbindaddarr(OmbTaskRec* task, const ZvSymList* list, void** first);
void ombbindresolve(OmbModel* model, int64_t k, void** instword);
double ombsymvalue(OmbModel* model, void* symbol, int64_t k);
void* ombsymaddr(OmbModel* model, void* symbol);
int64_t ombsymaddrs(OmbModel* model, void* symbol, void*** array);
int64_t ombsymsize(OmbModel* model, void* symbol);
OmbDataVar* ombregsym(OmbModel* model, OmbDataDesc* desc, void* symbol, int32_t n, void** addrs, int32_t width);
void ombdeclvars(OmbModel* model);
// Moment labels: E equation names, I instrument names, P parameter names ->
// E*I + P + 1 labels of width w each (pointer array and block from the pool):
// "equation,instrument" pairs, the parameter names, then "RESIDUAL".
struct OmbMomLabels {
  char** labels;
  char* block;
  int32_t count;
  int32_t width;
};
// Names the labels are built from.  With eqinsts null every equation pairs
// with the shared list insts; otherwise equation i pairs with its own list
// eqinsts[i] of eqninst[i] names.
struct OmbMomNames {
  const char* const* eqs;
  int32_t e;
  const char* const* insts;
  int32_t ninst;
  const char* const* const* eqinsts;
  const int32_t* eqninst;
  const char* const* parms;
  int32_t p;
};
OmbMomLabels ombmomlabelsof(OmbModel* model, ZvPool* pool, const OmbMomNames& names);
OmbMomLabels ombmomlabels(OmbModel* model, ZvPool* pool, const char* const* eqs, int32_t e,
                          const char* const* insts, int32_t ninst, const char* const* parms, int32_t p);
// The labels of a thread context's moment vector, from its full problem (the
// equations and parameters), its instrument list and, when the run options
// carry the per-equation instrument chain, each equation record's own list
// (FitEqRec::instlist, a FitSymList).  Pointer array and block come from the
// context's pool; the thread context has no field of its own for them, so the
// caller keeps the result.
OmbMomLabels ombmomlabels(OmbThreadCtx* ctx);

// Hook for the ODE value vector of a task (set by the estimation engine);
// null: no task has one.
using OmbProgValuesFn = uint8_t* (*)(OmbModel* model, int64_t k);
void ombsetprogvalues(OmbProgValuesFn fn);

}  // namespace omb
