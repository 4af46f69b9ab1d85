// A board's label file: its name from the station's pattern, and the file
// written beside the board, in the form its name asks for, with a
// target's checks.
#pragma once

#include "board/target.h"
#include "error.h"
#include "label/label.h"

#include <optional>
#include <string>
#include <vector>

// Writes the label file at path, in the form its name asks for, with the
// checks writeBesideBoard makes: never a file of keep, the station's
// standard streams or the board's target (when not null).
std::optional<Error> writeLabel(const std::string& path, const LabelContent& content,
                                const std::vector<KeptFile>& keep, const Target* target);

// The label file for serial: pattern with every "{serial}" replaced.
std::string labelPath(const std::string& pattern, const std::string& serial);
