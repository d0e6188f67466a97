// The copula simulator of the copula-simulation service (sibling method 16
// makes one per simulation job), the parameter block the library hands it,
// and the request through which it pulls random inputs back from the job.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zvhost.h"

namespace omb {

// A request of the simulator: `count` values wanted in `output`, at the
// places a generator stream keeps them.
struct ZvCopulaRequest {
  uint8_t pad0[96];
  int64_t count;   // 96
  double* output;  // 104
};
static_assert(offsetof(ZvCopulaRequest, count) == 96);
static_assert(offsetof(ZvCopulaRequest, output) == 104);

// The parameter block: the library's SimCopula record from byte 8 on (the
// simulator receives the address of byte 8).  Offsets below are those of
// the whole record.
struct SimCopula {
  void* simulator;          // 0: the job's ZvCopulaSim
  const char* kindname;     // 8: the error-kind text ("CLAYTON", "GUMBEL", "FRANK")
  uint64_t kindlength;      // 16
  uint64_t zero24;          // 24
  double singulartol;       // 32
  double missing;           // 40
  double theta;             // 48
  uint64_t one56;           // 56
  int32_t dimension;        // 64: components of the vector
  int32_t seed;             // 68: refreshed before every simulation
  double* vector;           // 72: d independent uniforms in, d dependent uniforms out
  uint64_t unused80;        // 80
  int32_t kind;             // 88: 2 Clayton, 3 Gumbel, 4 Frank
  int32_t count92;          // 92: 2 (3 Gumbel)
  ZvMessages* messages;     // 96
  int32_t streamcount;      // 104: Gumbel: 2
  int32_t unused108;        // 108
  void** streams;           // 112: Gumbel: its two auxiliary streams
  void** requesters;        // 120: Gumbel: the two registered requests
};
static_assert(sizeof(SimCopula) == 128);
static_assert(offsetof(SimCopula, theta) == 48);
static_assert(offsetof(SimCopula, dimension) == 64);
static_assert(offsetof(SimCopula, seed) == 68);
static_assert(offsetof(SimCopula, vector) == 72);
static_assert(offsetof(SimCopula, kind) == 88);
static_assert(offsetof(SimCopula, messages) == 96);
static_assert(offsetof(SimCopula, streams) == 112);
static_assert(offsetof(SimCopula, requesters) == 120);

inline constexpr int32_t kCopulaClayton = 2;
inline constexpr int32_t kCopulaGumbel = 3;
inline constexpr int32_t kCopulaFrank = 4;

struct ZvCopulaSim;
// The callback the library installs: (request, two ignored words, the job
// the simulator was made for).
using ZvCopulaPull = void (*)(ZvCopulaRequest* request, void* unused1, void* unused2, void* job);
// simulate(object, &record byte 8) -> 0 when the vector holds the dependent
// uniforms.
using ZvCopulaSimulate = int32_t (*)(ZvCopulaSim* sim, void* params);

// The simulator object: word 2 releases it, word 8 holds the library's
// callback, word 9 simulates.
struct ZvCopulaSim {
  void* head[2];                   // 0, 1
  int64_t (*release)(ZvCopulaSim*);  // 2
  void* context;                   // 3: the job, handed back to the callback
  uint64_t state;                  // 4: the simulator's own generator
  int32_t lastseed;                // 5: the seed the state was started from
  int32_t seeded;
  void* w6[2];                     // 6, 7
  ZvCopulaPull pull;               // 8
  ZvCopulaSimulate simulate;       // 9
};
static_assert(offsetof(ZvCopulaSim, release) == 16);
static_assert(offsetof(ZvCopulaSim, pull) == 64);
static_assert(offsetof(ZvCopulaSim, simulate) == 72);

// The copula-simulation sibling `zvsorv`: method 16 makes a simulator for a
// job: (service, the job, the run's messages) -> the simulator, or null.
inline constexpr int32_t kCopulaServiceCreate = 16;
struct ZvCopulaService {
  ZvObjectHead head;                                                     // 0, 1
  ZvStatus (*release)(ZvCopulaService*);                                 // 2
  void* w3[13];                                                          // 3..15
  ZvCopulaSim* (*create)(ZvCopulaService*, void* job, ZvMessages* msgs);  // 16
};
static_assert(offsetof(ZvCopulaService, release) == 16);
static_assert(offsetof(ZvCopulaService, create) == 8 * kCopulaServiceCreate);

}  // namespace omb
