// Data sets as the library and the front end share them: the table of data
// descriptions hung in the model, the description of one data set with its
// variables, key and BY lists and per-part observation cursors, the front
// end's reader parts and data service, and the tree objects that hold a
// description's variable set.  Every record here crosses the host boundary
// and keeps its byte offsets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zvhost.h"
#include "zvprogram.h"

namespace omb {

struct OmbDataDesc;
struct OmbDataBind;
struct OmbModel;

// ---------------------------------------------------------------------------
// The model's table of data descriptions (model byte 32): 17 words.
// ---------------------------------------------------------------------------
// Rows of the main input summed as one block by the observation passes
// (rows counted in input order from the first data row); the front end deals
// whole blocks to tasks, so the sums do not depend on the number of tasks.
inline constexpr int64_t kObsBlockRows = 256;

inline constexpr int kDescMain = 0;        // DATA=: one part per task
inline constexpr int kDescSecond = 1;      // parameter values by name
inline constexpr int kDescEstData = 2;     // ESTDATA=
inline constexpr int kDescSData = 3;       // SDATA=
inline constexpr int kDescVData = 4;       // VDATA=
inline constexpr int kDescResidData = 5;   // empirical error distributions
inline constexpr int kDescOut = 8;         // OUT=: one writer entry per task
inline constexpr int kDescOutParms = 9;    // OUTPARMS=
inline constexpr int kDescOutEst = 10;     // OUTEST=: one writer entry per thread context
inline constexpr int kDescOutS = 11;       // OUTS=
inline constexpr int kDescOutV = 12;       // OUTV=
inline constexpr int kDescOutSUsed = 13;   // OUTSUSED=
inline constexpr int kDescResidMatrix = 15;
inline constexpr int kDescWeightLimit = 16;  // the weight limit's place (an f64)
inline constexpr int kDescTableWords = 17;

// The same table as a record: the descriptions by role, then the weight
// limit that the run driver stores and the observation screens read.  The
// model holds the address of `descs`, the front end's table.
struct OmbDescTable {
  void* descs[kDescWeightLimit];  // +0: by role (kDescMain ...), null when not requested
  double weightlimit;             // +128: the largest weight an observation may carry; 0 unset
};
static_assert(sizeof(OmbDescTable) == 8 * kDescTableWords);
static_assert(offsetof(OmbDescTable, descs) == 0);
static_assert(offsetof(OmbDescTable, weightlimit) == 8 * kDescWeightLimit);

// The record behind a model's table word (null stays null).
inline OmbDescTable* ombdesctable(void** descs) { return reinterpret_cast<OmbDescTable*>(descs); }
inline const OmbDescTable* ombdesctable(void* const* descs) {
  return reinterpret_cast<const OmbDescTable*>(descs);
}

// ---------------------------------------------------------------------------
// A tree object of the balanced-tree service, as its users see it.  Slots 6,
// 7 and 10 take the address of the embedded tree record, slot 12 a node.
// ---------------------------------------------------------------------------
struct ZvTreeRecord {
  void* root;
  int32_t keyoff;
  int32_t pad;
  void* lock;
};
static_assert(sizeof(ZvTreeRecord) == 24);

struct ZvTree {
  ZvObjectHead head;                                   // 0, 1
  ZvStatus (*release)(ZvTree*);                        // 2
  ZvTreeRecord rec;                                    // 3..5
  void* (*insert)(ZvTreeRecord* rec, void* node);      // 6: the node, or the one with its key
  void* (*find)(ZvTreeRecord* rec, const void* key);   // 7: node or null
  void* reserved8[2];                                  // 8, 9
  void* (*first)(ZvTreeRecord* rec);                   // 10: first node in key order, or null
  void* reserved11;                                    // 11
  void* (*next)(void* node);                           // 12: the node after, or null
};
static_assert(offsetof(ZvTree, release) == 16);
static_assert(offsetof(ZvTree, rec) == 24);
static_assert(offsetof(ZvTree, insert) == 8 * 6);
static_assert(offsetof(ZvTree, find) == 8 * 7);
static_assert(offsetof(ZvTree, first) == 8 * 10);
static_assert(offsetof(ZvTree, next) == 8 * 12);

inline ZvTree* zvtreeof(ZvTreeRecord* rec) {
  return reinterpret_cast<ZvTree*>(reinterpret_cast<char*>(rec) - offsetof(ZvTree, rec));
}

// The balanced-tree service (sibling `zvomak`): method 9 (service, 32-byte
// descriptor, 0, 0) makes a tree, or gives null for a descriptor it cannot
// serve.
struct ZvTreeDesc;
inline constexpr int kTreeServiceNew = 9;
struct ZvTreeService {
  ZvObjectHead head;                                                             // 0, 1
  ZvStatus (*release)(ZvTreeService*);                                           // 2
  void* w3[6];                                                                   // 3..8
  ZvTree* (*newtree)(ZvTreeService*, const ZvTreeDesc* desc, uint64_t zero1, uint64_t zero2);  // 9
};
static_assert(offsetof(ZvTreeService, release) == 16);
static_assert(offsetof(ZvTreeService, newtree) == 8 * kTreeServiceNew);

// ---------------------------------------------------------------------------
// One variable (column) of a description: the 48 bytes after the two link
// words of a 64-byte node of the description's variable set.  The set's key
// is {name, name length}, the first 16 bytes.
// ---------------------------------------------------------------------------
inline constexpr uint8_t kVarActual = 0x01;  // also bind "ACTUAL." + name
inline constexpr uint8_t kVarNoBind = 0x02;  // bind no program symbol
// An ID variable: a key field that identifies the rows of the observation
// output data sets; its changes do not start a new run of observations.
inline constexpr uint8_t kVarIdent = 0x04;

struct OmbDataVar {
  const char* name;     // 0: 8-bit, not necessarily terminated
  int32_t namelen;      // 8
  int32_t pad12;
  uint8_t type;         // 16: 'n' double, 'c' character, 'r' fixed-width character bytes
  uint8_t pad17[3];
  int32_t offset;       // 20: byte offset in the record
  int32_t width;        // 24: bytes
  uint8_t flags;        // 28: kVarActual, kVarNoBind, kVarIdent
  uint8_t pad29[3];
  void** addrs;         // 32: value addresses, one per part or writer entry
  uint32_t tag;         // 40: 0xFFFFFFFF at creation
  uint32_t pad44;
};
static_assert(sizeof(OmbDataVar) == 48);
static_assert(offsetof(OmbDataVar, namelen) == 8);
static_assert(offsetof(OmbDataVar, type) == 16);
static_assert(offsetof(OmbDataVar, offset) == 20);
static_assert(offsetof(OmbDataVar, width) == 24);
static_assert(offsetof(OmbDataVar, flags) == 28);
static_assert(offsetof(OmbDataVar, addrs) == 32);
static_assert(offsetof(OmbDataVar, tag) == 40);

struct OmbDataVarNode {
  uint64_t left;
  uint64_t right;
  OmbDataVar var;  // 16
};
static_assert(sizeof(OmbDataVarNode) == 64);
static_assert(offsetof(OmbDataVarNode, var) == 16);

// Key of a variable-set look-up.
struct OmbVarKey {
  const char* name;
  int32_t namelen;
  int32_t pad;
};
static_assert(sizeof(OmbVarKey) == 16);

// Column-list node.
struct OmbColNode {
  OmbDataVar* var;
  OmbColNode* next;  // 8
};
static_assert(sizeof(OmbColNode) == 16);

// Key-field list and BY list (24 bytes).  `groupoff` (BY list only): byte
// offset of the i64 group-number field, 0 or negative for none.
struct OmbKeyList {
  int32_t count;
  int32_t pad4;
  OmbDataVar** vars;  // 8
  int32_t groupoff;   // 16
  int32_t pad20;
};
static_assert(sizeof(OmbKeyList) == 24);
static_assert(offsetof(OmbKeyList, vars) == 8);
static_assert(offsetof(OmbKeyList, groupoff) == 16);
using OmbByList = OmbKeyList;

// Observation cursor: one per part of an input description, one per writer
// entry of an output description.
struct OmbObsCursor {
  OmbDataDesc* desc;     // 0
  void* part;            // 8: OmbReaderPart (input) or the writer (output)
  int64_t current;       // 16
  int64_t base;          // 24
  uint8_t* curbuf;       // 32
  uint8_t* prevbuf;      // 40
  int64_t used;          // 48: observations used in the current pass
  int64_t missing;       // 56
  int64_t missingatlast; // 64
  char type[8];          // 72: writer entry's _TYPE_ slot
};
static_assert(sizeof(OmbObsCursor) == 80);
static_assert(offsetof(OmbObsCursor, part) == 8);
static_assert(offsetof(OmbObsCursor, current) == 16);
static_assert(offsetof(OmbObsCursor, base) == 24);
static_assert(offsetof(OmbObsCursor, curbuf) == 32);
static_assert(offsetof(OmbObsCursor, prevbuf) == 40);
static_assert(offsetof(OmbObsCursor, used) == 48);
static_assert(offsetof(OmbObsCursor, type) == 72);

// The description of one data set.
struct OmbDataDesc {
  ZvTree* vars;              // 0: variable set
  OmbColNode* colhead;       // 8
  OmbColNode* coltail;       // 16
  int32_t reclen;            // 24
  int32_t pad28;
  int32_t nparts;            // 32
  int32_t pad36;
  OmbObsCursor* cursors;     // 40: one per part
  const char* name;          // 48: zero-terminated, for messages
  void* readerslot;          // 56
  void* comparehook;         // 64: output record-compare hook
  void* rowtypes;            // 72
  OmbDataBind* bind;         // 80
  OmbByList* by;             // 88
  OmbKeyList* keys;          // 96
  int32_t access;            // 104
  int32_t pad108;
  int32_t ngroups;           // 112: number of BY groups
  int32_t obsoff;            // 116: i64 observation-number field, < 0 none
  int32_t fieldoff;          // 120: second optional 8-byte field, < 0 none
  int32_t nexttaskoff;       // 124: i32 "next task" field, < 0 none
  ZvTree* seen;              // 128: seen-keys set
  ZvPool* seenpool;          // 136
  int32_t repeats;           // 144: repeat reports issued
  int32_t pad148;
  void* countptr;            // 152
};
static_assert(sizeof(OmbDataDesc) == 160);
static_assert(offsetof(OmbDataDesc, colhead) == 8);
static_assert(offsetof(OmbDataDesc, coltail) == 16);
static_assert(offsetof(OmbDataDesc, reclen) == 24);
static_assert(offsetof(OmbDataDesc, nparts) == 32);
static_assert(offsetof(OmbDataDesc, cursors) == 40);
static_assert(offsetof(OmbDataDesc, name) == 48);
static_assert(offsetof(OmbDataDesc, readerslot) == 56);
static_assert(offsetof(OmbDataDesc, bind) == 80);
static_assert(offsetof(OmbDataDesc, by) == 88);
static_assert(offsetof(OmbDataDesc, keys) == 96);
static_assert(offsetof(OmbDataDesc, access) == 104);
static_assert(offsetof(OmbDataDesc, ngroups) == 112);
static_assert(offsetof(OmbDataDesc, obsoff) == 116);
static_assert(offsetof(OmbDataDesc, fieldoff) == 120);
static_assert(offsetof(OmbDataDesc, nexttaskoff) == 124);
static_assert(offsetof(OmbDataDesc, seen) == 128);
static_assert(offsetof(OmbDataDesc, seenpool) == 136);
static_assert(offsetof(OmbDataDesc, repeats) == 144);
static_assert(offsetof(OmbDataDesc, countptr) == 152);

// A seen-keys entry (32 bytes): links, the record copy, the key list.
struct OmbSeenNode {
  uint64_t left;
  uint64_t right;
  const uint8_t* record;  // 16
  OmbKeyList* keys;       // 24
};
static_assert(sizeof(OmbSeenNode) == 32);

// ---------------------------------------------------------------------------
// The data-variable binding table: one entry per variable of the main
// description, in column-list order, with the program symbols bound to it.
// ---------------------------------------------------------------------------
struct OmbDataBindEntry {
  OmbColNode* node;  // 0: its first word is the variable
  ZvSymList list;    // 8
};
static_assert(sizeof(OmbDataBindEntry) == 32);

struct OmbDataBind {
  int32_t count;
  int32_t pad4;
  OmbDataBindEntry* entries;  // 8
};
static_assert(sizeof(OmbDataBind) == 16);

// ---------------------------------------------------------------------------
// The front end's reader parts, data service and writers.
// ---------------------------------------------------------------------------

// Reader part: word 1 points to its operation table of eight words.  Slot 4
// reads observation k into buf (record length bytes): 0 read, else the end.
// Slot 5, optional: how many observations from k on the part holds only as
// the lead-in of the run that follows them (observations of the run's group
// dealt to another part, which the run's lags need); 0 when k starts no
// such run.  Null: none.
inline constexpr int kReaderRead = 4;
inline constexpr int kReaderLeadRows = 5;
inline constexpr int kReaderOpsWords = 8;
using OmbReaderReadFn = int32_t (*)(void* part, int64_t k, void* buf);
using OmbReaderLeadRowsFn = int64_t (*)(void* part, int64_t k);
struct OmbReaderOps {
  void* reserved[kReaderRead];   // 0..3
  OmbReaderReadFn read;          // 4
  OmbReaderLeadRowsFn leadrows;  // 5, may be null
  void* reserved6[2];            // 6, 7
};
static_assert(sizeof(OmbReaderOps) == 8 * kReaderOpsWords);
static_assert(offsetof(OmbReaderOps, read) == 8 * kReaderRead);
static_assert(offsetof(OmbReaderOps, leadrows) == 8 * kReaderLeadRows);
struct OmbReaderPart {
  void* word0;
  const OmbReaderOps* ops;  // 8
};
static_assert(offsetof(OmbReaderPart, ops) == 8);

// Data service (model byte 152): word 2 points to its operation table of
// four words: query (svc, part, 1, &i64 count, 0) -> status; close (address
// of the model's service word); open a writer (svc, 48-byte descriptor) ->
// writer or null.
inline constexpr int kDataSvcQuery = 0;
inline constexpr int kDataSvcClose = 1;
inline constexpr int kDataSvcOpenWriter = 2;
inline constexpr int kDataSvcOpsWords = 4;
inline constexpr int64_t kDataQueryCount = 1;
using OmbDataQueryFn = ZvStatus (*)(void* svc, void* part, int64_t what, int64_t* out, uint64_t zero);
using OmbDataCloseFn = ZvStatus (*)(void** svcword);
using OmbDataOpenWriterFn = void* (*)(void* svc, const void* desc);
struct OmbDataSvcOps {
  OmbDataQueryFn query;            // 0
  OmbDataCloseFn close;            // 1
  OmbDataOpenWriterFn openwriter;  // 2
  void* reserved3;                 // 3
};
static_assert(sizeof(OmbDataSvcOps) == 8 * kDataSvcOpsWords);
static_assert(offsetof(OmbDataSvcOps, query) == 8 * kDataSvcQuery);
static_assert(offsetof(OmbDataSvcOps, close) == 8 * kDataSvcClose);
static_assert(offsetof(OmbDataSvcOps, openwriter) == 8 * kDataSvcOpenWriter);
struct OmbDataService {
  void* word0;
  void* word1;
  const OmbDataSvcOps* ops;  // 16
};
static_assert(offsetof(OmbDataService, ops) == 16);

// Writer descriptor (48 bytes): zeros but for the record length.  The data
// service learns which data set a writer serves from the writer entry
// (cursor) of the output description that holds it.
struct OmbWriterDesc {
  uint64_t reclen;  // 0
  uint64_t reserved[5];
};
static_assert(sizeof(OmbWriterDesc) == 48);

// A writer is a host object: word 2 releases it, word 3 adds a row (copied
// during the call; 0 when it was stored).
inline constexpr int kWriterRelease = 2;
inline constexpr int kWriterAddRow = 3;
using OmbWriterReleaseFn = ZvStatus (*)(void* writer);
using OmbWriterAddRowFn = ZvStatus (*)(void* writer, const void* record);
struct OmbWriter {
  ZvObjectHead head;            // 0, 1
  OmbWriterReleaseFn release;   // 2
  OmbWriterAddRowFn addrow;     // 3
};
static_assert(offsetof(OmbWriter, release) == 8 * kWriterRelease);
static_assert(offsetof(OmbWriter, addrow) == 8 * kWriterAddRow);

// A front-end request run by callback slot 18.
struct OmbCallRequest {
  uint64_t reserved[7];
  void* arg;                                              // 56
  void (*fn)(OmbModel* model, void* arg, OmbCallRequest* req);  // 64
};
static_assert(offsetof(OmbCallRequest, arg) == 56);
static_assert(offsetof(OmbCallRequest, fn) == 64);

// Message: a key value came back after its observations had ended.
inline constexpr uint32_t kOmbMsgKeyRepeated = 0x863fcc09u;

}  // namespace omb
