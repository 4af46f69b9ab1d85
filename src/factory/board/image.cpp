#include "board/image.h"

#include "board_reader.h"
#include "fileio.h"
#include "json_reader.h"
#include "output.h"
#include "text.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <nettle/sha2.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::array<std::string_view, 3> kCommonIdentity = {"serialNumber", "date", "mac0"};
constexpr std::array<std::string_view, 3> kDeviceMacs = {"mac1", "mac2", "mac3"};

std::string jsonString(std::string_view text)
{
    std::string out;
    appendJSONString(out, text);
    return out;
}

// The members of one object of the template with the identity's values in
// place of (or after) the identity's keys; every other member as written.
std::string filledObject(std::string_view object,
                         const std::vector<std::pair<std::string_view, std::string>>& values)
{
    std::vector<bool> used(values.size());
    std::string out = "{";
    auto add = [&](std::string_view key, std::string_view value) {
        if (out.size() > 1)
            out += ',';
        out += jsonString(key);
        out += ':';
        out += value;
    };
    for (const json::Member& member : json::membersOf(object)) {
        const auto it = std::find_if(values.begin(), values.end(),
                                     [&](const auto& v) { return v.first == member.key; });
        if (it == values.end()) {
            add(member.key, member.value);
        } else {
            add(member.key, it->second);
            used[static_cast<std::size_t>(it - values.begin())] = true;
        }
    }
    for (std::size_t i = 0; i < values.size(); ++i)
        if (!used[i])
            add(values[i].first, values[i].second);
    out += '}';
    return out;
}

// The description of the board: the template with the identity written
// into it. A template that is no object of objects, or has more than white
// space after it, is passed on as it is, for the description reader to
// refuse with its own message and the place in the template.
std::string fillTemplate(std::string_view text, const Identity& identity)
{
    const std::string_view json = withoutByteOrderMark(text);
    auto value = json::firstValue(json);
    if (!value || json::kindOf(value.value()) != json::Kind::Object ||
        json.find_first_not_of(" \t\r\n", value.value().size()) != std::string_view::npos)
        return std::string(text);
    std::vector<std::pair<std::string_view, std::string>> common = {
        {kCommonIdentity[0], jsonString(identity.serial)},
        {kCommonIdentity[1], jsonString(identity.date)},
        {kCommonIdentity[2], jsonString(macText(identity.macs.at(0)))},
    };
    std::vector<std::pair<std::string_view, std::string>> device;
    for (std::size_t i = 1; i < identity.macs.size() && i <= kDeviceMacs.size(); ++i)
        device.emplace_back(kDeviceMacs[i - 1], jsonString(macText(identity.macs[i])));

    std::string out = "{";
    for (const json::Member& member : json::membersOf(value.value())) {
        if (out.size() > 1)
            out += ',';
        out += jsonString(member.key);
        out += ':';
        const bool object = json::kindOf(member.value) == json::Kind::Object;
        if (object && member.key == "common")
            out += filledObject(member.value, common);
        else if (object && member.key == "deviceSpecific")
            out += filledObject(member.value, device);
        else
            out += member.value;
    }
    out += '}';
    return out;
}

// The variant the template's manufacturer text names, read the way the
// board's record will hold it; Unknown when the template does not say.
Variant templateVariant(std::string_view text)
{
    auto value = json::firstValue(withoutByteOrderMark(text));
    if (!value || json::kindOf(value.value()) != json::Kind::Object)
        return Variant::Unknown;
    for (const json::Member& top : json::membersOf(value.value())) {
        if (top.key != "common" || json::kindOf(top.value) != json::Kind::Object)
            continue;
        for (const json::Member& member : json::membersOf(top.value)) {
            if (member.key != "manufacturerInfo" ||
                json::kindOf(member.value) != json::Kind::String)
                continue;
            const std::string info = json::textOf(member.value);
            ProductAgnosticEeprom record;
            std::copy_n(info.begin(), std::min(info.size(), record.ManufacturerInfo.size()),
                        record.ManufacturerInfo.begin());
            return identifyVariant(record);
        }
    }
    return Variant::Unknown;
}

const char* variantName(Variant variant)
{
    return variant == Variant::WiZu ? "WI-ZU" : "DU-KO";
}

// The first byte at which read and written differ within the record read
// at from.
std::optional<Error> compareRecord(const char* record, const Bytes& read, const Bytes& image,
                                   std::size_t from)
{
    for (std::size_t i = 0; i < read.size(); ++i) {
        if (from + i < image.size() && read[i] == image[from + i])
            continue;
        char message[112];
        if (from + i >= image.size())
            std::snprintf(message, sizeof message, "%s reaches past the image written, to byte %zu",
                          record, from + i);
        else
            std::snprintf(message, sizeof message,
                          "%s differs from the image at byte %zu: read 0x%02x, written 0x%02x",
                          record, from + i, std::to_integer<unsigned>(read[i]),
                          std::to_integer<unsigned>(image[from + i]));
        return Error(message);
    }
    return std::nullopt;
}

std::optional<Error> compareValue(std::string_view key, const std::string& read,
                                  const std::string& given)
{
    if (read == given)
        return std::nullopt;
    return Error(std::string(key) + " reads " + quote(read) + ", the ledger gave " + quote(given));
}

// The report and addresses of a board whose records are read and checked.
template <typename Record>
void fillReport(ReadBack& back, const Record& device)
{
    const auto report = genReportJSON(back.common, device);
    back.report = marshalIndent(report) + "\n";
    back.deviceCRC = report.DeviceSpecific.CRC32;
    back.macs.push_back(report.DeviceSpecific.MAC1);
    if constexpr (std::is_same_v<Record, KyxWiZuSpecificEeprom>) {
        back.macs.push_back(report.DeviceSpecific.MAC2);
        back.macs.push_back(report.DeviceSpecific.MAC3);
    }
}

// Reads the board back from fd with idplate's reader: each record checked
// as idplate checks it, then compared with the image byte for byte; then
// the values the ledger gave, as idplate shows them.
Result<ReadBack> readRecordsBack(int fd, const Bytes& image, const Identity& identity)
{
    ReadBack back;
    auto common = readCommonRecord(fd);
    if (auto* fault = std::get_if<RecordError>(&common))
        return Error(chipFault(*fault));
    if (auto err = compareRecord("the common record", std::get<CommonRecord>(common).raw, image, 0))
        return *err;
    back.common = std::get<CommonRecord>(common).record;
    back.commonCRC = fmtCRC(back.common.CRC32);
    back.macs.push_back(fmtMAC(back.common.MAC0));

    auto device = readDeviceRecord(fd, back.common);
    if (auto* fault = std::get_if<RecordError>(&device))
        return Error(chipFault(*fault));
    const DeviceRecord& record = std::get<DeviceRecord>(device);
    if (auto err = compareRecord("the device record", record.raw, image,
                                 back.common.ProductSpecificEepromOffset))
        return *err;
    std::visit([&](const auto& decoded) { fillReport(back, decoded); }, record.record);

    // The bytes match the image; the values must be what the ledger gave,
    // as idplate shows them.
    std::optional<Error> err =
        compareValue("common.serialNumber", cutString(back.common.SerialNumber), identity.serial);
    if (!err)
        err = compareValue("common.date", fmtDate(back.common.Date), identity.date);
    if (!err && back.macs.size() != identity.macs.size())
        err = Error("the board holds " + std::to_string(back.macs.size()) +
                    " MAC addresses, the ledger gave " + std::to_string(identity.macs.size()));
    for (std::size_t i = 0; !err && i < back.macs.size(); ++i)
        err = compareValue(i == 0 ? "common.mac0" : "deviceSpecific.mac" + std::to_string(i),
                           back.macs[i], macText(identity.macs[i]));
    if (err)
        return *err;
    return back;
}

} // namespace

Result<BoardTemplate> loadTemplate(const std::string& path, const std::string& text,
                                   std::string_view date, const ImageOptions& options)
{
    BoardTemplate board;
    board.name = path;
    board.text = text;
    board.variant = variantName(templateVariant(text));
    auto size = checkImageFits(board, date, options);
    if (!size)
        return size.error();
    board.imageSize = size.value();
    board.sha256 = sha256Hex(text);
    return board;
}

Result<std::size_t> checkImageFits(const BoardTemplate& board, std::string_view date,
                                   const ImageOptions& options)
{
    // Stand-in addresses only show that the template takes the station's
    // values; the ledger's real ones are alike in form.
    Identity sample{"0", std::string(date), {}};
    for (unsigned i = 0; i < macsPerBoard(board.variant); ++i)
        sample.macs.push_back(0x020000000001 + i);
    auto image = buildBoardImage(board, sample, options);
    if (!image)
        return refusal(image.error().message());
    return image.value().size();
}

std::optional<Error> checkFitsChip(const BoardTemplate& board, std::string_view date,
                                   std::size_t chipSize)
{
    if (chipSize == 0 || (board.imageSize != 0 && board.imageSize <= chipSize))
        return std::nullopt;
    if (auto fits = checkImageFits(board, date, {.chipSize = chipSize}); !fits)
        return fits.error();
    return std::nullopt;
}

Result<Bytes> buildBoardImage(const BoardTemplate& board, const Identity& identity,
                              const ImageOptions& options)
{
    return buildImage(fillTemplate(board.text, identity), board.name, options);
}

std::size_t chipSizeFor(const Target& target, std::size_t chipSize)
{
    // An EEPROM node tells the chip's size; an image file grows to any.
    if (const auto size = target.capacity(); size && (chipSize == 0 || *size < chipSize))
        return *size;
    return chipSize;
}

std::optional<Error> writeImage(Target& target, const Bytes& image)
{
    const std::string_view bytes(reinterpret_cast<const char*>(image.data()), image.size());
    if (auto failure = target.write(bytes))
        return failure->doesNotFit ? refusal(failure->error.message()) : failure->error;
    return std::nullopt;
}

Result<ReadBack> readBack(const Target& target, const Bytes& image, const Identity& identity)
{
    auto back = readRecordsBack(target.fd(), image, identity);
    if (!back)
        return back.error().wrap("read back " + target.path());
    return back;
}

std::string sha256Hex(std::string_view bytes)
{
    sha256_ctx context;
    sha256_init(&context);
    sha256_update(&context, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
    std::uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&context, sizeof digest, digest);
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t byte : digest) {
        text += hex[byte >> 4];
        text += hex[byte & 0xF];
    }
    return text;
}
