// Missing values inside dla/: the frame's bit-pattern test (top 16 bits all
// ones) and its standard missing value.
#pragma once

#include "frame/frame.h"
