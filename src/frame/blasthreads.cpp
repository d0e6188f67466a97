// The BLAS library's own threads.  The library divides its work among its
// own part threads; a threaded BLAS underneath would start a second team of
// workers on every call, which then spin (yielding the processor in a loop)
// for a while after each call, taking cores from the part threads, and
// would share cores with them while they run.  Every BLAS call of the
// library therefore runs on the thread that makes it.
#include "frame/frame.h"

// Present when the BLAS is a threaded OpenBLAS build; weak, so that any
// other BLAS links without it.
extern "C" void openblas_set_num_threads(int) __attribute__((weak));

namespace omb {

void ombblasonthecaller() {
  if (openblas_set_num_threads != nullptr) openblas_set_num_threads(1);
}

}  // namespace omb
