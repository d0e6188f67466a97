// The options of the FIT and SOLVE statements (planoptions.cpp): each
// keyword a statement knows, the modes it serves and how it fills the option
// records; with the option-value readers and record writers the planner
// (plan.cpp) shares with them.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "frontend.h"
#include "kelpix.h"
#include "omb_options.h"

namespace ombfront {
namespace planopt {

using kelpix::ProcItem;
using kelpix::ProcOption;
using kelpix::ProcStmt;

inline constexpr uint8_t kFit = 1;
inline constexpr uint8_t kSolve = 2;
inline constexpr uint8_t kBoth = kFit | kSolve;

// Why an option value was refused; empty when it was taken.
using Apply = std::function<std::string(RunPlan&, const ProcOption&)>;

struct OptionDef {
  const char* name;
  uint8_t modes;
  Apply apply;
};

// The value readers: each returns why a value was refused, empty when taken.
std::string bare(const ProcOption& o);
// The items of a value: the group's members, or the single item.
std::vector<ProcItem> valueitems(const ProcOption& o);
std::string number(const ProcOption& o, double* out);
std::string integer(const ProcOption& o, int64_t lo, int64_t hi, int64_t* out);
std::string word(const ProcOption& o, std::string* out);

template <class T>
void put(void* record, size_t offset, T value) {
  std::memcpy(static_cast<char*>(record) + offset, &value, sizeof value);
}

// Fields of the optimization service's settings block in the method options.
inline constexpr size_t kVexoAlgorithm = 32;  // i32: 10 interior point, 11 active set, -1 the service's default
inline constexpr size_t kVexoMaxIter = 52;    // i32: the service's iteration limit
inline constexpr int32_t kVexoActiveSet = 11;
inline constexpr int32_t kVexoSubjectIter = 3000;
template <class T>
void setvexo(omb::OmbMethodOptions& m, size_t at, T value) {
  std::memcpy(m.vexosettings + at, &value, sizeof value);
}

// Every option of the statements, in keyword order of the table.
const std::vector<OptionDef>& optiondefs();
// A function of the language: a builtin, or a lag or difference of any
// order (LAG, LAG2, ZLAG3, DIF4, ...).
bool functionname(const std::string& name);
// The two- and three-stage methods: their instruments are named by the
// program.
bool instrumentalmethod(const std::string& name);
// The option `name` of a statement of `mode` (1 FIT, 2 SOLVE), or null.
const OptionDef* findoption(uint32_t mode, std::string_view name);

}  // namespace planopt
}  // namespace ombfront
