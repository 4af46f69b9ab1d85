/*
 * Renders a board's label in the format its path calls for, hands it to the guarded file writer,
 * and builds that path from a pattern.
 */
#include "board/label_file.h"

#include <string_view>

std::optional<Error> writeLabel(const std::string& path, const LabelContent& content,
                                const std::vector<KeptFile>& keep, const Target* target)
{
    auto bytes = renderLabel(*labelFormatFor(path), content);
    if (!bytes)
        return bytes.error().wrap("label " + path);
    return writeBesideBoard("label", path, bytes.value(), keep, target);
}

std::string labelPath(const std::string& pattern, const std::string& serial)
{
    constexpr std::string_view kSerial = "{serial}";
    std::string path;
    std::size_t from = 0;
    // With "out/{serial}.zpl" and serial "17", at is 4 and from becomes 12, giving "out/17.zpl";
    // inserted text is not searched again.
    for (std::size_t at; (at = pattern.find(kSerial, from)) != std::string::npos;
         from = at + kSerial.size())
        path.append(pattern, from, at - from).append(serial);
    return path.append(pattern, from);
}
