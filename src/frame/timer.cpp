// Run timers over the timer sibling's clock.  Totals change by atomic
// addition only, so threads may stop one timer concurrently.
#include "frame/frame.h"

#include <atomic>

namespace omb {

void ombtimerinit(ZvTimerService* clock, OmbTimer* timer) {
  timer->clock = clock;
  timer->seconds = 0;
  timer->secondstag = kOmbTimerTag;
  timer->microseconds = 0;
  timer->microtag = kOmbTimerTag;
}

void ombtimerstart(OmbTimer* timer, ZvTimeRecord* start) {
  ZvTimeRecord now{};
  if (timer->clock != nullptr) zvtimernow(timer->clock, &now);
  *start = now;
}

int64_t ombtimerstop(OmbTimer* timer, const ZvTimeRecord* start) {
  ZvTimeRecord now{};
  if (timer->clock != nullptr) zvtimernow(timer->clock, &now);
  // Each difference may be negative (the microseconds wrap at a second);
  // the two totals together stay exact.
  ombatomicadd(&timer->seconds, now.seconds - start->seconds);
  return ombatomicadd(&timer->microseconds, now.microseconds - start->microseconds);
}

void ombtimertally(OmbTimer* timer, const ZvTimeRecord* start, ZvTimeRecord* tally) {
  ZvTimeRecord now{};
  if (timer->clock != nullptr) zvtimernow(timer->clock, &now);
  tally->seconds += now.seconds - start->seconds;
  tally->microseconds += now.microseconds - start->microseconds;
}

void ombtimerpost(OmbTimer* timer, ZvTimeRecord* tally) {
  if (tally->seconds != 0) ombatomicadd(&timer->seconds, tally->seconds);
  if (tally->microseconds != 0) ombatomicadd(&timer->microseconds, tally->microseconds);
  tally->seconds = 0;
  tally->microseconds = 0;
}

double ombtimersecs(const OmbTimer* timer) {
  // Both totals are read whole (64-bit): a microseconds total past 2^31
  // (about 36 minutes of fractions) stays right.
  const int64_t seconds = std::atomic_ref<int64_t>(const_cast<int64_t&>(timer->seconds)).load();
  const int64_t micro = std::atomic_ref<int64_t>(const_cast<int64_t&>(timer->microseconds)).load();
  return static_cast<double>(seconds) + static_cast<double>(micro) * 1e-6;
}

}  // namespace omb
