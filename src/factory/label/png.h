// A label's PNG, written by the label code itself from the dots cairo drew.
#pragma once

#include "error.h"

#include <string>

// The PNG of the dots cairo drew (its RGB24 surface: data, width, height
// and stride in bytes), in 8-bit grey, said to print at 12 dots per mm.
Result<std::string> encodePNG(const unsigned char* data, int width, int height, int stride);
