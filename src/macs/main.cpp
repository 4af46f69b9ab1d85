// idplate-macs: gives the board's network interfaces their factory MAC
// addresses, as the image maps them in /etc/idplate/interfaces, from the
// document idplate published at boot in /run/idplate/board.json.
#include "cli.h"
#include "eeprom.h"
#include "fileio.h"
#include "macmap.h"
#include "netif.h"

#include <unistd.h>

namespace {

struct Options {
    std::string board = "/run/idplate/board.json";
    std::string interfaces = "/etc/idplate/interfaces";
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
        "  -interfaces string\n"
        "    \tMapping file (default \"/etc/idplate/interfaces\")\n";
    writeAll(STDERR_FILENO, {usage, sizeof usage - 1});
}

Options parseOptions(int argc, const char* const* argv)
{
    Options options;
    const FlagSpec flags[] = {{"board", &options.board}, {"interfaces", &options.interfaces}};
    const std::vector<std::string> positional = parseCommandLine(argc, argv, flags, printUsage);
    if (!positional.empty())
        refusePositional(positional, printUsage);
    return options;
}

// Both files are a few hundred bytes; anything much longer is not one of
// them, and is not read into memory whole.
constexpr std::size_t kMaxFileSize = 1 << 20;

Result<std::string> readFile(const std::string& path)
{
    auto file = File::openRead(path);
    if (!file)
        return file.error();
    auto data = file.value().readAtMost(kMaxFileSize);
    if (data && data.value().size() > kMaxFileSize)
        return Error("read " + path + ": longer than " + std::to_string(kMaxFileSize) + " bytes");
    return data;
}

} // namespace

int main(int argc, char** argv)
{
    const Options options = parseOptions(argc, argv);

    // No mapping: this image wants no address set, whatever the board.
    auto mapping = readFile(options.interfaces);
    if (!mapping && mapping.error().notExist())
        return 0;
    if (!mapping)
        dieError(2, mapping.error());
    auto lines = parseInterfaces(mapping.value(), options.interfaces);
    if (!lines)
        dieError(2, lines.error());
    if (lines.value().empty())
        return 0;

    auto document = readFile(options.board);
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
    // the others theirs.
    int status = 0;
    for (const InterfaceMAC& line : lines.value()) {
        const auto& mac = *board.value().macs[line.key];
        if (auto err = setHardwareAddress(line.interface, mac)) {
            writeAll(STDERR_FILENO, "Error: " + line.interface + " (" + macKeyName(line.key) + " " +
                                        fmtMAC(mac) + "): " + err->message() + "\n");
            status = 1;
        }
    }
    return status;
}
