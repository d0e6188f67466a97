// The standard headers most of the library's files include, compiled once for
// all components (see omb_component in cmake/ombrix.cmake): parsing them was
// most of a library file's compile time.  Only standard headers belong here, so
// that a change to the library's own headers never rebuilds it.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>
