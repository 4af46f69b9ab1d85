// idplate-metrics: writes what one publication found out into a file for
// the textfile collector of Prometheus' node exporter. idplate-publish runs
// it after every run of idplate when the collector's directory exists: the
// board's identity as an info metric, and whether the read succeeded.
//
// The file is replaced in one rename, so the collector never reads half of
// it; its temporary name does not end in ".prom", which the collector skips.
#include "cli.h"
#include "exposition.h"
#include "fileio.h"
#include "text.h"

#include <unistd.h>

namespace {

struct Options {
    int status = 0;
    std::string board;  // empty: no board to describe
    std::string output; // the .prom file
};

void printUsage()
{
    static constexpr char usage[] =
        "Usage: idplate-metrics [flags] -status N -o FILE\n\n"
        "Writes the board's identity and the outcome of idplate's read of its EEPROM\n"
        "for the textfile collector of Prometheus' node exporter.\n\n"
        "Flags:\n"
        "  -board string\n"
        "    \tThe document idplate published, for idplate_board_info (none: no board)\n"
        "  -o string\n"
        "    \tThe file to write, replaced in one rename\n"
        "  -status N\n"
        "    \tidplate's exit status: idplate_read_success is 1 for 0, else 0\n";
    writeAll(STDERR_FILENO, {usage, sizeof usage - 1});
}

Options parseOptions(int argc, const char* const* argv)
{
    Options options;
    std::string status;
    const FlagSpec flags[] = {
        {"board", &options.board}, {"o", &options.output}, {"status", &status}};
    const std::vector<std::string> positional = parseCommandLine(argc, argv, flags, printUsage);
    if (!positional.empty())
        refusePositional(positional, printUsage);
    if (status.empty() || options.output.empty())
        dieWithUsage("flags -status and -o are required", printUsage);
    options.status =
        static_cast<int>(numberFlag("status", status, 0, 255, "not an exit status", printUsage));
    return options;
}

// A document is a few hundred bytes.
constexpr std::size_t kMaxDocumentSize = 1 << 20;

} // namespace

int main(int argc, char** argv)
{
    const Options options = parseOptions(argc, argv);

    std::optional<BoardIdentity> board;
    if (!options.board.empty()) {
        auto document = readSmallFile(options.board, kMaxDocumentSize);
        if (!document)
            dieError(1, document.error());
        auto identity = readIdentity(document.value());
        if (!identity)
            dieError(1, identity.error().wrap(options.board));
        board = std::move(identity).value();
    }

    if (auto err = writeFileWhole(options.output, metricsText(options.status, board)))
        dieError(1, err->error);
    return 0;
}
