// What the front end shows of a solved model's structure: a name, an
// equation text and a variable text for every block; the full variable-level
// plot in block order; one plot per request (block level or variable level,
// of everything or of the listed equations and variables); and the block
// listing with a last record for what the analysis left out.  Everything is
// made from the structure's pool after the run, on the run driver's thread.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "omb_stmt.h"
#include "out/out.h"
#include "sim/sim.h"
#include "sim/simint.h"
#include "sim/simstruct.h"

namespace omb {
namespace {

// A block's text of names, each followed by a blank, stops before this many
// bytes.
constexpr size_t kTextBytes = 32766;
// Size of the stack buffer in `messagetext`; one byte is held back there, so a message contributes
// at most 255 bytes to a block name.
constexpr int64_t kNameBytes = 256;
constexpr int32_t kSimBlockListingItem = -1;

template <class T>
T* take(ZvPool* pool, int64_t n) {
  // At least one element is requested even for n = 0, so an empty list still asks for real storage
  // and callers can treat a null result as a failed allocation. No constructor runs, so only plain
  // data types belong here.
  return static_cast<T*>(ombpoolalloc(pool, sizeof(T) * static_cast<uint64_t>(n > 0 ? n : 1), nullptr));
}

// Copies a text into the pool so that it outlives the std::string it was built in. Returns null
// when the pool gives no memory, and callers store that result as it is.
const char* keep(ZvPool* pool, const std::string& text) {
  auto* out = static_cast<char*>(ombpoolalloc(pool, text.size() + 1, nullptr));
  if (out != nullptr) std::memcpy(out, text.data(), text.size());
  return out;
}

// A text of names, each followed by a blank; the first name that does not
// fit ends it.
struct NameText {
  std::string text;
  bool closed = false;
  void add(const char* name, size_t len) {
    // The test leaves out the blank that follows the name. With 32760 bytes stored, a name of 5
    // bytes still fits and brings the text to 32766 with its blank, while a name of 6 closes it.
    // Once closed, shorter names that follow are refused as well, so the text is always an
    // unbroken beginning of the list.
    if (closed || text.size() + len >= kTextBytes) {
      closed = true;
      return;
    }
    text.append(name, len);
    text.push_back(' ');
  }
};

std::string namestext(ZvSymbol* const* syms, int32_t n) {
  NameText t;
  for (int32_t k = 0; k < n; ++k) t.add(syms[k]->name, syms[k]->namelen);
  return t.text;
}

std::string messagetext(OmbModel* model, uint32_t number) {
  char buf[kNameBytes] = {};
  // The returned length is clamped before use: a negative result gives an empty string, and one
  // above 255 cannot make the string read past the buffer.
  const int64_t n = ombmsgformat8(model, buf, kNameBytes - 1, number);
  return std::string(buf, static_cast<size_t>(std::clamp<int64_t>(n, 0, kNameBytes - 1)));
}

// A block: its part, its nodes in the graph's sorted node array.
struct BlockSpan {
  int32_t part;
  const SimBlockGraph* graph;
  // Half-open range of positions in `graph->nodes`; the ids stored there, not the positions, are
  // what `noderow` and `nodecol` take.
  int32_t first, end;
};

// Cuts each part's node array into runs of equal `comp`, so nodes of one component must lie next
// to each other: components 0, 0, 1 give the spans [0, 2) and [2, 3). A part without nodes adds no
// span.
std::vector<BlockSpan> blockspans(const SimStructure* st) {
  std::vector<BlockSpan> spans;
  // The order of the parts matters: a span's index in the result is used as the block's global
  // number, next to numbers from `simglobalblock`. Changing the order here alone would attach
  // names and texts to the wrong blocks.
  for (int32_t part : {kSimPartUnder, kSimPartSquare, kSimPartOver}) {
    const SimBlockGraph* g = simpartgraphof(st, part);
    int32_t k = 0;
    while (k < g->nodecount) {
      int32_t e = k;
      while (e < g->nodecount && g->nodes[e].comp == g->nodes[k].comp) ++e;
      spans.push_back({part, g, k, e});
      k = e;
    }
  }
  return spans;
}

// The row of node `id` of a part -1 or 1 graph, or -1 for a column node;
// the column likewise.
int32_t noderow(const SimStructure* st, const BlockSpan& b, int32_t id) {
  // In the square part one node stands for a matched pair: its global number is the column, and
  // the matching supplies the row. Such a node therefore yields both a row and a column, unlike
  // the nodes of the other two parts.
  if (b.part == kSimPartSquare) return st->colmatch.partner[b.graph->localtoglobal[id]];
  return id < b.graph->rownodecount ? b.graph->localtoglobal[id] : -1;
}
int32_t nodecol(const SimStructure* st, const BlockSpan& b, int32_t id) {
  if (b.part == kSimPartSquare) return b.graph->localtoglobal[id];
  // Outside the square part rows and columns share one global numbering, with columns after all
  // rows. With 5 rows, global number 7 is column 2.
  return id < b.graph->rownodecount ? -1 : b.graph->localtoglobal[id] - st->nrows;
}

// Goes from the row to its part, to its local node there, to that node's component, and then to
// the block number counted over all parts. The row must have been placed in a part's graph.
int32_t rowblock(const SimStructure* st, int32_t r) {
  const SimBlockGraph* g = simpartgraphof(st, st->rowpart[r]);
  return simglobalblock(st, st->rowpart[r], g->nodecomp[g->rowtolocal[r]]);
}
int32_t colblock(const SimStructure* st, int32_t c) {
  const SimBlockGraph* g = simpartgraphof(st, st->colpart[c]);
  return simglobalblock(st, st->colpart[c], g->nodecomp[g->coltolocal[c]]);
}

// A block's equations and variables belong to the same part, so its code is that of a cell with
// this part on both sides.
int32_t partcode(int32_t part) { return simcellcode(part, part); }

// Repeated names on one side: the second block named X is "X 2", the third
// "X 3"; once all are named, the first of a repeated name becomes "X 1".
class Namer {
 public:
  // The number is attached at once for the second and later uses, but the first use cannot know
  // yet whether the name will repeat; `finish` settles that. Adding X, X, Y and finishing gives "X
  // 1", "X 2", "Y". Names must be added in block order, since the result is indexed by block.
  void add(const std::string& name) {
    const int32_t n = ++counts_[name];
    names_.push_back(n == 1 ? name : name + " " + std::to_string(n));
    first_.push_back(n == 1);
  }
  std::vector<std::string> finish() {
    // Only a first use still holds the bare name, which is the key of the count; the `first_` test
    // therefore has to come before the lookup.
    for (size_t b = 0; b < names_.size(); ++b)
      if (first_[b] && counts_[names_[b]] > 1) names_[b] += " 1";
    return names_;
  }

 private:
  std::unordered_map<std::string, int32_t> counts_;
  std::vector<std::string> names_;
  std::vector<bool> first_;  // the block carries the name's first use
};

// One pool-held text per block, indexed by global block number. The strings live as long as the
// pool, but the vectors holding the pointers do not.
struct Texts {
  std::vector<const char*> eq, var;
};

// ---- step 1: the blocks' texts and names
Texts blocknames(OmbModel* model, SimStructure* st, const std::vector<BlockSpan>& spans) {
  Texts texts;
  // Equations and variables are numbered apart, so a name used once on each side stays without a
  // number on both.
  Namer eqnamer, varnamer;
  // The fallback for blocks in which no member belongs to a group. Several such blocks share it
  // and are told apart by the numbers that `Namer` adds.
  const std::string eqdefault = messagetext(model, kSimMsgEqBlockName);
  const std::string vardefault = messagetext(model, kSimMsgVarBlockName);
  for (const BlockSpan& b : spans) {
    NameText eqtext, vartext;
    int32_t grouprow = -1, groupcol = -1;
    for (int32_t k = b.first; k < b.end; ++k) {
      const int32_t id = b.graph->nodes[k].id;
      const int32_t r = noderow(st, b, id), c = nodecol(st, b, id);
      if (r >= 0) {
        eqtext.add(st->rowsyms[r]->name, st->rowsyms[r]->namelen);
        // The block takes its name from the lowest-numbered row that has a group, whatever order
        // the nodes come in. For rows 9, 4, 6 with groups on 9 and 6 only, row 6 gives the name.
        // Columns follow the same rule below.
        if (st->rowgroup[r] != nullptr && (grouprow < 0 || r < grouprow)) grouprow = r;
      }
      if (c >= 0) {
        vartext.add(st->colsyms[c]->name, st->colsyms[c]->namelen);
        if (st->colgroup[c] != nullptr && (groupcol < 0 || c < groupcol)) groupcol = c;
      }
    }
    texts.eq.push_back(keep(st->pool, eqtext.text));
    texts.var.push_back(keep(st->pool, vartext.text));
    eqnamer.add(grouprow >= 0 ? std::string(st->rownames[grouprow]) : eqdefault);
    varnamer.add(groupcol >= 0 ? std::string(st->colnames[groupcol]) : vardefault);
  }
  // Names are copied to the pool only after the last block, because a first use may gain its " 1"
  // from any later block.
  const std::vector<std::string> eqnames = eqnamer.finish(), varnames = varnamer.finish();
  st->rowblocknames = take<const char*>(st->pool, st->blockcount);
  st->colblocknames = take<const char*>(st->pool, st->blockcount);
  for (int32_t b = 0; b < st->blockcount && st->rowblocknames != nullptr && st->colblocknames != nullptr; ++b) {
    st->rowblocknames[b] = keep(st->pool, eqnames[b]);
    st->colblocknames[b] = keep(st->pool, varnames[b]);
  }
  return texts;
}

// ---- step 2: the full variable-level plot in block order
SimDepPlot* fullplot(SimStructure* st, const std::vector<BlockSpan>& spans) {
  auto* plot = take<SimDepPlot>(st->pool, 1);
  if (plot == nullptr) return nullptr;
  plot->rows = st->nrows;
  plot->cols = st->ncols;
  plot->rowlabels = take<const char*>(st->pool, st->nrows);
  plot->collabels = take<const char*>(st->pool, st->ncols);
  plot->roworder = take<int32_t>(st->pool, st->nrows);
  plot->colorder = take<int32_t>(st->pool, st->ncols);
  // The last entry of `rowstart` is the total number of equation-variable entries, which is
  // exactly the number of cells written below.
  const int32_t nnz = st->rowstart[st->nrows];
  plot->cells = take<SimDepCell>(st->pool, nnz);
  if (plot->rowlabels == nullptr || plot->collabels == nullptr || plot->roworder == nullptr ||
      plot->colorder == nullptr || plot->cells == nullptr)
    return plot;
  // Labels are indexed by the analysed row or column number, not by display position; `roworder`
  // and `colorder` map that number to the position.
  for (int32_t r = 0; r < st->nrows; ++r) plot->rowlabels[r] = st->rowsyms[r]->name;
  for (int32_t c = 0; c < st->ncols; ++c) plot->collabels[c] = st->colsyms[c]->name;
  // Rows and columns are counted separately because nodes outside the square part advance only one
  // of them. After a part with 1 row and 2 columns, the first square node gets row position 1 and
  // column position 2, the next 2 and 3, so matched pairs run along a diagonal.
  int32_t rowpos = 0, colpos = 0;
  for (const BlockSpan& b : spans)
    for (int32_t k = b.first; k < b.end; ++k) {
      const int32_t id = b.graph->nodes[k].id;
      const int32_t r = noderow(st, b, id), c = nodecol(st, b, id);
      if (c >= 0) plot->colorder[c] = colpos++;
      if (r >= 0) plot->roworder[r] = rowpos++;
    }
  int32_t n = 0;
  for (int32_t r = 0; r < st->nrows; ++r)
    for (int32_t e = st->rowstart[r]; e < st->rowstart[r + 1]; ++e) {
      // Cells keep the analysed row and column numbers, so `variableplot` can filter them without
      // undoing the display order.
      const int32_t c = st->rowcols[e];
      plot->cells[n++] = SimDepCell{r, c, simcellcode(st->rowpart[r], st->colpart[c])};
    }
  plot->cellcount = n;
  return plot;
}

// Position of each symbol of an analysed list.
std::unordered_map<const ZvSymbol*, int32_t> positions(ZvSymbol* const* syms, int32_t n) {
  // Symbols are matched by address, not by name. If a symbol occurred twice, `emplace` would keep
  // its first position.
  std::unordered_map<const ZvSymbol*, int32_t> at;
  for (int32_t k = 0; k < n; ++k) at.emplace(syms[k], k);
  return at;
}

// The places of the taken rows (or columns) among themselves, in display
// order: place 0 is shown first.  Pairs (taken index, display position) are
// sorted by position (`simcmppos`) and numbered in that order; display
// positions are distinct, so the places do not depend on the sort.
void places(const std::vector<int32_t>& taken, const int32_t* display, int32_t* order) {
  // The result is indexed like `taken`. If the taken rows have display positions 9, 3, 5, the
  // sorted pairs are (1,3), (2,5), (0,9), and `order` becomes 2, 0, 1.
  std::vector<std::array<int32_t, 2>> pairs(taken.size());
  for (size_t k = 0; k < taken.size(); ++k) pairs[k] = {static_cast<int32_t>(k), display[taken[k]]};
  // `simcmppos` reads two adjacent integers through an untyped pointer, so the pair must keep the
  // index first and the position second.
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return simcmppos(&a, &b) < 0; });
  for (size_t place = 0; place < pairs.size(); ++place) order[pairs[place][0]] = static_cast<int32_t>(place);
}

// Plot rows of a variable-level request: each analysed symbol of the list,
// once, in list order.
std::vector<int32_t> takenof(const ZvSymList* list, ZvSymbol* const* all, int32_t n,
                             const std::unordered_map<const ZvSymbol*, int32_t>& at) {
  std::vector<int32_t> taken;
  std::vector<char> seen(static_cast<size_t>(n), 0);
  auto take1 = [&](const ZvSymbol* s) {
    auto it = at.find(s);
    // Symbols that the analysis does not know are passed over, and so are repeats; the result can
    // be shorter than the list, or empty.
    if (it == at.end() || seen[static_cast<size_t>(it->second)] != 0) return;
    seen[static_cast<size_t>(it->second)] = 1;
    taken.push_back(it->second);
  };
  // A null list stands for every symbol. A variable-level request that lists only equations thus
  // shows them against all variables, whereas `blockplot` selects nothing for a null list.
  if (list == nullptr) {
    for (int32_t k = 0; k < n; ++k) take1(all[k]);
  } else {
    for (uint32_t k = 0; k < list->count; ++k) take1(list->items[k]);
  }
  return taken;
}

// Expects `plot` already filled by `simdeplists` as a plot of all blocks. Scope 0 only adds the
// cells, scope 1 replaces labels, texts, orders and sizes by those of the chosen blocks, and
// another scope keeps the filled-in layout without cells.
void blockplot(SimStructure* st, const OmbDepPlotRequest& req, SimDepPlot* plot) {
  plot->rowaxiscode = kSimAxisEqBlocks;
  plot->colaxiscode = kSimAxisVarBlocks;
  if (req.scope == 0) {
    plot->cells = take<SimDepCell>(st->pool, st->linkcount);
    if (plot->cells == nullptr) return;
    for (int32_t k = 0; k < st->linkcount; ++k) {
      const SimBlockLink& l = st->links[k];
      plot->cells[k] = SimDepCell{simglobalblock(st, l.eqpart, l.eqblock), simglobalblock(st, l.varpart, l.varblock),
                                  simcellcode(l.eqpart, l.varpart)};
    }
    plot->cellcount = st->linkcount;
    plot->plotcode = kSimPlotAllBlocks;
    return;
  }
  if (req.scope != 1) return;
  // ---- the blocks of the listed equations and variables, renumbered in
  // block order
  std::vector<int32_t> eqsel(static_cast<size_t>(st->blockcount), -1), varsel(eqsel);
  const auto rowat = positions(st->rowsyms, st->nrows), colat = positions(st->colsyms, st->ncols);
  // Marks with 0 each block that holds a listed equation; -1 means not chosen. Several equations
  // of one block mark it just once, and unknown symbols are ignored.
  for (uint32_t k = 0; req.eqs != nullptr && k < req.eqs->count; ++k)
    if (auto it = rowat.find(req.eqs->items[k]); it != rowat.end()) eqsel[rowblock(st, it->second)] = 0;
  for (uint32_t k = 0; req.vars != nullptr && k < req.vars->count; ++k)
    if (auto it = colat.find(req.vars->items[k]); it != colat.end()) varsel[colblock(st, it->second)] = 0;
  // The texts of all blocks, indexed by global block number, are held here because the plot's own
  // pointers are about to be replaced by the shorter arrays.
  const char** rowtexts = plot->rowtexts;
  const char** coltexts = plot->coltexts;
  int32_t rows = 0, cols = 0;
  for (int32_t b = 0; b < st->blockcount; ++b) {
    // Turns the marks into consecutive plot rows: with blocks 1 and 3 of four chosen, 0 to 3
    // become -1, 0, -1, 1. Each block is visited once, so the first chosen one getting number 0
    // again does no harm.
    if (eqsel[b] == 0) eqsel[b] = rows++;
    if (varsel[b] == 0) varsel[b] = cols++;
  }
  plot->rows = rows;
  plot->cols = cols;
  plot->rowlabels = take<const char*>(st->pool, rows);
  plot->collabels = take<const char*>(st->pool, cols);
  plot->rowtexts = take<const char*>(st->pool, rows);
  plot->coltexts = take<const char*>(st->pool, cols);
  plot->roworder = take<int32_t>(st->pool, rows);
  plot->colorder = take<int32_t>(st->pool, cols);
  // The number of links is an upper bound; `cellcount` later says how many cells were filled.
  plot->cells = take<SimDepCell>(st->pool, st->linkcount);
  if (plot->rowlabels == nullptr || plot->collabels == nullptr || plot->rowtexts == nullptr ||
      plot->coltexts == nullptr || plot->roworder == nullptr || plot->colorder == nullptr || plot->cells == nullptr)
    return;
  for (int32_t b = 0; b < st->blockcount; ++b) {
    if (eqsel[b] >= 0) {
      plot->rowlabels[eqsel[b]] = st->rowblocknames[b];
      plot->rowtexts[eqsel[b]] = rowtexts[b];
      // The chosen blocks were numbered in block order already, so the display order is the
      // identity.
      plot->roworder[eqsel[b]] = eqsel[b];
    }
    if (varsel[b] >= 0) {
      plot->collabels[varsel[b]] = st->colblocknames[b];
      plot->coltexts[varsel[b]] = coltexts[b];
      plot->colorder[varsel[b]] = varsel[b];
    }
  }
  int32_t n = 0;
  for (int32_t k = 0; k < st->linkcount; ++k) {
    const SimBlockLink& l = st->links[k];
    const int32_t eb = eqsel[simglobalblock(st, l.eqpart, l.eqblock)];
    const int32_t vb = varsel[simglobalblock(st, l.varpart, l.varblock)];
    // A link appears only when its equation block and its variable block are both chosen, and it
    // is stored with the plot's numbers, not the global ones.
    if (eb >= 0 && vb >= 0) plot->cells[n++] = SimDepCell{eb, vb, simcellcode(l.eqpart, l.varpart)};
  }
  plot->cellcount = n;
  plot->plotcode = kSimPlotSomeBlocks;
}

void variableplot(SimStructure* st, const SimDepPlot* full, const OmbDepPlotRequest& req, SimDepPlot* plot) {
  // The plot arrives with the block texts set; these are indexed by block and would not match rows
  // that are single equations, so they are dropped.
  plot->rowtexts = nullptr;
  plot->coltexts = nullptr;
  plot->rowaxiscode = kSimAxisEqs;
  plot->colaxiscode = kSimAxisVars;
  // Only the plot code treats scopes other than 0 and 1 apart; the rows and columns are still
  // taken from the request's lists.
  plot->plotcode = req.scope == 0 ? kSimPlotAllVars : req.scope == 1 ? kSimPlotSomeVars : 0;
  const bool all = req.scope == 0;
  const std::vector<int32_t> rows =
      takenof(all ? nullptr : req.eqs, st->rowsyms, st->nrows, positions(st->rowsyms, st->nrows));
  const std::vector<int32_t> cols =
      takenof(all ? nullptr : req.vars, st->colsyms, st->ncols, positions(st->colsyms, st->ncols));
  plot->rows = static_cast<int32_t>(rows.size());
  plot->cols = static_cast<int32_t>(cols.size());
  plot->rowlabels = take<const char*>(st->pool, plot->rows);
  plot->collabels = take<const char*>(st->pool, plot->cols);
  plot->roworder = take<int32_t>(st->pool, plot->rows);
  plot->colorder = take<int32_t>(st->pool, plot->cols);
  plot->cells = take<SimDepCell>(st->pool, full->cellcount);
  if (plot->rowlabels == nullptr || plot->collabels == nullptr || plot->roworder == nullptr ||
      plot->colorder == nullptr || plot->cells == nullptr)
    return;
  // Inverse of the chosen lists: from analysed number to plot row or column, with -1 for what is
  // not shown. The filter over the full plot's cells below needs one lookup per side.
  std::vector<int32_t> rowof(static_cast<size_t>(st->nrows), -1), colof(static_cast<size_t>(st->ncols), -1);
  for (size_t k = 0; k < rows.size(); ++k) {
    rowof[static_cast<size_t>(rows[k])] = static_cast<int32_t>(k);
    plot->rowlabels[k] = st->rowsyms[rows[k]]->name;
  }
  for (size_t k = 0; k < cols.size(); ++k) {
    colof[static_cast<size_t>(cols[k])] = static_cast<int32_t>(k);
    plot->collabels[k] = st->colsyms[cols[k]]->name;
  }
  // Rows are stored in the request's order, but shown in the relative order they have in the full
  // plot, so the block pattern stays visible in an excerpt. This needs the full plot's orders to
  // be complete.
  places(rows, full->roworder, plot->roworder);
  places(cols, full->colorder, plot->colorder);
  int32_t n = 0;
  for (int32_t k = 0; k < full->cellcount; ++k) {
    const SimDepCell& cell = full->cells[k];
    const int32_t r = rowof[static_cast<size_t>(cell.row)], c = colof[static_cast<size_t>(cell.col)];
    if (r >= 0 && c >= 0) plot->cells[n++] = SimDepCell{r, c, cell.code};
  }
  plot->cellcount = n;
}

}  // namespace

// Two (index, position) pairs by their positions: a's minus b's.
int32_t simcmppos(const void* a, const void* b) {
  // Only the second integer of each pair counts. The positions passed here are counted from 0
  // upwards, so the difference cannot overflow.
  return static_cast<const int32_t*>(a)[1] - static_cast<const int32_t*>(b)[1];
}

// Block spans come first, then names and texts, then the full plot, and only then the requests and
// the listing, which draw on all three. `plots` must have room for `depplotcount` records; when it
// is null no plot is made, but the listing still can be.
void simdeplists(OmbModel* model, SimDepPlot* plots, SimDepListing** listing, int32_t* listingcount) {
  const OmbRunOptions* run = model->runopts;
  const bool wantlisting = model->solveopts != nullptr && model->solveopts->blocklisting != 0;
  const int32_t nplots = plots != nullptr ? run->depplotcount : 0;
  if (nplots <= 0 && !wantlisting) return;
  if (wantlisting) {
    // Cleared before any of the later returns, so that a caller who asked for a listing finds an
    // empty one when none can be made.
    if (listing != nullptr) *listing = nullptr;
    if (listingcount != nullptr) *listingcount = 0;
  }
  SimSolveBlock* block = simblockof(model);
  auto* st = block != nullptr ? static_cast<SimStructure*>(block->structure) : nullptr;
  // Without a structure (a set-up that stopped before the analysis) the
  // records stay as they came, zero-filled.
  if (st == nullptr) return;

  const std::vector<BlockSpan> spans = blockspans(st);
  const Texts texts = blocknames(model, st, spans);
  SimDepPlot* full = fullplot(st, spans);
  block->fullplot = full;
  if (full == nullptr || st->rowblocknames == nullptr || st->colblocknames == nullptr) return;

  // ---- one plot per request
  const auto* requests = static_cast<const OmbDepPlotRequest*>(run->depplots);
  for (int32_t k = 0; k < nplots && requests != nullptr; ++k) {
    const OmbDepPlotRequest& req = requests[k];
    SimDepPlot* plot = &plots[k];
    *plot = SimDepPlot{};
    // Every request starts as a plot of all blocks with shared label arrays; the functions called
    // below replace whatever differs for their kind and scope.
    plot->rows = plot->cols = st->blockcount;
    plot->rowlabels = st->rowblocknames;
    plot->collabels = st->colblocknames;
    plot->rowtexts = const_cast<const char**>(texts.eq.data());
    plot->coltexts = const_cast<const char**>(texts.var.data());
    plot->roworder = take<int32_t>(st->pool, st->blockcount);
    plot->colorder = take<int32_t>(st->pool, st->blockcount);
    // The template's texts must outlive this call: the pool keeps copies.
    auto* eqcopy = take<const char*>(st->pool, st->blockcount);
    auto* varcopy = take<const char*>(st->pool, st->blockcount);
    if (plot->roworder == nullptr || plot->colorder == nullptr || eqcopy == nullptr || varcopy == nullptr) return;
    std::copy(texts.eq.begin(), texts.eq.end(), eqcopy);
    std::copy(texts.var.begin(), texts.var.end(), varcopy);
    plot->rowtexts = eqcopy;
    plot->coltexts = varcopy;
    // Blocks are numbered in display order already, so each one's position is its own number.
    for (int32_t b = 0; b < st->blockcount; ++b) plot->roworder[b] = plot->colorder[b] = b;
    plot->worda = req.worda;
    plot->wordb = req.wordb;
    // A request of any other kind keeps the plot of all blocks, without cells or axis codes.
    if (req.kind == 0) blockplot(st, req, plot);
    else if (req.kind == 1) variableplot(st, full, req, plot);
  }

  // ---- the block listing
  if (!wantlisting || listing == nullptr || listingcount == nullptr) return;
  const bool leftout = st->eqsnovarcount > 0 || st->varsnoeqcount > 0;
  // One record more when an equation without variables or a variable without equations exists: 3
  // blocks and 2 such equations give 4 records, the last at index 3.
  const int32_t count = st->blockcount + (leftout ? 1 : 0);
  auto* records = take<SimDepListing>(st->pool, count);
  if (records == nullptr) return;
  // Names, texts and spans are all indexed by the same block number, which is what ties a record's
  // part to its name here.
  for (int32_t b = 0; b < st->blockcount; ++b)
    records[b] = SimDepListing{st->rowblocknames[b], st->colblocknames[b], partcode(spans[b].part), 0, texts.eq[b],
                               texts.var[b]};
  if (leftout) {
    // One record serves both sides; if only equations were left out, its variable text is empty.
    records[st->blockcount] = SimDepListing{keep(st->pool, messagetext(model, kSimMsgLeftOutEqs)),
                                            keep(st->pool, messagetext(model, kSimMsgLeftOutVars)), kSimPartLeftOut,
                                            0, keep(st->pool, namestext(st->eqsnovar, st->eqsnovarcount)),
                                            keep(st->pool, namestext(st->varsnoeq, st->varsnoeqcount))};
  }
  *listing = records;
  *listingcount = count;
}

// Creates the output item first and then lets `simdeplists` fill it. The array of plot records
// comes from `omballoc`, but the labels, orders and cells they point to lie in the structure's
// pool, so the item depends on that pool staying alive.
void simdepitem(OmbModel* model) {
  const OmbRunOptions* run = model->runopts;
  const bool wantlisting = model->solveopts != nullptr && model->solveopts->blocklisting != 0;
  // A negative count is treated as no plots, which keeps the unsigned size computed below from
  // becoming huge.
  const int32_t nplots = std::max(run->depplotcount, 0);
  if (nplots == 0 && !wantlisting) return;
  OutItemList* list = outnewitem(model, u"DependencyPlots", kSimBlockListingItem, nullptr, 1, sizeof(SimDepItem));
  if (list == nullptr) return;
  auto* item = static_cast<SimDepItem*>(list->entries);
  if (nplots > 0) item->plots = static_cast<SimDepPlot*>(omballoc(sizeof(SimDepPlot) * uint64_t(nplots), model));
  int32_t count = 0;
  // `simdeplists` reads the number of plots from the run options again rather than from here; the
  // array just allocated must have that many records. If it is null, the plots are skipped.
  simdeplists(model, item->plots, &item->listing, &count);
  item->listingcount = count;
  // With a listing alone the count is still 1, so the item does not look empty.
  list->count = nplots > 0 ? nplots : 1;
}

}  // namespace omb
