#include "macmap.h"

#include "text.h"

#include <algorithm>

namespace {

// The kernel's limit: IFNAMSIZ (16) with the terminating zero byte.
constexpr std::size_t kMaxInterfaceName = 15;

Error lineError(std::string_view path, int line, std::string_view reason)
{
    std::string message(path);
    message += ':';
    message += std::to_string(line);
    message += ": ";
    message += reason;
    return Error(std::move(message));
}

// The fields of a line up to a comment.
std::vector<std::string_view> fieldsOf(std::string_view line)
{
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    for (;;) {
        pos = line.find_first_not_of(" \t", pos);
        if (pos == std::string_view::npos || line[pos] == '#')
            return fields;
        const std::size_t end = std::min(line.find_first_of(" \t", pos), line.size());
        fields.push_back(line.substr(pos, end - pos));
        pos = end;
    }
}

// Why the kernel would refuse name for a network interface, if it would:
// too long, "." or "..", or holding '/', ':' or what its isspace() counts
// as white space (Latin-1 no-break space included). A zero byte would cut
// the name short on its way into the kernel.
std::optional<std::string> refusedName(std::string_view name)
{
    if (name.size() > kMaxInterfaceName)
        return "interface name " + quote(name) + " is longer than 15 bytes";
    if (name == "." || name == "..")
        return quote(name) + " is not an interface name";
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '/' || c == ':' || c == '\0' || (byte >= '\t' && byte <= '\r') || byte == 0xA0)
            return "interface name " + quote(name) + " holds " + quoteByte(byte);
    }
    return std::nullopt;
}

std::optional<unsigned> macKey(std::string_view field)
{
    for (unsigned key = 0; key < kMACKeys; ++key)
        if (field == macKeyName(key))
            return key;
    return std::nullopt;
}

} // namespace

Result<std::vector<InterfaceMAC>> parseInterfaces(std::string_view text, std::string_view path)
{
    // Editors on other systems start a file with a byte-order mark and end
    // lines with CR LF; neither is part of a name or a key.
    text = withoutByteOrderMark(text);
    std::vector<InterfaceMAC> lines;
    int number = 0;
    while (!text.empty()) {
        ++number;
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        const std::vector<std::string_view> fields = fieldsOf(line);
        text.remove_prefix(std::min(end + 1, text.size()));
        if (fields.empty())
            continue;

        if (fields.size() != 2)
            return lineError(path, number,
                             "expected \"INTERFACE KEY\", found " + std::to_string(fields.size()) +
                                 (fields.size() == 1 ? " field" : " fields"));
        const std::string_view interface = fields[0];
        if (auto reason = refusedName(interface))
            return lineError(path, number, *reason);
        const std::optional<unsigned> key = macKey(fields[1]);
        if (!key)
            return lineError(path, number,
                             "unknown MAC key " + quote(fields[1]) + " (mac0 to mac3)");
        // Two interfaces with one address are the fault the image builder
        // refuses on a board.
        for (const InterfaceMAC& earlier : lines) {
            if (earlier.interface == interface)
                return lineError(path, number,
                                 "interface " + quote(interface) + " named twice (first on line " +
                                     std::to_string(earlier.line) + ")");
            if (earlier.key == *key)
                return lineError(path, number,
                                 macKeyName(*key) + " given twice (first to " +
                                     quote(earlier.interface) + " on line " +
                                     std::to_string(earlier.line) + ")");
        }
        lines.push_back({number, std::string(interface), *key});
    }
    return lines;
}

std::optional<Error> checkKeys(std::span<const InterfaceMAC> lines, const BoardMACs& board,
                               std::string_view path)
{
    for (const InterfaceMAC& line : lines)
        if (!board.macs[line.key])
            return lineError(path, line.line,
                             "a " + std::string(board.variant) + " board has no " +
                                 macKeyName(line.key));
    return std::nullopt;
}
