// The host table: every entry the library calls, filled once per process.
#include <mutex>

#include "hostimpl.h"

namespace ombhost {

ZvHost* hosttable() {
  // The first caller runs the lambda while concurrent callers wait for it. Nothing called inside
  // may call hosttable() again, because re-entering this initialisation is undefined behaviour.
  static ZvHost* table = [] {
    // Value-initialised, so a member not assigned below stays zero if ZvHost is an aggregate;
    // never deleted here.
    auto* h = new ZvHost{};
    h->newevent = hostnewevent;
    h->newcontainers = hostnewcontainers;
    h->newmessages = hostnewmessagesentry;
    h->newpool = hostnewpool;
    h->loadsibling = hostloadsibling;
    h->newthread = hostnewthread;
    h->currenttask = hostcurrenttaskentry;
    h->optionisset = hostoptionisset;
    h->namevalueget = hostnamevalueget;
    h->namevalueset = hostnamevalueset;
    h->newtlskey = hostnewtlskey;
    h->deltlskey = hostdeltlskey;
    h->defaultmessages = hostdefaultmessages();
    // Receives h itself, since the table is still unpublished and only partly filled.
    h->charservices = hostcharservices(h);
    h->sysinfo = hostsysinfo;
    h->defaultcontext = hostdefaultcontextword(h);
    h->fallbacktask = hostfallbacktask();
    h->raiser = hostraiserobject();
    h->format = hostformatentry;
    h->msgtext = hostmsgtextentry;
    return h;
  }();
  return table;
}

}  // namespace ombhost
