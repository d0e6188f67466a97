// The output layer: the run's table-output channel, tables with columns bound
// to value slots, rows; the output-item tree with its items, entries and note
// lines; the RangeInfo item; and the library side of the data-set output
// service.  Records handed to the table service are in outsvc.h, those of the
// data-set service in omb_data.h.
//
// Every routine here accepts a model whose channel, tree or data service is
// absent (null): the output is then dropped and nothing else changes.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "frame/model.h"
#include "omb_data.h"
#include "frame/data.h"
#include "out/outsvc.h"

namespace omb {

// ---------------------------------------------------------------------------
// Output items
// ---------------------------------------------------------------------------

// Entry of an item's list of labelled values (56 bytes).
struct OutItemEntry {
  char* label;            // 0: 8-bit label (text of a message number)
  int32_t type;           // 8: 0 32-bit integer, 1 double, 2 8-bit text
  int32_t pad12;
  void* value;            // 16: address of the value
  uint64_t length;        // 24: value length in bytes (4, 8 or the text length)
  const char* format;     // 32: format name ("BEST8.") or null
  int32_t formatcode;     // 40: kOutNoFormat or the caller's
  int32_t width;          // 44: display width, 0 for none
  int32_t position;       // 48: counted from 1
  int32_t pad52;
};
static_assert(sizeof(OutItemEntry) == 56);
static_assert(offsetof(OutItemEntry, type) == 8);
static_assert(offsetof(OutItemEntry, value) == 16);
static_assert(offsetof(OutItemEntry, length) == 24);
static_assert(offsetof(OutItemEntry, format) == 32);
static_assert(offsetof(OutItemEntry, formatcode) == 40);
static_assert(offsetof(OutItemEntry, width) == 44);
static_assert(offsetof(OutItemEntry, position) == 48);

inline constexpr int32_t kOutNoFormat = static_cast<int32_t>(0x80000000u);
inline constexpr int32_t kOutEntryInt = 0;
inline constexpr int32_t kOutEntryDouble = 1;
inline constexpr int32_t kOutEntryText = 2;

// Note line (24 bytes): a text line (kind 2) or a value line (kind 1).
struct OutNoteLine {
  int32_t kind;
  int32_t pad4;
  union {
    char* text;
    double value;
  };
  uint64_t level;
};
static_assert(sizeof(OutNoteLine) == 24);
static_assert(offsetof(OutNoteLine, text) == 8);
static_assert(offsetof(OutNoteLine, level) == 16);

inline constexpr int32_t kOutNoteValue = 1;
inline constexpr int32_t kOutNoteText = 2;

// An item's list (40 bytes, zero-filled).  `entries` is an array of
// OutItemEntry or of OutNoteLine (or a writer's own record).
struct OutItemList {
  char* name;
  char* title;
  char* title2;
  int32_t count;
  int32_t capacity;
  void* entries;
};
static_assert(sizeof(OutItemList) == 40);
static_assert(offsetof(OutItemList, count) == 24);
static_assert(offsetof(OutItemList, capacity) == 28);
static_assert(offsetof(OutItemList, entries) == 32);

// The residual-plot data of an estimation stage (88 bytes), the record that
// the ResidualPlots item's list holds in its entries place.  Each sub-task
// writes one row per observation into its own temporary UTILITY file: for
// every equation in order seven doubles, minus the residual, the predicted
// and the actual value, the leverage, the weight, the observation number and
// the value of the main input's second optional field (missing without one).
struct OutPlotData {
  int32_t hasfield;      // 0: the main input has its second optional field
  int32_t neq;           // 4: equations E
  const void* eqnames;   // 8: the stage's equation symbols
  int32_t methodcode;    // 16: the stage's method code
  int32_t nlags;         // 20: min(N - 1, 25)
  int64_t nobs;          // 24: N, observations used in the stage's last pass
  double* variances;     // 32: E doubles, the diagonal of S
  double* counts;        // 40: E doubles, each equation's observation count
  const char* stagename; // 48: 16 characters, blank-padded
  int32_t perblock;      // 56: sub-tasks per block
  int32_t pad60;
  int64_t rowbytes;      // 64: 7 x E x 8
  void** files;          // 72: one UTILITY file per sub-task index
  double** rows;         // 80: one row buffer (7 x E doubles) per sub-task index
};
static_assert(sizeof(OutPlotData) == 88);
static_assert(offsetof(OutPlotData, neq) == 4);
static_assert(offsetof(OutPlotData, eqnames) == 8);
static_assert(offsetof(OutPlotData, methodcode) == 16);
static_assert(offsetof(OutPlotData, nlags) == 20);
static_assert(offsetof(OutPlotData, nobs) == 24);
static_assert(offsetof(OutPlotData, variances) == 32);
static_assert(offsetof(OutPlotData, counts) == 40);
static_assert(offsetof(OutPlotData, stagename) == 48);
static_assert(offsetof(OutPlotData, perblock) == 56);
static_assert(offsetof(OutPlotData, rowbytes) == 64);
static_assert(offsetof(OutPlotData, files) == 72);
static_assert(offsetof(OutPlotData, rows) == 80);
inline constexpr int32_t kOutPlotValues = 7;  // doubles per equation in a row
// The record as the library makes it: the public 88 bytes, then per sub-task
// index the main cursor's rejected count when the sub-task wrote its last row,
// the number of sub-task indexes (entries of `files` and `rows`), the record
// of the context's stage before it, and per sub-task index where the record's
// rows lie in its file: from byte `first` to byte `last` (-1: to the file's
// end).  A context's records form a chain; the stages of a context write one
// after the other into the same files, which stay open until the run ends,
// so that the front end reads every stage's rows, not only the last one's,
// with a number of open files that does not grow with the stages and groups.
struct OutPlotRecord {
  OutPlotData data;
  int64_t* rejected;
  int32_t nsub;
  int32_t pad;
  OutPlotRecord* previous;
  int64_t* first;
  int64_t* last;
};

// The residual-plot data (outplot.cpp, outplotrows.cpp): the stage's record
// with its files, the header after the plot pass, the ResidualPlots item, a
// stage that writes no plot rows (outplotclose), and the close of every
// record's files at the end of the run (outplotrelease).  The row writers run
// on the part threads.
void outplotopen(OmbThreadCtx* ctx);
void outplotheader(OmbThreadCtx* ctx);
OutItemList* outresidplots(OmbThreadCtx* ctx, const char* second);
void outplotitem(OmbThreadCtx* ctx, const char* name);
void outplotclose(OmbThreadCtx* ctx);
void outplotrelease(OmbThreadCtx* ctx);
void outplotvals(OmbSubTask* sub, int32_t e);
void outplotwrite(OmbSubTask* sub);

// Key of an item, laid out as in a node from byte 16.
struct OutItemKey {
  const char16_t* name;  // UTF-16 item name
  int32_t namelen;       // its length in units
  int32_t pad;
  int32_t number;        // group number, or -1 for the whole run
  int32_t pad2;
  const char* second;    // 8-bit second key (stage label), or null
};
static_assert(sizeof(OutItemKey) == 32);

// Item node (56 bytes): tree links, the key, the list.
struct OutItem {
  OmbTreeNode links;
  OutItemKey key;        // 16
  OutItemList* list;     // 48
};
static_assert(sizeof(OutItem) == 56);
static_assert(offsetof(OutItem, key) == 16);
static_assert(offsetof(OutItem, list) == 48);

// The eight item-key operations handed to the balanced-tree service.  Key
// order: item number, name length, name (UTF-16 units as unsigned numbers),
// second-key length (null = 0), second-key bytes.
extern const OmbTreeOps outitemops;

// Descriptor of the output-item tree: {1, 16, 0, 0, outitemops, 0}.
ZvTreeDesc outitemtreedesc();

// The ZvTree slots the library calls: slot 6 inserts, slot 7 finds, both
// with the address of the tree record embedded at byte 24 of the tree.
inline constexpr int kTreeObjRecord = 3;
inline constexpr int kTreeObjInsert = 6;
inline constexpr int kTreeObjFind = 7;

// ---------------------------------------------------------------------------
// Channel, tables, rows
// ---------------------------------------------------------------------------

// Opens the run's table channel (instance's table sibling, method 10, with the
// channel descriptor and the run's message object; null when the sibling is
// absent) into model->tablechan, makes the output-item tree through the
// balanced-tree sibling into model->itemtree, and clears the label counter.
// Called once by the run start before any table or item is made.
void outinit(OmbModel* model);

// Creates a table whose path name is "%s %hs %d" (name, qualifier or "",
// number); title may be null; columngroup names the model-dependent trailing
// columns ("Parameter", "Solution") or is null.  The descriptor's flag word is
// -1 when the run's stop word is set.  Null when there is no channel or the
// service declines.  May be called from any thread.
ZvTable* outcreatetable(OmbModel* model, const char16_t* name, const char16_t* title, const char* qualifier,
                        int32_t number, const char* columngroup);

// Declares a column of `table` (which may be null) labelled by the text of
// message `label` (0: no label; at most 32 units), named `name`, of `type`,
// bound to the slot at `value` of `width` bytes.  Returns the binding (from
// the model's pool), whose column is the service's handle or null; null only
// when the pool is exhausted (the column is then not declared).
OutColumnBind* outaddcolumn(OmbModel* model, ZvTable* table, uint32_t label, const char* name, int32_t type,
                            void* value, int32_t width);

// Emits one row: copy-value for every column, first to last, with the value
// address held in its binding, then emit-row.  The emit method's result, 0
// without a table or method.
int64_t outtablerow(ZvTable* table);

// Record of the program listing's Source table: the table, then the text slot
// bound to its column.
inline constexpr int kOutSourceChars = 259;
struct OutSourceRec {
  ZvTable* table;
  char text[kOutSourceChars + 1];
};
// Per-line callback of the program listing: copies min(length, 259) bytes of
// the line into the slot, terminates it, emits one row.
void outsourceline(OutSourceRec* record, const char* line, int64_t length);
// Line counter callback of the program listing.
void outcountline(int32_t* counter);

// Closes the table channel (method 1 with the model's channel field) from the
// finish drivers; the service renders its tables then.
void outchannelclose(OmbModel* model);

// ---------------------------------------------------------------------------
// Items, note lines, RangeInfo
// ---------------------------------------------------------------------------

// Makes an item node and its empty list, inserts the node and returns the
// list of the node that holds the key (the earlier one when the key was
// present).  With `capacity` > 0 the list gets an array of that many entries
// of `entrysize` bytes.  Without a tree the new list is returned unlinked, so
// a writer fills it as usual.  Null when the pool is exhausted.
OutItemList* outnewitem(OmbModel* model, const char16_t* name, int32_t number, const char* second,
                        int32_t capacity, uint64_t entrysize);

// Callback slot 35: the list of the item with this key, or null.
OutItemList* outfinditem(OmbModel* model, const char16_t* name, const char* second, int32_t number);

// Callback slot 38: writes the RangeInfo item of `number`: the range
// variable's name, the first and the last value with the caller's format code.
int64_t outrangeinfo(OmbModel* model, int32_t number, double first, double last, const char* rangevar,
                     int32_t formatcode);

// Appends a text line (level 2) holding the text of message `number` with its
// inserts.  `ignored` is not read.
void outnotemsg(OmbModel* model, OutItemList* list, int64_t ignored, uint32_t number, ...);
// Appends a text line at `level` formatted from a UTF-16 format and inserts.
void outnotefmt(OmbModel* model, OutItemList* list, int64_t level, const char16_t* format, ...);

// Message numbers of the RangeInfo item.
inline constexpr uint32_t kOutMsgRangeItem = 0x863fc8e8u;   // item name and title
inline constexpr uint32_t kOutMsgRangeVar = 0x863fc9e4u;    // label: range variable
inline constexpr uint32_t kOutMsgRangeFirst = 0x863fcb84u;  // label: first value
inline constexpr uint32_t kOutMsgRangeLast = 0x863fcb85u;   // label: last value

// ---------------------------------------------------------------------------
// Output data sets: the OUT= layout, the covariance data sets, OUTPARMS=
// (their rows and writer entries, and the data service's writers, are the
// frame's: frame/data.h)
// ---------------------------------------------------------------------------

// Lays out the OUT= record (the ninth data description; none: nothing) and
// opens one writer per task: BY and key fields, the reserved 4-byte field and
// the observation number of the main input when it has them; in estimation
// _ESTYPE_, _TYPE_, _WEIGHT_, the equations' dependent variables (each
// equation gets its output position) and the run's first two symbol lists,
// with the row types ACTUAL, PREDICT, RESIDUAL (also when neither of the
// first two is asked for) and UNWGTRES as requested; in solving _TYPE_,
// _MODE_, _LAG_, _REP_ and _ERRORS_ as requested; then every listed program
// variable.  Called by the run driver before any task starts.
void outdsopen(OmbModel* model);
// Adds _TYPE_ (8 bytes) bound to each writer entry's type slot.
void outaddtypecol(OmbModel* model, OmbDataDesc* desc);
// Registers row type `code` (1 ACTUAL .. 6 VIOL) when new and binds the
// column `name` to the per-task value addresses (null: missing) for rows of
// that type; nothing when desc has no such column.
void outaddtypebind(OmbModel* model, int32_t code, OmbDataDesc* desc, const char* name, int32_t ntasks,
                    void** addrs);
// Estimation: the OUT= residual of every equation of task k's current
// problem (standardised by the variance value, scaled by the square root of
// a positive weight, missing where it cannot be had).
void outobsresid(OmbModel* model, int64_t k);
// Writes the current observation's rows through the task's writer entry: in
// estimation only in passes 's' and 'n'; one record, or one per registered
// row type in order of registration.
void outobsrows(OmbModel* model, OmbObsCursor* entry);
// The OUT= rows of observation `in` of task k (the residuals, the group
// number and task key copied from `in`, then the rows) into writer's cursor
// wcur; the OUT= hook of the observation passes, and the rows of a solved
// observation.
void outpassrows(OmbModel* model, int64_t k, OmbObsCursor* in, OmbDataDesc* writer, OmbObsCursor* wcur);
// Publishes the observation passes' OUT= hooks (at the set-up of a run).
void outpasshooksinstall();
// Record-compare hook of OUT= in estimation runs: 1 when the _ESTYPE_ of
// entry j's current record differs from that of entry i's previous one, 2
// when (without a key change) their group numbers differ, else 0.
int32_t outrowchange(OmbDataDesc* desc, int32_t i, int32_t j);
// Callback slot 10: 1 when the _ESTYPE_ bytes of the OUT= entry's current
// record differ from those of its previous record, else 0 (also without an
// _ESTYPE_ column).
int64_t outestypechanged(OmbModel* model, OmbObsCursor* entry);

// Declares a cross-equation covariance data set (null: nothing): the BY
// columns, _NAME_ (32), _TYPE_ (16, the stage name), _NUSED_ and one numeric
// column per equation of the first thread context; one writer entry per
// thread context.  Called by the run driver before the threads start.
void outestopen(OmbModel* model, void* dataset);
// Writes the packed symmetric matrix (order: the current problem's equation
// count) of ctx's stage: one row per equation, its name in _NAME_ (cut to 32
// bytes); equations the stage does not have are missing.  Null data set or
// matrix: nothing.
void outestcov(OmbThreadCtx* ctx, void* dataset, const double* packed);
// Callback slot 19: unless the error flag is up, writes OUTPARMS= (one
// numeric column per parameter of the run's list, in its order, holding the
// parameter's current value in the first sub-task's program instance) as one
// row, and releases its writer.
void outparmsds(OmbModel* model);

}  // namespace omb

// The tables and items of an estimation stage.
#include "out/outest.h"
