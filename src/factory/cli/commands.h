// The commands of idplate-factory, one file each (cli/<name>.cpp): its
// flags, its run, its statuses.
#pragma once

#include "cli/command.h"

extern const Command kInitCommand;
extern const Command kAddPoolCommand;
extern const Command kProgramCommand;
extern const Command kStationCommand;
extern const Command kReworkCommand;
extern const Command kVoidCommand;
extern const Command kListCommand;
extern const Command kPoolsCommand;
extern const Command kLabelCommand;
extern const Command kOutboxCommand;
extern const Command kDeliverCommand;
