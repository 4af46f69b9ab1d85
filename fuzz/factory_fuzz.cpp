// The factory station's readers of outside input, on arbitrary bytes. The
// first byte chooses the reader (modulo 3), the rest is its input:
//
// 0  a serial pattern: refused with one line, or one run of 1 to 18 '#' in
//    printable ASCII without blanks, at most 32 bytes; every serial number
//    it makes is the pattern with the run replaced by the zero-padded
//    counter, and the counter past the run's largest is refused.
// 1  a MAC range: refused with one line, or a range whose ends are in order
//    and share one even first byte other than the all-zero address, that
//    reads back the same from its own text; a BASE/BITS block holds a power
//    of two addresses starting at a multiple of its size.
// 2  a template: refused (as a refusal, one line), or a template of a known
//    variant whose image, filled with an identity, is what idplate reads
//    back: the records pass the decoders and the CRC rule, and the serial
//    number, date and addresses are the identity's.
#include "board/board.h"
#include "eeprom.h"
#include "expect.h"
#include "ledger/ledger.h"
#include "ledger/pools.h"

#include <cstdint>
#include <string>
#include <string_view>

using fuzz_expect::check;

namespace {

bool oneLine(const Error& error)
{
    return !error.message().empty() && error.message().find('\n') == std::string::npos;
}

void pattern(std::string_view text)
{
    const auto parsed = parseSerialPattern(text);
    if (!parsed) {
        check(oneLine(parsed.error()), "pattern refusal is one line", parsed.error().message());
        return;
    }
    const SerialPattern& p = parsed.value();
    check(p.text() == text, "pattern reads back as given", text);
    check(p.width >= 1 && p.width <= 18 && text.size() <= 32, "pattern within its limits", text);
    for (char c : text)
        check(c > ' ' && c <= '~', "pattern is printable ASCII", text);
    check(p.prefix.find('#') == std::string::npos && p.suffix.find('#') == std::string::npos,
          "one run of #", text);
    for (const std::uint64_t counter : {std::uint64_t{0}, std::uint64_t{7}, p.maxCounter()}) {
        const auto serial = takeSerial(p, counter);
        check(serial.ok(), "serial within the run", text);
        std::string digits = std::to_string(counter);
        digits.insert(0, p.width - digits.size(), '0');
        check(serial.value() == p.prefix + digits + p.suffix, "serial is the padded counter",
              serial.value());
    }
    const auto past = takeSerial(p, p.maxCounter() + 1);
    check(!past && isRefusal(past.error()), "counter past the run refused", text);
}

void range(std::string_view text)
{
    const auto parsed = parseMacRange(text);
    if (!parsed) {
        check(oneLine(parsed.error()), "range refusal is one line", parsed.error().message());
        return;
    }
    const MacRange r = parsed.value();
    check(r.first <= r.last && r.last <= kLastMac, "range in order", text);
    check(r.first >> 40 == r.last >> 40 && ((r.first >> 40) & 1) == 0, "no multicast", text);
    check(r.first != 0, "no all-zero address", text);
    const auto again = parseMacRange(rangeText(r));
    check(again.ok() && again.value() == r, "range reads back from its text", rangeText(r));
    if (text.find('/') != std::string_view::npos) {
        const std::uint64_t size = r.size();
        check((size & (size - 1)) == 0 && r.first % size == 0, "block is aligned", text);
    }
}

void templ(std::string_view text)
{
    const auto board = loadTemplate("t.json", std::string(text), "29.02.2024", {});
    if (!board) {
        check(isRefusal(board.error()) && oneLine(board.error()), "template refusal is one line",
              board.error().message());
        return;
    }
    const BoardTemplate& t = board.value();
    const unsigned count = macsPerBoard(t.variant);
    check(count == 2 || count == 4, "template of a known variant", t.variant);
    Identity identity{"SN-000042", "29.02.2024", {}};
    for (unsigned i = 0; i < count; ++i)
        identity.macs.push_back(0x021a2b3c4d00 + i);
    const auto image = buildBoardImage(t, identity, {});
    check(image.ok(), "an accepted template builds", image ? "" : image.error().message());
    const Bytes& bytes = image.value();
    const auto common = ParseProductAgnostic(bytes);
    check(common.ok() && validateCRC32(Bytes(bytes.begin(), bytes.begin() + 104)).valid,
          "common record reads back");
    const ProductAgnosticEeprom& c = common.value();
    check(cutString(c.SerialNumber) == identity.serial, "serial is the identity's");
    check(fmtDate(c.Date) == identity.date, "date is the identity's");
    check(fmtMAC(c.MAC0) == macText(identity.macs[0]), "mac0 is the identity's");
    const std::size_t offset = c.ProductSpecificEepromOffset;
    const Bytes device(bytes.begin() + static_cast<std::ptrdiff_t>(offset), bytes.end());
    check(validateCRC32(device).valid, "device record's CRC");
    if (count == 2) {
        const auto d = ParseKyxDuKoSpecific(device);
        check(d.ok() && fmtMAC(d.value().MAC1) == macText(identity.macs[1]), "DU-KO mac1");
    } else {
        const auto d = ParseKyxWiZuSpecific(device);
        check(d.ok() && fmtMAC(d.value().MAC1) == macText(identity.macs[1]) &&
                  fmtMAC(d.value().MAC2) == macText(identity.macs[2]) &&
                  fmtMAC(d.value().MAC3) == macText(identity.macs[3]),
              "WI-ZU mac1 to mac3");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
    case 0: pattern(input); break;
    case 1: range(input); break;
    default: templ(input); break;
    }
    return 0;
}
