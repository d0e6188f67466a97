#include "frame/frame.h"
#include "testhost.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <future>
#include <memory>
#include <thread>
#include <string>
#include <vector>

extern "C" void openblas_set_num_threads(int) __attribute__((weak));
extern "C" int openblas_get_num_threads() __attribute__((weak));

namespace omb {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kLoadOrder = {"zvomak", "zvidun", "zvlors", "kelpix", "zvteral", "zvquem", "zvfash",
                                             "zvgrun", "zvhamo", "zvjirt", "zvpelk", "zvsorv", "zvwint"};

std::vector<std::string> with_prefix(const std::string& prefix, const std::vector<std::string>& log) {
  std::vector<std::string> out;
  for (const auto& entry : log)
    if (entry.rfind(prefix, 0) == 0) out.push_back(entry.substr(prefix.size()));
  return out;
}

class Entry : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(ombzvextent(host.table()), 0); }
  void TearDown() override { ombsethost(nullptr); }

  // Posts fn(arg) to the service task and waits for the reply.
  static void post(OmbMainTask* task, OmbTaskFn fn, void* arg) {
    zveventreset(task->reply);
    task->arg = arg;
    task->fn = fn;
    zveventset(task->request);
    void* objects[1] = {task->reply};
    ASSERT_EQ(ombwait(nullptr, 1, objects, 0, 0, kZvInfinite), kZvOk);
  }
  static int32_t end_task(void*, void*) { return 7; }

  test::TestHost host;
};

TEST_F(Entry, ExtverWritesVersionAndStoresTheTable) {
  ombsethost(nullptr);
  int64_t major = 0, minor = 0;
  EXPECT_EQ(ombzvextver(host.table(), &major, &minor), 0);
  EXPECT_EQ(major, 7);
  EXPECT_EQ(minor, 1);
  EXPECT_EQ(ombhost(), host.table());
  ombsethost(nullptr);
  EXPECT_EQ(ombrixext(), nullptr);  // needs the table stored before
  EXPECT_EQ(ombzvextent(host.table()), 0);
  EXPECT_EQ(ombhost(), host.table());
}

// The extension object's model method: the one the object is made with.
OmbModel* modelmethod(OmbExtension*, OmbInstance*) { return nullptr; }

TEST_F(Entry, ExtensionObjectFieldsAtTheirOffsets) {
  OmbExtension* ext = ombrixext(&modelmethod);
  ASSERT_NE(ext, nullptr);
  const auto* raw = reinterpret_cast<const unsigned char*>(ext);
  EXPECT_EQ(std::memcmp(raw, "nevo", 4), 0);
  struct Zeros {
    int from, to;
  };
  for (Zeros z : {Zeros{4, 24}, Zeros{40, 48}, Zeros{56, 72}}) {
    for (int b = z.from; b < z.to; ++b) EXPECT_EQ(raw[b], 0) << "byte " << b;
  }
  auto word = [&](int offset) {
    void* p;
    std::memcpy(&p, raw + offset, sizeof p);
    return p;
  };
  struct Triple {
    const char* name;
    int offset;
    int64_t a, b, c;
  };
  for (Triple t : {Triple{"extver", 24, 7, 1, 1}, Triple{"extver2", 32, 1, 0, 0}}) {
    SCOPED_TRACE(t.name);
    int64_t a = -1, b = -1, c = -1;
    EXPECT_EQ(reinterpret_cast<OmbExtVerFn>(word(t.offset))(ext, &a, &b, &c), 0);
    EXPECT_EQ(a, t.a);
    EXPECT_EQ(b, t.b);
    EXPECT_EQ(c, t.c);
  }
  EXPECT_EQ(reinterpret_cast<int32_t (*)(OmbExtension*)>(word(48))(ext), 0);
  EXPECT_EQ(word(72), ext->pool);
  EXPECT_EQ(word(80), reinterpret_cast<void*>(&ombnewinst));
  EXPECT_EQ(word(88), reinterpret_cast<void*>(&ombfreeinst));
  EXPECT_EQ(word(96), reinterpret_cast<void*>(&modelmethod));  // model contexts
  zvrelease(ext->pool);
}

TEST_F(Entry, ExtensionObjectFailures) {
  host.fail_pools = true;
  EXPECT_EQ(ombrixext(), nullptr);
  host.fail_pools = false;
  host.clear();
  host.fail_alloc_from = host.allocations();
  EXPECT_EQ(ombrixext(), nullptr);
  host.fail_alloc_from = -1;
  const auto log = host.log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "release pool"), 1);  // the pool is given back
}

struct InitContext {
  OmbInstance* seen = nullptr;
  OmbRunOptions runopts{};
  uint64_t compilerwords[3] = {1, 2, 3};
};

void fill_instance(void* context, OmbInstance* instance) {
  auto* init = static_cast<InitContext*>(context);
  init->seen = instance;
  instance->runopts = &init->runopts;
  instance->compilerwords = init->compilerwords;
}

TEST_F(Entry, InstanceLifecycleInTheFixedOrders) {
  OmbExtension* ext = ombrixext();
  ASSERT_NE(ext, nullptr);
  InitContext init;
  const OmbInitDesc desc{&init, fill_instance};
  OmbInstance* instance = ombnewinst(ext, &desc);
  ASSERT_NE(instance, nullptr);
  EXPECT_EQ(init.seen, instance);
  EXPECT_EQ(instance->runopts, &init.runopts);
  EXPECT_EQ(instance->charservices, host.services);
  ASSERT_NE(instance->transcoder, nullptr);
  ASSERT_NE(instance->locale, nullptr);

  const auto created = host.log();
  EXPECT_EQ(with_prefix("load ", created), kLoadOrder);
  // Character services come between the two batches of siblings.
  const auto at = [&](const std::string& what) { return std::find(created.begin(), created.end(), what) - created.begin(); };
  EXPECT_LT(at("load zvgrun"), at("new transcoder ZVChar XUR"));
  EXPECT_LT(at("new transcoder ZVChar XUR"), at("new locale en_US"));
  EXPECT_LT(at("new locale en_US"), at("load zvhamo"));
  EXPECT_EQ(with_prefix("new thread ", created), std::vector<std::string>{"ombtaskmain flags 0"});

  OmbMainTask* task = instance->maintask;
  ASSERT_NE(task, nullptr);
  EXPECT_NE(task->block, nullptr);
  EXPECT_EQ(reinterpret_cast<void*>(task->hook), reinterpret_cast<void*>(&ombtaskhook));
  EXPECT_NE(task->thread, nullptr);

  // A function returning 0 keeps the task waiting; a non-zero one ends it.
  struct Arg {
    void* first;
    int calls;
  } arg{&arg, 0};
  auto count = [](void* first, void* block) -> int32_t {
    EXPECT_EQ(first, block);  // called with (first word of the block, the block)
    ++static_cast<Arg*>(block)->calls;
    return 0;
  };
  post(task, count, &arg);
  post(task, count, &arg);
  EXPECT_EQ(arg.calls, 2);
  post(task, end_task, &arg);

  host.clear();
  EXPECT_EQ(ombfreeinst(ext, instance), kZvOk);
  const std::vector<std::string> expected = {
      "release event 1",  // reply
      "release event 0",  // request
      "release event 2",  // exit
      "release thread", "release zvwint", "release zvsorv", "release zvpelk", "release zvhamo",
      "release zvjirt", "release transcoder", "release locale", "release zvgrun", "release zvfash",
      "release zvquem", "release zvteral", "release kelpix", "release zvlors", "release zvidun",
      "release zvomak"};
  EXPECT_EQ(host.log(), expected);
  // Ending it again releases nothing twice.
  host.clear();
  EXPECT_EQ(ombfreeinst(ext, instance), kZvOk);
  EXPECT_TRUE(host.log().empty());
  zvrelease(ext->pool);
}

// A threaded BLAS left with a team of its own would spin that team between
// the calls of the part threads: an instance makes the BLAS run every call
// on its caller.
TEST_F(Entry, InstanceRunsBlasCallsOnTheCallingThread) {
  if (openblas_set_num_threads == nullptr || openblas_get_num_threads == nullptr)
    GTEST_SKIP() << "the BLAS keeps no threads of its own";
  openblas_set_num_threads(4);
  ASSERT_EQ(openblas_get_num_threads(), 4);
  OmbExtension* ext = ombrixext();
  ASSERT_NE(ext, nullptr);
  InitContext init;
  const OmbInitDesc desc{&init, fill_instance};
  OmbInstance* instance = ombnewinst(ext, &desc);
  ASSERT_NE(instance, nullptr);
  EXPECT_EQ(openblas_get_num_threads(), 1);
  int32_t unused = 0;
  post(instance->maintask, end_task, &unused);
  EXPECT_EQ(ombfreeinst(ext, instance), kZvOk);
}

TEST_F(Entry, ReplyEventCarriesTheBlockAndCachedTranscoderIsNotReleased) {
  ZvTranscoder* cached = test::make_test_transcoder();
  host.services->cachedtranscoder = cached;
  OmbExtension* ext = ombrixext();
  OmbInstance* instance = ombnewinst(ext, nullptr);
  ASSERT_NE(instance, nullptr);
  EXPECT_EQ(instance->transcoder, cached);
  EXPECT_TRUE(with_prefix("new transcoder", host.log()).empty());
  post(instance->maintask, end_task, nullptr);
  host.clear();
  ombfreeinst(ext, instance);
  const auto log = host.log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "release transcoder"), 0);
  EXPECT_EQ(std::count(log.begin(), log.end(), "release locale"), 1);
  zvrelease(ext->pool);
}

TEST_F(Entry, NullOptimizationServiceIsTolerated) {
  host.failing_siblings = {"zvteral"};
  OmbExtension* ext = ombrixext();
  OmbInstance* instance = ombnewinst(ext, nullptr);
  ASSERT_NE(instance, nullptr);
  EXPECT_EQ(instance->zvteral, nullptr);
  post(instance->maintask, end_task, nullptr);
  host.clear();
  ombfreeinst(ext, instance);
  const auto released = with_prefix("release ", host.log());
  EXPECT_EQ(std::count(released.begin(), released.end(), "zvteral"), 0);
  EXPECT_EQ(released.back(), "zvomak");
  zvrelease(ext->pool);
}

// Every required sibling that fails to load makes creation fail cleanly:
// a message naming it, everything made released, no thread started.
TEST_F(Entry, MissingSiblingFailsCreationCleanly) {
  for (const std::string& name : kLoadOrder) {
    if (name == "zvteral") continue;
    SCOPED_TRACE(name);
    host.clear();
    host.failing_siblings = {name};
    OmbExtension* ext = ombrixext();
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ombnewinst(ext, nullptr), nullptr);
    const auto log = host.log();
    const auto loaded = with_prefix("load ", log);
    ASSERT_FALSE(loaded.empty());
    EXPECT_EQ(loaded.back(), name);  // nothing loaded after the failure
    // Every sibling that did load is released, in the reverse of loading.
    std::vector<std::string> released;
    for (const auto& r : with_prefix("release ", log))
      if (r != "transcoder" && r != "locale" && r != "pool") released.push_back(r);
    std::vector<std::string> expected(loaded.begin(), loaded.end() - 1);
    std::vector<std::string> reversed;
    for (const char* n : {"zvwint", "zvsorv", "zvpelk", "zvhamo", "zvjirt", "zvgrun", "zvfash", "zvquem", "zvteral",
                          "kelpix", "zvlors", "zvidun", "zvomak"})
      if (std::find(expected.begin(), expected.end(), n) != expected.end()) reversed.push_back(n);
    EXPECT_EQ(released, reversed);
    EXPECT_TRUE(with_prefix("new thread", log).empty());
    const auto messages = host.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].number, kOmbMsgSiblingMissing);
    EXPECT_EQ(messages[0].level, 4);
    EXPECT_EQ(messages[0].text, name);
    zvrelease(ext->pool);
    host.failing_siblings.clear();
  }
}

TEST_F(Entry, OtherCreationFailuresFailCleanly) {
  struct Case {
    const char* name;
    bool test::TestHost::*flag;
    std::string insert;
    bool siblings_all_loaded;
  };
  const Case cases[] = {
      {"transcoder", &test::TestHost::fail_transcoder, "the text transcoder", false},
      {"locale", &test::TestHost::fail_locale, "the en_US locale", false},
      {"events", &test::TestHost::fail_events, "an event of the service task", true},
      {"thread", &test::TestHost::fail_thread, "the service task", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.clear();
    host.*c.flag = true;
    OmbExtension* ext = ombrixext();
    InitContext init;
    const OmbInitDesc desc{&init, fill_instance};
    EXPECT_EQ(ombnewinst(ext, &desc), nullptr);
    host.*c.flag = false;
    const auto log = host.log();
    EXPECT_EQ(with_prefix("load ", log).size(), c.siblings_all_loaded ? 13u : 8u);
    // Everything loaded is released again.
    size_t released_siblings = 0;
    for (const auto& r : with_prefix("release ", log))
      if (std::find(kLoadOrder.begin(), kLoadOrder.end(), r) != kLoadOrder.end()) ++released_siblings;
    EXPECT_EQ(released_siblings, with_prefix("load ", log).size());
    const auto messages = host.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].number, kOmbMsgInstanceFailed);
    EXPECT_EQ(messages[0].text, c.insert);
    zvrelease(ext->pool);
  }
}

// Each allocation of instance creation is made to fail in turn (the n-th
// alone): every one gives a clean refusal (null, one message, every loaded
// sibling released, no thread started, no block left in the extension's
// pool) until the first n beyond creation, which gives a whole instance.
TEST_F(Entry, EveryFailedAllocationRefusesTheInstanceCleanly) {
  int refused = 0;
  for (int64_t n = 0; n < 64; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    host.clear();
    OmbExtension* ext = ombrixext();
    ASSERT_NE(ext, nullptr);
    const int64_t blocks = test::pool_blocks(ext->pool);
    InitContext init;
    const OmbInitDesc desc{&init, fill_instance};
    host.fail_alloc_only = host.allocations() + n;
    OmbInstance* instance = ombnewinst(ext, &desc);
    host.fail_alloc_only = -1;
    const auto log = host.log();
    if (instance != nullptr) {
      ASSERT_NE(instance->maintask, nullptr);
      EXPECT_NE(instance->maintask->block, nullptr);
      EXPECT_EQ(init.seen, instance);
      post(instance->maintask, end_task, nullptr);
      EXPECT_EQ(ombfreeinst(ext, instance), kZvOk);
      zvrelease(ext->pool);
      break;
    }
    ++refused;
    const auto messages = host.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].number, kOmbMsgInstanceFailed);
    EXPECT_EQ(messages[0].level, 4);
    EXPECT_TRUE(with_prefix("new thread", log).empty());
    EXPECT_EQ(init.seen, nullptr);  // the host's initialisation never saw a half-made instance
    size_t released_siblings = 0;
    for (const auto& r : with_prefix("release ", log))
      if (std::find(kLoadOrder.begin(), kLoadOrder.end(), r) != kLoadOrder.end()) ++released_siblings;
    EXPECT_EQ(released_siblings, with_prefix("load ", log).size());
    EXPECT_EQ(test::pool_blocks(ext->pool), blocks);
    zvrelease(ext->pool);
  }
  // The record, the service task's record and its block.
  EXPECT_GE(refused, 3);
}

TEST_F(Entry, FreeWaitsForARunningTask) {
  OmbExtension* ext = ombrixext();
  OmbInstance* instance = ombnewinst(ext, nullptr);
  ASSERT_NE(instance, nullptr);
  auto ending = std::async(std::launch::async, [&] { return ombfreeinst(ext, instance); });
  EXPECT_EQ(ending.wait_for(100ms), std::future_status::timeout);  // the task still runs
  // The final request is not followed by a wait for its reply: the ending
  // thread releases the reply event once the task has ended.
  instance->maintask->fn = end_task;
  zveventset(instance->maintask->request);
  ASSERT_EQ(ending.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ending.get(), kZvOk);
  zvrelease(ext->pool);
}

// An instance whose service task was never started ends without waiting.
TEST_F(Entry, FreeDoesNotWaitForATaskNeverStarted) {
  const uint64_t desc[4] = {};
  static OmbMainTask task;
  static OmbInstance instance;
  task = OmbMainTask{};
  instance = OmbInstance{};
  task.exitevent = zvnewevent(host.table(), desc);  // never set
  instance.maintask = &task;
  // Run on a thread of its own that the test need not join: a wait without
  // bound shows up as a failure here, not as a hung test.
  auto done = std::make_shared<std::promise<ZvStatus>>();
  std::future<ZvStatus> ending = done->get_future();
  std::thread([done] { done->set_value(ombfreeinst(nullptr, &instance)); }).detach();
  ASSERT_EQ(ending.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ending.get(), kZvOk);
  EXPECT_EQ(task.exitevent, nullptr);  // released
}

// Without character services the instance has no transcoder and no locale,
// and ending it releases neither.
TEST_F(Entry, InstanceWithoutCharacterServices) {
  host.host.charservices = nullptr;
  OmbExtension* ext = ombrixext();
  OmbInstance* instance = ombnewinst(ext, nullptr);
  ASSERT_NE(instance, nullptr);
  EXPECT_EQ(instance->charservices, nullptr);
  EXPECT_EQ(instance->transcoder, nullptr);
  EXPECT_EQ(instance->locale, nullptr);
  EXPECT_EQ(with_prefix("load ", host.log()), kLoadOrder);
  post(instance->maintask, end_task, nullptr);
  host.clear();
  EXPECT_EQ(ombfreeinst(ext, instance), kZvOk);
  const auto released = with_prefix("release ", host.log());
  EXPECT_EQ(std::count(released.begin(), released.end(), "transcoder"), 0);
  EXPECT_EQ(std::count(released.begin(), released.end(), "locale"), 0);
  EXPECT_EQ(released.size(), 4u + 13u);  // three events, the thread, the siblings
  zvrelease(ext->pool);
}

TEST_F(Entry, TaskHookCallsTheFinishDriver) {
  struct Call {
    void* object;
    void* a;
    void* b;
    void* c;
  };
  static std::vector<Call> calls;
  calls.clear();
  alignas(8) unsigned char model[360] = {};
  OmbTaskHookFn finish = [](void* object, void* a, void* b, void* c) -> int32_t {
    calls.push_back({object, a, b, c});
    return 0;
  };
  int a = 0, b = 0, c = 0;
  EXPECT_EQ(ombtaskhook(nullptr, &a, &b, &c), 1);
  EXPECT_EQ(ombtaskhook(model, &a, &b, &c), 1);  // byte-320 word null
  EXPECT_TRUE(calls.empty());
  std::memcpy(model + 320, &finish, sizeof finish);
  EXPECT_EQ(ombtaskhook(model, &a, &b, &c), 1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].object, model);
  EXPECT_EQ(calls[0].a, &a);
  EXPECT_EQ(calls[0].c, &c);
}

TEST_F(Entry, BuildIdentificationRecord) {
  unsigned char buffer[216];
  std::memset(buffer, 0xEE, sizeof buffer);
  ombzvvercn1(buffer);
  EXPECT_EQ(buffer[208], 0xEE);  // exactly 208 bytes
  OmbBuildId id;
  std::memcpy(&id, buffer, sizeof id);
  EXPECT_STREQ(id.module1, "zvubo");
  EXPECT_STREQ(id.module2, "zvubo2");
  EXPECT_STREQ(id.versionword, "version");
  EXPECT_STREQ(id.separator, "::");
  for (const char* empty : {id.empty16, id.empty64, id.empty88, id.empty104}) EXPECT_STREQ(empty, "");
  EXPECT_EQ(std::strlen(id.hotfixkey), 65u);
  EXPECT_EQ(std::string(id.hotfixkey).rfind("OMBRIX_VERSION_HOTFIX_NUMBER=", 0), 0u);
  EXPECT_EQ(std::string(id.hotfixkey).find_first_not_of(' ', 29), std::string::npos);
  EXPECT_EQ(std::strlen(id.imagekey), 65u);
  EXPECT_EQ(std::strlen(id.platform), 5u);
  EXPECT_GT(std::strlen(id.release), 0u);
  for (uint64_t w : id.zero) EXPECT_EQ(w, 0u);
  // The date text and the seconds name the same moment.
  ASSERT_EQ(std::strlen(id.builddate), 28u);
  std::tm parts{};
  ASSERT_NE(strptime(id.builddate, "%a %b %d %H:%M:%S UTC %Y", &parts), nullptr);
  EXPECT_EQ(static_cast<int64_t>(timegm(&parts)), id.buildtime);
  EXPECT_GT(id.buildtime, 1600000000);
}

}  // namespace
}  // namespace omb
