// Statement nodes of the run options: the TEST, ESTIMATE and RESTRICT
// statements (one node each, chained at the run options' statement lists)
// and the BOUNDS statements.  The front end makes and owns the nodes; the
// library reads them and writes the merged restriction set into the first
// RESTRICT node.  Shared by byte offset.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zvprogram.h"

namespace omb {

// Statement kinds handed to the compiled program with a statement's
// expressions (its execution group).
enum FstStmtKind : int32_t { kFstStmtTest = 1, kFstStmtRestrict = 3, kFstStmtEstimate = 4 };

// Test kinds of a TEST statement (its test-kind byte).
inline constexpr uint8_t kFstTestKindWald = 0x80;  // "WALD"
inline constexpr uint8_t kFstTestKindLR = 0x40;    // "L.R."
inline constexpr uint8_t kFstTestKindLM = 0x20;    // "L.M."

// Width of one expression label.
inline constexpr int kFstLabelBytes = 256;

// A TEST, ESTIMATE or RESTRICT statement.
struct OmbStmtNode {
  OmbStmtNode* next;          // 0
  int32_t kind;               // 8: FstStmtKind
  int32_t line;               // 12: where the statement stands (front end)
  ZvSymList exprs;            // 16: one program symbol per expression
  uint8_t outopts[3];         // 40: ESTIMATE: covariance, correlation, output data set asked for
  uint8_t testkinds;          // 43: TEST: kFstTestKind* bits
  int32_t column;             // 44
  int32_t count;              // 48: compiled rows (the first RESTRICT node: of the merged set)
  int32_t nineq;              // 52: first RESTRICT node: inequality rows, the last ones
  void* outdesc;              // 56: output data-set descriptor, or null
  char (*labels)[kFstLabelBytes];  // 64: one label per expression (empty: none), or null
  ZvSymList symlist;          // 72: RESTRICT: the inequality rows of the merged set (program list)
  ZvStmtValues values;        // 96: first RESTRICT node: value block of the merged set
  RfxPattern2 derivs;         // 208: first RESTRICT node: second derivatives of the rows
};
static_assert(offsetof(OmbStmtNode, next) == 0);
static_assert(offsetof(OmbStmtNode, kind) == 8);
static_assert(offsetof(OmbStmtNode, exprs) == 16);
static_assert(offsetof(OmbStmtNode, outopts) == 40);
static_assert(offsetof(OmbStmtNode, testkinds) == 43);
static_assert(offsetof(OmbStmtNode, count) == 48);
static_assert(offsetof(OmbStmtNode, nineq) == 52);
static_assert(offsetof(OmbStmtNode, outdesc) == 56);
static_assert(offsetof(OmbStmtNode, labels) == 64);
static_assert(offsetof(OmbStmtNode, symlist) == 72);
static_assert(offsetof(OmbStmtNode, values) == 96);
static_assert(offsetof(OmbStmtNode, derivs) == 208);
static_assert(sizeof(OmbStmtNode) == 352);

// A BOUNDS statement: two pairs of equally long symbol lists, the smaller
// side first; a side of class 'l' is a literal.
struct OmbBoundsNode {
  OmbBoundsNode* next;        // 0
  int32_t count;              // 8: bounds of the node (non-strict and strict)
  int32_t line;               // 12
  ZvSymList leftns;           // 16: non-strict: left <= right
  ZvSymList rightns;          // 40
  ZvSymList leftst;           // 64: strict: left < right
  ZvSymList rightst;          // 88
};
static_assert(offsetof(OmbBoundsNode, count) == 8);
static_assert(offsetof(OmbBoundsNode, leftns) == 16);
static_assert(offsetof(OmbBoundsNode, rightns) == 40);
static_assert(offsetof(OmbBoundsNode, leftst) == 64);
static_assert(offsetof(OmbBoundsNode, rightst) == 88);
static_assert(sizeof(OmbBoundsNode) == 112);

// A per-equation INSTRUMENTS statement, chained at the run options' word
// 104: the equation's variable (or its EQ. symbol) and its own instrument
// list.  The front end makes the statements of the program; the estimation
// set-up pushes one more for every equation left without one (a copy of the
// shared list), made in the model's pool.
struct OmbEqInstStmt {
  OmbEqInstStmt* next;        // 0
  ZvSymbol* eqvar;            // 8
  ZvSymList list;             // 16
};
static_assert(offsetof(OmbEqInstStmt, eqvar) == 8);
static_assert(offsetof(OmbEqInstStmt, list) == 16);
static_assert(sizeof(OmbEqInstStmt) == 40);

// A named group of equations (EQGROUP) or variables (VARGROUP), chained at
// the run options' group words; the dependency listings of a solving run
// show a member by its group's name.
inline constexpr int kNameGroupBytes = 256;
struct OmbNameGroup {
  char name[kNameGroupBytes];  // 0: zero-terminated
  ZvSymList members;           // 256
  OmbNameGroup* next;          // 280
};
static_assert(offsetof(OmbNameGroup, members) == 256);
static_assert(offsetof(OmbNameGroup, next) == 280);
static_assert(sizeof(OmbNameGroup) == 288);

}  // namespace omb
