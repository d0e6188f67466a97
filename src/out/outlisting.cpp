// The description of the compiled model printed once per run: the
// ModSummary item (symbol counts by role), the ModVars item (the symbols by
// name with the values the program holds) and the ProgList table.
#include <cstring>

#include "out/outpriv.h"

namespace omb {
namespace {

// Message numbers of the model summary.
constexpr uint32_t kMsgSummaryTitle = 0x863fc90cu;
constexpr uint32_t kMsgSummaryTitle2 = 0x863fc980u;
constexpr uint32_t kMsgVarsTitle = 0x863fc95bu;      // also the count label of list 1
constexpr uint32_t kMsgList2 = 0x863fc95cu;
constexpr uint32_t kMsgList2Alt = 0x863fca6fu;
constexpr uint32_t kMsgList3 = 0x863fc95du;
constexpr uint32_t kMsgList3Alt = 0x863fca70u;
constexpr uint32_t kMsgParms = 0x863fc95eu;
constexpr uint32_t kMsgList4 = 0x863fc95fu;
constexpr uint32_t kMsgList6 = 0x863fc962u;
constexpr uint32_t kMsgList5 = 0x863fc963u;
constexpr uint32_t kMsgStatements = 0x863fc964u;
constexpr uint32_t kMsgQuery108 = 0x863fc966u;
constexpr uint32_t kMsgQuery120 = 0x863fc967u;
constexpr uint32_t kMsgHeadList1 = 0x863fc90du;
constexpr uint32_t kMsgHeadParms = 0x863fc90eu;
constexpr uint32_t kMsgHeadParmsEst = 0x863fcb08u;
constexpr uint32_t kMsgHeadParmsEstSe = 0x863fcb09u;
constexpr uint32_t kMsgHeadList4 = 0x863fc90fu;
constexpr uint32_t kMsgHeadList5 = 0x863fc910u;
constexpr uint32_t kMsgHeadMarked = 0x863fc997u;
constexpr uint32_t kMsgSource = 0x863fcbabu;

// modsummary can add at most ten lines: six symbol lists, the parameter count, the statement count
// and two queries. That is the check to repeat when a new line is added there, because this is the
// room it asks for.
constexpr int32_t kSummaryRoom = 12;
constexpr int32_t kSourceWidth = 260;
constexpr int64_t kQueryLag = 108;
constexpr int64_t kQueryLagUsed = 120;

// A symbol list of the run options: {i32 count, symbols}.
struct RunList {
  int32_t count;
  int32_t pad;
  ZvSymbol** items;
};
const RunList* runlist(void* field) { return static_cast<const RunList*>(field); }
// A list without an items array counts as empty whatever its count says. Callers that test for a
// size above 0 may therefore index items directly, though a single item may still be null.
int32_t listsize(const RunList* list) { return list != nullptr && list->items != nullptr ? list->count : 0; }

// Appends a value line (kind 1); a full list doubles its room.
void appendvalue(OmbModel* model, OutItemList* list, int64_t level, double value) {
  if (list == nullptr) return;
  if (list->count >= list->capacity) {
    // Room grows 1, 2, 4, 8 and so on; the max with 1 is what lets a list of capacity 0 grow at
    // all.
    const int32_t grown = std::max<int32_t>(1, 2 * list->capacity);
    auto* lines = static_cast<OutNoteLine*>(outfr::alloc(model, sizeof(OutNoteLine) * static_cast<uint64_t>(grown)));
    if (lines == nullptr) {
      // The old lines and count stay as they were, so the list remains usable and only this value
      // is lost. The raised flag is what outproglist tests after the items are built.
      ombseterror(model->runopts);
      return;
    }
    // The lines are copied before the old block goes back to the pool, and the list is pointed at
    // the new block only after that.
    if (list->count > 0) std::memcpy(lines, list->entries, sizeof(OutNoteLine) * static_cast<size_t>(list->count));
    if (list->entries != nullptr) ombpoolfree(list->entries, static_cast<ZvPool*>(model->pool));
    list->entries = lines;
    list->capacity = grown;
  }
  // The reference is taken after any growth, since growing moves the lines. The count is raised in
  // the same step, so the slot must be filled at once.
  OutNoteLine& line = static_cast<OutNoteLine*>(list->entries)[list->count++];
  line.kind = kOutNoteValue;
  line.value = value;
  line.level = static_cast<uint64_t>(level);
}

// A null symbol or name still gives a line, with empty text, so the names shown stay in step with
// the positions of their list.
void nameline(OmbModel* model, OutItemList* list, int64_t level, const ZvSymbol* sym) {
  outnotefmt(model, list, level, u"%hs", sym != nullptr && sym->name != nullptr ? sym->name : "");
}

// The values the compiled program holds for a symbol (operation 58).
void valuelines(OmbModel* model, OutItemList* list, int64_t level, ZvSymbol* sym) {
  ZvProgram* prog = outpv::program(model);
  if (prog == nullptr || prog->values == nullptr || sym == nullptr) return;
  double* values = nullptr;
  uint32_t count = 0;
  // A nonzero return or a null array means no values and adds no line. Values are not tested for
  // missing here, unlike the parameter estimates in modvars.
  if (prog->values(prog, sym, &values, &count) != 0 || values == nullptr) return;
  for (uint32_t k = 0; k < count; ++k) appendvalue(model, list, level, values[k]);
}

// The symbol's address is the key, the same form in which giverecord in outparms hands its records
// to the program. Null means there is no program, no such operation or no symbol, and callers must
// also expect null from the program itself.
ZvValueRecord* estrecord(OmbModel* model, ZvSymbol* sym) {
  ZvProgram* prog = outpv::program(model);
  if (prog == nullptr || prog->valuerecord == nullptr || sym == nullptr) return nullptr;
  return prog->valuerecord(prog, reinterpret_cast<uint64_t>(sym), 0);
}

// The record is the int32 counter that modsummary passes. The text is ignored, so the statement
// count comes from the same listing that later fills ProgList.
void countcallback(void* record, const char* /*text*/, int64_t /*len*/) {
  outcountline(static_cast<int32_t*>(record));
}
void sourcecallback(void* record, const char* text, int64_t len) {
  outsourceline(static_cast<OutSourceRec*>(record), text, len);
}

// ---- ModSummary -------------------------------------------------------------
void modsummary(OmbModel* model) {
  const OmbRunOptions* run = model->runopts;
  ZvProgram* prog = outpv::program(model);
  OutItemList* list = outnewitem(model, u"ModSummary", -1, nullptr, kSummaryRoom, sizeof(OutItemEntry));
  // An item that already holds entries is left as it is, so its lines are not added a second time.
  if (list == nullptr || list->count > 0) return;
  list->name = outpv::textcell(model, "ModSummary");
  list->title = outpv::msgtext8(model, outpv::kLabelCap, kMsgSummaryTitle);
  list->title2 = outpv::msgtext8(model, outpv::kLabelCap, kMsgSummaryTitle2);
  auto add = [&](uint32_t number, int32_t value) {
    outpv::addentry(list, outpv::msgtext8(model, outpv::kLabelCap, number), kOutEntryInt, outpv::intcell(model, value),
                    4, "%d", 4, 1);
  };
  const bool alt = run->altlabel != 0;
  // Lists 2 and 3 are reported only when list 1 has symbols. The alternative wording changes their
  // labels, not their counts.
  if (const int32_t n1 = listsize(runlist(run->modelvars)); n1 != 0) {
    add(kMsgVarsTitle, n1);
    if (const int32_t n2 = listsize(runlist(run->modelsyms)); n2 != 0) add(alt ? kMsgList2Alt : kMsgList2, n2);
    if (const int32_t n3 = listsize(runlist(run->exoglist)); n3 != 0) add(alt ? kMsgList3Alt : kMsgList3, n3);
  }
  if (const int32_t np = listsize(runlist(run->parmlist)); np != 0) {
    const int32_t held = model->methodopts != nullptr ? listsize(runlist(model->methodopts->parmcountlist)) : 0;
    // The test above is on the full list, so the line appears even when the difference is 0: 5
    // parameters with 2 in the method's list show 3, and 2 with 2 show 0.
    add(kMsgParms, np - held);
  }
  if (const int32_t n4 = listsize(runlist(run->symlist4)); n4 != 0) add(kMsgList4, n4);
  if (const int32_t n6 = listsize(runlist(run->symlist6)); n6 != 0) add(kMsgList6, n6);
  if (const int32_t n5 = listsize(runlist(run->symlist5)); n5 != 0) add(kMsgList5, n5);
  int32_t statements = 0;
  if (prog != nullptr && prog->listing != nullptr) prog->listing(prog, &countcallback, &statements);
  // Unlike the symbol counts, this line is added even when it is 0, as it is when there is no
  // program to list.
  add(kMsgStatements, statements);
  if (prog != nullptr && prog->query != nullptr) {
    if (const int64_t q = prog->query(prog, kQueryLag); q != 0) add(kMsgQuery108, static_cast<int32_t>(q));
    if (run->listflags[2] != 0) {
      if (const int64_t q = prog->query(prog, kQueryLagUsed); q != 0) add(kMsgQuery120, static_cast<int32_t>(q));
    }
  }
}

// ---- ModVars ------------------------------------------------------------------
void modvars(OmbModel* model) {
  const OmbRunOptions* run = model->runopts;
  ZvProgram* prog = outpv::program(model);
  OutItemList* list = outnewitem(model, u"ModVars", -1, nullptr, 1, sizeof(OutNoteLine));
  if (list == nullptr || list->count > 0) return;
  list->name = outpv::textcell(model, "ModVars");
  list->title = outpv::msgtext8(model, outpv::kLabelCap, kMsgVarsTitle);
  list->title2 = outpv::textcell(model, "");
  outnotefmt(model, list, 1, u"");

  // ---- list 1 with the values of each symbol
  if (const RunList* l1 = runlist(run->modelvars); listsize(l1) > 0) {
    outnotemsg(model, list, 0, kMsgHeadList1);
    for (int32_t k = 0; k < l1->count; ++k) {
      // Names stand at level 3 and their values at level 4, under a heading at level 0. The lists
      // below keep the same levels.
      nameline(model, list, 3, l1->items[k]);
      valuelines(model, list, 4, l1->items[k]);
    }
  }

  // ---- parameters with their estimate records
  if (const RunList* parms = runlist(run->parmlist); listsize(parms) > 0) {
    // The heading comes before the rows but depends on all of them, so a first pass looks at every
    // record. Estimates 1.5 and 2.0, with a standard error for the second only, give the heading
    // with standard errors; with neither, the one for estimates alone.
    bool anyestimate = false, anystderr = false;
    for (int32_t k = 0; k < parms->count; ++k) {
      const ZvValueRecord* rec = estrecord(model, parms->items[k]);
      // A record whose estimate is missing counts for neither flag, even if its second value is
      // present.
      if (rec == nullptr || ombismissing(rec->value)) continue;
      anyestimate = true;
      anystderr = anystderr || !ombismissing(rec->second);
    }
    outnotemsg(model, list, 0, !anyestimate ? kMsgHeadParms : (anystderr ? kMsgHeadParmsEstSe : kMsgHeadParmsEst));
    for (int32_t k = 0; k < parms->count; ++k) {
      nameline(model, list, 3, parms->items[k]);
      if (const ZvValueRecord* rec = estrecord(model, parms->items[k]); rec != nullptr) {
        if (!ombismissing(rec->value)) appendvalue(model, list, 4, rec->value);
        if (!ombismissing(rec->second)) appendvalue(model, list, 5, rec->second);
      }
    }
  }

  // ---- list 4: numeric symbols with their values
  if (const RunList* l4 = runlist(run->symlist4); listsize(l4) > 0) {
    outnotemsg(model, list, 0, kMsgHeadList4);
    for (int32_t k = 0; k < l4->count; ++k) {
      nameline(model, list, 3, l4->items[k]);
      // A symbol of another type is still named, but its values are not asked for, since value
      // lines hold doubles.
      if (l4->items[k] != nullptr && l4->items[k]->type == kSymNumeric) valuelines(model, list, 4, l4->items[k]);
    }
  }

  // ---- list 5: names only; stops at a raised error flag
  if (const RunList* l5 = runlist(run->symlist5); listsize(l5) > 0) {
    outnotemsg(model, list, 0, kMsgHeadList5);
    for (int32_t k = 0; k < l5->count && ombtesterror(run) == 0; ++k) nameline(model, list, 3, l5->items[k]);
  }

  // ---- the program's marked symbols, under one heading
  if (prog != nullptr && prog->next != nullptr) {
    bool headed = false;
    // The walk starts from null and passes the last symbol back to get the next one, until null
    // ends it. The heading waits for the first marked symbol, so a program with none prints no
    // empty section.
    for (ZvSymbol* sym = prog->next(prog, nullptr); sym != nullptr; sym = prog->next(prog, sym)) {
      if ((sym->flags[1] & kFlag26Exogenous) == 0) continue;
      if (!headed) outnotemsg(model, list, 0, kMsgHeadMarked);
      headed = true;
      nameline(model, list, 3, sym);
    }
  }
}

}  // namespace

// Builds both items first, then the listing table if it was asked for. Returns 0 when done or when
// nothing is wanted, otherwise the error status; the model and its run options are checked here
// because modsummary and modvars use them unchecked.
int64_t outproglist(OmbModel* model) {
  if (model == nullptr || model->runopts == nullptr) return 0;
  const OmbRunOptions* run = model->runopts;
  if (run->listflags[1] != 0) return 0;  // no summary: nothing at all
  modsummary(model);
  modvars(model);
  if (const int64_t status = ombtesterror(run); status != 0) return status;
  if (run->listflags[0] == 0) return 0;

  // ---- ProgList: one row per listing line
  ZvProgram* prog = outpv::program(model);
  auto* source = static_cast<OutSourceRec*>(outfr::alloc(model, sizeof(OutSourceRec)));
  // The pool allocator has already raised the error flag, so the status read here reports the
  // failure.
  if (source == nullptr) return ombtesterror(run);
  source->table = outcreatetable(model, u"ProgList", u"Listing of Compiled Program Code", "", -1, nullptr);
  // The pool block is zero-filled, so the text is set to blanks before the column is bound to it.
  std::memset(source->text, ' ', sizeof source->text);
  outaddcolumn(model, source->table, kMsgSource, "Source", kOutText8, source->text, kSourceWidth);
  // The listing runs again, now with the callback that takes the text. The table and its column
  // must exist by then, because the callback works through this record.
  if (prog != nullptr && prog->listing != nullptr) prog->listing(prog, &sourcecallback, source);
  return 0;
}

}  // namespace omb
