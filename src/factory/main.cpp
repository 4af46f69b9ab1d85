// idplate-factory: the factory station. Gives every board a serial number
// and MAC addresses no other board has, from a ledger shared by the
// stations, writes the board's image, reads it back with idplate's reader,
// and records the board.
//
// The program is its commands: each is a run of its own (cli/<name>.cpp),
// its options, then its steps in order, each failure's message and exit
// status beside the step (0 done, 1 failed, 2 refused).
#include "cli.h"
#include "cli/command.h"
#include "cli/commands.h"
#include "text.h"

#include <string>
#include <vector>

namespace {

// The commands, in the order the program's usage lists them.
constexpr const Command* kCommands[] = {
    &kInitCommand,   &kAddPoolCommand, &kProgramCommand, &kStationCommand,
    &kReworkCommand, &kVoidCommand,    &kListCommand,    &kPoolsCommand,
    &kLabelCommand,  &kOutboxCommand,  &kDeliverCommand,
};

} // namespace

int main(int argc, char** argv)
{
    const std::string usage = programUsage(kCommands);
    // The command comes first; "idplate-factory -h" and no command at all
    // show the commands.
    const std::vector<std::string> rest = parseCommandLine(argc, argv, {}, usage);
    if (rest.empty())
        dieWithUsage("Error: missing command", usage);
    // The command's own arguments start at the command's name.
    const int first = argc - static_cast<int>(rest.size());
    for (const Command* command : kCommands)
        if (command->name == rest[0])
            return command->run(*command, argc - first, argv + first);
    dieWithUsage("Error: unknown command " + quote(rest[0]), usage);
}
