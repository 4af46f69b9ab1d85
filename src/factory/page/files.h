// The files of the station's page (src/factory/page/assets), built into the
// program: a factory network has no internet, and a station is one file to
// install.
#pragma once

#include <string_view>

// The file of that name, as it was in the source tree; empty for a name
// that is none of them.
std::string_view pageFile(std::string_view name);
