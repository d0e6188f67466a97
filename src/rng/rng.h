// Random numbers: generator families chosen by name, streams with seeds, stream
// numbers and positions, the settings and message gate, default seeds, twenty
// random-variate distributions and the Sobol and Faure quasi-random sequences.
//
// A stream (`ZvnrStream`) holds its own generator descriptor (`ZvnrMethod`) and
// state.  The usual way in is `zvnrstreaminit`: the caller allocates a
// zero-filled stream, stores a double seed in `seedValue`, calls it, and then
// draws through `draw(state)` or the `variates` table.  A stream belongs to
// one thread at a time; nothing here locks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace omb {

struct ZvPool;  // host memory pool
struct ZvHost;  // host interface table

// ---------------------------------------------------------------------------
// Status and message numbers of the random-number library.
inline constexpr uint32_t kZvnrOutOfMemory = 0x803fc002u;   // null stream
inline constexpr uint32_t kZvnrBadName = 0x8c7fe80bu;       // name not recognised
inline constexpr uint32_t kZvnrNoRdrand = 0x8c7fe80cu;      // hardware family without RDRAND
inline constexpr uint32_t kZvnrSeedIgnored = 0x8c7fe80du;   // seed given to a seedless family
inline constexpr uint32_t kZvnrNoStreams = 0x8c7fe80fu;     // stream given to a family without streams
inline constexpr uint32_t kZvnrStreamRange = 0x8c7fe810u;   // stream number out of range
inline constexpr uint32_t kZvnrMsgSeedIgnored = 0x8c7fe817u;
inline constexpr uint32_t kZvnrMsgSeedMapped = 0x8c7fe818u;
inline constexpr uint32_t kZvnrMsgSeedMapRange = 0x8c7fe819u;
inline constexpr uint32_t kZvnrMsgStreamIgnored = 0x8c7fe81au;
inline constexpr uint32_t kZvnrMsgStreamValue = 0x8c7fe81bu;
inline constexpr uint32_t kZvnrMsgStreamLimit = 0x8c7fe81cu;
inline constexpr uint32_t kZvnrMsgSeedNote = 0x8c7fe828u;
inline constexpr uint32_t kZvnrMsgSeedNoteSeed = 0x8c7fe829u;
inline constexpr uint32_t kZvnrMsgSeedNoteStream = 0x8c7fe82au;
inline constexpr uint32_t kZvnrMsgInstalled = 0x8c7fe851u;
inline constexpr uint32_t kZvnrMsgStateSize = 0x8c7fe852u;
inline constexpr uint32_t kZvnrMsgNotANumber = 0x8c7fe8c8u;
inline constexpr uint32_t kZvnrMsgBadKeyword = 0x8c7fe8c9u;
inline constexpr uint32_t kZvnrMsgLimitReached = 0x8c7fe8cau;
// Stored in a stream's status when a draw gave up because its generator no
// longer delivers usable uniforms (a degenerate state); the draw then returns
// the missing value instead of looping for ever, and the first such draw of a
// stream reports the message of the same number as an error.
inline constexpr uint32_t kZvnrDegenerate = 0x8c7fe8cbu;
// Status of an array entry some of whose values gave up (they are missing).
inline constexpr int32_t kZvnrArrayGaveUp = 2;

// Capability bits of ZvnrMethod::capabilities.
inline constexpr uint64_t kZvnrCapDescription = 0x1;
inline constexpr uint64_t kZvnrCapReproducible = 0x2;
inline constexpr uint64_t kZvnrCapSeedBytes = 0x4;
inline constexpr uint64_t kZvnrCapSeed32 = 0x8;
inline constexpr uint64_t kZvnrCapSeed64 = 0x10;
inline constexpr uint64_t kZvnrCapStream32 = 0x20;
inline constexpr uint64_t kZvnrCapStream64 = 0x40;
inline constexpr uint64_t kZvnrCapPosition32 = 0x80;
inline constexpr uint64_t kZvnrCapPosition64 = 0x100;
inline constexpr uint64_t kZvnrCapSeek32 = 0x200;
inline constexpr uint64_t kZvnrCapSeek64 = 0x400;
inline constexpr uint64_t kZvnrCapWords32 = 0x800;
inline constexpr uint64_t kZvnrCapWords64 = 0x1000;
inline constexpr uint64_t kZvnrCapMarked = 0x2000;

// ---------------------------------------------------------------------------
// Generator family descriptor.  Installers clear it and fill what their
// family supports; every slot takes the generator state as first argument.
struct ZvnrMethod {
  uint32_t nameLength;         // 16
  uint32_t descriptionLength;  // 64
  char name[16];
  char description[64];
  char16_t wideName[16];
  uint64_t keyBytes;
  uint32_t keyBits;
  uint32_t outputBits;  // 64, 32, 31 (RANMCG) or 0 (RDRAND)
  uint64_t capabilities;
  uint64_t seedLimit;
  uint64_t streamLimit;

  uint64_t (*stateSize)();
  void (*dump32)(void* state, int64_t count);
  void (*dump64)(void* state, int64_t count);
  uint32_t (*seedBytes)(void* state, const uint8_t* bytes, int64_t length, uint32_t flags);
  uint32_t (*seed32)(void* state, uint32_t seed);
  uint32_t (*seed64)(void* state, uint64_t seed);
  uint32_t (*seedDouble)(void* state, double seed);
  uint32_t (*stream32)(void* state, uint32_t stream);
  uint32_t (*stream64)(void* state, uint64_t stream);
  uint32_t (*streamDouble)(void* state, double stream);
  uint32_t (*position32)(void* state, uint32_t position);
  uint32_t (*position64)(void* state, uint64_t position);
  uint32_t (*seek32)(void* state, uint32_t index);
  uint32_t (*seek64)(void* state, uint64_t index);
  uint32_t (*next32)(void* state);
  uint64_t (*next64)(void* state);
  double (*uniform)(void* state);
  double (*uniformNative)(void* state);
  double (*uniformScaled)(void* state);
  double (*uniform32Open)(void* state);
  double (*uniform32Mid)(void* state);
  double (*uniform32OpenClosed)(void* state);
  double (*uniform32ClosedOpen)(void* state);
  double (*uniform32Closed)(void* state);
  double (*uniform53Open)(void* state);
  double (*uniform53Odd)(void* state);
  double (*uniform53OpenClosed)(void* state);
  double (*uniform53ClosedOpen)(void* state);
  double (*uniform53Closed)(void* state);
  double (*uniform64Open)(void* state);
  double (*uniform64OpenFolded)(void* state);
  double (*uniform64OpenClosed)(void* state);
  double (*uniform64ClosedOpen)(void* state);
  double (*uniform64Closed)(void* state);
  double (*uniformFull)(void* state);
};

struct ZvnrStream;

// The forty variate entries: slot k draws one value of distribution k, slot
// 20 + k fills `output[0 .. count-1]` with values of the same distribution.
struct ZvnrVariates {
  double (*bernoulli)(ZvnrStream*, double p);                       // 0
  double (*beta)(ZvnrStream*, double a, double b);                  // 1
  double (*binomial)(ZvnrStream*, int32_t n, double p);             // 2
  double (*cauchy)(ZvnrStream*);                                    // 3
  double (*chisq)(ZvnrStream*, double df);                          // 4
  double (*erlang)(ZvnrStream*, int32_t n);                         // 5
  double (*expo)(ZvnrStream*);                                      // 6
  double (*fdist)(ZvnrStream*, double m, double n);                 // 7
  double (*gamma)(ZvnrStream*, double a);                           // 8
  double (*geometric)(ZvnrStream*, double p);                       // 9
  double (*hyper)(ZvnrStream*, int32_t N, int32_t K, int32_t n);    // 10
  double (*lognormal)(ZvnrStream*);                                 // 11
  double (*negbin)(ZvnrStream*, double p, double k);                // 12
  double (*normal)(ZvnrStream*);                                    // 13
  double (*poisson)(ZvnrStream*, double mean);                      // 14
  double (*table)(ZvnrStream*, int32_t n, const double* p);         // 15
  double (*tdist)(ZvnrStream*, double df);                          // 16
  double (*triangular)(ZvnrStream*, double h);                      // 17
  double (*uniform)(ZvnrStream*);                                   // 18
  double (*weibull)(ZvnrStream*, double a, double b);               // 19
  int32_t (*bernoulliv)(ZvnrStream*, double p);                     // 20
  int32_t (*betav)(ZvnrStream*, double a, double b);                // 21
  int32_t (*binomialv)(ZvnrStream*, int32_t n, double p);           // 22
  int32_t (*cauchyv)(ZvnrStream*);                                  // 23
  int32_t (*chisqv)(ZvnrStream*, double df);                        // 24
  int32_t (*erlangv)(ZvnrStream*, int32_t n);                       // 25
  int32_t (*expov)(ZvnrStream*);                                    // 26
  int32_t (*fdistv)(ZvnrStream*, double m, double n);               // 27
  int32_t (*gammav)(ZvnrStream*, double a);                         // 28
  int32_t (*geometricv)(ZvnrStream*, double p);                     // 29
  int32_t (*hyperv)(ZvnrStream*, int32_t N, int32_t K, int32_t n);  // 30
  int32_t (*lognormalv)(ZvnrStream*);                               // 31
  int32_t (*negbinv)(ZvnrStream*, double p, double k);              // 32
  int32_t (*normalv)(ZvnrStream*);                                  // 33
  int32_t (*poissonv)(ZvnrStream*, double mean);                    // 34
  int32_t (*tablev)(ZvnrStream*, int32_t n, const double* p);       // 35
  int32_t (*tdistv)(ZvnrStream*, double df);                        // 36
  int32_t (*triangularv)(ZvnrStream*, double h);                    // 37
  int32_t (*uniformv)(ZvnrStream*);                                 // 38
  int32_t (*weibullv)(ZvnrStream*, double a, double b);             // 39
};
static_assert(sizeof(ZvnrVariates) == 40 * sizeof(void*), "forty variate slots");

// Set-up caches of the variates, each keyed by the parameters it was made for.
struct ZvnrVariateState {
  double betaA, betaB;
  double betaC0, betaC1;
  double betaAlpha, betaBeta, betaGamma;
  double betaK1, betaK2;
  double betaVmax;
  double gammaShape;
  double gammaA, gammaB, gammaC;
  double gammaFrac, gammaFracM1, gammaFracInv, gammaMix;
  int32_t gammaWhole;
  double binomP;
  double binomMean, binomSd;
  double binomF0, binomRatio, binomRatioN1;
  int32_t binomN;
  double poissonMean;
  double poissonCap;
  double poissonE0, poissonEFrac;
  double poissonCumMode, poissonPmfMode, poissonMode;
  int32_t poissonMethod;
  uint8_t normalPending;
  double normalSecond;
};

inline constexpr uint64_t kZvnrStreamMagic = 123456789u;
inline constexpr size_t kZvnrStateBytes = 2504;  // largest family state (MT64)

struct ZvMessages;  // host message object (opaque here)

// One stream of random numbers.  Callers allocate it zero-filled.
struct ZvnrStream {
  uint64_t magic;
  char16_t methodName[16];
  uint64_t seed;
  uint64_t streamNumber;
  uint64_t position;
  uint64_t options;  // bit 0 name is UTF-16, bit 1 seed note issued, bit 2 issue the seed note
  int64_t count;
  double* output;
  uint32_t status;
  uint8_t ready;
  uint64_t stateBytes;
  void* state;
  double (*draw)(void* state);
  ZvnrMethod* method;
  ZvMessages* messages;
  ZvnrVariateState cache;
  const void* requestedName;
  double seedValue;
  double streamValue;
  ZvnrMethod embeddedMethod;
  alignas(16) uint8_t stateBuffer[kZvnrStateBytes];
  ZvnrVariates variates;
  uint64_t gaveUp;  // draws that gave up (missing value) since the stream was opened
};

// The library reaches its host services (options, messages, clock, processor
// features, transcoder, pools) through the host table that the frame stored
// at load.  zvnrhost routes them through another table instead (null undoes
// that); without any table the built-in services apply (no options, no
// messages, the process clock, CPUID).
void zvnrhost(ZvHost* host);

// ---------------------------------------------------------------------------
// Streams and selection.
uint32_t zvnrselect(const void* name, int64_t length, ZvnrMethod* method, uint64_t flags);
uint32_t zvnropen(ZvnrStream* stream);
uint32_t zvnrreseed(ZvnrStream* stream);
int64_t zvnrnameutf16(const char* source, char16_t* destination, int64_t length);
uint32_t zvnrretzero();
int32_t zvnrstreaminit(ZvnrStream* stream);

// Seeds, clock, hardware, hashing and the legacy generator.
uint64_t zvnrseed64();
uint32_t zvnrseed31();
double zvnrseedmap(double seed, uint64_t limit);
double zvnrclock();
double zvnrclockraw(double* negatedSecond);
uint64_t zvnrclockseed64();
uint32_t zvnrclockseed32();
int zvnrrdrandok();
uint32_t zvnrrdrand32();
uint64_t zvnrrdrand64();
double zvnrrdrandu();
uint64_t zvnrmix64(uint64_t x);
uint32_t zvnrmix32(uint32_t x);
uint32_t zvnrmurmur32(const void* key, int32_t length, uint32_t seed);
uint64_t zvnrmurmur64(const uint64_t* words, int32_t count, uint64_t seed);
void zvnrmurmur128(const uint64_t* words, int32_t count, uint64_t seed, uint64_t out[2]);
double zvnrranmcg(uint32_t* state);
double zvnrranmcgnorm(uint32_t* state);
uint64_t zvnrlehmer(uint64_t* slot);

// Settings and messages.
int64_t zvnrtget(const char16_t* name, int64_t nameLength, char16_t* buffer, int64_t capacity);
int64_t zvnrlget(const char16_t* name, int64_t nameLength, int64_t fallback);
double zvnrdget(const char16_t* name, int64_t nameLength, double fallback);
int32_t zvnrlimit(const char16_t* name, int64_t nameLength, int64_t fallback);
// Keyword list: (const char16_t* keyword, int value) pairs ended by a null keyword.
int32_t zvnrlook(const char16_t* name, int64_t nameLength, int32_t fallback, ...);
int64_t zvnrparseint(const char16_t* text);
uint32_t zvnrmsg(int32_t level, uint32_t number, ...);

// Quasi-random sequences.
inline constexpr int32_t kZvnrSobolMaxDim = 21200;
inline constexpr int kZvnrSobolBits = 30;

struct ZvnrSobolEntry {  // one coordinate's primitive polynomial and initial numbers
  int32_t degree;
  uint32_t coefficients;
  uint32_t m[18];
};
static_assert(sizeof(ZvnrSobolEntry) == 80, "80-byte direction-number entries");
extern const ZvnrSobolEntry kZvnrSobolTable[kZvnrSobolMaxDim];

struct ZvnrSobol {
  int32_t dimension;
  double scale;
  uint32_t counter;
  uint32_t point[kZvnrSobolMaxDim];
  uint32_t* bitRows[kZvnrSobolBits];
  uint32_t* block;
};

struct ZvnrFaure {
  uint32_t digits;
  int32_t dimension;
  uint32_t* work;
  uint32_t* counter;
  uint32_t* pascal;
  double* powers;
  uint32_t offset;
  uint32_t base;
};

ZvnrSobol* zvnrsobolnew(int32_t dimension, ZvPool* pool, uint32_t start);
int32_t zvnrsobolnext(double* out, ZvnrSobol* state);
ZvnrFaure* zvnrfaurenew(int32_t dimension, ZvPool* pool, uint32_t start);
int32_t zvnrfaurenext(double* out, ZvnrFaure* state);

}  // namespace omb
