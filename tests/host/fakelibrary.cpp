// A stand-in library for the ombrix command's tests: it exports the four
// entry points and keeps the instance protocol (siblings, character
// services, events and a service task that runs posted work until a function
// returns non-zero), so the command's side of it can be tested on its own.
#include <cstdint>
#include <cstring>

#include "zvhost.h"

namespace {

// zvextver stores the host pointer that the other functions use for every service, so it has to
// run before ombrix, which builds the Extension table in a new pool. newinst loads the siblings
// into fixed words of an instance block and starts a thread in taskmain. Work is posted by filling
// fn and arg of the MainTask in word 20 and setting request; reply is set after each call.
// freeinst waits without limit for that thread to end, so a function returning non-zero must have
// been posted before it.
omb::ZvHost* g_host = nullptr;

struct Extension {
  uint32_t tag;
  uint32_t pad4;
  uint64_t zero8[2];
  int (*extver)(Extension*, int64_t*, int64_t*, int64_t*);
  int (*extver2)(Extension*, int64_t*, int64_t*, int64_t*);
  uint64_t zero40;
  int (*nothing)();
  uint64_t zero56[2];
  omb::ZvPool* pool;
  void* (*newinst)(Extension*, const void*);
  omb::ZvStatus (*freeinst)(Extension*, void*);
  void* (*newmodel)(Extension*, void*);
};
// ombrix allocates this table with the literal size 104, so a changed field has to fail here
// rather than overrun the block.
static_assert(sizeof(Extension) == 104);

struct MainTask {
  void* block;
  omb::ZvEvent* request;
  omb::ZvEvent* reply;
  uint64_t unused[2];
  // Points to memory whose first word is a pointer: taskmain passes that word as fn's first
  // argument and arg itself as the second.
  void* arg;
  int32_t (*fn)(void*, void*);
  omb::ZvThread* thread;
  omb::ZvEvent* exitevent;
  void* hook;
};
static_assert(sizeof(MainTask) == 80);

const char16_t* const kFirst[] = {u"zvomak", u"zvidun", u"zvlors", u"kelpix",
                                  u"zvteral", u"zvquem", u"zvfash", u"zvgrun"};
// Entry k is the instance word for kFirst[k]: zvomak goes to word 3 and zvteral to word 8, with
// word 7 left zero.
const int kFirstWord[] = {3, 4, 5, 6, 8, 9, 10, 11};
const char16_t* const kSecond[] = {u"zvhamo", u"zvjirt", u"zvpelk", u"zvsorv", u"zvwint"};
const int kSecondWord[] = {17, 15, 16, 18, 19};
// Covers the thirteen siblings plus the transcoder in 13 and the locale in 14. Word 12 is absent
// because it holds the host's own character services, which are stored but not created here.
const int kReleaseOrder[] = {19, 18, 16, 17, 15, 13, 14, 11, 10, 9, 8, 6, 5, 4, 3};

int64_t len(const char16_t* s) { return static_cast<int64_t>(std::char_traits<char16_t>::length(s)); }

uint64_t taskmain(void* arg) {
  auto* t = static_cast<MainTask*>(arg);
  omb::ZvTask* self = omb::zvcurrenttask(g_host);
  for (;;) {
    void* objects[1] = {t->request};
    omb::zvtaskwait(self, 1, objects, false, omb::kZvInfinite);
    // The reset comes before the reply is set, so a request posted as soon as the reply arrives is
    // not cleared.
    omb::zveventreset(t->request);
    int32_t r = t->fn(*static_cast<void**>(t->arg), t->arg);
    omb::zveventset(t->reply);
    if (r != 0) return 0;
  }
}

void* newinst(Extension* ext, const void* desc) {
  // 168 bytes are 21 words, with indexes 0 to 20. The zero fill lets the failure path tell loaded
  // words from empty ones.
  auto** inst = static_cast<void**>(omb::zvpoolalloc(ext->pool, 168, omb::kZvZeroFill));
  if (inst == nullptr) return nullptr;
  bool failed = false;
  for (int k = 0; k < 8; ++k) {
    inst[kFirstWord[k]] = omb::zvloadsibling(g_host, kFirst[k], len(kFirst[k]));
    failed = failed || inst[kFirstWord[k]] == nullptr;
  }
  omb::ZvCharServices* chars = g_host->charservices;
  inst[12] = chars;
  omb::ZvTranscoder* t = nullptr;
  omb::zvnewtranscoder(chars, u"ZVChar", 6, u"XUR", 3, &t);
  inst[13] = t;
  inst[14] = omb::zvnewlocale(chars, u"en_US", 5);
  for (int k = 0; k < 5; ++k) {
    inst[kSecondWord[k]] = omb::zvloadsibling(g_host, kSecond[k], len(kSecond[k]));
    failed = failed || inst[kSecondWord[k]] == nullptr;
  }
  if (failed) {  // release what was loaded and fail cleanly
    for (int word : kReleaseOrder)
      if (inst[word] != nullptr && word != 12) omb::zvrelease(static_cast<omb::ZvSibling*>(inst[word]));
    return nullptr;
  }
  auto* task = static_cast<MainTask*>(omb::zvpoolalloc(ext->pool, 80, omb::kZvZeroFill));
  task->block = omb::zvpoolalloc(ext->pool, 24, omb::kZvZeroFill);
  inst[20] = task;
  if (desc != nullptr) {
    auto* d = static_cast<void* const*>(desc);
    // The descriptor's second word is a function and its first word that function's first
    // argument. It sees the task in word 20, but the events and the thread do not exist yet.
    reinterpret_cast<void (*)(void*, void*)>(d[1])(d[0], inst);
  }
  uint64_t zero[4] = {};
  uint64_t replydesc[4] = {0, reinterpret_cast<uintptr_t>(task->block), 0, 0};
  task->request = omb::zvnewevent(g_host, zero);
  task->reply = omb::zvnewevent(g_host, replydesc);
  task->exitevent = omb::zvnewevent(g_host, zero);
  omb::ZvThreadDesc td{};
  td.entry = taskmain;
  td.arg = task;
  td.endevent = task->exitevent;
  td.flags = 0;
  task->thread = omb::zvnewthread(g_host, &td, "ombtaskmain");
  return inst;
}

omb::ZvStatus freeinst(Extension*, void* instance) {
  auto** inst = static_cast<void**>(instance);
  auto* task = static_cast<MainTask*>(inst[20]);
  void* objects[1] = {task->exitevent};
  // The thread uses request and reply until taskmain returns, so they can be released only after
  // this wait.
  omb::zvtaskwait(omb::zvcurrenttask(g_host), 1, objects, false, omb::kZvInfinite);
  omb::zvrelease(task->reply);
  omb::zvrelease(task->request);
  omb::zvrelease(task->exitevent);
  omb::zvrelease(task->thread);
  omb::ZvStatus s = omb::kZvOk;
  for (int word : kReleaseOrder) s = omb::zvrelease(static_cast<omb::ZvSibling*>(inst[word]));
  return s;
}

int extver(Extension*, int64_t* a, int64_t* b, int64_t* c) {
  *a = 7, *b = 1, *c = 1;
  return 0;
}

const char kRelease[] = "fake-1";
// 26 pointers are the 208 bytes that zvvercn1 copies, so the caller's buffer must hold that many;
// entries without an initializer are null.
const char* g_record[26] = {kRelease, "tree", "", nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) int zvextver(omb::ZvHost* host, int64_t* major,
                                                                int64_t* minor) {
  *major = 7;
  *minor = 1;
  g_host = host;
  return 0;
}

extern "C" __attribute__((visibility("default"))) void zvvercn1(void* buffer) {
  std::memcpy(buffer, g_record, 208);
}

extern "C" __attribute__((visibility("default"))) void* ombrix() {
  omb::ZvPool* pool = omb::zvnewpool(g_host, nullptr, nullptr, nullptr);
  // Entries not set below, such as newmodel, stay null through the zero fill.
  auto* ext = static_cast<Extension*>(omb::zvpoolalloc(pool, 104, omb::kZvZeroFill));
  std::memcpy(&ext->tag, "nevo", 4);
  ext->extver = extver;
  ext->pool = pool;
  ext->newinst = newinst;
  ext->freeinst = freeinst;
  return ext;
}
