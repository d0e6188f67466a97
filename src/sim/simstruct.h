// The structure of a solved model: which solved variables each equation
// uses, a maximum matching of equations with variables, the under-, over-
// and well-determined parts, the blocks of each part and the links between
// blocks, and the names, texts and dependency plots made from them after
// the run.  Built once per solve run on the run driver's thread; read-only
// afterwards.
#pragma once

#include <cstdint>

#include "omb_sim.h"
#include "zvprogram.h"

namespace omb {

struct OmbModel;
struct OmbNameGroup;
struct ZvPool;

// Part labels of rows (equations) and columns (variables).
inline constexpr int32_t kSimPartUnder = -1;
inline constexpr int32_t kSimPartSquare = 0;
inline constexpr int32_t kSimPartOver = 1;

// Cell and part codes of the dependency records, by the parts of the
// equation and of the variable.
inline constexpr int32_t kSimCellUnder = 0x340;
inline constexpr int32_t kSimCellSquare = 0x341;
inline constexpr int32_t kSimCellOver = 0x342;
inline constexpr int32_t kSimCellMixed = 0x343;
inline constexpr int32_t kSimPartLeftOut = 0x355;

// Structure messages.
inline constexpr uint32_t kSimMsgUnderDetermined = 0x863fcb4fu;  // %d equations, %d variables
inline constexpr uint32_t kSimMsgOverDetermined = 0x863fcb50u;   // %d equations, %d variables
inline constexpr uint32_t kSimMsgStructNote = 0x863fcb51u;
inline constexpr uint32_t kSimMsgEqsNoVar = 0x863fcb53u;         // %hs: names
inline constexpr uint32_t kSimMsgVarsNoEq = 0x863fcb54u;         // %hs: names
inline constexpr uint32_t kSimMsgEqsLeftOut = 0x863fcb4au;       // %hs: names
inline constexpr uint32_t kSimMsgEqBlockName = 0x863fcb4du;
inline constexpr uint32_t kSimMsgVarBlockName = 0x863fcb4eu;
inline constexpr uint32_t kSimMsgLeftOutEqs = 0x863fcb44u;
inline constexpr uint32_t kSimMsgLeftOutVars = 0x863fcb45u;

// A matching seen from one side: the partner of each element on the other
// side (-1 unmatched) and the visit marks of the current search.
struct SimMatching {
  int32_t* partner;
  int32_t* visited;
  int32_t size;
  int32_t matched;
};

// A list of indexes with a read cursor.
struct SimIndexList {
  int32_t count;
  int32_t cursor;
  int32_t* items;
};

// A node of the component search.
struct SimBlockNode {
  int32_t id;      // node index
  int32_t visit;   // visit index; -1 not yet visited
  int32_t low;     // low link
  int32_t onstack;
  int32_t comp;    // component; -1 until assigned
};

// The graph of one part and its components.  Parts -1 and 1: rows first
// (row nodes), then columns; edges both ways between a row and the columns
// it uses.  Part 0: one node per column, an edge c -> m when the equation
// matched to m uses c.
struct SimBlockGraph {
  int32_t nodecount;
  int32_t rownodecount;    // parts -1 and 1
  int32_t* adjstart;       // nodecount + 1
  int32_t* adj;
  int32_t* localtoglobal;  // row index, or nrows + column index (part 0: column index)
  int32_t* coltolocal;     // ncols; -1 for columns of other parts
  int32_t* rowtolocal;     // nrows; part 0: the node of the row's matched column
  SimBlockNode* nodes;     // sorted by component at the end
  int32_t* nodecomp;       // component of node k
  int32_t compcount;
};

// A link: an equation of block (eqpart, eqblock) uses a variable of block
// (varpart, varblock).  Kept sorted ascending and without repeats.
struct SimBlockLink {
  int32_t eqpart;
  int32_t eqblock;
  int32_t varpart;
  int32_t varblock;
};

struct SimStructure {
  ZvPool* pool;             // everything below comes from it
  int32_t nrows;            // analysed equations
  int32_t ncols;            // analysed solved variables
  int32_t* rowstart;        // nrows + 1
  int32_t* rowcols;
  int32_t* colstart;        // ncols + 1
  int32_t* colrows;
  ZvSymbol** rowsyms;       // the equation's variable (eqLhs) per row
  ZvSymbol** colsyms;       // the solved variable per column
  int32_t* roweq;           // the row's position in the solve block's equation list
  int32_t* colvar;          // the column's position in the solve block's variable list
  const char** rownames;    // display name: the row's group, else its symbol's name
  const char** colnames;
  const OmbNameGroup** rowgroup;  // null when the name is in no group
  const OmbNameGroup** colgroup;
  SimMatching rowmatch;     // size nrows: matched column of each row
  SimMatching colmatch;     // size ncols: matched row of each column
  SimIndexList unmatchedcols;
  int32_t* rowpart;
  int32_t* colpart;
  SimBlockGraph undergraph;
  SimBlockGraph squaregraph;
  SimBlockGraph overgraph;
  SimBlockLink* links;
  int32_t linkcount;
  int32_t blockcount;       // blocks of all three parts
  const char** rowblocknames;  // per block (global order), filled by the listings
  const char** colblocknames;
  ZvSymbol** eqsnovar;      // eqLhs symbols of equations that use no solved variable
  int32_t eqsnovarcount;
  ZvSymbol** varsnoeq;      // solved variables that no equation uses
  int32_t varsnoeqcount;
  int32_t partrows[3];      // rows of parts -1, 0, 1
  int32_t partcols[3];
};

// ---- dependency records read by the front end (byte layouts fixed)

// One dependency-plot request of the run options (40 bytes).
struct OmbDepPlotRequest {
  int32_t kind;       // 0 block level, 1 variable level
  int32_t scope;      // 0 everything, 1 the listed equations and variables
  ZvSymList* eqs;     // 8: equation (eqLhs) symbols
  ZvSymList* vars;    // 16: solved-variable symbols
  uint64_t worda;     // 24
  uint64_t wordb;     // 32
};
static_assert(sizeof(OmbDepPlotRequest) == 40);

struct SimDepCell {
  int32_t row;
  int32_t col;
  int32_t code;
};

// One dependency plot (104 bytes).
struct SimDepPlot {
  int32_t rows;             // 0
  int32_t cols;             // 4
  const char** rowlabels;   // 8
  const char** collabels;   // 16
  const char** rowtexts;    // 24: block plots only
  const char** coltexts;    // 32
  int32_t* roworder;        // 40
  int32_t* colorder;        // 48
  int32_t cellcount;        // 56
  int32_t pad60;
  SimDepCell* cells;        // 64
  uint64_t worda;           // 72
  uint64_t wordb;           // 80
  int32_t rowaxiscode;      // 88
  int32_t colaxiscode;      // 92
  int32_t plotcode;         // 96
  int32_t reserved100;
};
static_assert(sizeof(SimDepPlot) == 104);
static_assert(offsetof(SimDepPlot, roworder) == 40);
static_assert(offsetof(SimDepPlot, cellcount) == 56);
static_assert(offsetof(SimDepPlot, cells) == 64);
static_assert(offsetof(SimDepPlot, rowaxiscode) == 88);
static_assert(offsetof(SimDepPlot, plotcode) == 96);

// One record of the block listing (40 bytes).
struct SimDepListing {
  const char* eqblockname;   // 0
  const char* varblockname;  // 8
  int32_t partcode;          // 16
  int32_t reserved20;
  const char* eqtext;        // 24
  const char* vartext;       // 32
};
static_assert(sizeof(SimDepListing) == 40);
static_assert(offsetof(SimDepListing, eqtext) == 24);

// The record behind the DependencyPlots output item (24 bytes).
struct SimDepItem {
  SimDepPlot* plots;         // depPlotCount records
  SimDepListing* listing;    // the block listing, or null
  int64_t listingcount;
};
static_assert(sizeof(SimDepItem) == 24);

// Plot and axis codes.
inline constexpr int32_t kSimPlotAllBlocks = 0x35a;
inline constexpr int32_t kSimPlotSomeBlocks = 0x356;
inline constexpr int32_t kSimPlotAllVars = 0x35b;
inline constexpr int32_t kSimPlotSomeVars = 0x357;
inline constexpr int32_t kSimAxisEqBlocks = 0x348;
inline constexpr int32_t kSimAxisVarBlocks = 0x349;
inline constexpr int32_t kSimAxisEqs = 0x344;
inline constexpr int32_t kSimAxisVars = 0x359;

// ---- the analysis

// Analyses the solve block's equations and solved variables (both lists
// built) and stores the result as the block's `structure`.  Structural
// faults (equations without solved variables, variables without equations,
// under- or over-determined parts) are reported and raise the error flag;
// the analysis still completes so that the listings can show them.  When
// the system is square and some variable has no equation of its own, fills
// the block's `varmatcheq`.  Runs on the run driver's thread; it uses no
// symbol scratch words of the program.
void simanalyze(OmbModel* model);

// From a structure whose sizes, incidence (both orientations) and pool are
// set: the maximum matching, the part labels and counts, the block graphs
// with their components and the sorted links.  Every search keeps an
// explicit stack, so the depth of the model's dependency chains does not
// reach the thread's stack.  false when an allocation failed (model may be
// null; otherwise the failure raised its error flag).
bool simstructsolve(OmbModel* model, SimStructure* st);

// Global block number of component `comp` of part `part`.
int32_t simglobalblock(const SimStructure* st, int32_t part, int32_t comp);
// The graph of a part (-1, 0, 1).
const SimBlockGraph* simpartgraphof(const SimStructure* st, int32_t part);
// The cell code of an equation of part p using a variable of part q.
int32_t simcellcode(int32_t p, int32_t q);

// The structure's names, texts, plots and block listing.  `plots` has
// `depplotcount` zero-filled records (may be null when there are none); the
// listing and its count are written when the solve options ask for it.
// Reads the solve block's structure; without one the records stay zero.
void simdeplists(OmbModel* model, SimDepPlot* plots, SimDepListing** listing, int32_t* listingcount);
// Two (index, position) pairs of i32 by their positions: a's minus b's.
int32_t simcmppos(const void* a, const void* b);

// Makes the DependencyPlots output item of a solve run when plots or the
// block listing are asked for.
void simdepitem(OmbModel* model);

}  // namespace omb
