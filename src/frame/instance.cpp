// The instance: its thirteen sibling extensions, the character services
// with their transcoder and locale, and the service task that runs work
// posted by the host.
#include "frame/frame.h"

#include <cstring>

namespace omb {

const char* const kOmbSiblingNames[kOmbSiblingCount] = {
    "zvomak", "zvidun", "zvlors", "kelpix", "zvteral", "zvquem", "zvfash",
    "zvgrun", "zvhamo", "zvjirt", "zvpelk", "zvsorv", "zvwint",
};

namespace {

constexpr int kOptionalSibling = 4;  // zvteral: a null handle is tolerated

// A loaded handle kept in its instance field as the service it is.  Every
// service begins with the handle's three words, so the handle is the
// service; the field's type need not be complete here.
template <class Service, Service* OmbInstance::*Field>
void keep(OmbInstance* instance, ZvSibling* handle) {
  instance->*Field = reinterpret_cast<Service*>(handle);
}

// Keeps sibling k of the loading order in its instance field.
using KeepFn = void (*)(OmbInstance*, ZvSibling*);
const KeepFn kKeepSibling[kOmbSiblingCount] = {
    keep<ZvTreeService, &OmbInstance::zvomak>,    keep<ZvAssocService, &OmbInstance::zvidun>,
    keep<ZvSibling, &OmbInstance::zvlors>,        keep<ZvCompiler, &OmbInstance::kelpix>,
    keep<OptSvcHandle, &OmbInstance::zvteral>,    keep<OptQuemHandle, &OmbInstance::zvquem>,
    keep<ZvJobPoolService, &OmbInstance::zvfash>, keep<ZvTableService, &OmbInstance::zvgrun>,
    keep<ZvUtilService, &OmbInstance::zvhamo>,    keep<ZvFileService, &OmbInstance::zvjirt>,
    keep<ZvFnService, &OmbInstance::zvpelk>,      keep<ZvCopulaService, &OmbInstance::zvsorv>,
    keep<ZvTimerService, &OmbInstance::zvwint>,
};

// Issues a creation failure through the host's default message object.
void report(ZvHost* host, uint32_t number, const char* what) {
  ombmsg(host->defaultmessages, kZvLevelError, number, what);
}

// Loads siblings [first, last) by name; false (after the message) when one
// that is required could not be loaded.
bool load_siblings(ZvHost* host, OmbInstance* instance, int first, int last) {
  for (int k = first; k < last; ++k) {
    // Names are short ASCII words: widen them into a buffer with room to spare.
    char16_t name[16] = {};
    const size_t length = std::strlen(kOmbSiblingNames[k]);
    for (size_t i = 0; i < length; ++i) name[i] = static_cast<char16_t>(kOmbSiblingNames[k][i]);
    ZvSibling* handle = zvloadsibling(host, name, static_cast<int64_t>(length));
    kKeepSibling[k](instance, handle);
    if (handle == nullptr && k != kOptionalSibling) {
      report(host, kOmbMsgSiblingMissing, kOmbSiblingNames[k]);
      return false;
    }
  }
  return true;
}

// Releases one object through its word 2 and clears the word that held it;
// keeps the status of the last release made.
template <class T>
void release_word(T*& object, ZvStatus& last) {
  if (object == nullptr) return;
  T* held = object;
  object = nullptr;
  last = zvrelease(held);
}

// The same for a sibling, through the word 2 of its handle.
template <class Service>
void release_sibling(Service*& service, ZvStatus& last) {
  ZvSibling* handle = reinterpret_cast<ZvSibling*>(service);
  service = nullptr;
  release_word(handle, last);
}

// Releases everything the instance holds, in the fixed order: the events and
// the thread, then the siblings with the transcoder and the locale between
// them.  Words already null are skipped, so a partly made instance and an
// instance ended twice are both safe.
ZvStatus release_instance(OmbInstance* instance) {
  ZvStatus last = kZvOk;
  if (OmbMainTask* task = instance->maintask; task != nullptr) {
    release_word(task->reply, last);
    release_word(task->request, last);
    release_word(task->exitevent, last);
    release_word(task->thread, last);
  }
  release_sibling(instance->zvwint, last);
  release_sibling(instance->zvsorv, last);
  release_sibling(instance->zvpelk, last);
  release_sibling(instance->zvhamo, last);
  release_sibling(instance->zvjirt, last);
  // A handle cached by the character services is theirs, not the instance's.
  if (instance->charservices != nullptr && instance->transcoder == instance->charservices->cachedtranscoder) {
    instance->transcoder = nullptr;
  }
  release_word(instance->transcoder, last);
  release_word(instance->locale, last);
  release_sibling(instance->zvgrun, last);
  release_sibling(instance->zvfash, last);
  release_sibling(instance->zvquem, last);
  release_sibling(instance->zvteral, last);
  release_sibling(instance->kelpix, last);
  release_sibling(instance->zvlors, last);
  release_sibling(instance->zvidun, last);
  release_sibling(instance->zvomak, last);
  return last;
}

// Takes the transcoder and the locale from the host's character services.
bool take_char_services(ZvHost* host, OmbInstance* instance) {
  ZvCharServices* services = host->charservices;
  instance->charservices = services;
  if (services == nullptr) return true;  // text then stays in the library's own tables
  if (services->cachedtranscoder != nullptr) {
    instance->transcoder = services->cachedtranscoder;
  } else {
    ZvTranscoder* transcoder = nullptr;
    const ZvStatus status = zvnewtranscoder(services, u"ZVChar", 6, u"XUR", 3, &transcoder);
    instance->transcoder = transcoder;
    if (status != kZvOk || transcoder == nullptr) {
      report(host, kOmbMsgInstanceFailed, "the text transcoder");
      return false;
    }
  }
  instance->locale = zvnewlocale(services, u"en_US", 5);
  if (instance->locale == nullptr) {
    report(host, kOmbMsgInstanceFailed, "the en_US locale");
    return false;
  }
  return true;
}

// Creates the three events and starts the service task.
bool start_service_task(ZvHost* host, OmbMainTask* task) {
  const uint64_t zero_desc[4] = {0, 0, 0, 0};
  const uint64_t reply_desc[4] = {0, reinterpret_cast<uint64_t>(task->block), 0, 0};
  task->request = zvnewevent(host, zero_desc);
  task->reply = zvnewevent(host, reply_desc);
  task->exitevent = zvnewevent(host, zero_desc);
  task->hook = ombtaskhook;
  if (task->request == nullptr || task->reply == nullptr || task->exitevent == nullptr) {
    report(host, kOmbMsgInstanceFailed, "an event of the service task");
    return false;
  }
  ZvThreadDesc desc{};
  desc.entry = ombtaskmain;
  desc.arg = task;
  desc.endevent = task->exitevent;
  desc.flags = 0;
  task->thread = zvnewthread(host, &desc, "ombtaskmain");
  if (task->thread == nullptr) {
    report(host, kOmbMsgInstanceFailed, "the service task");
    return false;
  }
  return true;
}

}  // namespace

OmbInstance* ombnewinst(OmbExtension* ext, const OmbInitDesc* desc) {
  ZvHost* host = ombhost();
  if (host == nullptr || ext == nullptr || ext->pool == nullptr) return nullptr;
  ombblasonthecaller();

  // Phase 1: the record.
  auto* instance = static_cast<OmbInstance*>(zvpoolalloc(ext->pool, sizeof(OmbInstance), kZvZeroFill));
  if (instance == nullptr) {
    report(host, kOmbMsgInstanceFailed, "memory for the instance");
    return nullptr;
  }

  // Phase 2: siblings, character services, the rest of the siblings.
  bool made = load_siblings(host, instance, 0, kOmbFirstSiblingBatch) && take_char_services(host, instance) &&
              load_siblings(host, instance, kOmbFirstSiblingBatch, kOmbSiblingCount);

  // Phase 3: the service-task record and its block.
  if (made) {
    instance->maintask = static_cast<OmbMainTask*>(zvpoolalloc(ext->pool, sizeof(OmbMainTask), kZvZeroFill));
    void* block = zvpoolalloc(ext->pool, 24, kZvZeroFill);
    if (instance->maintask == nullptr || block == nullptr) {
      report(host, kOmbMsgInstanceFailed, "memory for the service task");
      zvpoolfree(ext->pool, instance->maintask);
      zvpoolfree(ext->pool, block);
      instance->maintask = nullptr;
      made = false;
    } else {
      instance->maintask->block = block;
    }
  }

  // Phase 4: the host's initialisation, then the service task.
  if (made && desc != nullptr && desc->callback != nullptr) desc->callback(desc->context, instance);
  if (made) made = start_service_task(host, instance->maintask);

  if (!made) {
    // Nothing was started: undo what was made and free the record.
    release_instance(instance);
    if (instance->maintask != nullptr) {
      zvpoolfree(ext->pool, instance->maintask->block);
      zvpoolfree(ext->pool, instance->maintask);
    }
    zvpoolfree(ext->pool, instance);
    return nullptr;
  }
  return instance;
}

ZvStatus ombfreeinst(OmbExtension*, OmbInstance* instance) {
  if (instance == nullptr) return kZvOk;
  OmbMainTask* task = instance->maintask;
  // Wait for the service task only when it was started: its end event is
  // set by the host once the thread body returns.
  if (task != nullptr && task->thread != nullptr && task->exitevent != nullptr) {
    void* objects[1] = {task->exitevent};
    ombwait(nullptr, 1, objects, 0, 0, kZvInfinite);
  }
  return release_instance(instance);
}

uint64_t ombtaskmain(void* record) {
  auto* task = static_cast<OmbMainTask*>(record);
  ZvHost* host = ombhost();
  ZvTask* self = host != nullptr ? zvcurrenttask(host) : nullptr;
  for (;;) {
    void* objects[1] = {task->request};
    // A wait that fails would fail again at once: end the task instead of spinning.
    if (ombwait(self, 1, objects, 0, 0, kZvInfinite) != kZvOk) return 0;
    zveventreset(task->request);
    int32_t result = 0;
    if (task->fn != nullptr) {
      void* first = task->arg != nullptr ? *static_cast<void**>(task->arg) : nullptr;
      result = task->fn(first, task->arg);
    }
    zveventset(task->reply);
    if (result != 0) return 0;
  }
}

int32_t ombtaskhook(void* object, void* a, void* b, void* c) {
  if (object == nullptr) return 1;
  OmbTaskHookFn finish = nullptr;
  std::memcpy(&finish, static_cast<char*>(object) + 320, sizeof finish);
  if (finish != nullptr) finish(object, a, b, c);
  return 1;
}

}  // namespace omb
