// idplate-node: waits for the EEPROM node that idplate reads, as
// /etc/idplate/config.json names it, to appear. idplate.service runs it
// before publishing: at boot the node appears once the I2C controller's
// driver and at24 have bound their devices, which udev's replay of the
// boot's device events does at some moment; this waits for exactly that
// node, woken by the kernel's device events, instead of for every event of
// the boot. Status 0 once the node is there, 1 when it has not appeared
// in time (the unit is skipped; the udev rule starts it again when an
// EEPROM appears).
//
// A configuration that names no node is idplate's to report: status 0,
// so that idplate runs and says what is wrong.
#include "cli.h"
#include "config.h"
#include "fileio.h"
#include "text.h"
#include "uevents.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

void printUsage()
{
    static constexpr char usage[] =
        "Usage: idplate-node [flags]\n\n"
        "Waits until the EEPROM node named by /etc/idplate/config.json exists.\n"
        "Status 0 once it does (or when the configuration names no node), 1 when it\n"
        "has not appeared in time.\n\n"
        "Flags:\n"
        "  -wait seconds\n"
        "    \tHow long to wait for the node (default \"0\": look once)\n";
    writeAll(STDERR_FILENO, {usage, sizeof usage - 1});
}

// A day: a boot waits for its EEPROM for seconds, not for ever.
constexpr unsigned kMaxWait = 86400;

unsigned parseOptions(int argc, const char* const* argv)
{
    std::string wait;
    const FlagSpec flags[] = {{"wait", &wait}};
    const std::vector<std::string> positional = parseCommandLine(argc, argv, flags, printUsage);
    if (!positional.empty())
        refusePositional(positional, printUsage);
    if (wait.empty())
        return 0;
    return numberFlag("wait", wait, 0, kMaxWait, "not a number of seconds", printUsage);
}

// The node, or nothing when the configuration names none.
std::optional<std::string> configuredNode()
{
    auto config = loadConfig(kConfigPath);
    if (!config || validateConfig(config.value()))
        return std::nullopt;
    auto path = sysfsEEPROMPath(config.value());
    if (!path)
        return std::nullopt;
    return path.value();
}

bool present(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    const unsigned seconds = parseOptions(argc, argv);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);

    const std::optional<std::string> node = configuredNode();
    if (!node)
        return 0;
    // Subscribed before the first look, so that no event falls between
    // that look and the wait.
    auto events = DeviceEvents::open();
    while (!present(*node)) {
        if (seconds == 0)
            die(1, *node + ": not present\n");
        if (!events)
            die(0, "Error: cannot wait for " + *node + ": " + events.error().message() + "\n");
        if (!events.value().waitUntil(deadline)) {
            // The event that made it appear may have come with the
            // deadline.
            if (present(*node))
                break;
            die(1, *node + ": not present after " + std::to_string(seconds) + " s\n");
        }
    }
    return 0;
}
