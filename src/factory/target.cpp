#include "target.h"

#include "eeprom.h"
#include "fileio.h"
#include "ledger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Whether a read of the target ended early: no more bytes where a record
// should be, which a blank or short target gives; not a failure of the
// read itself, which carries its errno.
bool endedEarly(const Error& error)
{
    return error.code() == 0;
}

// The serial number on a board whose common record raw checks, read from
// its device record at the offset that record gives; nothing when the
// device record is not there or does not check.
template <typename Record>
Result<std::optional<std::string>> checkedSerial(const std::string& target,
                                                 const ProductAgnosticEeprom& common,
                                                 Result<Record> (*parse)(const Bytes&))
{
    auto raw = ReadDeviceSpecific(target, common.ProductSpecificEepromOffset,
                                  static_cast<int>(recordSize<Record>()));
    if (!raw)
        return endedEarly(raw.error()) ? Result<std::optional<std::string>>(std::nullopt)
                                       : raw.error();
    if (!parse(raw.value()) || !validateCRC32(raw.value()).valid)
        return std::optional<std::string>();
    return std::optional<std::string>(cutString(common.SerialNumber));
}

} // namespace

std::optional<Error> checkTarget(const std::string& target, bool mustExist,
                                 const std::vector<KeptFile>& keep)
{
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) {
        if (errno != ENOENT || mustExist)
            return refusal(Error::fromErrno("open", target, errno).message());
    } else {
        if (S_ISDIR(st.st_mode))
            return refusal(Error::fromErrno("open", target, EISDIR).message());
        if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
            return refusal(target + " is a " + (S_ISFIFO(st.st_mode) ? "FIFO" : "socket") +
                           ": what is written there cannot be read back");
        for (const KeptFile& file : keep)
            if (fileIdOf(file.path) == FileId{st.st_dev, st.st_ino})
                return refusal(target + " is " + file.what +
                               ", which no board's image may overwrite");
        // Read back after the write, so it must open for reading too.
        const int fd = ::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0)
            return refusal(Error::fromErrno("open", target, errno).message());
        ::close(fd);
    }
    if (auto err = checkWritable(target))
        return refusal(err->message());
    return std::nullopt;
}

Result<std::optional<std::string>> boardOnTarget(const std::string& target)
{
    auto raw = ReadProductAgnostic(target);
    if (!raw) {
        if (raw.error().notExist() || endedEarly(raw.error()))
            return std::optional<std::string>();
        return raw.error();
    }
    auto common = ParseProductAgnostic(raw.value());
    if (!common || !validateCRC32(raw.value()).valid ||
        common.value().ProductSpecificEepromOffset == 0)
        return std::optional<std::string>();
    switch (identifyVariant(common.value())) {
    case Variant::DuKo: return checkedSerial(target, common.value(), ParseKyxDuKoSpecific);
    case Variant::WiZu: return checkedSerial(target, common.value(), ParseKyxWiZuSpecific);
    case Variant::Unknown: break;
    }
    return std::optional<std::string>();
}
