// The headers nearly every test file includes, compiled once for all test
// programs (see omb_test in cmake/ombrix.cmake): the test framework alone is
// a third of a test file's compile time.  Only headers from outside the
// project belong here, so that a change to the project's own headers never
// rebuilds it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>
