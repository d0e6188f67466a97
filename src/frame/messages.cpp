// Numbered messages and formatted text through the host, and the conversion
// of UTF-16 text to the model's 8-bit text.
#include "frame/frame.h"

#include <algorithm>

namespace omb {

ZvStatus ombmsg(ZvMessages* msgs, int32_t level, uint32_t number, ...) {
  if (msgs == nullptr) return kZvNoTask;
  va_list ap;
  va_start(ap, number);
  const ZvStatus status = zvvmsgissue(msgs, level, number, ap);
  va_end(ap);
  return status;
}

ZvStatus ombmsgprint(ZvMessages* msgs, int32_t level, const char16_t* text, int64_t len, ...) {
  if (msgs == nullptr) return kZvNoTask;
  va_list ap;
  va_start(ap, len);
  const ZvStatus status = zvvmsgwrite(msgs, level, text, len, ap);
  va_end(ap);
  return status;
}

ZvStatus ombmsgtext(ZvMessages* msgs, uint32_t number, char16_t* buf, int64_t cap, int64_t* outlen, ...) {
  if (msgs == nullptr) return kZvNoTask;
  va_list ap;
  va_start(ap, outlen);
  const ZvStatus status = zvvmsgtext(msgs, number, buf, cap, outlen, ap);
  va_end(ap);
  return status;
}

ZvStatus ombmsgformat(ZvMessages* msgs, const char16_t* fmt, int64_t len, char16_t* buf, int64_t cap,
                      int64_t* outlen, ...) {
  if (msgs == nullptr) return kZvNoTask;
  va_list ap;
  va_start(ap, outlen);
  const ZvStatus status = zvvmsgformat(msgs, fmt, len, buf, cap, outlen, ap);
  va_end(ap);
  return status;
}

namespace {
// The host table that formats under a locale: the one the locale leads to,
// else the global one.
ZvHost* locale_host(const ZvLocale* locale) {
  if (locale != nullptr && locale->env != nullptr && locale->env->host != nullptr) return zvlocalehost(locale);
  return ombhost();
}
}  // namespace

ZvStatus ombvformatloc(ZvLocale* locale, const char16_t* fmt, int64_t len, char16_t* buf, int64_t cap,
                       int64_t* outlen, va_list ap) {
  ZvHost* host = locale_host(locale);
  if (host == nullptr) return kZvNoTask;
  const ZvFormatContext context{locale, 0};
  return zvvhostformat(host, &context, fmt, len, buf, cap, outlen, ap);
}

ZvStatus ombformatloc(ZvLocale* locale, const char16_t* fmt, int64_t len, char16_t* buf, int64_t cap,
                      int64_t* outlen, ...) {
  va_list ap;
  va_start(ap, outlen);
  const ZvStatus status = ombvformatloc(locale, fmt, len, buf, cap, outlen, ap);
  va_end(ap);
  return status;
}

ZvStatus ombvmsgtextloc(ZvLocale* locale, uint32_t number, char16_t* buf, int64_t cap, int64_t* outlen,
                        va_list ap) {
  if (locale == nullptr) {
    ZvHost* global = ombhost();
    if (global == nullptr) return kZvNoTask;
    // With a default-context word that holds no locale there is no context.
    if (global->defaultcontext != nullptr) {
      locale = *global->defaultcontext;
      if (locale == nullptr) return kZvNoTask;
    }
  }
  ZvHost* host = locale_host(locale);
  if (host == nullptr) return kZvNoTask;
  const ZvFormatContext context{locale, 0};
  return zvvhostmsgtext(host, &context, number, buf, cap, outlen, ap);
}

ZvStatus ombmsgtextloc(ZvLocale* locale, uint32_t number, char16_t* buf, int64_t cap, int64_t* outlen, ...) {
  va_list ap;
  va_start(ap, outlen);
  const ZvStatus status = ombvmsgtextloc(locale, number, buf, cap, outlen, ap);
  va_end(ap);
  return status;
}

char* ombnarrow(OmbModel* model, const char16_t* text, int64_t n) {
  if (n < 0) n = 0;
  auto* narrow = static_cast<char*>(omballoc(static_cast<uint64_t>(n) + 1, model));
  if (narrow == nullptr || n == 0) return narrow;
  ZvTranscoder* transcoder = model->instance != nullptr ? model->instance->transcoder : nullptr;
  if (transcoder == nullptr) return narrow;
  // The last of the n+1 bytes is kept for the terminator, so the text always
  // ends; the transcoder stops at its capacity without splitting a character.
  int64_t written = 0;
  zvtranscode(transcoder, text, 2 * n, narrow, n, &written);
  return narrow;
}

namespace {

// Converts the first `chars` UTF-16 units of wide into buf through the
// instance's transcoder; the bytes written.
int64_t narrow_into(OmbModel* model, const char16_t* wide, int64_t chars, char* buf, int64_t cap) {
  ZvTranscoder* transcoder =
      model != nullptr && model->instance != nullptr ? model->instance->transcoder : nullptr;
  if (transcoder == nullptr || buf == nullptr || cap <= 0 || chars <= 0) return 0;
  int64_t written = 0;
  if (zvtranscode(transcoder, wide, 2 * chars, buf, cap, &written) != kZvOk) return 0;
  return std::clamp<int64_t>(written, 0, cap);
}

ZvLocale* model_locale(OmbModel* model) {
  return model != nullptr && model->instance != nullptr ? model->instance->locale : nullptr;
}

}  // namespace

int64_t ombformat8(OmbModel* model, char* buf, int64_t cap, const char16_t* fmt, ...) {
  char16_t wide[kOmbFormatChars];
  int64_t chars = 0;
  va_list ap;
  va_start(ap, fmt);
  const ZvStatus status = ombvformatloc(model_locale(model), fmt, 0, wide, kOmbFormatChars, &chars, ap);
  va_end(ap);
  if (status != kZvOk) return 0;
  // The out length is what the whole text needs; convert only what the
  // frame buffer holds.
  return narrow_into(model, wide, std::clamp<int64_t>(chars, 0, kOmbFormatChars), buf, cap);
}

int64_t ombmsgformat8(OmbModel* model, char* buf, int64_t cap, uint32_t number, ...) {
  char16_t wide[kOmbFormatChars];
  int64_t chars = 0;
  va_list ap;
  va_start(ap, number);
  const ZvStatus status = ombvmsgtextloc(model_locale(model), number, wide, kOmbFormatChars, &chars, ap);
  va_end(ap);
  if (status != kZvOk) return 0;
  return narrow_into(model, wide, std::clamp<int64_t>(chars, 0, kOmbFormatChars), buf, cap);
}

}  // namespace omb
