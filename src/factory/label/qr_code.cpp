#include "label/qr_code.h"

#include "label/label_functions.h"
#include "loaded_library.h"
#include "text.h"

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace {

// libqrencode, loaded when the first label is rendered, whatever its
// format (ZPL too: its symbol tells the printer's module size). A run that
// renders no label, most of them, no longer loads and relocates it.
IDPLATE_FUNCTION_TABLE(CodeLib, IDPLATE_QRENCODE_FUNCTIONS);

constinit LibraryFunctions<CodeLib> qr(IDPLATE_QRENCODE_SONAME);

// The largest QR symbol (version 40) holds 2331 bytes at medium error
// correction.
constexpr std::size_t kMaxCodeBytes = 2331;

// The ECI assignment number of UTF-8.
constexpr unsigned kUtf8Eci = 26;

bool isASCII(std::string_view text)
{
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

} // namespace

std::optional<Error> loadQRCode()
{
    return qr.load();
}

void CodeDeleter::operator()(QRcode* code) const
{
    qr().QRcode_free(code);
}

void CodeDeleter::operator()(QRinput* input) const
{
    qr().QRinput_free(input);
}

Result<Code> encodeCode(const std::string& text)
{
    if (text.size() > kMaxCodeBytes)
        return Error("the QR code cannot hold " + std::to_string(text.size()) + " bytes, only " +
                     std::to_string(kMaxCodeBytes));
    const auto failed = [] {
        const int err = errno;
        return Error("QR code: " + errnoText(err), err);
    };
    errno = 0;
    const std::unique_ptr<QRinput, CodeDeleter> input(qr().QRinput_new2(0, kCodeLevel));
    if (!input)
        return failed();
    if (!isASCII(text) && qr().QRinput_appendECIheader(input.get(), kUtf8Eci) != 0)
        return failed();
    if (qr().QRinput_append(input.get(), QR_MODE_8, static_cast<int>(text.size()),
                            reinterpret_cast<const unsigned char*>(text.data())) != 0)
        return failed();
    Code code(qr().QRcode_encodeInput(input.get()));
    if (!code)
        return failed();
    return code;
}
