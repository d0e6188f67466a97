// The ESTDATA= reader: parameter values selected by _TYPE_, and optionally
// the covariance of the estimates (one row per parameter named in _NAME_),
// factored for the Monte Carlo draws of solving.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "dla/dla.h"
#include "fitstat/fitstat.h"
#include "frame/data.h"
#include "frame/frame.h"
#include "omb_data.h"
#include "omb_model.h"
#include "omb_options.h"
#include "zvprogram.h"

namespace omb {

namespace {

constexpr int32_t kMaxColumnName = 255;

OmbDataDesc* edesc(OmbModel* model) {
  // Null when the model has no descriptor table; the slot itself may also be null, so callers test
  // the result.
  if (model == nullptr || model->datadescs == nullptr) return nullptr;
  return static_cast<OmbDataDesc*>(model->datadescs[kDescEstData]);
}

FstEstData* erecord(OmbModel* model) {
  OmbDataDesc* d = edesc(model);
  return d != nullptr ? static_cast<FstEstData*>(d->readerslot) : nullptr;
}

// The result is a view into the record, not a copy, so it is valid only while the cursor's buffer
// holds that row. An all-blank field gives an empty view.
std::string_view fieldtext(const uint8_t* record, uint32_t pos, uint32_t width) {
  const char* text = reinterpret_cast<const char*>(record + pos);
  const int32_t n = ombtrimlen(text, static_cast<int32_t>(width));
  return {text, static_cast<size_t>(n > 0 ? n : 0)};
}

// The parameter list the values go to.
struct ParmList {
  // The symbols and records are borrowed from the model or run options. The zero defaults let an
  // absent list pass through the reader as one with no parameters.
  int32_t count = 0;
  ZvSymbol** syms = nullptr;
  FitParmRec* recs = nullptr;  // estimation only
};

// The run options' parameter list: {i32 count; ZvSymbol** symbols}.
struct RunParmList {
  int32_t count;
  // Keeps the pointer at offset 8 on 64-bit targets, matching the block that run->parmlist is cast
  // from.
  int32_t pad;
  ZvSymbol** syms;
};

// Compares symbol pointers, not names, so the symbol must be the same object the list holds; -1
// means it is not a parameter of this list.
int32_t indexin(const ParmList& list, const ZvSymbol* sym) {
  for (int32_t i = 0; i < list.count; ++i)
    if (list.syms[i] == sym) return i;
  return -1;
}

// Checks a _NAME_ or _TYPE_ column; false when reading must stop.
bool checktext(OmbModel* model, OmbDataVar* var, const char* name, bool required, uint32_t* pos, uint32_t* width) {
  if (var == nullptr) {
    if (required) {
      ombmsg(model->msgs, kZvLevelError, kFstMsgNoVariable, "ESTDATA=", name);
      ombseterror(model->runopts);
      return false;
    }
    // An absent optional column is fine, but pos and width stay unset, so callers must test the
    // variable before using them.
    return true;
  }
  if (var->type == 'n') {
    ombmsg(model->msgs, kZvLevelWarning, kFstMsgNotCharacter, name, "ESTDATA");
    ombseterror(model->runopts);
    return false;
  }
  *pos = static_cast<uint32_t>(var->offset);
  *width = static_cast<uint32_t>(var->width);
  return true;
}

}  // namespace

// Counts the parameters that have a column in the data set, not its rows, and so gives the number
// of valid entries in the index map.
uint32_t fstestdatacount(OmbModel* model) {
  FstEstData* r = erecord(model);
  return r != nullptr ? r->count : 0;
}
// Null without a _NAME_ column. After a full read it holds the packed factor, no longer the
// covariances that were read.
double* fstestdatacov(OmbModel* model) {
  FstEstData* r = erecord(model);
  return r != nullptr ? r->covariance : nullptr;
}
uint32_t* fstestdataindex(OmbModel* model) {
  FstEstData* r = erecord(model);
  return r != nullptr ? r->map : nullptr;
}

// Works in three steps: choose the parameter list, match its parameters to columns, then walk the
// rows, storing values or covariances. Errors are reported through ombseterror, since nothing is
// returned; a missing ESTDATA= descriptor is no error.
void fstreadestdata(OmbModel* model) {
  OmbDataDesc* desc = edesc(model);
  if (desc == nullptr) return;
  OmbRunOptions* run = model->runopts;
  auto* prog = static_cast<ZvProgram*>(model->program);
  const bool solving = run->runmode != nullptr && *run->runmode == 2;

  // ---- the parameter list
  ParmList list;
  if (solving) {
    const auto* rl = static_cast<const RunParmList*>(run->parmlist);
    if (rl != nullptr) {
      list.count = rl->count;
      list.syms = rl->syms;
    }
  } else if (model->ctxs != nullptr) {
    OmbThreadCtx* ctx = model->ctxs;
    // With random effects present, the values go to that problem's parameters instead of the full
    // problem's.
    FitProblem& p = ctx->problems[ctx->rfx != nullptr ? kProbRfx : kProbFull];
    list.count = static_cast<int32_t>(p.parms.count);
    list.syms = p.parms.items;
    list.recs = p.parmrecs;
  }
  const int64_t n = list.count;

  // The count, column list and links are never initialised here, so this code depends on omballoc
  // returning zeroed memory.
  auto* rec = static_cast<FstEstData*>(omballoc(sizeof(FstEstData), model));
  if (rec == nullptr) {
    ombseterror(run);
    return;
  }
  rec->map = static_cast<uint32_t*>(omballoc(sizeof(uint32_t) * (n + 1), model));
  if (rec->map == nullptr) {
    ombseterror(run);
    return;
  }

  // ---- _NAME_, _TYPE_ and BY variables
  OmbDataVar* namevar = ombdsfindvar(desc, "_NAME_", 6);
  if (!checktext(model, namevar, "_NAME_", solving, &rec->namepos, &rec->namewidth)) return;
  if (namevar != nullptr) {
    // Packed triangle plus one spare element, so the size is never zero: 3 parameters take 6 + 1
    // doubles.
    rec->covariance = static_cast<double*>(omballoc(sizeof(double) * (n * (n + 1) / 2 + 1), model));
    if (rec->covariance == nullptr) {
      ombseterror(run);
      return;
    }
  }
  OmbDataVar* typevar = ombdsfindvar(desc, "_TYPE_", 6);
  if (!checktext(model, typevar, "_TYPE_", solving, &rec->typepos, &rec->typewidth)) return;
  if (desc->by != nullptr && desc->by->count > 0) ombmsg(model->msgs, kZvLevelWarning, kFstMsgByIgnored, "ESTDATA=");

  // ---- one column per parameter that has one, in parameter order
  FstEstColumn** tail = &rec->columns;
  // map[k] is the list index of the k-th column found. With parameters a, b, c and columns only
  // for a and c, map becomes {0, 2} and count 2.
  for (int32_t i = 0; i < list.count; ++i) {
    const ZvSymbol* sym = list.syms[i];
    std::string name(sym->name, std::min<int32_t>(sym->namelen, kMaxColumnName));
    // Dots become underscores, so parameter x.y is looked up as column x_y.
    for (char& c : name)
      if (c == '.') c = '_';
    OmbDataVar* var = ombdsfindvar(desc, name.data(), static_cast<int32_t>(name.size()));
    if (var == nullptr) continue;
    if (var->type != 'n') {
      ombmsg(model->msgs, kZvLevelWarning, kFstMsgNotNumeric, name.c_str(), "ESTDATA");
      ombseterror(run);
      return;
    }
    auto* node = static_cast<FstEstColumn*>(omballoc(sizeof(FstEstColumn), model));
    if (node == nullptr) {
      ombseterror(run);
      return;
    }
    node->symbol = list.syms[i];
    node->position = static_cast<uint32_t>(var->offset);
    *tail = node;
    tail = &node->next;
    rec->map[rec->count++] = static_cast<uint32_t>(i);
  }
  // Attached before any row is read, so the accessors see the columns even if reading the rows
  // fails. The earlier error returns never attach this record.
  desc->readerslot = rec;

  // ---- the rows
  OmbObsCursor* cur = desc->cursors;
  if (cur == nullptr || ombcurrewind(cur) != 0) {
    ombmsg(model->msgs, kZvLevelWarning, kFstMsgNoEstRows);
    ombseterror(run);
    return;
  }
  // TYPE= is blank-filled when given; a field never set (all zero bytes)
  // asks for no particular type, like a blank one.
  const size_t typelen = strnlen(run->estdatatype, sizeof run->estdatatype);
  // The length is bounded by the field size, so a TYPE= that fills the field needs no terminator.
  const std::string_view wanted(run->estdatatype,
                                static_cast<size_t>(std::max<int32_t>(0, ombtrimlen(run->estdatatype, static_cast<int32_t>(typelen)))));
  // Types compare without regard to case, as option words do.
  auto sametype = [](std::string_view a, std::string_view b) {
    // Only the length of b is compared, so a must be at least that long. This makes it a prefix
    // match: wanted "PAR" accepts a row of type "PARMS".
    for (size_t k = 0; k < b.size(); ++k)
      if (std::toupper(static_cast<unsigned char>(a[k])) != std::toupper(static_cast<unsigned char>(b[k]))) return false;
    return true;
  };
  int64_t valuerows = 0;
  do {
    const uint8_t* record = cur->curbuf;
    if (typevar != nullptr && !wanted.empty()) {
      const std::string_view type(reinterpret_cast<const char*>(record + rec->typepos),
                                  std::min<size_t>(rec->typewidth, 8));
      // In this do-while, continue still evaluates the condition, so the cursor moves on to the
      // next row.
      if (type.size() < wanted.size() || !sametype(type, wanted)) continue;
    }
    // A covariance row names a parameter of the list in _NAME_.
    int32_t covrow = -1;
    if (namevar != nullptr) {
      const std::string_view name = fieldtext(record, rec->namepos, rec->namewidth);
      if (!name.empty()) {
        // The name must also be a column of the data set; otherwise no symbol is looked up and the
        // row is skipped.
        OmbDataVar* v = ombdsfindvar(desc, name.data(), static_cast<int32_t>(name.size()));
        ZvSymbol* sym = nullptr;
        if (v != nullptr && prog != nullptr) sym = prog->find(prog, name.data(), static_cast<int64_t>(name.size()), 0);
        // The column of x.y is x_y: look the parameter up by its own name too.
        if (sym == nullptr && v != nullptr) {
          for (int32_t i = 0; i < list.count && sym == nullptr; ++i) {
            std::string col(list.syms[i]->name, list.syms[i]->namelen);
            for (char& c : col)
              if (c == '.') c = '_';
            if (col == name) sym = list.syms[i];
          }
        }
        covrow = sym != nullptr ? indexin(list, sym) : -1;
        // A row naming something outside the list is skipped, whereas a blank _NAME_ leaves covrow
        // at -1 and makes it a value row.
        if (covrow < 0) continue;
      }
    }
    int32_t k = 0;
    for (FstEstColumn* col = rec->columns; col != nullptr; col = col->next, ++k) {
      double value;
      std::memcpy(&value, record + col->position, sizeof(double));
      if (covrow >= 0) {
        // A covrow of 0 or more implies a _NAME_ column, so the covariance is allocated. With map
        // {0, 2}, a row naming parameter 2 puts its second column at element (2, 2).
        rec->covariance[dlapackidx(covrow, rec->map[k])] = value;
        continue;
      }
      auto* vd = static_cast<ZvValueRecord*>(omballoc(sizeof(ZvValueRecord), model));
      if (vd == nullptr) {
        ombseterror(run);
        return;
      }
      vd->value = value;
      vd->second = ombmissing();
      vd->third = ombmissing();
      std::memset(vd->label, ' ', 8);
      if (prog != nullptr) prog->registervalue(prog, reinterpret_cast<uint64_t>(col->symbol), reinterpret_cast<uint64_t>(vd));
      if (!solving) {
        // When several value rows pass the filter, the last one read wins, here and in the solve
        // jobs below.
        if (list.recs != nullptr) list.recs[rec->map[k]].valuerec = vd;
      } else if (prog != nullptr && model->solveblock != nullptr) {
        const auto* solve = static_cast<const SimSolveHead*>(model->solveblock);
        for (int32_t j = 0; j < solve->jobcount; ++j) {
          if (solve->jobs == nullptr || solve->jobs[j] == nullptr) continue;
          // Each job has its own instance of the program's data, so the value is written once per
          // job.
          double* addr = prog->address(prog, col->symbol, solve->jobs[j]->instance, 0);
          if (addr != nullptr) *addr = value;
        }
      }
    }
    if (covrow < 0) ++valuerows;
  } while (ombcurnext(cur) == 0);

  // Covariance rows alone do not suffice: at least one row must have supplied values.
  if (valuerows == 0) {
    ombmsg(model->msgs, kZvLevelWarning, kFstMsgNoEstRows);
    ombseterror(run);
    return;
  }
  if (rec->covariance != nullptr) {
    // The factoring overwrites the matrix in place, so a copy is kept to check the factor against.
    const std::vector<double> before(rec->covariance, rec->covariance + static_cast<size_t>(n) * (n + 1) / 2);
    // Rows go in ascending order, because each row of a Cholesky factor is built from the rows
    // before it.
    for (int32_t i = 0; i < list.count; ++i) dlapackcholrow(i, rec->covariance, run->singulartol);
    // The factor is checked only when draws will be made from it; estimation, or solving without
    // replications, raises no error here.
    if (solving && model->solveopts != nullptr && model->solveopts->replications != 0 &&
        !fstfactorholds(rec->covariance, before.data(), list.count)) {
      ombmsgprint(model->msgs, kZvLevelError,
                  u"The covariance of the estimates in ESTDATA= is not positive semidefinite: parameters cannot be "
                  u"drawn from it.",
                  0);
      ombseterror(run);
    }
  }
}

}  // namespace omb
