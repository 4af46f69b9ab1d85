// idplate-macs: gives the board's network interfaces their factory MAC
// addresses, as the image maps them in /etc/idplate/interfaces, from the
// document idplate published at boot in /run/idplate/board.json.
//
// It runs at two moments. Once the document is published, for every mapped
// interface there is (idplate-macs.service); an interface that is not there
// yet is no error, as it gets its address when it appears: udev runs
// idplate-macs -ifindex N for every network interface the kernel adds,
// while it still holds the event, so that network configuration never sees
// the interface with another address.
#include "cli.h"
#include "eeprom.h"
#include "fileio.h"
#include "macmap.h"
#include "netif.h"
#include "text.h"

#include <limits>
#include <unistd.h>

namespace {

struct Options {
    std::string board = "/run/idplate/board.json";
    std::string interfaces = "/etc/idplate/interfaces";
    unsigned ifindex = 0; // 0: every mapped interface
};

void printUsage()
{
    static constexpr char usage[] =
        "Usage: idplate-macs [flags]\n\n"
        "Gives network interfaces the factory MAC addresses of the board, as published\n"
        "by idplate at boot.\n\n"
        "Mapping file: one \"INTERFACE KEY\" line per interface, KEY one of mac0 to mac3;\n"
        "'#' starts a comment. Without the file nothing is set.\n\n"
        "Flags:\n"
        "  -board string\n"
        "    \tBoard document (default \"/run/idplate/board.json\")\n"
        "  -ifindex N\n"
        "    \tOnly the interface with this kernel index, as udev adds it; nothing to\n"
        "    \tdo while the document is not published yet\n"
        "  -interfaces string\n"
        "    \tMapping file (default \"/etc/idplate/interfaces\")\n";
    writeAll(STDERR_FILENO, {usage, sizeof usage - 1});
}

Options parseOptions(int argc, const char* const* argv)
{
    Options options;
    std::string ifindex;
    const FlagSpec flags[] = {
        {"board", &options.board}, {"ifindex", &ifindex}, {"interfaces", &options.interfaces}};
    const std::vector<std::string> positional = parseCommandLine(argc, argv, flags, printUsage);
    if (!positional.empty())
        refusePositional(positional, printUsage);
    if (!ifindex.empty())
        options.ifindex = numberFlag("ifindex", ifindex, 1, std::numeric_limits<unsigned>::max(),
                                     "not an interface index", printUsage);
    return options;
}

// Both files are a few hundred bytes.
constexpr std::size_t kMaxFileSize = 1 << 20;

} // namespace

int main(int argc, char** argv)
{
    const Options options = parseOptions(argc, argv);

    // No mapping: this image wants no address set, whatever the board.
    auto mapping = readSmallFile(options.interfaces, kMaxFileSize);
    if (!mapping && mapping.error().notExist())
        return 0;
    if (!mapping)
        dieError(2, mapping.error());
    auto lines = parseInterfaces(mapping.value(), options.interfaces);
    if (!lines)
        dieError(2, lines.error());

    // An interface the kernel has just added: only its line applies, and
    // only once the document is there; until then the run that follows
    // the publication sets it.
    if (options.ifindex != 0) {
        auto name = interfaceName(options.ifindex);
        if (!name)
            dieError(1, name.error().wrap("interface index " + std::to_string(options.ifindex)));
        std::erase_if(lines.value(),
                      [&](const InterfaceMAC& line) { return line.interface != name.value(); });
    }
    if (lines.value().empty())
        return 0;

    auto document = readSmallFile(options.board, kMaxFileSize);
    if (!document && document.error().notExist() && options.ifindex != 0)
        return 0;
    if (!document)
        dieError(1, document.error());
    auto board = parseBoardDocument(document.value());
    if (!board)
        dieError(1, board.error().wrap(options.board));
    // A key the board lacks is the mapping's fault: the same image would
    // be wrong on every board of this variant.
    if (auto err = checkKeys(lines.value(), board.value(), options.interfaces))
        dieError(2, *err);

    // One interface that is missing or refuses its address must not cost
    // the others theirs. One that is not there yet gets its address from
    // udev's run when it appears.
    int status = 0;
    for (const InterfaceMAC& line : lines.value()) {
        const auto& mac = *board.value().macs[line.key];
        const std::string what =
            line.interface + " (" + macKeyName(line.key) + " " + fmtMAC(mac) + ")";
        if (auto err = setHardwareAddress(line.interface, mac)) {
            if (err->code() == ENODEV && options.ifindex == 0) {
                writeAll(STDERR_FILENO, what + ": not present yet; set when it appears\n");
                continue;
            }
            writeAll(STDERR_FILENO, "Error: " + what + ": " + err->message() + "\n");
            status = 1;
        }
    }
    return status;
}
