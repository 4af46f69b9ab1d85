// The command line of idplate and its run sequence.
#pragma once

#include <string>

// Writes the usage text to standard error.
void printUsage();

// Parses the arguments after the program name and returns the value of
// -sysfs-path (empty when not given). A help request ends the process with
// status 0, an option error or positional arguments with status 2.
std::string parseOptions(int argc, const char* const* argv);
