// Observation cursors over the front end's reader parts, observation counts,
// and the group-number and _REP_ change tests of a cursor.
#include <charconv>
#include <cstring>

#include "frame/data.h"
#include "frame/model.h"
#include "frame/modelsvc.h"

namespace omb {
namespace {

// Gives null when the part, its operation table or the read entry is absent, so readcurrent needs
// one test before the call.
OmbReaderReadFn readop(const OmbObsCursor* cur) {
  const auto* part = static_cast<const OmbReaderPart*>(cur->part);
  return part != nullptr && part->ops != nullptr ? part->ops->read : nullptr;
}

// A missing description or a non-positive length counts as 0, which turns the clears and the copy
// below into no-ops; a negative length cast directly would become a huge size_t.
size_t reclen(const OmbObsCursor* cur) {
  return cur->desc != nullptr && cur->desc->reclen > 0 ? static_cast<size_t>(cur->desc->reclen) : 0;
}

void clear(uint8_t* buf, size_t n) {
  if (buf != nullptr && n > 0) std::memset(buf, 0, n);
}

// Reads at the position already in current, so callers set that first. -1 reports a cursor without
// a reader; any other status is the reader's own.
int32_t readcurrent(OmbObsCursor* cur) {
  const OmbReaderReadFn read = readop(cur);
  if (read == nullptr) return -1;
  return read(cur->part, cur->current, cur->curbuf);
}

// Copied bytewise because a record offset need not be aligned for an int64_t.
int64_t groupword(const uint8_t* rec, int32_t off) {
  int64_t v;
  std::memcpy(&v, rec + off, sizeof v);
  return v;
}

}  // namespace

// Zeroes base before current takes it, so an earlier ombcurrebase is forgotten; ombcurreread is
// the variant that returns to the kept base. With both buffers cleared, no old record can leak
// into a later change test.
int32_t ombcurrewind(OmbObsCursor* cur) {
  cur->base = 0;
  clear(cur->prevbuf, reclen(cur));
  clear(cur->curbuf, reclen(cur));
  cur->current = cur->base;
  return readcurrent(cur);
}

// The copy must come before the read, which is handed curbuf. The position advances even when the
// read fails: from 4 it stays at 5, whatever the status.
int32_t ombcurnext(OmbObsCursor* cur) {
  cur->current += 1;
  if (cur->prevbuf != nullptr && cur->curbuf != nullptr && reclen(cur) > 0)
    std::memcpy(cur->prevbuf, cur->curbuf, reclen(cur));
  return readcurrent(cur);
}

// Leaves base alone and does not check k. The previous buffer is zeros afterwards, so a group test
// right after a seek compares the new group number with 0.
int32_t ombcurseek(OmbObsCursor* cur, int64_t k) {
  clear(cur->prevbuf, reclen(cur));
  clear(cur->curbuf, reclen(cur));
  cur->current = k;
  return readcurrent(cur);
}

int32_t ombcurreread(OmbObsCursor* cur) {
  clear(cur->prevbuf, reclen(cur));
  clear(cur->curbuf, reclen(cur));
  cur->current = cur->base;
  return readcurrent(cur);
}

int32_t ombcurread(OmbObsCursor* cur) { return readcurrent(cur); }

// A nonzero read status is returned before the group test; 0 therefore means a read with status 0
// and no group change.
int32_t ombcurreadgrp(OmbObsCursor* cur) {
  const int32_t status = readcurrent(cur);
  if (status != 0) return status;
  return ombcurgrpchg(cur);
}

// The new base is where ombcurreread returns to and what ombcurremain subtracts.
void ombcurrebase(OmbObsCursor* cur) { cur->base = cur->current; }

void ombcurrebaseall(int64_t n, OmbObsCursor* cursors) {
  for (int64_t i = 0; i < n; ++i) ombcurrebase(&cursors[i]);
}

int64_t ombcurpos(const OmbObsCursor* cur) { return cur->current; }
// Moves the position only; both buffers keep their contents until the next read.
void ombcursetpos(OmbObsCursor* cur, int64_t k) { cur->current = k; }

// Builds text such as "A=1 B=x" from the previous buffer, so after a step into a new group it
// still describes the group just left.
std::string ombcurbyvalues(const OmbModel* model, int64_t task) {
  if (model == nullptr || model->datadescs == nullptr) return {};
  const auto* main = static_cast<const OmbDataDesc*>(model->datadescs[kDescMain]);
  if (main == nullptr || main->by == nullptr || main->by->count < 1 || main->cursors == nullptr) return {};
  if (task < 0 || task >= main->nparts) return {};
  const OmbObsCursor& cur = main->cursors[task];
  // At position 0 no record precedes the current one, so there are no values to show.
  if (ombcurpos(&cur) <= 0 || cur.prevbuf == nullptr) return {};
  std::string text;
  for (int32_t i = 0; i < main->by->count; ++i) {
    const OmbDataVar* var = main->by->vars[i];
    if (var == nullptr) continue;
    if (!text.empty()) text += ' ';
    text.append(var->name, static_cast<size_t>(var->namelen));
    text += '=';
    const uint8_t* field = cur.prevbuf + var->offset;
    if (var->type == 'n') {
      double value = 0.0;
      std::memcpy(&value, field, sizeof value);
      if (ombismissing(value)) {
        text += '.';
        continue;
      }
      char digits[32];
      // Without a format argument to_chars writes the shortest text that reads back as the same
      // double, which fits in 32 characters. It adds no terminator, hence the append up to r.ptr.
      const std::to_chars_result r = std::to_chars(digits, digits + sizeof digits, value);
      text.append(digits, r.ptr);
      continue;
    }
    // Trailing blanks and NULs are dropped: "AB" padded to width 8 gives "AB", and an all-blank
    // field leaves just "name=".
    size_t width = static_cast<size_t>(var->width > 0 ? var->width : 0);
    while (width > 0 && (field[width - 1] == ' ' || field[width - 1] == '\0')) --width;
    text.append(reinterpret_cast<const char*>(field), width);
  }
  return text;
}

int64_t ombcurnobs(OmbModel* model, const OmbObsCursor* cur) {
  const auto* svc = static_cast<const OmbDataService*>(model != nullptr ? model->datasvc : nullptr);
  if (svc == nullptr || svc->ops == nullptr || svc->ops->query == nullptr) return 0;
  const OmbDataQueryFn query = svc->ops->query;
  int64_t n = 0;
  // The query's result is not looked at; if it stores nothing, n stays 0.
  query(const_cast<OmbDataService*>(svc), cur->part, kDataQueryCount, &n, 0);
  return n;
}

// Counted from base, not from the current position: 100 observations with base 40 give 60 however
// far the cursor has moved.
int64_t ombcurremain(OmbModel* model, const OmbObsCursor* cur) { return ombcurnobs(model, cur) - cur->base; }

int64_t ombcurleadrows(const OmbObsCursor* cur) {
  const auto* part = cur != nullptr ? static_cast<const OmbReaderPart*>(cur->part) : nullptr;
  if (part == nullptr || part->ops == nullptr || part->ops->leadrows == nullptr) return 0;
  const OmbReaderLeadRowsFn leadrows = part->ops->leadrows;
  return leadrows(cur->part, cur->current);
}

// An offset of 0 or less means there is no group number, and a missing buffer counts as no change.
int32_t ombcurgrpchg(const OmbObsCursor* cur) {
  const OmbDataDesc* d = cur->desc;
  if (d == nullptr || d->by == nullptr || d->by->groupoff <= 0) return 0;
  if (cur->curbuf == nullptr || cur->prevbuf == nullptr) return 0;
  return groupword(cur->curbuf, d->by->groupoff) != groupword(cur->prevbuf, d->by->groupoff) ? 1 : 0;
}

int32_t ombcurkeychg(OmbObsCursor* cur) {
  // Without a previous buffer the record's own buffer is two records long and
  // its second half serves; the cursor keeps no new pointer.
  uint8_t* prev = cur->prevbuf;
  return ombkeychg(cur->desc, cur->curbuf, &prev);
}

// Compares raw bytes of the keys not flagged kVarIdent and stops at the first difference.
int32_t ombcurrunchg(OmbObsCursor* cur) {
  const OmbDataDesc* d = cur->desc;
  if (d == nullptr || d->keys == nullptr || d->keys->count < 1) return 0;
  // The first record (no previous one) is handled as by the full test.
  if (cur->prevbuf == nullptr || cur->curbuf == nullptr) return ombcurkeychg(cur);
  int32_t changed = 0;
  for (int32_t i = 0; i < d->keys->count && changed == 0; ++i) {
    const OmbDataVar* v = d->keys->vars[i];
    if ((v->flags & kVarIdent) != 0) continue;
    if (std::memcmp(cur->curbuf + v->offset, cur->prevbuf + v->offset, static_cast<size_t>(v->width)) != 0)
      changed = 1;
  }
  // The current record becomes the previous one, so a second call without a read in between
  // reports no change.
  std::memmove(cur->prevbuf, cur->curbuf, static_cast<size_t>(d->reclen));
  return changed;
}

int32_t ombcurrewindcb(OmbModel*, OmbObsCursor* cur) { return ombcurrewind(cur); }
int32_t ombcurnextcb(OmbModel*, OmbObsCursor* cur) { return ombcurnext(cur); }
int32_t ombgrpchgcb(OmbModel*, OmbObsCursor* cur) { return ombcurgrpchg(cur); }
int32_t ombkeychgcb2(OmbModel*, OmbObsCursor* cur) { return ombcurkeychg(cur); }

int32_t ombrepchgcb(OmbModel*, OmbObsCursor* cur) {
  static constexpr char kRep[] = "_REP_    ";
  // Length 9 covers the name with its four padding blanks, without the terminating NUL.
  const OmbDataVar* v = ombdsfindvar(cur->desc, kRep, 9);
  if (v == nullptr || cur->curbuf == nullptr || cur->prevbuf == nullptr) return 0;
  double a;
  double b;
  std::memcpy(&a, cur->curbuf + v->offset, sizeof a);
  std::memcpy(&b, cur->prevbuf + v->offset, sizeof b);
  return a == b ? 0 : 1;  // unordered not-equal: a missing value never equals
}

}  // namespace omb
