// idplate-mkimage: builds the EEPROM image of one board from its
// description, a JSON document shaped like idplate's report, for the
// factory to write into the chip.
#include "cli.h"
#include "description.h"
#include "fileio.h"

#include "text.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

void printUsage()
{
    static constexpr char usage[] =
        "Usage: idplate-mkimage [flags] [FILE]\n\n"
        "Builds the EEPROM image of one board from its description, a JSON document\n"
        "shaped like the report of idplate, and writes it to standard output.\n"
        "The description is read from FILE, or from standard input when FILE is\n"
        "absent or -.\n\n"
        "Image layout:\n"
        "  ProductAgnosticEeprom : 104 bytes at byte 0\n"
        "  erased bytes (0xFF) up to productSpecificEepromOffset\n"
        "  KyxDuKoSpecificEeprom  : 16 bytes at that offset, or\n"
        "  KyxWiZuSpecificEeprom  : 32 bytes at that offset\n\n"
        "A description that is not valid is refused with exit code 2, and nothing\n"
        "is written.\n\n"
        "Examples:\n"
        "  idplate > board.json\n"
        "  idplate-mkimage board.json > /sys/bus/i2c/devices/1-0053/eeprom\n"
        "  idplate-mkimage -chip-size 256 -o board.bin board.json\n\n"
        "Flags:\n"
        "  -chip-size N\n"
        "    \tSize of the EEPROM in bytes: refuse an image that does not fit\n"
        "  -o FILE\n"
        "    \tWrite the image to FILE instead of standard output\n";
    writeAll(STDERR_FILENO, {usage, sizeof usage - 1});
}

bool isStandardStream(const std::string& name)
{
    return name.empty() || name == "-";
}

struct Options {
    bool fromStandardInput = true;     // no FILE, or "-"
    std::string source = "/dev/stdin"; // the description's name in messages
    std::string output;                // the image; "-" or empty: standard output
    ImageOptions image;
};

Options parseOptions(int argc, const char* const* argv)
{
    Options options;
    std::string chipSize;
    const FlagSpec flags[] = {{"chip-size", &chipSize}, {"o", &options.output}};
    const std::vector<std::string> positional = parseCommandLine(argc, argv, flags, printUsage);
    if (positional.size() > 1)
        refusePositional(std::span(positional).subspan(1), printUsage);
    if (!positional.empty() && !isStandardStream(positional[0])) {
        options.fromStandardInput = false;
        options.source = positional[0];
    }
    if (!chipSize.empty()) {
        const auto size = parseChipSize(chipSize);
        if (!size)
            dieWithUsage("invalid value " + quote(chipSize) +
                             " for flag -chip-size: not a positive number of bytes",
                         printUsage);
        options.image.chipSize = *size;
    }
    return options;
}

struct Description {
    std::string text;
    std::optional<FileId> file; // the file it was read from
};

Result<Description> readDescription(const Options& options)
{
    if (options.fromStandardInput) {
        auto text = readAtMost(STDIN_FILENO, options.source, kMaxDescriptionSize);
        if (!text)
            return text.error();
        return Description{std::move(text.value()), fileIdOf(STDIN_FILENO)};
    }
    auto file = File::openRead(options.source);
    if (!file)
        return file.error();
    auto text = file.value().readAtMost(kMaxDescriptionSize);
    if (!text)
        return text.error();
    return Description{std::move(text.value()), file.value().id()};
}

} // namespace

int main(int argc, char** argv)
{
    const Options options = parseOptions(argc, argv);
    const bool toStandardOutput = isStandardStream(options.output);

    // Refused before the description is read, which could be waiting on
    // the same terminal.
    if (toStandardOutput && ::isatty(STDOUT_FILENO))
        dieError(2, Error("will not write the binary image to a terminal: use -o FILE or a "
                          "redirection"));

    const auto description = readDescription(options);
    if (!description)
        dieError(1, description.error());

    // Replaced by its own image, the description would be lost.
    if (!toStandardOutput && description.value().file &&
        fileIdOf(options.output) == description.value().file)
        dieError(2, Error(options.output + ": -o names the description file itself"));

    // Every check comes before the first byte is written: a refused board
    // leaves the output as it was.
    const auto image = buildImage(description.value().text, options.source, options.image);
    if (!image)
        dieError(2, image.error());

    const std::string_view bytes(reinterpret_cast<const char*>(image.value().data()),
                                 image.value().size());
    // An image the target is too small for is a refusal like any other.
    const auto failed = toStandardOutput ? writeImage(STDOUT_FILENO, "/dev/stdout", bytes)
                                         : writeFileWhole(options.output, bytes);
    if (failed)
        dieError(failed->doesNotFit ? 2 : 1, failed->error);
    return 0;
}
