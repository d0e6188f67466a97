// The writing side of the data-set service, beside its readers (the
// observation cursors and data descriptions): the writers the host's data
// service opens, and the rows of the output data sets written through them
// -- the writer entries of a description with their two record buffers, the
// assembly of a record from the columns' value addresses, the release of a
// data set's writers.  The statistics, the output and the estimation and
// solving engines write their data sets' rows here.
#include <algorithm>
#include <cstring>

#include "frame/data.h"
#include "frame/frame.h"
#include "omb_data.h"
#include "omb_model.h"

namespace omb {

namespace {

// The data service's operation table, or null.
const OmbDataSvcOps* dataops(const OmbDataService* service) {
  return service != nullptr ? service->ops : nullptr;
}

// A writer seen as its two methods, or null.
OmbWriter* writerof(void* writer) { return static_cast<OmbWriter*>(writer); }

// Index of a writer entry in its description's entry array, or -1.
int64_t entryindex(const OmbDataDesc* desc, const OmbObsCursor* entry) {
  if (desc == nullptr || entry == nullptr || desc->cursors == nullptr) return -1;
  const int64_t k = entry - desc->cursors;
  return k >= 0 && k < desc->nparts ? k : -1;
}

// Copies one column's value for entry k into the record.  A null address
// gives the standard missing value (numeric) or blanks (text).
void copycolumn(uint8_t* record, const OmbDataVar* var, int64_t k) {
  uint8_t* field = record + var->offset;
  const void* from = var->addrs != nullptr ? var->addrs[k] : nullptr;
  const size_t width = static_cast<size_t>(var->width > 0 ? var->width : 0);
  if (var->type == 'n') {
    // The value's address need not be aligned for a double (it may point
    // into a record of mixed numeric and text fields): copy its bytes.
    if (from != nullptr) {
      std::memcpy(field, from, sizeof(double));
    } else {
      const double v = ombmissing();
      std::memcpy(field, &v, sizeof v);
    }
    return;
  }
  std::memset(field, ' ', width);
  if (from == nullptr) return;
  if (var->type == 'c') {
    // A counted text: its own length, at most the field.
    const auto* text = static_cast<const char*>(from);
    std::memcpy(field, text, std::min(width, static_cast<size_t>(ombstrlen(text))));
  } else {
    std::memcpy(field, from, width);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Writers of the data-set service
// ---------------------------------------------------------------------------

void* outwriteropen(OmbModel* model, uint64_t reclen) {
  if (model == nullptr) return nullptr;
  auto* service = static_cast<OmbDataService*>(model->datasvc);
  const OmbDataSvcOps* ops = dataops(service);
  const OmbDataOpenWriterFn open = ops != nullptr ? ops->openwriter : nullptr;
  if (open == nullptr) return nullptr;
  OmbWriterDesc desc{};
  desc.reclen = reclen;
  return open(service, &desc);
}

void outwriterrow(void* writer, const void* record) {
  OmbWriter* w = writerof(writer);
  if (w != nullptr && w->addrow != nullptr) w->addrow(writer, record);
}

void outwriterrelease(void* writer) {
  OmbWriter* w = writerof(writer);
  if (w != nullptr && w->release != nullptr) w->release(writer);
}

void outdatasvcclose(OmbModel* model) {
  if (model == nullptr) return;
  auto* service = static_cast<OmbDataService*>(model->datasvc);
  const OmbDataSvcOps* ops = dataops(service);
  if (ops != nullptr && ops->close != nullptr) ops->close(&model->datasvc);
}

// ---------------------------------------------------------------------------
// Rows and writer entries of the output data sets
// ---------------------------------------------------------------------------

int32_t outdsfill(OmbDataDesc* desc, OmbObsCursor* entry) {
  const int64_t k = entryindex(desc, entry);
  if (k < 0 || entry->curbuf == nullptr) return 1;
  // The record assembled last becomes the previous record.
  if (entry->prevbuf != nullptr && desc->reclen > 0)
    std::memcpy(entry->prevbuf, entry->curbuf, static_cast<size_t>(desc->reclen));
  for (const OmbColNode* c = desc->colhead; c != nullptr; c = c->next)
    if (c->var != nullptr) copycolumn(entry->curbuf, c->var, k);
  return 0;
}

void outdsrow(OmbDataDesc* desc, OmbObsCursor* entry) {
  if (outdsfill(desc, entry) == 0) outwriterrow(entry->part, entry->curbuf);
}

int32_t outdsentries(OmbModel* model, OmbDataDesc* desc) {
  if (desc == nullptr) return 0;
  ombcollist(model, desc);
  const uint64_t reclen = static_cast<uint64_t>(desc->reclen > 0 ? desc->reclen : 0);
  for (int32_t j = 0; j < desc->nparts && desc->cursors != nullptr; ++j) {
    OmbObsCursor& e = desc->cursors[j];
    e.desc = desc;
    auto* both = static_cast<uint8_t*>(ombpoolalloc(model->pool, 2 * reclen + 8, model));
    if (both == nullptr) return 1;
    e.prevbuf = both;
    e.curbuf = both + reclen;
    std::memcpy(e.type, "        ", 8);
    e.part = outwriteropen(model, reclen);
  }
  return 0;
}

void outdsclose(void* dataset) {
  auto* desc = static_cast<OmbDataDesc*>(dataset);
  if (desc == nullptr || desc->cursors == nullptr) return;
  for (int32_t j = 0; j < desc->nparts; ++j)
    if (desc->cursors[j].part != nullptr) outwriterrelease(desc->cursors[j].part);
}

}  // namespace omb
