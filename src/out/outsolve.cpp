// The output of a solve run, written once after all its jobs: per outer item
// the SimulationSolution table that gathers the SolvePrintBlock tables of the
// item's jobs, and the SimulationSummary item (what was solved, how, and the
// iteration counts of the item's observations); then the multithreading and
// performance output of the run.
#include <cstring>

#include "out/outpriv.h"
#include "omb_options.h"
#include "omb_sim.h"

namespace omb {

namespace {

// Labels of the SimulationSummary entries.
constexpr uint32_t kMsgSummaryTitle = 0x863fc916u;
constexpr uint32_t kMsgVarsSolved = 0x863fc969u;
constexpr uint32_t kMsgVarsUnmatched = 0x863fc96au;
constexpr uint32_t kMsgVarsMatched = 0x863fc96bu;
constexpr uint32_t kMsgReplications = 0x863fc96cu;
constexpr uint32_t kMsgSeed = 0x863fc96du;
constexpr uint32_t kMsgLeadInForecast = 0x863fc96eu;
constexpr uint32_t kMsgLeadIn = 0x863fc96fu;
constexpr uint32_t kMsgLeadInText = 0x863fc970u;
constexpr uint32_t kMsgNewtonSteps = 0x863fc9e3u;
constexpr uint32_t kMsgMethod = 0x863fc978u;
constexpr uint32_t kMsgLargestNorm = 0x863fc97au;
constexpr uint32_t kMsgMaxIter = 0x863fc97cu;
constexpr uint32_t kMsgTotalIter = 0x863fc97du;
constexpr uint32_t kMsgAverageIter = 0x863fc97eu;
constexpr uint32_t kMsgFailedReps = 0x863fce40u;
constexpr int32_t kSummaryEntries = 35;

SimSolveBlock* blockof(const OmbModel* model) { return static_cast<SimSolveBlock*>(model->solveblock); }

int32_t nvarsof(const SimSolveBlock* block) {
  return block != nullptr ? static_cast<int32_t>(block->varlist.count) : 0;
}

// The solution method as the summary names it.
const char* methodname(const OmbSolveOptions* so, const SimSolveBlock* block) {
  if (block != nullptr && block->onepass != 0) return "ONEPASS";
  switch (so->solvemethod) {
    case 0:  // the set-up's default
    case kSimNewton: return "NEWTON";
    case kSimSeidel: return "SEIDEL";
    case kSimJacobi: return "JACOBI";
    case kSimInterior: return "INTERIORPOINT";
    default: return "ACTIVESET";
  }
}

// SimulationSolution of outer item j: the columns of its SolvePrintBlock
// tables, then those tables, found by their paths, attached in job order.
void solutiontable(OmbModel* model, int32_t j) {
  const OmbSolveOptions* so = model->solveopts;
  SimSolveBlock* block = blockof(model);
  char16_t path[64];
  int64_t chars = 0;
  if (ombformatloc(outfr::locale(model), u"%s  %d", 0, path, 63, &chars, u"SimulationSolution", j) != kZvOk) return;
  path[std::clamp<int64_t>(chars, 0, 63)] = 0;

  // The columns are bound to slots that no row fills: the rows are the
  // attached tables'.
  const int32_t nvars = nvarsof(block);
  auto* slots = static_cast<double*>(outfr::alloc(model, sizeof(double) * static_cast<uint64_t>(nvars + 2)));
  if (slots == nullptr) return;
  auto* ints = reinterpret_cast<int32_t*>(slots);
  outpv::lock(model);
  ZvTable* table = outpv::createpath(model, path, true, "Solution");
  if (so->replications >= 1) outaddcolumn(model, table, kOutMsgRep, "Rep", kOutInt32, &ints[0], 4);
  // The Lag column as the SolvePrintBlock tables have it, so that the
  // gathered tables line up under these columns.
  if (model->runopts->outlags != 0) outaddcolumn(model, table, kOutMsgLag, "Lag", kOutInt32, &ints[1], 4);
  outaddcolumn(model, table, kOutMsgObs, "Obs", kOutInt32, &ints[2], 4);
  outaddcolumn(model, table, kOutMsgIter, "Iter", kOutInt32, &ints[3], 4);
  for (int32_t k = 0; k < nvars; ++k) {
    const ZvSymbol* sym = block->varlist.items[k];
    outaddcolumn(model, table, kOutMsgSolved, sym != nullptr ? sym->name : "", kOutDouble, &slots[2 + k], 8);
  }
  outpv::unlock(model);
  if (table == nullptr) return;
  if (const auto done = outmethod<ZvTableEmitFn>(table, kTableEndColumns)) done(table);

  auto* channel = static_cast<ZvTableChannel*>(model->tablechan);
  const auto find = outmethod<ZvChannelFindFn>(channel, kChannelFind);
  const auto attach = outmethod<ZvTableAttachFn>(table, kTableAttach);
  if (find == nullptr || attach == nullptr) return;
  const int64_t jobs = ombcount1(model);
  for (int64_t b = 0; b < jobs; ++b) {
    char16_t blockpath[1024];
    int64_t n = 0;
    if (ombformatloc(outfr::locale(model), u"%s %d %d", 0, blockpath, 1023, &n, u"SolvePrintBlock", j,
                     static_cast<int32_t>(b)) != kZvOk) {
      continue;
    }
    if (ZvTable* found = find(channel, blockpath, n, 0)) attach(table, found);
  }
}

}  // namespace

void outsimsummary(OmbModel* model, int32_t j) {
  const OmbRunOptions* run = model->runopts;
  const OmbSolveOptions* so = model->solveopts;
  if (run == nullptr || so == nullptr || run->listflags[1] != 0) return;
  SimSolveBlock* block = blockof(model);
  OutItemList* list = outnewitem(model, u"SimulationSummary", j, nullptr, kSummaryEntries, sizeof(OutItemEntry));
  if (list == nullptr || list->count != 0) return;
  list->name = outpv::textcell(model, "SimulationSummary");
  list->title = outpv::msgtext8(model, outpv::kLabelCap, kMsgSummaryTitle);
  list->title2 = outpv::msgtext8(model, outpv::kLabelCap, kMsgSummaryTitle);
  int32_t position = 0;
  auto label = [&](uint32_t number) { return outpv::msgtext8(model, outpv::kLabelCap, number); };
  auto integer = [&](uint32_t number, int64_t value) {
    outpv::addentry(list, label(number), kOutEntryInt, outpv::intcell(model, static_cast<int32_t>(value)), 4, "%d", 4,
                    ++position);
  };
  auto real = [&](uint32_t number, double value) {
    outpv::addentry(list, label(number), kOutEntryDouble, outpv::dblcell(model, value), 8, "BEST8.", 0, ++position);
  };
  auto text = [&](uint32_t number, char* value) {
    outpv::addentry(list, label(number), kOutEntryText, value, static_cast<uint64_t>(ombstrlen(value)), nullptr, 0,
                    ++position);
  };

  // ---- what was solved
  const int32_t nvars = nvarsof(block);
  integer(kMsgVarsSolved, nvars);
  const int32_t unmatched = block != nullptr ? block->unmatchedcount : 0;
  if (unmatched != 0) {
    integer(kMsgVarsUnmatched, unmatched);
    if (unmatched < nvars) integer(kMsgVarsMatched, nvars - unmatched);
  }
  if (so->replications != 0) {
    integer(kMsgReplications, model->layout != nullptr ? model->layout->inner - 1 : so->replications);
    if (so->drawmode == 'f') {
      text(kMsgSeed, outpv::textcell(model, "Faure"));
    } else if (so->drawmode == 's') {
      text(kMsgSeed, outpv::textcell(model, "Sobol"));
    } else {
      // The run's seed (SEED=, or the one taken from the clock) is the
      // first job's; the row keeps whichever job finished first.
      const SimJob* first = block != nullptr ? simjobof(block, 0) : nullptr;
      integer(kMsgSeed, first != nullptr ? first->startseed : so->seed);
    }
  }
  if (run->leadin != 0) {
    const uint32_t which = so->forecast > 0 ? kMsgLeadInForecast : kMsgLeadIn;
    if (run->laglabel != 0 && run->listflags[2] != 0) {
      text(which, outpv::msgtext8(model, outpv::kLabelCap, kMsgLeadInText, static_cast<int>(run->leadin)));
    } else {
      integer(which, run->leadin);
    }
  }
  const uint8_t method = so->solvemethod == 0 ? kSimNewton : so->solvemethod;
  if ((method == kSimNewton || method == kSimInterior || method == kSimActive) && run->listflags[2] != 0) {
    const SimRowCounts* counts = block != nullptr && block->rowcounts != nullptr ? &block->rowcounts[j] : nullptr;
    integer(kMsgNewtonSteps, counts != nullptr ? counts->newtonsteps : 0);
  }
  text(kMsgMethod, outpv::textcell(model, methodname(so, block)));

  // ---- iterations of the item's observations
  const auto* rows = block != nullptr ? static_cast<const SimRowStats*>(block->statstable) : nullptr;
  if (rows == nullptr) return;
  const SimRowStats& row = rows[j];
  const auto iterations = static_cast<int32_t>(row.itertotal.value);
  const auto solved = static_cast<int32_t>(row.solvedcount.value);
  const bool single = block->onepass != 0;
  if (!single && iterations != 0) {
    real(outpv::kMsgConverge, so->converge);
    if (solved != 0) real(kMsgLargestNorm, block->rowcounts != nullptr ? block->rowcounts[j].normmax : outpv::missing());
    integer(kMsgMaxIter, static_cast<int32_t>(row.itermax.value));
    integer(kMsgTotalIter, iterations);
    if (solved != 0) real(kMsgAverageIter, static_cast<double>(iterations) / solved);
  } else if (!single) {
    integer(kMsgMaxIter, static_cast<int32_t>(row.itermax.value));
  } else if (iterations != 0) {
    integer(kMsgTotalIter, iterations);
    if (solved != 0) real(kMsgAverageIter, static_cast<double>(iterations) / solved);
  }
  // ---- replications kept with observations not solved (last, after the
  // entries every summary has)
  if (so->replications != 0 && block->rowcounts != nullptr && block->rowcounts[j].failedreps != 0)
    integer(kMsgFailedReps, block->rowcounts[j].failedreps);
}

void outsolve(OmbModel* model) {
  if (model == nullptr || model->runopts == nullptr || model->solveopts == nullptr) return;
  const int64_t items = ombnouter(model);
  for (int64_t j = 0; j < items; ++j) {
    if (model->solveopts->printsolve != 0) solutiontable(model, static_cast<int32_t>(j));
    outsimsummary(model, static_cast<int32_t>(j));
  }
  outperftables(model);
}

}  // namespace omb
