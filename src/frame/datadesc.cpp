// Data descriptions: key-field tests and the set of key values already seen,
// group numbers and the BY groups of a thread context, column registration,
// the column list, and the BY and key columns of output data sets.
#include <cstring>

#include "frame/data.h"
#include "frame/frame.h"
#include "frame/model.h"
#include "frame/modelsvc.h"

namespace omb {

namespace {

OmbDataDesc* maindesc(const OmbModel* model) {
  return model != nullptr && model->datadescs != nullptr ? static_cast<OmbDataDesc*>(model->datadescs[kDescMain])
                                                         : nullptr;
}

// Missing run options count as mode 0, for which ombcurgroupno has no group and answers -1.
uint32_t runmode(const OmbModel* model) {
  return model->runopts != nullptr && model->runopts->runmode != nullptr ? *model->runopts->runmode : 0;
}

bool errorup(const OmbModel* model) { return model != nullptr && model->runopts != nullptr && ombtesterror(model->runopts) != 0; }

// The first listed field whose bytes differ, or -1.
bool keysdiffer(const OmbKeyList* keys, const uint8_t* a, const uint8_t* b) {
  // Answers only whether some field differs: the first mismatch ends the scan and an empty list
  // counts as equal. Raw bytes are compared, so 0.0 and -0.0 in a numeric key are different keys.
  for (int32_t i = 0; i < keys->count; ++i) {
    const OmbDataVar* v = keys->vars[i];
    if (std::memcmp(a + v->offset, b + v->offset, static_cast<size_t>(v->width)) != 0) return true;
  }
  return false;
}

// Seen-keys key: {record, key list}.
struct SeenKey {
  // The same pair that ombkeyseen fills into an OmbSeenNode, so a lookup needs neither a node nor
  // a copy of the record.
  const void* record;
  OmbKeyList* keys;
};

ZvTreeService* treeservice(const OmbModel* model) {
  return model != nullptr && model->instance != nullptr ? model->instance->zvomak : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Descriptions
// ---------------------------------------------------------------------------

OmbDataVar* ombdsfindvar(const OmbDataDesc* desc, const char* name, int32_t namelen) {
  // A description without a variable tree is treated like one that lacks the name. The result
  // points into the tree's own node, so it is valid only as long as that node.
  if (desc == nullptr || desc->vars == nullptr || desc->vars->find == nullptr) return nullptr;
  OmbVarKey key{name, namelen, 0};
  auto* node = static_cast<OmbDataVarNode*>(desc->vars->find(&desc->vars->rec, &key));
  return node != nullptr ? &node->var : nullptr;
}

int32_t ombdsopen(const OmbDataDesc* desc) {
  // Only the first cursor is looked at; its reader part stands for the whole description.
  return desc != nullptr && desc->cursors != nullptr && desc->cursors[0].part != nullptr ? 1 : 0;
}

const char* ombdsname(const OmbDataDesc* desc) { return desc->name; }

int64_t ombdsnobs(OmbModel* model, const OmbDataDesc* desc) {
  if (desc == nullptr || desc->cursors == nullptr) return 0;
  int64_t total = 0;
  for (int32_t j = 0; j < desc->nparts; ++j) total += ombcurnobs(model, &desc->cursors[j]);
  return total;
}

void ombsetgroupno(OmbModel*, OmbDataDesc* desc, int64_t g, void* record) {
  // A positive groupoff marks a record with a group-number field of its own; otherwise the number
  // goes to the start of the record. memcpy is used because columns are packed and the offset need
  // not be a multiple of 8.
  const int32_t off = desc != nullptr && desc->by != nullptr && desc->by->groupoff > 0 ? desc->by->groupoff : 0;
  std::memcpy(static_cast<uint8_t*>(record) + off, &g, sizeof g);
}

// Reports a change of key and makes the record the previous one in the same call, so asking twice
// about one record gives 0 the second time. The very first record is never a change: with reclen
// 40 and no previous record, *prev is set to record + 40, filled, and 0 is returned.
int32_t ombkeychg(OmbDataDesc* desc, uint8_t* record, uint8_t** prev) {
  if (desc == nullptr || desc->keys == nullptr || desc->keys->count < 1) return 0;
  const size_t n = static_cast<size_t>(desc->reclen);
  int32_t changed = 0;
  if (*prev == nullptr) {
    *prev = record + n;  // a record handed in without a previous one is two records long
  } else {
    changed = keysdiffer(desc->keys, record, *prev) ? 1 : 0;
  }
  // The whole record is kept, not just its keys, and even when nothing changed. memmove allows the
  // two buffers to overlap.
  std::memmove(*prev, record, n);
  return changed;
}

int32_t ombkeychgcb(OmbModel*, OmbDataDesc* desc, uint8_t* record, uint8_t** prev) {
  return ombkeychg(desc, record, prev);
}

// Works in two steps: with storeflag set, a copy of store joins the set of seen keys; then lookup
// is searched in that set. Storing comes first, so the search already covers the record added by
// this call.
void ombkeyseen(OmbModel* model, OmbDataDesc* desc, const void* lookup, const void* store, uint8_t storeflag) {
  if (desc == nullptr || desc->keys == nullptr || desc->keys->count < 1) return;
  const size_t n = static_cast<size_t>(desc->reclen);
  if (storeflag != 0) {
    // The tree and its pool are made on the first store, so a description that never stores a key
    // costs nothing.
    if (desc->seen == nullptr) {
      ZvTreeService* svc = treeservice(model);
      const auto make = svc != nullptr ? svc->newtree : nullptr;
      ZvPool* pool = ombpoolnew();
      if (make == nullptr || pool == nullptr) {
        // Either of the two may be the one that failed, so a pool that was obtained is given back
        // before the report.
        if (pool != nullptr) ombpooldel(pool);
        ombbugreport(msvc::messages(model), make == nullptr ? u"%1zNo tree service for the key values of %hs."
                                                              : u"%1zNo pool for the key values of %hs.",
                     desc->name != nullptr ? desc->name : "");
        ombseterror(model->runopts);
        return;
      }
      ZvTreeDesc td{};
      td.one = 1;
      td.keyoff = 16;
      td.keykind = 0;
      td.flag = 1;
      td.ops = &ombtreeopsbykey;
      desc->seen = make(svc, &td, 0, 0);
      if (desc->seen == nullptr) {
        ombpooldel(pool);
        ombseterror(model->runopts);
        return;
      }
      // The pool is attached only once the tree exists, which keeps seen and seenpool both set or
      // both null.
      desc->seenpool = pool;
    }
    auto* node = static_cast<OmbSeenNode*>(ombpoolalloc(desc->seenpool, sizeof(OmbSeenNode), model));
    auto* copy = static_cast<uint8_t*>(ombpoolalloc(desc->seenpool, n, model));
    // If just one allocation succeeded, its memory stays in the pool until ombkeyseenfree deletes
    // that.
    if (node == nullptr || copy == nullptr) return;
    // The node needs its own copy because the caller's record buffer can be refilled with the next
    // observation. Copying the full record keeps the key fields at their usual offsets.
    std::memcpy(copy, store, n);
    node->record = copy;
    node->keys = desc->keys;
    desc->seen->insert(&desc->seen->rec, node);
  }
  // Without a tree no key was ever stored, so nothing can be a repeat.
  if (desc->seen == nullptr) return;
  SeenKey key{lookup, desc->keys};
  // The first repeat raises repeats to 1, which silences later ones: one message per description
  // until ombkeyseenfree sets the count back to 0.
  if (desc->seen->find(&desc->seen->rec, &key) != nullptr && desc->repeats <= 0) {
    ombmsg(msvc::messages(model), kZvLevelError, kOmbMsgKeyRepeated, desc->name != nullptr ? desc->name : "");
    ombseterror(model->runopts);
    desc->repeats += 1;
  }
}

void ombkeyseenfree(OmbModel*, OmbDataDesc* desc) {
  if (desc == nullptr || desc->keys == nullptr) return;
  // The tree goes before the pool, since its nodes lie in pool memory. Clearing the fields
  // afterwards lets ombkeyseen start a new set and makes a second call harmless.
  if (desc->seen != nullptr && desc->seen->release != nullptr) desc->seen->release(desc->seen);
  if (desc->seenpool != nullptr) ombpooldel(desc->seenpool);
  desc->seen = nullptr;
  desc->seenpool = nullptr;
  desc->repeats = 0;
}

// Appends one list node per variable, in the order the tree walks them. The nodes point into the
// tree, which must outlive the list, and a second call would append every column again. When
// memory runs out, the columns listed so far stay.
void ombcollist(OmbModel* model, OmbDataDesc* desc) {
  if (desc == nullptr || desc->vars == nullptr || desc->vars->first == nullptr) return;
  for (void* p = desc->vars->first(&desc->vars->rec); p != nullptr; p = desc->vars->next(p)) {
    auto* node = static_cast<OmbColNode*>(omballoc(sizeof(OmbColNode), model));
    if (node == nullptr) return;
    node->var = &static_cast<OmbDataVarNode*>(p)->var;
    ombappend(node, 8, reinterpret_cast<void**>(&desc->colhead), reinterpret_cast<void**>(&desc->coltail));
  }
}

void ombruncb(OmbModel* model, OmbCallRequest* req) {
  // Once an error is up the requested function is skipped without a message, so the caller must
  // look at the error state to learn that it did not run.
  if (req == nullptr || errorup(model)) return;
  if (req->fn != nullptr) req->fn(model, req->arg, req);
}

// ---------------------------------------------------------------------------
// BY groups
// ---------------------------------------------------------------------------

int64_t ombctxngroups(const OmbThreadCtx* ctx) {
  const OmbModel* model = ctx->model;
  const OmbDataDesc* d = maindesc(model);
  const int64_t g = d != nullptr ? d->ngroups : 0;
  const int64_t t = ombnctx(model);
  // Without thread contexts all groups belong to the caller; this also keeps the division below
  // from dividing by zero.
  if (t <= 0) return g;
  // Groups are dealt out evenly and the remainder goes to the lowest indexes: 10 groups over 4
  // contexts give 3, 3, 2 and 2.
  return g / t + (ombctxindex(ctx) < g % t ? 1 : 0);
}

int64_t ombcurgroupno(OmbModel* model, const OmbObsCursor* cur) {
  const OmbDataDesc* d = cur->desc;
  if (d == nullptr || d->cursors == nullptr) return -1;
  // The cursor's place in its description's array serves as the task or job index, so cur must be
  // an element of that array and not a copy.
  const int64_t k = cur - d->cursors;
  const uint32_t mode = runmode(model);
  if (mode == 1) {
    const OmbSubTask* sub = ombsubtask(model, k);
    if (sub == nullptr || sub->ctx == nullptr) return -1;
    return ombctxgroupno(sub->ctx);
  }
  if (mode == 2) {
    const auto* block = static_cast<const SimSolveHead*>(model->solveblock);
    if (block == nullptr || block->jobs == nullptr || block->jobs[k] == nullptr) return -1;
    const SimJobHead* job = block->jobs[k];
    // Groups handled in completed outer rounds come first, then the one within the current round:
    // a count of 5 with outerdone 2 and group 3 gives 13. Widening before the multiplication keeps
    // the product in 64 bits.
    return int64_t{ombcount0(model)} * job->outerdone + job->group;
  }
  return -1;
}

int32_t ombcuringroup(OmbModel* model, const OmbObsCursor* cur) {
  const int64_t want = ombcurgroupno(model, cur);
  const OmbDataDesc* d = cur->desc;
  // Records without a group-number field form a single group, number 0. A cursor for which
  // ombcurgroupno answers -1 is therefore not in it.
  if (d == nullptr || d->by == nullptr || d->by->groupoff <= 0) return want == 0 ? 1 : 0;
  int64_t have;
  std::memcpy(&have, cur->curbuf + d->by->groupoff, sizeof have);
  return have == want ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Columns
// ---------------------------------------------------------------------------

OmbDataVar* ombregname(OmbModel* model, OmbDataDesc* desc, const char* name, int32_t n, void** addrs, uint8_t type,
                       int32_t width) {
  (void)n;
  // The node is built before the name is looked up, because the insert itself tells whether the
  // name is new: it returns this node, or the one already registered.
  auto* node = static_cast<OmbDataVarNode*>(omballoc(sizeof(OmbDataVarNode), model));
  if (node == nullptr) {
    ombseterror(model->runopts);
    return nullptr;
  }
  // Only the pointer is stored, so the name must live as long as the description.
  node->var.name = name;
  node->var.namelen = static_cast<int32_t>(ombstrlen(name));
  node->var.tag = 0xFFFFFFFFu;
  auto* found = static_cast<OmbDataVarNode*>(desc->vars->insert(&desc->vars->rec, node));
  if (found == node) {
    node->var.type = type;
    node->var.width = width;
    // Columns are packed in order of registration without padding: widths 8 and 12 get offsets 0
    // and 8 and leave reclen at 20.
    node->var.offset = desc->reclen;
    node->var.addrs = addrs;
    desc->reclen += width;
    return &node->var;
  }
  ombfree(node, model);
  if (width > found->var.width) {
    // The column's room was fixed by its first registration: a wider one
    // would overlap the next column.
    ombbugreport(msvc::messages(model), u"%1zColumn %hs registered again wider (%d > %d bytes).", name,
                 width, found->var.width);
    ombseterror(model->runopts);
    return &found->var;
  }
  // A repeated registration that fits takes over type, width and addresses, while offset and
  // reclen stay, so the columns after it do not move.
  found->var.type = type;
  found->var.width = width;
  found->var.addrs = addrs;
  return &found->var;
}

OmbDataVar* ombregnamealt(OmbModel* model, OmbDataDesc* desc, const char* name, int32_t n, void** addrs,
                          uint8_t type, int32_t width, const char* alt) {
  return ombregname(model, desc, alt != nullptr && alt[0] != '\0' ? alt : name, n, addrs, type, width);
}

void ombdsfieldaddrs(OmbModel* model, const OmbKeyList* list, int32_t i, char** name, int32_t n, void** addrs,
                     uint8_t* type, int32_t* width) {
  const OmbDataDesc* d = maindesc(model);
  const OmbDataVar* listed = list->vars[i];
  // The main description's own entry is preferred because its offset is applied to that
  // description's cursor buffers below; the listed entry is only the fallback.
  const OmbDataVar* v = ombdsfindvar(d, listed->name, listed->namelen);
  if (v == nullptr) v = listed;
  // The caller gets a copy of the name, or null when memory ran out, which addlistcols checks
  // before it registers the column.
  auto* copy = static_cast<char*>(omballoc(static_cast<uint64_t>(v->namelen) + 1, model));
  if (copy != nullptr) std::memcpy(copy, v->name, static_cast<size_t>(v->namelen));
  *name = copy;
  *type = v->type;
  *width = v->width;
  // One address per part, each pointing into that cursor's current record. The addresses are fixed
  // here, so they hold only while the buffers stay where they are.
  for (int32_t j = 0; d != nullptr && j < d->nparts && j < n; ++j)
    addrs[j] = d->cursors[j].curbuf != nullptr ? d->cursors[j].curbuf + v->offset : nullptr;
}

namespace {

// Registers the columns of the main description's list `src` in `out` as a
// new list of `out`; n addresses per column.
OmbKeyList* addlistcols(OmbModel* model, OmbDataDesc* out, const OmbKeyList* src, int32_t n) {
  // A missing source list gives an empty list, not null; null is left to mean that memory ran out.
  const int32_t count = src != nullptr ? src->count : 0;
  auto* list = static_cast<OmbKeyList*>(omballoc(sizeof(OmbKeyList), model));
  if (list == nullptr) return nullptr;
  list->count = count;
  list->vars = count > 0 ? static_cast<OmbDataVar**>(omballoc(sizeof(void*) * static_cast<uint64_t>(count), model))
                         : nullptr;
  for (int32_t i = 0; i < count && list->vars != nullptr; ++i) {
    // Room for at least one address is requested, so the size is not zero when n is.
    auto** addrs = static_cast<void**>(omballoc(sizeof(void*) * static_cast<uint64_t>(n > 0 ? n : 1), model));
    if (addrs == nullptr) return list;
    char* name = nullptr;
    uint8_t type = 0;
    int32_t width = 0;
    ombdsfieldaddrs(model, src, i, &name, n, addrs, &type, &width);
    if (name == nullptr) return list;
    // Text becomes 'r', which is taken by its width in bytes, because a field inside a record has
    // no terminator as a 'c' value would. Other types are registered as numbers.
    list->vars[i] = ombregname(model, out, name, n, addrs, type == 'c' ? 'r' : 'n', width);
  }
  return list;
}

}  // namespace

void ombaddgrpcols(OmbModel* model, OmbDataDesc* desc) {
  const OmbDataDesc* d = maindesc(model);
  OmbKeyList* list = addlistcols(model, desc, d != nullptr ? d->by : nullptr, desc->nparts);
  if (list == nullptr) return;
  desc->by = list;
  if (list->count >= 1) {
    // The group number gets 8 bytes behind everything registered so far: with reclen 24 it sits at
    // 24 and reclen becomes 32. Moving this ahead of addlistcols would put it before the BY
    // columns.
    list->groupoff = desc->reclen;
    desc->reclen += 8;
  }
}

void ombaddkeycols(OmbModel* model, OmbDataDesc* desc) {
  const OmbDataDesc* d = maindesc(model);
  OmbKeyList* list =
      addlistcols(model, desc, d != nullptr ? d->keys : nullptr, static_cast<int32_t>(ombntasks(model)));
  if (list != nullptr) desc->keys = list;
}

void ombdatacallbacks(OmbCallbacks* cb) {
  // Only the slots named here are set; the rest of the table is left as the caller had it.
  cb->collist = &ombcollist;
  cb->setgroupno = &ombsetgroupno;
  cb->keychg = &ombkeychgcb;
  cb->keyseen = &ombkeyseen;
  cb->keyseenfree = &ombkeyseenfree;
  cb->keychg2 = &ombkeychgcb2;
  cb->currewind = &ombcurrewindcb;
  cb->curnext = &ombcurnextcb;
  cb->run = &ombruncb;
  cb->grpchg = &ombgrpchgcb;
  cb->repchg = &ombrepchgcb;
}

}  // namespace omb
