// The mark of a library routine that the host's own code (the model-program
// compiler, the host runtime) calls by name.  Everything else of
// libombrix.so is hidden; the marked routines are exported beside its four
// entry points, and the ombrix program links the library for them, so that
// the program and the library run one copy of each routine and of the state
// behind it (the floating-point raiser and its holds).  A routine the host
// starts to call must be marked here too: the program's link fails until it
// is.  Tests that link the static archive see no difference.
#pragma once

#define OMB_HOSTCALL __attribute__((visibility("default")))
