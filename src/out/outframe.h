// The frame's run services that the output layer calls, declared with the
// frame's exact signatures (the frame header carries reduced forms of the
// model records, which the full ones in omb_model.h replace here).
#pragma once

#include <cstdarg>
#include <cstdint>

#include "frame/modelsvc.h"
#include "zvhost.h"

namespace omb {

ZvStatus ombmsgtext(ZvMessages* msgs, uint32_t number, char16_t* buf, int64_t cap, int64_t* outlen, ...);
ZvStatus ombformatloc(ZvLocale* locale, const char16_t* fmt, int64_t len, char16_t* buf, int64_t cap,
                      int64_t* outlen, ...);
ZvStatus ombvformatloc(ZvLocale* locale, const char16_t* fmt, int64_t len, char16_t* buf, int64_t cap,
                       int64_t* outlen, va_list ap);
ZvStatus ombmsgtextloc(ZvLocale* locale, uint32_t number, char16_t* buf, int64_t cap, int64_t* outlen, ...);
ZvStatus ombvmsgtextloc(ZvLocale* locale, uint32_t number, char16_t* buf, int64_t cap, int64_t* outlen,
                        va_list ap);
int64_t ombwcslen(const char16_t* text);
int64_t ombstrlen(const char* text);
int ombwcompare(const char16_t* a, const char16_t* b, int64_t n);

namespace outfr {

// Words of the instance the output layer reads.
inline constexpr int kInstTreeSibling = 3;
inline constexpr int kInstTableSibling = 11;
inline constexpr int kInstLocale = 14;

inline void* instword(const OmbModel* model, int k) {
  return model->instance != nullptr ? static_cast<void**>(model->instance)[k] : nullptr;
}
inline ZvLocale* locale(const OmbModel* model) { return static_cast<ZvLocale*>(instword(model, kInstLocale)); }

// Zero-filled block of the model's pool; null (reported by the pool
// allocator) when none can be had.
inline void* alloc(OmbModel* model, uint64_t bytes) {
  return model->pool != nullptr ? ombpoolalloc(static_cast<ZvPool*>(model->pool), bytes, model) : nullptr;
}

}  // namespace outfr
}  // namespace omb
