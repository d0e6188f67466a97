#include "testhost.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace omb::test {
namespace {

// Set by the TestHost constructor and read without a lock by the entries, on whichever thread they
// run. Construct the host before starting threads that call them.
TestHost* g_current = nullptr;

// Kind numbers stored in the head of events and tasks. task_wait reads the number before it casts,
// so a task passed as a wait object is refused instead of being read as an Event.
constexpr uint64_t kKindEvent = 1;
constexpr uint64_t kKindTask = 2;

// ---------------------------------------------------------------------------
// Pools: every block is freed with the pool.
struct Pool {
  // Has to stay the first member: pool_alloc, pool_free and pool_release cast the ZvPool pointer
  // straight back to Pool.
  ZvPool face{};
  TestHost* owner;
  std::mutex mutex;
  // Owns the blocks handed out. A block leaves the list through pool_free, and what remains is
  // freed by pool_release.
  std::vector<void*> blocks;
};

// Takes its number before any check, so refused requests are counted too. Numbers start at 0 and
// run across all pools of the host: with fail_alloc_from 2, requests 0 and 1 go through and from
// request 2 on the result is null.
void* pool_alloc(ZvPool* p, uint64_t bytes, uint32_t flags) {
  auto* pool = reinterpret_cast<Pool*>(p);
  const int64_t number = pool->owner->alloc_count.fetch_add(1);
  if (pool->owner->fail_alloc_from >= 0 && number >= pool->owner->fail_alloc_from) return nullptr;
  // The default of -1 matches no request, because the counter starts at 0 and goes up.
  if (number == pool->owner->fail_alloc_only) return nullptr;
  // aligned_alloc wants a size that is a multiple of the alignment, so the size is rounded up to
  // 16: 17 bytes take 32, 16 stay 16.
  void* block = std::aligned_alloc(16, (bytes + 15) / 16 * 16);
  if (block == nullptr) return nullptr;
  // Blocks are filled with a pattern unless zero-filling is asked for, so a
  // caller that relies on zeros without asking shows up.
  std::memset(block, (flags & kZvZeroFill) ? 0 : 0xA5, bytes);
  // Locked only now, since the new block is unknown to other threads until it enters the list.
  std::lock_guard lock(pool->mutex);
  pool->blocks.push_back(block);
  return block;
}

// Looks the block up in this pool's list before freeing it. A block of another pool, or one freed
// earlier and not handed out again, is not found and gives kZvBadArgument with nothing freed.
ZvStatus pool_free(ZvPool* p, void* block) {
  if (block == nullptr) return kZvOk;
  auto* pool = reinterpret_cast<Pool*>(p);
  std::lock_guard lock(pool->mutex);
  for (auto it = pool->blocks.begin(); it != pool->blocks.end(); ++it) {
    if (*it == block) {
      std::free(block);
      // erase invalidates the iterator, so the function returns at once instead of going on with
      // the loop.
      pool->blocks.erase(it);
      return kZvOk;
    }
  }
  return kZvBadArgument;
}

// Takes no lock, because the mutex dies with the pool. No other thread may be using the pool by
// now.
ZvStatus pool_release(ZvPool* p) {
  auto* pool = reinterpret_cast<Pool*>(p);
  for (void* block : pool->blocks) std::free(block);
  // The owner is read from the pool, so the entry has to be written before the delete.
  pool->owner->record("release pool");
  delete pool;
  return kZvOk;
}

ZvPool* new_pool(ZvHost*, const void*, ZvMessages*, const char* name) {
  TestHost* owner = current();
  // Logged ahead of the failure check, so an attempt that yields null still shows in the log. A
  // null name logs as "new pool " with nothing after it.
  owner->record(std::string("new pool ") + (name != nullptr ? name : ""));
  if (owner->fail_pools) return nullptr;
  auto* pool = new Pool;
  pool->owner = owner;
  pool->face.release = pool_release;
  pool->face.alloc = pool_alloc;
  pool->face.free = pool_free;
  return &pool->face;
}

// ---------------------------------------------------------------------------
// Events: manual reset.
struct Event {
  ZvEvent face{};
  int id;
  uint64_t desc[4];
  std::mutex mutex;
  std::condition_variable cv;
  // Stays true until event_reset, so a wait that begins after the set returns at once.
  bool signalled = false;
};

// Sets the flag and wakes the waiters; setting an event that is already set changes nothing for
// them. The second argument is ignored.
ZvStatus event_set(ZvEvent* e, uint64_t) {
  auto* event = reinterpret_cast<Event*>(e);
  // Notified under the lock: a waiter may release the event as soon as it
  // wakes, so the setter must be done with it before the waiter can run.
  std::lock_guard lock(event->mutex);
  event->signalled = true;
  // All waiters are woken because waiting does not clear the flag: one set lets them all through.
  event->cv.notify_all();
  return kZvOk;
}

// Needed before an event can be waited on afresh, since task_wait leaves the flag as it found it.
ZvStatus event_reset(ZvEvent* e) {
  auto* event = reinterpret_cast<Event*>(e);
  std::lock_guard lock(event->mutex);
  event->signalled = false;
  return kZvOk;
}

ZvStatus event_release(ZvEvent* e) {
  auto* event = reinterpret_cast<Event*>(e);
  // Logs through current(), so an event must be released while its TestHost still exists.
  current()->record("release event " + std::to_string(event->id));
  delete event;
  return kZvOk;
}

ZvEvent* new_event(ZvHost*, const void* desc, uint64_t, const char16_t*) {
  TestHost* owner = current();
  // A refused event is not logged and uses up no id, so the n in "release event n" counts
  // successful creations from 0.
  if (owner->fail_events) return nullptr;
  auto* event = new Event;
  event->face.head.kind = kKindEvent;
  event->face.release = event_release;
  event->face.reset = event_reset;
  event->face.set = event_set;
  event->id = owner->event_count.fetch_add(1);
  // Copies 32 bytes whatever the descriptor holds, so desc must point to at least that many.
  std::memcpy(event->desc, desc, sizeof event->desc);
  return &event->face;
}

// ---------------------------------------------------------------------------
// Tasks and threads.  A thread object is that thread's task.
struct Task {
  ZvTask face{};
  // Left empty for a task made by current_task; it is joinable only when new_thread started it.
  std::thread thread;
  ZvEvent* endevent = nullptr;
};

// Null on a thread until the body started by new_thread sets it or current_task makes a task for
// that thread.
thread_local Task* t_task = nullptr;

// Waits on the event's condition variable with the flag as predicate, so a spurious wakeup does
// not end the wait. A negative timeout waits without limit, 0 just tests the flag, and a positive
// one is in milliseconds.
ZvStatus task_wait(ZvTask*, int64_t n, void* const* objects, uint64_t, uint8_t waitall, int64_t timeout) {
  if (n != 1 || waitall > 1) return kZvBadArgument;  // the library waits for one object
  // Reading the head first works because new_event stores the kind in the head at the start of the
  // object.
  auto* head = static_cast<ZvObjectHead*>(objects[0]);
  if (head->kind != kKindEvent) return kZvBadArgument;
  auto* event = reinterpret_cast<Event*>(objects[0]);
  std::unique_lock lock(event->mutex);
  if (timeout < 0) {
    event->cv.wait(lock, [&] { return event->signalled; });
    return kZvOk;
  }
  return event->cv.wait_for(lock, std::chrono::milliseconds(timeout), [&] { return event->signalled; })
             ? kZvOk
             : kZvTimedOut;
}

// Sets no release method. new_thread adds one, while the tasks made by current_task belong to
// g_foreign_tasks and live on there.
Task* make_task() {
  auto* task = new Task;
  task->face.head.kind = kKindTask;
  task->face.wait = task_wait;
  return task;
}

// Joins before deleting, because the running body still holds the task pointer and destroying a
// joinable std::thread ends the program. It must not be called from that thread itself, which
// cannot join itself. The log entry comes before the join, so it may precede entries the thread
// writes while finishing.
ZvStatus thread_release(ZvTask* t) {
  auto* task = reinterpret_cast<Task*>(t);
  current()->record("release thread");
  if (task->thread.joinable()) task->thread.join();
  delete task;
  return kZvOk;
}

ZvThread* new_thread(ZvHost*, const ZvThreadDesc* desc, uint64_t, const char* name) {
  TestHost* owner = current();
  // The name is appended without a null check, unlike in new_pool, so callers must pass one. The
  // flags appear in the log as a decimal number.
  owner->record(std::string("new thread ") + name + " flags " + std::to_string(desc->flags));
  if (owner->fail_thread) return nullptr;
  Task* task = make_task();
  task->face.release = thread_release;
  task->endevent = desc->endevent;
  // The thread works from its own copy, so the caller's descriptor may go away as soon as
  // new_thread returns.
  const ZvThreadDesc copy = *desc;
  task->thread = std::thread([task, copy] {
    // Set before the entry runs, so that current_task called inside it gives this thread object
    // and does not make a foreign task.
    t_task = task;
    copy.entry(copy.arg);
    // The event is signalled after the entry has returned, by a direct call to event_set, so it
    // must be an event of this host and still exist. A waiter learns that the entry is done, not
    // that the thread has ended; thread_release joins for that.
    if (copy.endevent != nullptr) event_set(copy.endevent, 0);
  });
  return &task->face;
}

// Tasks of threads that new_thread did not start. They are held through unique_ptr so that growth
// of the vector leaves the t_task pointers valid, and nothing removes them before the program
// ends.
std::vector<std::unique_ptr<Task>> g_foreign_tasks;
std::mutex g_foreign_mutex;

// Makes a task on a thread's first call and gives the same one afterwards. The test of t_task
// needs no lock because the variable belongs to the calling thread; the shared list does.
ZvTask* current_task(ZvHost*) {
  if (t_task == nullptr) {
    std::lock_guard lock(g_foreign_mutex);
    g_foreign_tasks.emplace_back(make_task());
    t_task = g_foreign_tasks.back().get();
  }
  return &t_task->face;
}

// ---------------------------------------------------------------------------
// Message objects: record everything.
struct Messages {
  ZvMessages face{};
  TestHost* owner;
};

// Inserts of the numbered messages the frame issues, for decoding.
const std::map<uint32_t, std::u16string>& insert_formats() {
  static const std::map<uint32_t, std::u16string> formats = {
      {0x863fce01u, u"%hs"}, {0x863fce02u, u"%hs"}, {kZvNoPool, u"%hs"}};
  return formats;
}

// Reports the full length in outlen even when the buffer is too small. A text of 6 units with cap
// 4 copies 4 units, writes no terminator and reports 6, so a caller can tell that it was cut.
ZvStatus msg_format(ZvMessages* m, const char16_t* fmt, int64_t len, char16_t* buf, int64_t cap, int64_t* outlen,
                    va_list ap) {
  auto* msgs = reinterpret_cast<Messages*>(m);
  // With a failing status switched on, neither the buffer nor outlen is written.
  if (msgs->owner->format_status != kZvOk) return msgs->owner->format_status;
  const std::u16string text = format16(fmt, len, ap);
  const int64_t copied = std::min<int64_t>(static_cast<int64_t>(text.size()), cap);
  std::memcpy(buf, text.data(), 2 * static_cast<size_t>(copied));
  // The terminator goes in only when there is room: 3 units with cap 4 get a zero at index 3, 4
  // units get none.
  if (copied < cap) buf[copied] = 0;
  *outlen = static_cast<int64_t>(text.size());
  return kZvOk;
}

ZvStatus msg_write(ZvMessages* m, int32_t level, const char16_t* text, int64_t len, va_list ap) {
  auto* msgs = reinterpret_cast<Messages*>(m);
  // Formatted before the lock is taken, so the host's mutex is held just for the push.
  const std::string written = narrow(format16(text, len, ap));
  std::lock_guard lock(msgs->owner->mutex);
  msgs->owner->recorded.push_back({level, 0, written});
  return kZvOk;
}

ZvStatus msg_issue(ZvMessages* m, int32_t level, uint32_t number, va_list ap) {
  auto* msgs = reinterpret_cast<Messages*>(m);
  std::string inserts;
  auto it = insert_formats().find(number);
  // A number missing from the table is recorded with an empty text and its arguments stay unread,
  // since their types are not known here.
  if (it != insert_formats().end()) inserts = narrow(format16(it->second.c_str(), 0, ap));
  std::lock_guard lock(msgs->owner->mutex);
  msgs->owner->recorded.push_back({level, number, inserts});
  return kZvOk;
}

ZvStatus msg_release(ZvMessages* m) {
  delete reinterpret_cast<Messages*>(m);
  return kZvOk;
}

// Stores the owner in the object, so its messages reach that host even if another one has become
// current.
Messages* new_messages_object(TestHost* owner) {
  auto* msgs = new Messages;
  msgs->owner = owner;
  msgs->face.release = msg_release;
  msgs->face.format = msg_format;
  msgs->face.write = msg_write;
  msgs->face.issue = msg_issue;
  return msgs;
}

// ---------------------------------------------------------------------------
// Character services, locale and transcoder.
ZvStatus transcoder_release(ZvTranscoder* t) {
  current()->record("release transcoder");
  // The transcoder is a bare ZvTranscoder with no wrapper around it, so it is deleted without a
  // cast.
  delete t;
  return kZvOk;
}

// UTF-16 to 8-bit: units below 128 as they are, others as '?'.
ZvStatus transcoder_convert(ZvTranscoder*, const void* src, int64_t srcbytes, void* dst, int64_t dstcap,
                            int64_t* written, uint64_t) {
  const auto* units = static_cast<const char16_t*>(src);
  auto* out = static_cast<char*>(dst);
  int64_t count = 0;
  // srcbytes counts bytes, so 7 bytes give 3 units and the odd byte is dropped. Output stops
  // quietly when dst is full, and a surrogate pair becomes two '?'.
  for (int64_t i = 0; i < srcbytes / 2 && count < dstcap; ++i) out[count++] = units[i] < 128 ? static_cast<char>(units[i]) : '?';
  *written = count;
  return kZvOk;
}

ZvTranscoder* make_transcoder() {
  auto* transcoder = new ZvTranscoder{};
  transcoder->release = transcoder_release;
  transcoder->convert = transcoder_convert;
  return transcoder;
}

struct Locale {
  ZvLocale face{};
  ZvLocaleEnv env{};
};

ZvStatus locale_release(ZvLocale* l) {
  current()->record("release locale");
  delete reinterpret_cast<Locale*>(l);
  return kZvOk;
}

Locale* make_locale(TestHost* owner) {
  auto* locale = new Locale;
  locale->face.release = locale_release;
  // Points into the object itself, so a Locale must stay where it was allocated and not be copied.
  locale->face.env = &locale->env;
  locale->env.host = owner->table();
  return locale;
}

// The services' upper case is recognisably theirs: every unit becomes '#'.
char16_t services_upper(ZvCharServices*, char16_t ch, int64_t) {
  TestHost* owner = current();
  std::lock_guard lock(owner->mutex);
  owner->uppers.push_back(ch);
  return u'#';
}

ZvLocale* services_newlocale(ZvCharServices*, const char16_t* name, int64_t len) {
  TestHost* owner = current();
  // The name is taken by pointer and length and needs no terminator. The attempt is logged before
  // fail_locale is looked at.
  owner->record("new locale " + narrow(std::u16string(name, static_cast<size_t>(len))));
  if (owner->fail_locale) return nullptr;
  return &make_locale(owner)->face;
}

ZvStatus services_newtranscoder(ZvCharServices*, const char16_t* name, int64_t namelen, const char16_t* family,
                                int64_t familylen, ZvTranscoder** out) {
  TestHost* owner = current();
  owner->record("new transcoder " + narrow(std::u16string(name, static_cast<size_t>(namelen))) + " " +
                narrow(std::u16string(family, static_cast<size_t>(familylen))));
  // A refusal clears the out pointer as well as returning kZvNotBuilt, so the caller's variable
  // holds no stale value.
  if (owner->fail_transcoder) {
    *out = nullptr;
    return kZvNotBuilt;
  }
  *out = make_transcoder();
  return kZvOk;
}

// ---------------------------------------------------------------------------
// Siblings: named handles that record their release.
struct Sibling {
  ZvSibling face{};
  std::string name;
};

ZvStatus sibling_release(ZvSibling* s) {
  auto* sibling = reinterpret_cast<Sibling*>(s);
  current()->record("release " + sibling->name);
  delete sibling;
  return kZvOk;
}

ZvSibling* load_sibling(ZvHost*, const char16_t* name, int64_t len, uint64_t) {
  TestHost* owner = current();
  const std::string text = narrow(std::u16string(name, static_cast<size_t>(len)));
  owner->record("load " + text);
  // The lookup uses the narrowed name, in which units from 128 up have become '?', so entries in
  // failing_siblings must be spelled that way.
  if (owner->failing_siblings.count(text) != 0) return nullptr;
  auto* sibling = new Sibling;
  sibling->name = text;
  sibling->face.release = sibling_release;
  return &sibling->face;
}

// ---------------------------------------------------------------------------
// Host-level formatting (entries 231, 234) and the raiser.
ZvStatus host_format(ZvHost*, const ZvFormatContext*, const char16_t* fmt, int64_t len, char16_t* buf, int64_t cap,
                     int64_t* outlen, uint64_t, va_list ap) {
  const std::u16string text = format16(fmt, len, ap);
  // Cuts the text as msg_format does but adds no terminator, even when there is room; the caller
  // has to go by outlen.
  const int64_t copied = std::min<int64_t>(static_cast<int64_t>(text.size()), cap);
  std::memcpy(buf, text.data(), 2 * static_cast<size_t>(copied));
  *outlen = static_cast<int64_t>(text.size());
  return kZvOk;
}

// Writes the message number as a prefix, then the first variable argument, which must be an 8-bit
// string. Number 0x863fce01 with "abc" gives "message 0x863fce01 abc".
ZvStatus host_msgtext(ZvHost*, const ZvFormatContext* ctx, uint32_t number, char16_t* buf, int64_t cap,
                      int64_t* outlen, va_list ap) {
  char head[32];
  std::snprintf(head, sizeof head, "message 0x%08x ", number);
  std::u16string text;
  for (const char* p = head; *p != 0; ++p) text.push_back(static_cast<char16_t>(*p));
  text += format16(u"%hs", 0, ap);
  (void)ctx;
  const int64_t copied = std::min<int64_t>(static_cast<int64_t>(text.size()), cap);
  std::memcpy(buf, text.data(), 2 * static_cast<size_t>(copied));
  *outlen = static_cast<int64_t>(text.size());
  return kZvOk;
}

// Records the condition and returns to its caller, so code after the raise goes on running. The
// arguments are copied and may be temporary.
void raise(uint32_t code, uint32_t, uint32_t argc, const uint64_t* args) {
  TestHost* owner = current();
  std::lock_guard lock(owner->mutex);
  owner->raises.push_back({code, std::vector<uint64_t>(args, args + argc)});
}

// One raiser serves all hosts: it holds no host pointer, and raise looks up the current host when
// it is called.
ZvRaiser g_raiser = [] {
  ZvRaiser r{};
  r.raise = raise;
  return r;
}();

}  // namespace

TestHost* current() { return g_current; }

// Takes the host's mutex, which is not recursive, so it must not be called with that mutex held.
void TestHost::record(std::string what) {
  std::lock_guard lock(mutex);
  entries.push_back(std::move(what));
}

// Makes this host the current one, replacing any earlier one, then fills the table and builds the
// default objects.
TestHost::TestHost() {
  g_current = this;
  host.newevent = new_event;
  host.newpool = new_pool;
  host.loadsibling = load_sibling;
  host.newthread = new_thread;
  host.currenttask = current_task;
  host.format = host_format;
  host.msgtext = host_msgtext;
  host.raiser = &g_raiser;
  default_messages = &new_messages_object(this)->face;
  host.defaultmessages = default_messages;

  auto* svc = new ZvCharServices{};
  svc->upper = services_upper;
  svc->newlocale = services_newlocale;
  svc->newtranscoder = services_newtranscoder;
  services = svc;
  host.charservices = svc;
  default_locale = &make_locale(this)->face;
  default_context_word = default_locale;
  // The table points at a member of this object, one reason why a TestHost must not move; copying
  // is deleted in the class.
  host.defaultcontext = &default_context_word;
}

// Frees the default objects directly, without their logging release methods. A transcoder left in
// the services' cache slot is freed first, because the slot lies in the services object deleted
// next.
TestHost::~TestHost() {
  if (services->cachedtranscoder != nullptr) delete services->cachedtranscoder;
  delete services;
  delete reinterpret_cast<Locale*>(default_locale);
  msg_release(default_messages);
  // Cleared only when this host is still the current one. If a second host was built meanwhile, it
  // stays current.
  if (g_current == this) g_current = nullptr;
}

std::vector<std::string> TestHost::log() {
  // The vector is copied under the lock, so a test can read the result while the service thread
  // goes on recording.
  std::lock_guard lock(mutex);
  return entries;
}

std::vector<Message> TestHost::messages() {
  std::lock_guard lock(mutex);
  return recorded;
}

std::vector<char16_t> TestHost::upper_calls() {
  std::lock_guard lock(mutex);
  return uppers;
}

std::vector<TestHost::Raised> TestHost::raised() {
  std::lock_guard lock(mutex);
  return raises;
}

// Empties the four records but leaves the counters and switches alone. After 5 allocations and a
// clear, the next one still has number 5, which matters when setting fail_alloc_from.
void TestHost::clear() {
  std::lock_guard lock(mutex);
  entries.clear();
  recorded.clear();
  uppers.clear();
  raises.clear();
}

// new_pool ignores the table it is given and takes its owner from current(), so `host` must be the
// current one for the pool to count and log there. The result is null when fail_pools is set.
ZvPool* make_pool(TestHost& host) { return new_pool(host.table(), nullptr, nullptr, nullptr); }

int64_t pool_blocks(ZvPool* p) {
  auto* pool = reinterpret_cast<Pool*>(p);
  std::lock_guard lock(pool->mutex);
  return static_cast<int64_t>(pool->blocks.size());
}

ZvMessages* make_messages(TestHost& host) { return &new_messages_object(&host)->face; }

namespace {
ZvStatus clock_now(ZvTimerService* s, ZvTimeRecord* out) {
  auto* clock = reinterpret_cast<ScriptedClock*>(s);
  *out = clock->readings.at(clock->next++);
  return kZvOk;
}
}  // namespace

// Sets the method and nothing else; the test supplies the readings. Asking for more readings than
// the script holds makes at() throw std::out_of_range.
void init_clock(ScriptedClock& clock) { clock.service.now = clock_now; }

ZvTranscoder* make_test_transcoder() { return make_transcoder(); }

// ---------------------------------------------------------------------------
std::string narrow(const std::u16string& text) {
  std::string out;
  for (char16_t unit : text) out.push_back(unit < 128 ? static_cast<char>(unit) : '?');
  return out;
}

// Works on a copy of the argument list, so one call does not advance the caller's list. It scans
// the template once and fetches arguments strictly in the order of the directives.
std::u16string format16(const char16_t* fmt, int64_t len, va_list ap_in) {
  va_list ap;
  va_copy(ap, ap_in);
  std::u16string out;
  // A length of 0 or less means "up to the terminator", so a template passed with length 0 has to
  // be terminated.
  const int64_t end = len > 0 ? len : static_cast<int64_t>(std::char_traits<char16_t>::length(fmt));
  // Appends 8-bit text unit by unit, stopping at a zero byte or after max bytes; a negative max
  // sets no limit. A null pointer appends nothing.
  auto put8 = [&](const char* s, int64_t max) {
    for (int64_t i = 0; s != nullptr && s[i] != 0 && (max < 0 || i < max); ++i)
      out.push_back(static_cast<unsigned char>(s[i]));
  };
  for (int64_t i = 0; i < end; ++i) {
    // A '%' that ends the template has no directive after it and is copied as it is.
    if (fmt[i] != u'%' || i + 1 >= end) {
      out.push_back(fmt[i]);
      continue;
    }
    ++i;
    int64_t precision = -1;
    bool star = false;
    if (fmt[i] == u'.') {
      ++i;
      if (fmt[i] == u'*') {
        star = true;
        ++i;
      } else {
        // Digits are collected in decimal, so "%.12hs" gives 12. A bare "%.hs" leaves 0, which
        // prints nothing.
        precision = 0;
        while (fmt[i] >= u'0' && fmt[i] <= u'9') precision = precision * 10 + (fmt[i++] - u'0');
      }
    }
    int longs = 0;
    bool half = false;
    while (fmt[i] == u'l') ++longs, ++i;
    if (fmt[i] == u'h') half = true, ++i;
    // The '*' argument comes before the value in the list, so it has to be fetched before the
    // switch reads the value.
    if (star) precision = va_arg(ap, int);
    char number[64];
    switch (fmt[i]) {
      case u'%': out.push_back(u'%'); break;
      case u'd':
      case u'i':
        std::snprintf(number, sizeof number, "%lld", longs > 0 ? static_cast<long long>(va_arg(ap, long)) : static_cast<long long>(va_arg(ap, int)));
        put8(number, -1);
        break;
      case u'x':
        std::snprintf(number, sizeof number, "%x", va_arg(ap, unsigned));
        put8(number, -1);
        break;
      case u'g':
        std::snprintf(number, sizeof number, "%g", va_arg(ap, double));
        put8(number, -1);
        break;
      case u's':
      case u'S':
        // The 'h' alone decides the width: %hs and %hS both take 8-bit text, %s and %S both take
        // UTF-16.
        if (half) {
          put8(va_arg(ap, const char*), precision);
        } else {
          const char16_t* s = va_arg(ap, const char16_t*);
          // With a precision, exactly that many units are copied, zero units included, unlike the
          // 8-bit branch, which stops at a zero byte. Without one, the text ends at its
          // terminator.
          for (int64_t k = 0; s != nullptr && (precision < 0 ? s[k] != 0 : k < precision); ++k) out.push_back(s[k]);
        }
        break;
      // An unknown directive is copied with its '%' and takes no argument from the list.
      default: out.push_back(u'%'); out.push_back(fmt[i]); break;
    }
  }
  va_end(ap);
  return out;
}

}  // namespace omb::test
