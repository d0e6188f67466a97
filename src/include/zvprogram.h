// The compiler sibling's interface: the compiler object (`ZvCompiler`), the
// compiled program (`ZvProgram`), its symbols (`ZvSymbol`), symbol lists and
// the records handed to the program's methods.
//
// Both objects follow the host-object rule: word k is method k (a function
// taking the object first, or, where a slot says so, a symbol first), word 2
// releases.  The structs spell out every slot the library calls; the
// static_asserts keep slot k at byte 8*k and every record field at its fixed
// byte offset, since the library reads and writes these records directly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zvhost.h"

namespace omb {

struct OmbGrammar;
struct ZvProgram;

// ---------------------------------------------------------------------------
// Symbols and lists
// ---------------------------------------------------------------------------

// Class letters (byte 20).
inline constexpr char kSymVariable = 'v';
inline constexpr char kSymLiteral = 'l';
inline constexpr char kSymDerivative = 'd';
inline constexpr char kSymTemporary = 't';
inline constexpr char kSymArray = 'a';
// Type letters (byte 21); a blank counts as numeric.
inline constexpr char kSymNumeric = 'n';
inline constexpr char kSymCharacter = 'c';
inline constexpr char kSymInequality = 'i';

// Flag bits of the eight flag bytes (flags[0] is byte 25).
inline constexpr uint8_t kFlag25EquationVar = 0x01;  // made or recognised by the estimation set-up
inline constexpr uint8_t kFlag25NoOutput = 0x04;     // no output column
inline constexpr uint8_t kFlag25Listed = 0x10;       // data-set variable
inline constexpr uint8_t kFlag25ElemRead = 0x20;     // element of an array marked 0x40
inline constexpr uint8_t kFlag25Read = 0x40;         // read by the program
inline constexpr uint8_t kFlag25Assigned = 0x80;     // assigned by the program
inline constexpr uint8_t kFlag26ElemAssigned = 0x02;
inline constexpr uint8_t kFlag26Exogenous = 0x04;    // read, never assigned, not a parameter
inline constexpr uint8_t kFlag26OdeLhs = 0x08;
inline constexpr uint8_t kFlag26OwnResid = 0x10;
inline constexpr uint8_t kFlag27Normalized = 0x10;   // equation in normalized form
inline constexpr uint8_t kFlag27Carried = 0x20;      // value carried across observations
inline constexpr uint8_t kFlag27NoOut = 0x80;        // keep out of OUT=

// A symbol of the compiled program (40 bytes seen by the library; the
// compiler's own record extends it).
struct ZvSymbol {
  char* name;          // 0: canonical spelling, 8-bit, NUL-terminated
  uint16_t namelen;    // 8
  uint16_t zero10;     // 10: always 0 (some readers take a 32-bit length)
  int32_t scratch12;   // 12: the library's index word
  int32_t scratch16;   // 16: the library's second index word
  char cls;            // 20: class letter
  char type;           // 21: type letter
  char arraykind;      // 22: 'a' for an array symbol
  uint8_t pad23[2];
  uint8_t flags[8];    // 25..32: flag bytes
  uint8_t pad33[7];
};
static_assert(sizeof(ZvSymbol) == 40);
static_assert(offsetof(ZvSymbol, namelen) == 8);
static_assert(offsetof(ZvSymbol, scratch12) == 12);
static_assert(offsetof(ZvSymbol, scratch16) == 16);
static_assert(offsetof(ZvSymbol, cls) == 20);
static_assert(offsetof(ZvSymbol, type) == 21);
static_assert(offsetof(ZvSymbol, arraykind) == 22);
static_assert(offsetof(ZvSymbol, flags) == 25);

// A symbol list (24 bytes): made, grown and freed by methods 102 to 111.
struct ZvSymList {
  uint32_t count;       // 0
  uint32_t aux;         // 4
  ZvSymbol** items;     // 8
  uint64_t capacity;    // 16: the program's word
};
static_assert(sizeof(ZvSymList) == 24);
static_assert(offsetof(ZvSymList, items) == 8);
static_assert(offsetof(ZvSymList, capacity) == 16);

// ---------------------------------------------------------------------------
// Records handed to the program
// ---------------------------------------------------------------------------

// Compile descriptor of ZvCompiler method 24 (120 bytes).
struct ZvCompileDesc {
  OmbGrammar* (*grammar)(OmbGrammar*);  // 0
  uint64_t reserved8;                   // 8
  ZvMessages* messages;                 // 16: the run's message object
  int32_t ntasks;                       // 24
  uint8_t reserved28[20];
  uint64_t compilerwords[3];            // 48: source (UTF-8), its length in bytes, parse session
  uint8_t reserved72[48];
};
static_assert(sizeof(ZvCompileDesc) == 120);
static_assert(offsetof(ZvCompileDesc, messages) == 16);
static_assert(offsetof(ZvCompileDesc, ntasks) == 24);
static_assert(offsetof(ZvCompileDesc, compilerwords) == 48);

// Option record of method 19.
struct ZvOptionRecord {
  uint8_t zero[4];
  int32_t code;  // 4: +-10, +-20010 (negative unless estimating)
};
static_assert(sizeof(ZvOptionRecord) == 8);

// Reset record of method 32 (24 bytes).
struct ZvResetRecord {
  uint32_t full;       // 0: 1 at task start, 0 before each observation
  uint32_t pad4;
  uint32_t restart;    // 8: 1 at task start; the draw-restart flag per observation
  uint32_t pad12;
  uint64_t drawkey;    // 16: the random functions' key of the observation; 0: the instance counts observations
};
static_assert(sizeof(ZvResetRecord) == 24);
static_assert(offsetof(ZvResetRecord, restart) == 8);
static_assert(offsetof(ZvResetRecord, drawkey) == 16);

// Execution request of method 33 (64 bytes).
struct FitExecRequest {
  uint32_t code;          // 0: statement group: 0 model, 1 TEST, 3 RESTRICT, 4 ESTIMATE
  uint32_t derivlevel;    // 4: 0 none, 1 parameter derivatives, 2 Jacobian
  uint32_t one8;          // 8
  uint32_t one12;         // 12
  void* self56;           // 16: address of byte 56 of this record
  uint32_t task;          // 24
  uint32_t zero28;        // 28
  uint32_t count;         // 32: in 1; out the executions performed
  uint32_t one36;         // 36
  ZvMessages* messages;   // 40
  ZvMessages* messages2;  // 48
  double* odebase;        // 56: element 1 of the ODE value vector, or null
};
static_assert(sizeof(FitExecRequest) == 64);
static_assert(offsetof(FitExecRequest, task) == 24);
static_assert(offsetof(FitExecRequest, count) == 32);
static_assert(offsetof(FitExecRequest, messages) == 40);
static_assert(offsetof(FitExecRequest, odebase) == 56);

// Statuses of method 33.
inline constexpr int64_t kExecContinue = 0;
inline constexpr int64_t kExecDelete = 2;
inline constexpr int64_t kExecAbort = 4;
inline constexpr int64_t kExecStop = 5;

// State record of methods 88 (draw end), 93, 94 (56 bytes, task at 24) and
// feed record of method 88 (72 bytes, self pointer at 16).
struct ZvStateRecord {
  uint64_t zero0;
  uint32_t trace;         // 8 (feed)
  uint32_t pad12;
  void* self56;           // 16: address of byte 56 in a feed record, else null
  uint32_t task;          // 24
  uint32_t pad28;
  uint32_t one32;         // 32
  uint32_t one36;         // 36
  ZvMessages* messages;   // 40
  ZvMessages* messages2;  // 48
};
static_assert(sizeof(ZvStateRecord) == 56);
static_assert(offsetof(ZvStateRecord, self56) == 16);
static_assert(offsetof(ZvStateRecord, task) == 24);
struct ZvFeedRecord {
  ZvStateRecord head;
  const void* row;        // 56: the current input row
  const void* row2;       // 64
};
static_assert(sizeof(ZvFeedRecord) == 72);
static_assert(offsetof(ZvFeedRecord, row) == 56);

// Character value record of method 60.
struct ZvTextRecord {
  uint64_t reserved0[2];
  char* text;             // 16: buffer of the symbol's fixed width
  uint64_t reserved24;
  int32_t length;         // 32: width in bytes
  int32_t pad36;
};
static_assert(sizeof(ZvTextRecord) == 40);
static_assert(offsetof(ZvTextRecord, text) == 16);
static_assert(offsetof(ZvTextRecord, length) == 32);

// Array record of method 65.
struct ZvArrayRecord {
  uint32_t count;         // 0
  uint32_t pad4;
  uint64_t reserved8[3];
  ZvSymbol** elements;    // 32: null when the array has no element symbols
};
static_assert(sizeof(ZvArrayRecord) == 40);
static_assert(offsetof(ZvArrayRecord, elements) == 32);

// Value record of methods 116 and 117 (48 bytes).
struct ZvValueRecord {
  double value;           // 0
  double second;          // 8: standard error or missing
  double third;           // 16
  double fourth;          // 24
  int32_t word32;         // 32
  char label[12];         // 36
};
static_assert(sizeof(ZvValueRecord) == 48);

// Statement-expression request of method 24.
struct ZvStmtRequest {
  ZvSymList* exprs;       // 0: expression symbols (their defining statements)
  ZvSymList* params;      // 8
  int32_t mode;           // 16: 1 values, 2 derivatives
  int32_t kind;           // 20: execution group 1 TEST, 3 RESTRICT, 4 ESTIMATE
  uint32_t pad24;
  uint8_t zero28;         // 28
  uint8_t pad29[3];
  ZvSymList* extra;       // 32
  uint8_t result[112];    // 40: result block
};
static_assert(offsetof(ZvStmtRequest, mode) == 16);
static_assert(offsetof(ZvStmtRequest, kind) == 20);
static_assert(offsetof(ZvStmtRequest, extra) == 32);
static_assert(offsetof(ZvStmtRequest, result) == 40);

// ---------------------------------------------------------------------------
// Derivative structures (methods 21, 22, 23, 24)
// ---------------------------------------------------------------------------

// First-order derivative pattern (112 bytes): entry k is the derivative of
// row rowindex[k] with respect to column colindex[k]; its symbol is
// entries.items[k] (class 'd', or a class 'l' constant).  Structural zeros
// have no entry.  The four arrays come from `pool`, the program's own pool,
// which stays valid until the program is released.
struct SimPattern {
  ZvSymList rows;         // 0: functions
  ZvSymList columns;      // 24: variables
  ZvSymList entries;      // 48: derivative symbols; count = number of entries
  uint32_t* rowindex;     // 72
  uint32_t* colindex;     // 80
  uint32_t* rowcounts;    // 88: entries per row
  uint32_t* colcounts;    // 96: entries per column
  ZvPool* pool;           // 104
};
static_assert(sizeof(SimPattern) == 112);
static_assert(offsetof(SimPattern, columns) == 24);
static_assert(offsetof(SimPattern, entries) == 48);
static_assert(offsetof(SimPattern, rowindex) == 72);
static_assert(offsetof(SimPattern, colindex) == 80);
static_assert(offsetof(SimPattern, rowcounts) == 88);
static_assert(offsetof(SimPattern, colcounts) == 96);
static_assert(offsetof(SimPattern, pool) == 104);

// Second-order pattern (144 bytes): entry k is the second derivative of row
// rowindex[k] with respect to first[index1[k]] and second[index2[k]].  When
// both variable lists are the same, both orders of every pair appear, with
// one shared symbol.
struct RfxPattern2 {
  ZvSymList rows;         // 0
  ZvSymList first;        // 24
  ZvSymList second;       // 48
  ZvSymList entries;      // 72: count at 72, symbols at 80
  uint32_t* rowindex;     // 96
  uint32_t* index1;       // 104
  uint32_t* index2;       // 112
  uint32_t* rowcounts;    // 120: non-zero = the row has second derivatives
  uint32_t* counts1;      // 128
  uint32_t* counts2;      // 136
};
static_assert(sizeof(RfxPattern2) == 144);
static_assert(offsetof(RfxPattern2, entries) == 72);
static_assert(offsetof(RfxPattern2, rowindex) == 96);
static_assert(offsetof(RfxPattern2, index1) == 104);
static_assert(offsetof(RfxPattern2, index2) == 112);
static_assert(offsetof(RfxPattern2, rowcounts) == 120);
static_assert(offsetof(RfxPattern2, counts1) == 128);
static_assert(offsetof(RfxPattern2, counts2) == 136);

// Third-order pattern (184 bytes).
struct RfxPattern3 {
  ZvSymList rows;         // 0
  ZvSymList first;        // 24
  ZvSymList second;       // 48
  ZvSymList third;        // 72
  ZvSymList entries;      // 96
  uint32_t* rowindex;     // 120
  uint32_t* index1;       // 128
  uint32_t* index2;       // 136
  uint32_t* index3;       // 144
  uint32_t* rowcounts;    // 152
  uint32_t* counts1;      // 160
  uint32_t* counts2;      // 168
  uint32_t* counts3;      // 176
};
static_assert(sizeof(RfxPattern3) == 184);
static_assert(offsetof(RfxPattern3, entries) == 96);
static_assert(offsetof(RfxPattern3, rowindex) == 120);
static_assert(offsetof(RfxPattern3, rowcounts) == 152);

// Derivative request of method 21 (160 bytes, zeroed by the caller): the
// derivatives of every function with respect to every variable.  The words
// at 16..24 name the caller's use and do not change the result; `varrecord`
// is 0 or a residual-symbol record whose (ACTUAL., variable) pairs make an
// occurrence of "ACTUAL.x" count as one of x.
struct ZvDerivRequest {
  ZvSymList* functions;   // 0
  ZvSymList* variables;   // 8
  uint32_t code1;         // 16
  uint32_t code2;         // 20
  uint32_t code3;         // 24
  uint32_t pad28;
  uint64_t varrecord;     // 32: 0 or a ZvResidSymbols*
  uint64_t pad40;
  SimPattern pattern;     // 48: filled by the program
};
static_assert(sizeof(ZvDerivRequest) == 160);
static_assert(offsetof(ZvDerivRequest, code1) == 16);
static_assert(offsetof(ZvDerivRequest, varrecord) == 32);
static_assert(offsetof(ZvDerivRequest, pattern) == 48);

// Residual-symbol record of the FIML Jacobian request: parallel lists of
// the "ACTUAL." symbols, the equation variables and the residual symbols.
struct ZvResidSymbols {
  uint32_t count;         // 0
  uint32_t pad4;
  ZvSymList actuals;      // 8
  ZvSymList variables;    // 32
  ZvSymList residuals;    // 56
  int32_t* positions;     // 80
};
static_assert(offsetof(ZvResidSymbols, actuals) == 8);
static_assert(offsetof(ZvResidSymbols, variables) == 32);
static_assert(offsetof(ZvResidSymbols, residuals) == 56);
static_assert(offsetof(ZvResidSymbols, positions) == 80);

// Combine requests: method 22 builds the order-2 pattern from a first-order
// pattern and the pattern of its entries' derivatives; method 23 (program,
// request, 0) the order-3 pattern from an order-2 pattern and the pattern of
// its entries' derivatives.
struct ZvCombine2Request {
  const SimPattern* first;   // 0
  const SimPattern* second;  // 8
  RfxPattern2 result;        // 16
};
static_assert(offsetof(ZvCombine2Request, result) == 16);
struct ZvCombine3Request {
  const RfxPattern2* first;  // 0
  const SimPattern* second;  // 8
  RfxPattern3 result;        // 16
};
static_assert(offsetof(ZvCombine3Request, result) == 16);

// Method 24 in value mode (a request whose word at 24 holds the value type
// kZvStmtValueType and whose mode is 1): the block written at byte 40 of the
// request.  The expressions are program symbols (class 't', type 'i' for an
// inequality) whose values the statement kind's group computes; each
// expression's first derivatives with respect to the parameters are listed
// entry by entry.  The arrays are the program's (its pool); the two lists are
// program lists (method 109 frees them).  In derivative mode (mode 2, or any
// request without the value type) the request's byte 40 holds a SimPattern
// of the functions at 0 with respect to the variables at 8.
inline constexpr int32_t kZvStmtValueType = 20;
struct ZvStmtValues {
  ZvSymList params;        // 0: the parameters (a copy of the request's list)
  int32_t nexprs;          // 24: compiled expressions
  int32_t nentries;        // 28: derivative entries over all expressions
  ZvSymbol** values;       // 32: value symbol per expression
  int32_t* entrycounts;    // 40: entries per expression
  int32_t* entryparams;    // 48: parameter index per entry
  ZvSymbol** entrysyms;    // 56: derivative symbol per entry
  int32_t* involvement;    // 64: per parameter, the expressions that involve it
  uint64_t reserved72;     // 72
  ZvSymList used;          // 80: the symbols the expressions read
  uint64_t reserved104;    // 104
};
static_assert(sizeof(ZvStmtValues) == 112);
static_assert(offsetof(ZvStmtValues, values) == 32);
static_assert(offsetof(ZvStmtValues, used) == 80);

// ---------------------------------------------------------------------------
// The compiled program's method table
// ---------------------------------------------------------------------------
inline constexpr int kZvProgramSlots = 192;

// Method numbers.
enum ZvProgramMethod : int {
  kProgRelease = 2,
  kProgNameListBegin = 5,
  kProgNameListAdd = 6,
  kProgNameListEnd = 13,
  kProgOption = 19,
  kProgInitValues = 20,
  kProgDerivatives = 21,
  kProgCombine = 22,
  kProgCombine3 = 23,
  kProgStatements = 24,
  kProgUnused25 = 25,
  kProgBindBegin = 28,
  kProgBindEnd = 29,
  kProgPrepare = 30,
  kProgReset = 32,
  kProgRun = 33,
  kProgInstance = 36,
  kProgQuery = 41,
  kProgFind = 48,
  kProgFindDerivative = 49,
  kProgFindPrefixed = 50,
  kProgNext = 51,
  kProgCreate = 52,
  kProgConstant = 53,
  kProgNumberedName = 54,
  kProgSetValue = 57,
  kProgValues = 58,
  kProgAddress = 59,
  kProgText = 60,
  kProgElements = 65,
  kProgInOdeVector = 75,
  kProgRegisterTable = 81,
  kProgBindTable = 86,
  kProgAdvance = 88,
  kProgSave = 93,
  kProgRestore = 94,
  kProgFreeState = 95,
  kProgAppend = 102,
  kProgAppendUnique = 103,
  kProgCollect = 104,
  kProgCollectKind = 105,
  kProgCollectPrefix = 106,
  kProgAppendArray = 107,
  kProgDifference = 108,
  kProgFreeList = 109,
  kProgCopyList = 110,
  kProgInitList = 111,
  kProgLargestLag = 112,
  kProgPartner = 114,
  kProgDiffVariable = 115,
  kProgValueRecord = 116,
  kProgRegisterValue = 117,
  kProgKindGet = 120,
  kProgKindSet = 121,
  kProgRoleGet = 122,
  kProgRoleSet = 123,
  kProgOdeMark = 125,
  kProgOdePlan = 126,
  kProgMode = 127,
  kProgSeidel = 128,
  kProgDepends = 129,
  kProgNextRelated = 130,
  kProgAnyRelated = 131,
  kProgListing = 153,
  kProgLabel = 154,
  kProgTypeLetter = 155,
  kProgExecReport = 157,
  kProgBlockable = 158,
  kProgRunBlock = 159,
  kProgBlockRow = 160,
  kProgStep = 189,
};

// Symbol-first methods (75, 114, 115, 116, 117, 120 to 123, 125): the first
// argument is the symbol, or the program followed by the symbol; the method
// tells the two apart (a program's word 0 holds its kind tag).  The slot
// types take two further words, of which each method reads what it needs.
using ZvListingFn = void (*)(void* record, const char* text, int64_t len);

struct ZvProgram {
  ZvObjectHead head;                                                                   // 0, 1
  ZvStatus (*release)(ZvProgram*);                                                     // 2
  void* w3[2];                                                                         // 3, 4
  int64_t (*namelistbegin)(ZvProgram*, int64_t list);                                  // 5
  int64_t (*namelistadd)(ZvProgram*, const char* name, int64_t len);                   // 6
  void* w7[6];                                                                         // 7..12
  int64_t (*namelistend)(ZvProgram*);                                                  // 13
  void* w14[5];                                                                        // 14..18
  int64_t (*option)(ZvProgram*, const ZvOptionRecord*, int64_t mode, int64_t base);    // 19
  int64_t (*initvalues)(ZvProgram*, const ZvSymList* pairs);                           // 20
  int64_t (*derivatives)(ZvProgram*, void* request, int64_t flag);                     // 21
  int64_t (*combine)(ZvProgram*, void* request);                                       // 22
  int64_t (*combine3)(ZvProgram*, void* first, void* second);                          // 23
  int64_t (*statements)(ZvProgram*, ZvStmtRequest*);                                   // 24
  int64_t (*unused25)(ZvProgram*);                                                     // 25
  void* w26[2];                                                                        // 26, 27
  int64_t (*bindbegin)(ZvProgram*);                                                    // 28
  int64_t (*bindend)(ZvProgram*);                                                      // 29
  int64_t (*prepare)(ZvProgram*, const void* desc16);                                  // 30
  void* w31;                                                                           // 31
  int64_t (*reset)(ZvProgram*, int64_t task, const ZvResetRecord*);                    // 32
  int64_t (*run)(ZvProgram*, FitExecRequest*);                                         // 33
  void* w34[2];                                                                        // 34, 35
  void* (*instance)(ZvProgram*, int64_t task);                                         // 36
  void* w37[4];                                                                        // 37..40
  int64_t (*query)(ZvProgram*, int64_t code);                                          // 41
  void* w42[6];                                                                        // 42..47
  ZvSymbol* (*find)(ZvProgram*, const char* name, int64_t len, int64_t zero);          // 48
  ZvSymbol* (*findderivative)(ZvProgram*, const char* name, int64_t len, int64_t zero);  // 49
  ZvSymbol* (*findprefixed)(ZvProgram*, const char* prefix, int64_t plen, const char* name,
                            int64_t nlen, int64_t zero);                               // 50
  ZvSymbol* (*next)(ZvProgram*, ZvSymbol* previous);                                   // 51
  ZvSymbol* (*create)(ZvProgram*, const char* name, int64_t len, int64_t a, int64_t b);  // 52
  ZvSymbol* (*constant)(ZvProgram*, const char* text, int64_t len, double value);      // 53
  int64_t (*numberedname)(ZvProgram*, char* buf, const char* prefix, int64_t plen, int64_t number,
                          int64_t mindigits);                                          // 54
  void* w55[2];                                                                        // 55, 56
  int64_t (*setvalue)(ZvProgram*, ZvSymbol*, double* address, int64_t flag);           // 57
  int64_t (*values)(ZvProgram*, ZvSymbol*, double** out, uint32_t* count);             // 58
  double* (*address)(ZvProgram*, ZvSymbol*, void* instance, int64_t zero);             // 59
  ZvTextRecord* (*text)(ZvProgram*, ZvSymbol*, void* instance, int64_t zero);          // 60
  void* w61[4];                                                                        // 61..64
  ZvArrayRecord* (*elements)(ZvProgram*, ZvSymbol*, void* instance, int64_t zero);     // 65
  void* w66[9];                                                                        // 66..74
  int64_t (*inodevector)(void* first, uint64_t a, uint64_t b);                                            // 75
  void* w76[5];                                                                        // 76..80
  void* (*registertable)(ZvProgram*, const void* desc);                                // 81
  void* w82[4];                                                                        // 82..85
  int64_t (*bindtable)(ZvProgram*, void* table, const void* record, int64_t zero, int64_t offset);  // 86
  void* w87;                                                                           // 87
  int64_t (*advance)(ZvProgram*, void* record, int64_t a, int64_t b);                  // 88
  void* w89[4];                                                                        // 89..92
  void* (*save)(ZvProgram*, const ZvStateRecord*, int64_t three);                      // 93
  int64_t (*restore)(ZvProgram*, const ZvStateRecord*, void* state);                   // 94
  int64_t (*freestate)(ZvProgram*, void* state);                                       // 95
  void* w96[6];                                                                        // 96..101
  int64_t (*append)(ZvProgram*, ZvSymList*, ZvSymbol*);                                // 102
  int64_t (*appendunique)(ZvProgram*, ZvSymList*, ZvSymbol*);                          // 103
  int64_t (*collect)(ZvProgram*, ZvSymList* out, int64_t selector);                    // 104
  int64_t (*collectkind)(ZvProgram*, ZvSymList* out, int64_t kind, int64_t mask);      // 105
  int64_t (*collectprefix)(ZvProgram*, ZvSymList* out, const char* prefix, int64_t len);  // 106
  int64_t (*appendarray)(ZvProgram*, ZvSymList*, int64_t count, ZvSymbol* const* items);  // 107
  int64_t (*difference)(ZvProgram*, ZvSymList*, int64_t count, ZvSymbol* const* items,
                        ZvSymList* out);                                               // 108
  int64_t (*freelist)(ZvProgram*, ZvSymList*);                                         // 109
  int64_t (*copylist)(ZvProgram*, const ZvSymList* src, ZvSymList* dst);               // 110
  int64_t (*initlist)(ZvProgram*, ZvSymList*, int64_t capacity);                       // 111
  int64_t (*largestlag)(ZvProgram*, const ZvSymList*, int32_t* out1, int32_t* out2);   // 112
  void* w113;                                                                          // 113
  ZvSymbol* (*partner)(void* first, uint64_t a, uint64_t b);                                              // 114
  ZvSymbol* (*diffvariable)(void* first, uint64_t a, uint64_t b);                                         // 115
  ZvValueRecord* (*valuerecord)(void* first, uint64_t a, uint64_t b);                                     // 116
  int64_t (*registervalue)(void* first, uint64_t a, uint64_t b);                                          // 117
  void* w118[2];                                                                       // 118, 119
  int64_t (*kindget)(void* first, uint64_t a, uint64_t b);                                                // 120
  int64_t (*kindset)(void* first, uint64_t a, uint64_t b);                                                // 121
  int64_t (*roleget)(void* first, uint64_t a, uint64_t b);                                                // 122
  int64_t (*roleset)(void* first, uint64_t a, uint64_t b);                                                // 123
  void* w124;                                                                          // 124
  int64_t (*odemark)(void* first, uint64_t a, uint64_t b);                                                // 125
  int64_t (*odeplan)(ZvProgram*);                                                      // 126
  int64_t (*mode)(ZvProgram*, int64_t code);                                           // 127
  int64_t (*seidel)(ZvProgram*, const ZvSymList* vars, ZvSymbol* flag, const ZvSymList* eqs,
                    int64_t conflict);                                                 // 128
  int64_t (*depends)(ZvProgram*, ZvSymbol* f, ZvSymbol* s, int64_t order, int64_t transitive);  // 129
  ZvSymbol* (*nextrelated)(ZvProgram*, ZvSymbol*, ZvSymbol* previous, int64_t a, int64_t b);  // 130
  int64_t (*anyrelated)(ZvProgram*, ZvSymbol*, int64_t a, int64_t b, int64_t c);       // 131
  void* w132[21];                                                                      // 132..152
  int64_t (*listing)(ZvProgram*, ZvListingFn fn, void* record);                        // 153
  int64_t (*label)(ZvProgram*, ZvSymbol*, const char* text, int64_t len);              // 154
  int64_t (*typeletter)(ZvProgram*, ZvSymbol*);                                        // 155
  void* w156;                                                                          // 156
  int64_t (*execreport)(ZvProgram*, int64_t count, ZvMessages*);                       // 157
  // This host's execution of a block of observations (see the block
  // methods below); null on a compiler that runs observations one at a time.
  int64_t (*blockable)(ZvProgram*);                                                    // 158
  int64_t (*runblock)(ZvProgram*, int64_t task, uint32_t derivlevel, int32_t rows, int32_t ninputs,
                      ZvSymbol* const* inputs, const double* const* values, ZvMessages*);  // 159
  void (*blockrow)(ZvProgram*, int64_t task, int32_t row);                             // 160
  void* w161[28];                                                                      // 161..188
  int64_t (*step)(ZvProgram*);                                                         // 189
  void* w190[2];                                                                       // 190, 191
};
static_assert(sizeof(ZvProgram) == 8 * kZvProgramSlots);
static_assert(offsetof(ZvProgram, release) == 8 * kProgRelease);
static_assert(offsetof(ZvProgram, namelistbegin) == 8 * kProgNameListBegin);
static_assert(offsetof(ZvProgram, namelistadd) == 8 * kProgNameListAdd);
static_assert(offsetof(ZvProgram, namelistend) == 8 * kProgNameListEnd);
static_assert(offsetof(ZvProgram, option) == 8 * kProgOption);
static_assert(offsetof(ZvProgram, initvalues) == 8 * kProgInitValues);
static_assert(offsetof(ZvProgram, derivatives) == 8 * kProgDerivatives);
static_assert(offsetof(ZvProgram, combine) == 8 * kProgCombine);
static_assert(offsetof(ZvProgram, combine3) == 8 * kProgCombine3);
static_assert(offsetof(ZvProgram, statements) == 8 * kProgStatements);
static_assert(offsetof(ZvProgram, unused25) == 8 * kProgUnused25);
static_assert(offsetof(ZvProgram, bindbegin) == 8 * kProgBindBegin);
static_assert(offsetof(ZvProgram, bindend) == 8 * kProgBindEnd);
static_assert(offsetof(ZvProgram, prepare) == 8 * kProgPrepare);
static_assert(offsetof(ZvProgram, reset) == 8 * kProgReset);
static_assert(offsetof(ZvProgram, run) == 8 * kProgRun);
static_assert(offsetof(ZvProgram, instance) == 8 * kProgInstance);
static_assert(offsetof(ZvProgram, query) == 8 * kProgQuery);
static_assert(offsetof(ZvProgram, find) == 8 * kProgFind);
static_assert(offsetof(ZvProgram, findderivative) == 8 * kProgFindDerivative);
static_assert(offsetof(ZvProgram, findprefixed) == 8 * kProgFindPrefixed);
static_assert(offsetof(ZvProgram, next) == 8 * kProgNext);
static_assert(offsetof(ZvProgram, create) == 8 * kProgCreate);
static_assert(offsetof(ZvProgram, constant) == 8 * kProgConstant);
static_assert(offsetof(ZvProgram, numberedname) == 8 * kProgNumberedName);
static_assert(offsetof(ZvProgram, setvalue) == 8 * kProgSetValue);
static_assert(offsetof(ZvProgram, values) == 8 * kProgValues);
static_assert(offsetof(ZvProgram, address) == 8 * kProgAddress);
static_assert(offsetof(ZvProgram, text) == 8 * kProgText);
static_assert(offsetof(ZvProgram, elements) == 8 * kProgElements);
static_assert(offsetof(ZvProgram, inodevector) == 8 * kProgInOdeVector);
static_assert(offsetof(ZvProgram, registertable) == 8 * kProgRegisterTable);
static_assert(offsetof(ZvProgram, bindtable) == 8 * kProgBindTable);
static_assert(offsetof(ZvProgram, advance) == 8 * kProgAdvance);
static_assert(offsetof(ZvProgram, save) == 8 * kProgSave);
static_assert(offsetof(ZvProgram, restore) == 8 * kProgRestore);
static_assert(offsetof(ZvProgram, freestate) == 8 * kProgFreeState);
static_assert(offsetof(ZvProgram, append) == 8 * kProgAppend);
static_assert(offsetof(ZvProgram, appendunique) == 8 * kProgAppendUnique);
static_assert(offsetof(ZvProgram, collect) == 8 * kProgCollect);
static_assert(offsetof(ZvProgram, collectkind) == 8 * kProgCollectKind);
static_assert(offsetof(ZvProgram, collectprefix) == 8 * kProgCollectPrefix);
static_assert(offsetof(ZvProgram, appendarray) == 8 * kProgAppendArray);
static_assert(offsetof(ZvProgram, difference) == 8 * kProgDifference);
static_assert(offsetof(ZvProgram, freelist) == 8 * kProgFreeList);
static_assert(offsetof(ZvProgram, copylist) == 8 * kProgCopyList);
static_assert(offsetof(ZvProgram, initlist) == 8 * kProgInitList);
static_assert(offsetof(ZvProgram, largestlag) == 8 * kProgLargestLag);
static_assert(offsetof(ZvProgram, partner) == 8 * kProgPartner);
static_assert(offsetof(ZvProgram, diffvariable) == 8 * kProgDiffVariable);
static_assert(offsetof(ZvProgram, valuerecord) == 8 * kProgValueRecord);
static_assert(offsetof(ZvProgram, registervalue) == 8 * kProgRegisterValue);
static_assert(offsetof(ZvProgram, kindget) == 8 * kProgKindGet);
static_assert(offsetof(ZvProgram, kindset) == 8 * kProgKindSet);
static_assert(offsetof(ZvProgram, roleget) == 8 * kProgRoleGet);
static_assert(offsetof(ZvProgram, roleset) == 8 * kProgRoleSet);
static_assert(offsetof(ZvProgram, odemark) == 8 * kProgOdeMark);
static_assert(offsetof(ZvProgram, odeplan) == 8 * kProgOdePlan);
static_assert(offsetof(ZvProgram, mode) == 8 * kProgMode);
static_assert(offsetof(ZvProgram, seidel) == 8 * kProgSeidel);
static_assert(offsetof(ZvProgram, depends) == 8 * kProgDepends);
static_assert(offsetof(ZvProgram, nextrelated) == 8 * kProgNextRelated);
static_assert(offsetof(ZvProgram, anyrelated) == 8 * kProgAnyRelated);
static_assert(offsetof(ZvProgram, listing) == 8 * kProgListing);
static_assert(offsetof(ZvProgram, label) == 8 * kProgLabel);
static_assert(offsetof(ZvProgram, typeletter) == 8 * kProgTypeLetter);
static_assert(offsetof(ZvProgram, execreport) == 8 * kProgExecReport);
static_assert(offsetof(ZvProgram, step) == 8 * kProgStep);
static_assert(offsetof(ZvProgram, blockable) == 8 * kProgBlockable);
static_assert(offsetof(ZvProgram, runblock) == 8 * kProgRunBlock);
static_assert(offsetof(ZvProgram, blockrow) == 8 * kProgBlockRow);

// Block methods.  blockable: 1 when the model program can run a block of
// observations now (straight-line code that carries nothing from one
// observation to the next), else 0.  runblock: runs `rows` observations of
// task `task` (1 .. kZvBlockRows) as one execution, each row as after the
// observation reset with input i's value of row r at values[i][r]; the rows
// are done in order up to the first that would issue a run-time note, which
// the caller runs on its own.  Returns the rows done (0 .. rows), or -1 when
// the program cannot run blocks (nothing done).  blockrow: places row r of
// the task's last block into the task's instance, every value slot as a
// row-by-row execution leaves it.  Not concurrently on one task.
inline constexpr int32_t kZvBlockRows = 256;

// ---------------------------------------------------------------------------
// The compiler sibling (`kelpix`): methods 24 open and 25 close.
// ---------------------------------------------------------------------------
struct ZvCompiler {
  ZvObjectHead head;                                                        // 0, 1
  ZvStatus (*release)(ZvCompiler*);                                         // 2
  void* w3[21];                                                             // 3..23
  ZvProgram* (*open)(ZvCompiler*, const ZvCompileDesc* desc, uint64_t session,
                     OmbGrammar* (*grammar)(OmbGrammar*));                  // 24
  ZvStatus (*close)(ZvCompiler*, ZvProgram*);                               // 25
};
static_assert(offsetof(ZvCompiler, release) == 16);
static_assert(offsetof(ZvCompiler, open) == 8 * 24);
static_assert(offsetof(ZvCompiler, close) == 8 * 25);

}  // namespace omb
