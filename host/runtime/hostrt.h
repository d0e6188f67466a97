// The host runtime: this process's implementation of the host table and of
// every host object the library calls, plus the controls that the front end
// and the tests use (runs, options, message recording, failure injection).
//
// Everything here is thread-safe unless a comment says otherwise.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zvhost.h"

namespace ombhost {

using omb::ZvHost;
using omb::ZvMessages;
using omb::ZvPool;
using omb::ZvStatus;

// ---------------------------------------------------------------------------
// The table
// ---------------------------------------------------------------------------

// The process's host table, built on first use: every entry filled, the
// default message object, character services, default context, fallback task
// and exception raiser in place, the named options seeded from the
// environment.  Never null.
ZvHost* hosttable();

// ---------------------------------------------------------------------------
// Runs: where the exception raiser reports
// ---------------------------------------------------------------------------

// One run of the front end.  The raiser issues its message on `messages`
// (the default message object when null) and raises the run's error flag:
// through `seterror(seterrorctx)` when set, else by compare-and-swap 0 -> 1 on
// `errorflag`.  `fpreported` keeps the report to one per run.
struct HostRun {
  ZvMessages* messages = nullptr;
  uint64_t* errorflag = nullptr;
  void (*seterror)(void* ctx) = nullptr;
  void* seterrorctx = nullptr;
  std::atomic<uint32_t> fpreported{0};
};

// Makes `run` the current run (null: none) and returns the previous one.
// With no run the raiser reports on the default message object, once until
// the next call of this function.
HostRun* hostsetcurrentrun(HostRun* run);
HostRun* hostcurrentrun();

// Replaces the raise function at byte 152 of the table's raiser object and
// returns the previous one; null restores the host's own.
omb::ZvRaiseFn hostsetraisefn(omb::ZvRaiseFn fn);
// The host's own raise function (the default).
void hostraise(uint32_t code, uint32_t flags, uint32_t argc, const uint64_t* args);

// ---------------------------------------------------------------------------
// Named options
// ---------------------------------------------------------------------------

// "name=value" from the command line: a value that reads wholly as an integer
// is stored as an integer, as a number as a double, else as text.  Returns
// false (and stores nothing) for text without '=' or with an empty name.
bool hostsetoptionarg(std::string_view assignment);
// Whether the program or the library reads the option `name` (exact case);
// the names they read, comma-separated, for a message.
bool hostknownoption(std::string_view name);
std::string hostknownoptions();
void hostsetoptionint(std::u16string_view name, int64_t value);
void hostsetoptiondouble(std::u16string_view name, double value);
void hostsetoptiontext(std::u16string_view name, std::u16string_view value);
void hostremoveoption(std::u16string_view name);
// Clears the store and seeds it again from the environment.
void hostresetoptions();

// ---------------------------------------------------------------------------
// Messages
// ---------------------------------------------------------------------------

// One issued message or written text, as the test recorder keeps it.
struct MessageRecord {
  ZvMessages* object = nullptr;  // the message object it went through
  int32_t level = 0;
  uint32_t number = 0;           // 0 for a written text (method 5)
  std::vector<std::string> inserts;  // each insert rendered by its directive, UTF-8
  std::string text;              // the whole rendered text, UTF-8
};

// Test mode: when on, every message object keeps what it issues and writes,
// in order, and nothing is printed.  Turning it on clears earlier records.
void hostrecordmessages(bool on);
// The records of one message object (null: of every object, in order).
std::vector<MessageRecord> hostmessagerecords(ZvMessages* object = nullptr);
void hostclearmessagerecords();
// Messages issued at the error level since the process started (printed or
// recorded alike): a caller compares counts before and after a piece of work.
int64_t hosterrorcount();
// The same for the messages of one number (0: texts written at the error level).
int64_t hosterrorcount(uint32_t number);

// Where printed lines go (default stdout).  Not owned.
void hostsetmessagesink(std::FILE* sink);

// How messages are shown: called with the level and number (0 for a text
// written without one) of each note, warning or plain line before it is
// printed or recorded, it returns the level to show it at (at most a
// warning), or a negative level to drop it.  Errors are always shown as
// issued.  Called under the message lock: it must not issue messages.  An
// empty view (the default) shows every message as issued.
using MessageView = std::function<int32_t(int32_t level, uint32_t number)>;
void hostsetmessageview(MessageView view);

// The catalogue.  Loads every *.msg file of `dir`; returns the number of
// messages read, or -1 when the directory cannot be read.  The catalogue is
// loaded on first use from the "messages" directory beside the executable,
// else from share/ombrix/messages beside its bin/ directory (an installed
// program), else from the source tree.  Errors in a file (bad line, number given twice)
// are listed in `problems` when given.
int hostloadcatalogue(const std::string& dir, std::vector<std::string>* problems = nullptr);
// The UTF-16 template of a number, or nothing when the catalogue has none.
std::optional<std::u16string> hostcataloguetext(uint32_t number);

// Formats a UTF-16 template with a va_list into buf (cap characters); returns
// the characters the whole text needs.  Writes a terminator when there is
// room.  When `inserts` is given, each insert is also rendered alone into it.
int64_t hostvformat(const char16_t* fmt, int64_t fmtlen, char16_t* buf, int64_t cap, va_list ap,
                    std::vector<std::string>* inserts = nullptr);

// ---------------------------------------------------------------------------
// Pools
// ---------------------------------------------------------------------------

// Failure injection, process-wide: after `after` further successful block
// allocations, the next `count` allocations fail (count -1: every one until
// reset).  hostfailallocations(0, 0) turns it off.
void hostfailallocations(int64_t after, int64_t count);
// The same for pool creation (entry 6).
void hostfailpoolcreation(int64_t after, int64_t count);
// The same for starting a thread (entry 10): the thread is not made and
// entry 10 gives null.
void hostfailthreadstarts(int64_t after, int64_t count);
// Live blocks and their bytes in a pool made by this host.
int64_t hostpoolblocks(ZvPool* pool);
int64_t hostpoolbytes(ZvPool* pool);
// Pools made and not yet released.
int64_t hostlivepools();
// Keyed trees (entry 9 of the tree service) made and not yet released.
int64_t hostlivetrees();

// ---------------------------------------------------------------------------
// Siblings
// ---------------------------------------------------------------------------

// The thirteen sibling names, in the order the library loads them.
const std::vector<std::string>& hostsiblingnames();
// Makes loading `name` fail (entry 9 then issues a message and returns null)
// until called again with fail = false.
void hostfailsiblingload(std::string_view name, bool fail);
// Handles loaded and not yet released.
int64_t hostlivesiblings();
// Whether the named sibling is built (false: its methods report themselves
// missing).
bool hostsiblingbuilt(std::string_view name);
// Test mode: when on, every load (also a failed one) and release of a sibling
// handle is logged in order as "load NAME", "fail NAME" or "release NAME".
// Turning it on clears the log.
void hostrecordsiblings(bool on);
std::vector<std::string> hostsiblinglog();

// Statuses of the file and temporary-name services.
inline constexpr omb::ZvStatus kZvFileFailed = 0x803fc415u;  // a file could not be opened, read or written
inline constexpr omb::ZvStatus kZvEndOfFile = 0x803fc416u;   // a read reached the end of the file
inline constexpr omb::ZvStatus kZvTooSmall = 0x803fc417u;    // a buffer too small for the result

// The first directory the process's temporaries are tried in, in place of
// $TMPDIR: the temporary-name service's private directories and the data
// service's nameless files and rows set aside (empty: $TMPDIR when it names
// a directory, then /tmp; see temporarydirectories in host/data).
void hostsettempdirectory(const std::string& dir);
// Temporary names handed out and not yet removed.
int64_t hostlivetempnames();

// ---------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------

// Thread objects made by entry 10 and not yet released.
int64_t hostlivethreads();
// Waits up to `limit` for every thread made by entry 10 to finish and joins
// those that did; false when some still run.  The program calls it before it
// exits, so no thread is still unwinding while the process tears down.
bool hostjointhreads(std::chrono::milliseconds limit);

// ---------------------------------------------------------------------------
// Text helpers
// ---------------------------------------------------------------------------
std::u16string hostutf16(std::string_view utf8);
std::string hostutf8(std::u16string_view utf16);

}  // namespace ombhost
