// Typed access to the compiled program's symbol services: value addresses,
// look-ups, numbered temporaries, constants, labels, type letters and lists.
#include <cstring>

#include "opt/opt.h"

namespace omb {

namespace {

// Names longer than the program's 16-bit length word are refused.
bool usable(std::string_view name) { return !name.empty() && name.size() <= 0xFFFF; }

}  // namespace

// Null here covers a missing program, a missing service and whatever null the service itself
// returns; valueaddress stops on it before asking for an address.
void* OptProgram::valuecontext() const {
  if (prog_ == nullptr || prog_->instance == nullptr) return nullptr;
  return prog_->instance(prog_, 0);
}

// A null instance stands for the default context, which is asked for again on each such call, so a
// caller reading many values can fetch valuecontext once and pass it in.
double* OptProgram::valueaddress(ZvSymbol* sym, void* instance) const {
  if (prog_ == nullptr || sym == nullptr || prog_->address == nullptr) return nullptr;
  if (instance == nullptr) instance = valuecontext();
  if (instance == nullptr) return nullptr;
  return prog_->address(prog_, sym, instance, 0);
}

bool OptProgram::readvalue(ZvSymbol* sym, double* out) const {
  double* a = valueaddress(sym);
  // On failure the caller's variable keeps its previous content, so the return value has to be
  // tested before it is used.
  if (a == nullptr || out == nullptr) return false;
  *out = *a;
  return true;
}

bool OptProgram::storevalue(ZvSymbol* sym, double value) const {
  double* a = valueaddress(sym);
  if (a == nullptr) return false;
  *a = value;
  return true;
}

ZvSymbol* OptProgram::find(std::string_view name) const {
  if (prog_ == nullptr || prog_->find == nullptr || !usable(name)) return nullptr;
  // The length travels with the pointer because a string_view need not end in a NUL.
  return prog_->find(prog_, name.data(), static_cast<int64_t>(name.size()), 0);
}

ZvSymbol* OptProgram::symbol(std::string_view name) const {
  if (prog_ == nullptr || prog_->create == nullptr || !usable(name)) return nullptr;
  return prog_->create(prog_, name.data(), static_cast<int64_t>(name.size()), kSymNumeric, kSymTemporary);
}

int32_t OptProgram::tempname(char* buf, std::string_view prefix, int64_t number, int32_t digits) const {
  if (buf == nullptr) return -1;
  buf[0] = '\0';
  // The buffer was emptied just above, so a refusal here or after the service call returns -1 with
  // an empty string in a non-null buf.
  if (prog_ == nullptr || prog_->numberedname == nullptr || prefix.size() > kOptTempNameMax || number < 0) return -1;
  // The program writes at most kOptTempNameMax characters and the NUL; work in
  // a buffer of our own so that a misbehaving service cannot overrun the caller's.
  char local[64] = {};
  const int64_t len = prog_->numberedname(prog_, local, prefix.data(), static_cast<int64_t>(prefix.size()), number,
                                          digits < 1 ? 1 : digits);
  // The reported length must agree with the text: a reported 8 with a NUL after 3 characters is
  // refused. The copy below takes the NUL too, so buf needs kOptTempNameMax + 1 bytes.
  if (len <= 0 || len > kOptTempNameMax || std::strlen(local) != static_cast<size_t>(len)) return -1;
  std::memcpy(buf, local, static_cast<size_t>(len) + 1);
  return static_cast<int32_t>(len);
}

ZvSymbol* OptProgram::tempsymbol(std::string_view prefix, int64_t number, int32_t digits) const {
  char buf[kOptTempNameMax + 1];
  const int32_t len = tempname(buf, prefix, number, digits);
  if (len <= 0) return nullptr;
  return symbol(std::string_view(buf, static_cast<size_t>(len)));
}

bool OptProgram::label(ZvSymbol* sym, std::string_view text) const {
  if (prog_ == nullptr || sym == nullptr || prog_->label == nullptr) return false;
  // The service answers 0 for success, which becomes true here.
  return prog_->label(prog_, sym, text.data(), static_cast<int64_t>(text.size())) == 0;
}

ZvSymbol* OptProgram::constant(std::string_view name) const {
  ZvSymbol* s = find(name);
  return isliteral(s) ? s : nullptr;
}

ZvSymbol* OptProgram::makeconstant(std::string_view name, double value) const {
  if (prog_ == nullptr || prog_->constant == nullptr || !usable(name)) return nullptr;
  ZvSymbol* s = prog_->constant(prog_, name.data(), static_cast<int64_t>(name.size()), value);
  return isliteral(s) ? s : nullptr;
}

// An existing literal of this name is returned without comparing its value with the one asked for,
// so callers must use a name that stands for one value only.
ZvSymbol* OptProgram::constantfor(std::string_view name, double value) const {
  ZvSymbol* s = constant(name);
  return s != nullptr ? s : makeconstant(name, value);
}

char OptProgram::typeletter(ZvSymbol* sym) const {
  if (prog_ == nullptr || sym == nullptr || prog_->typeletter == nullptr) return 0;
  return static_cast<char>(prog_->typeletter(prog_, sym));
}

bool OptProgram::append(ZvSymList* list, ZvSymbol* sym) const {
  if (prog_ == nullptr || list == nullptr || sym == nullptr || prog_->append == nullptr) return false;
  const uint32_t before = list->count;
  prog_->append(prog_, list, sym);
  // The outcome is read from the list itself: with 3 items before, the count must now be 4 and
  // items[3] must be sym.
  return list->count == before + 1 && list->items != nullptr && list->items[before] == sym;
}

std::string_view OptProgram::name(const ZvSymbol* sym) {
  if (sym == nullptr || sym->name == nullptr) return {};
  // The view points at the symbol's own characters and copies nothing, so it must not outlive
  // them.
  return std::string_view(sym->name, sym->namelen);
}

void OptProgram::markparameter(ZvSymbol* sym, int32_t index) {
  if (sym == nullptr) return;
  sym->scratch12 = index;
  sym->flags[kOptParmFlagByte] |= kOptParmFlag;
}

bool OptProgram::isparameter(const ZvSymbol* sym) {
  return sym != nullptr && (sym->flags[kOptParmFlagByte] & kOptParmFlag) != 0;
}

// scratch12 counts as an index only under the flag set by markparameter; without the flag the
// answer is -1, whatever the field holds.
int32_t OptProgram::parameterindex(const ZvSymbol* sym) { return isparameter(sym) ? sym->scratch12 : -1; }

}  // namespace omb
