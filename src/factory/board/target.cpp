#include "board/target.h"

#include "description.h"
#include "output.h"
#include "text.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <unistd.h>

namespace {

// How often a target replaced while it was being opened and locked is
// opened again: another station replacing an image file takes one rename.
constexpr int kOpenAttempts = 3;

FileId idOf(const struct stat& st)
{
    return FileId{st.st_dev, st.st_ino};
}

// What the file id is among the files no image or label may replace:
// keep's and the station's own standard input, output and error; none for
// any other.
std::optional<std::string> keptAs(const FileId& id, const std::vector<KeptFile>& keep)
{
    for (const KeptFile& file : keep)
        if (fileIdOf(file.path) == id)
            return file.what;
    if (fileIdOf(STDIN_FILENO) == id)
        return "the station's standard input";
    if (fileIdOf(STDOUT_FILENO) == id)
        return "the station's standard output";
    if (fileIdOf(STDERR_FILENO) == id)
        return "the station's standard error";
    return std::nullopt;
}

// What the name to create is among keep, by name: a dangling link to a
// ledger's log that is not there right now is the ledger's all the same.
std::optional<std::string> keptNameAs(const std::string& name, const std::vector<KeptFile>& keep)
{
    const std::string resolved = resolvedName(name);
    for (const KeptFile& file : keep)
        if (resolvedName(file.path) == resolved)
            return file.what;
    return std::nullopt;
}

Error refusedOpen(const std::string& path, int code)
{
    return refusal(Error::fromErrno("open", path, code).message());
}

// The first size bytes of fd (fewer where it ends first).
Result<std::string> contentsOf(int fd, const std::string& path, std::size_t size)
{
    std::string data(size, '\0');
    std::size_t got = 0;
    while (got < data.size()) {
        const ssize_t n =
            ::pread(fd, data.data() + got, data.size() - got, static_cast<off_t>(got));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Error::fromErrno("read", path, errno);
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    data.resize(got);
    return data;
}

// Whether bytes hold value throughout: an erased or zeroed chip.
bool filledWith(std::string_view bytes, char value)
{
    return bytes.find_first_not_of(value) == std::string_view::npos;
}

// What a file that holds no board's image seems to hold, for the refusal:
// text (JSON text when it starts as JSON does), or data.
std::string whatItHolds(std::string_view bytes)
{
    for (std::size_t i = 0; i < bytes.size();) {
        const DecodedRune r = decodeRune(bytes.substr(i));
        if (r.rune == kReplacementChar && r.width == 1)
            return "data";
        if ((r.rune < 0x20 && r.rune != '\t' && r.rune != '\n' && r.rune != '\r') || r.rune == 0x7F)
            return "data";
        i += r.width;
    }
    const std::size_t first = withoutByteOrderMark(bytes).find_first_not_of(" \t\r\n");
    const char start = first == std::string_view::npos ? ' ' : withoutByteOrderMark(bytes)[first];
    return start == '{' || start == '[' ? "JSON text" : "text";
}

// Whether the file open as fd holds what is plainly a board's image: a
// first record of this format's version and size, even one whose CRC-32
// fails, for the chip it stands for is a chip all the same. A read that
// fails is the error.
Result<bool> holdsABoardsImage(int fd)
{
    auto common = readCommonRecord(fd);
    if (std::holds_alternative<CommonRecord>(common))
        return true;
    const RecordError& fault = std::get<RecordError>(common);
    if (fault.fault == RecordFault::ReadError)
        return Error(chipFault(fault), fault.code);
    return fault.fault == RecordFault::CRCMismatch;
}

// Refuses an image file that holds neither a blank chip's bytes nor a
// board's image: the station replaces a chip, never another kind of file.
std::optional<Error> checkHoldsAChip(int fd, const std::string& path, const struct stat& st,
                                     bool canOverwrite)
{
    const std::string advice = canOverwrite ? "; -overwrite replaces it" : "";
    if (static_cast<std::uint64_t>(st.st_size) > kMaxImageSize)
        return refusal("target " + path + " is not a board's image: it holds " +
                       std::to_string(st.st_size) + " bytes, more than the " +
                       std::to_string(kMaxImageSize) +
                       " of the largest EEPROM a board's records address" + advice);
    auto bytes = contentsOf(fd, path, static_cast<std::size_t>(st.st_size));
    if (!bytes)
        return refusal("target " + path + " cannot be read back: " + bytes.error().message());
    const std::string& held = bytes.value();
    if (filledWith(held, '\xFF') || filledWith(held, '\0'))
        return std::nullopt;
    auto image = holdsABoardsImage(fd);
    if (!image)
        return refusal("target " + path + " cannot be read back: " + image.error().message());
    if (image.value())
        return std::nullopt;
    return refusal("target " + path + " is not a board's image: it seems to hold " +
                   whatItHolds(held) + " (" + std::to_string(held.size()) + " bytes)" + advice);
}

const char* deviceKind(const struct stat& st)
{
    return S_ISBLK(st.st_mode) ? "block device" : "character device";
}

std::string recordName(const RecordError& error)
{
    return error.record == BoardRecord::Common ? "the common record" : "the device record";
}

// "the device record at byte 256"; the common record is always at byte 0.
std::string recordAt(const RecordError& error)
{
    if (error.record == BoardRecord::Common)
        return recordName(error);
    return recordName(error) + " at byte " + std::to_string(error.offset);
}

Error changedUnderTheStation(const std::string& path, const std::string& how)
{
    return Error("target " + path + " changed under the station after its check (" + how +
                 "); the image was not written there");
}

// What is at name now, against what was checked (none: no file was).
std::optional<std::string> changedSince(const std::string& name,
                                        const std::optional<FileId>& checked)
{
    struct stat now {};
    if (::lstat(name.c_str(), &now) != 0)
        return checked ? std::optional<std::string>("it is gone") : std::nullopt;
    if (!checked)
        return std::string("a file is there now");
    if (!S_ISREG(now.st_mode) || idOf(now) != *checked)
        return std::string("another file is there now");
    return std::nullopt;
}

// Replaces the file at name (old: as checked; null for a new file) by one
// holding data, as writeFileWhole does, but checked again just before the
// rename: the file as checked still there, or for a new file still none. The
// new file is locked from its creation (TemporaryFile), so that it is never
// open to another writer; it comes back open. Messages name path.
Result<Descriptor> replaceChecked(const std::string& path, const std::string& name,
                                  const struct stat* old, std::string_view data)
{
    auto temp = TemporaryFile::write(path, name, old, data);
    if (!temp)
        return temp.error();
    const std::optional<FileId> checked =
        old ? std::optional<FileId>(idOf(*old)) : std::optional<FileId>();
    if (auto how = changedSince(name, checked))
        return changedUnderTheStation(path, *how);
    if (auto err = temp.value().takeName(path, name, old != nullptr)) {
        if (err->code() == EEXIST)
            return changedUnderTheStation(path, "a file is there now");
        return *err;
    }
    return Descriptor(temp.value().release());
}

} // namespace

Result<Target> Target::open(const std::string& path, const TargetRules& rules,
                            const std::vector<KeptFile>& keep)
{
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        // A path, not an open file yet: opening a device may start it (a
        // watchdog does), and a device is no target.
        const Descriptor probe(::open(path.c_str(), O_PATH | O_CLOEXEC));
        if (probe.get() < 0) {
            if (errno != ENOENT || rules.mustExist)
                return refusedOpen(path, errno);
            auto name = nameToCreate(path);
            if (!name)
                return refusal(name.error().message());
            if (const int err = directoryTakesFiles(name.value()))
                return refusedOpen(path, err);
            if (auto kept = keptNameAs(name.value(), keep))
                return refusal(path + " is " + *kept + ", which no board's image may overwrite");
            // Made empty and locked now, so that a second writer onto the
            // same new name finds it in use before it allocates anything;
            // removed again if no image is written to it.
            Target target(path, TargetKind::NewFile);
            target.realPath_ = name.value();
            target.file_ = Descriptor(::open(
                target.realPath_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666));
            if (target.fd() < 0) {
                if (errno == EEXIST)
                    continue; // another writer made it first: that file is checked
                return refusedOpen(path, errno);
            }
            target.created_ = true;
            if (::fstat(target.fd(), &target.checked_) != 0)
                return refusedOpen(path, errno);
            if (::flock(target.fd(), LOCK_EX | LOCK_NB) != 0) {
                target.created_ = false; // another writer's from now on
                return Error("target " + path + " is in use by another station", EWOULDBLOCK,
                             ErrorKind::Refused);
            }
            return target;
        }
        struct stat st {};
        if (::fstat(probe.get(), &st) != 0)
            return refusedOpen(path, errno);
        if (S_ISDIR(st.st_mode))
            return refusedOpen(path, EISDIR);
        if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
            return refusal(path + " is a " + (S_ISFIFO(st.st_mode) ? "FIFO" : "socket") +
                           ": what is written there cannot be read back");
        if (!S_ISREG(st.st_mode))
            return refusal("target " + path + " is a " + deviceKind(st) +
                           ": the station writes EEPROM nodes and image files only");
        if (auto kept = keptAs(idOf(st), keep))
            return refusal(path + " is " + *kept + ", which no board's image may overwrite");

        Target target(path, TargetKind::ImageFile);
        target.file_ = Descriptor(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (target.fd() < 0)
            return refusedOpen(path, errno);
        if (::fstat(target.fd(), &target.checked_) != 0)
            return refusedOpen(path, errno);
        if (idOf(target.checked_) != idOf(st))
            continue;
        const bool node = onSysfs(target.fd());
        if (node) {
            // Of sysfs, only the kernel's EEPROM contents attributes: at24,
            // at25, ee1004 and the like call theirs "eeprom", the nvmem
            // core "nvmem". Any other attribute (a disk's delete, a
            // driver's unbind) does what a write tells it.
            const std::string real = realPathOf(path).value_or(path);
            const std::string name = real.substr(real.rfind('/') + 1);
            if (name != "eeprom" && name != "nvmem")
                return refusal("target " + path +
                               " is a sysfs attribute, not an EEPROM's contents");
            target.kind_ = TargetKind::EepromNode;
            target.realPath_ = path;
            if (const auto size = reportedCapacity(target.fd()))
                target.capacity_ = static_cast<std::size_t>(*size);
        } else {
            // A kernel's attribute or control (proc, cgroup, ...), which
            // looks empty, is no chip.
            if (const auto kernel = kernelFileSystem(target.fd()))
                return refusal("target " + path + " is on " + std::string(*kernel) +
                               ", a kernel file system: the station writes EEPROM nodes and "
                               "image files only");
            const auto real = realPathOf(path);
            if (!real)
                return refusedOpen(path, errno);
            target.realPath_ = *real;
            if (const int err = directoryTakesFiles(target.realPath_))
                return refusedOpen(path, err);
            // Nor is a file mounted on its own, which its replacement
            // cannot take the name of.
            const auto mounted = mountedOnItsOwn(target.realPath_);
            if (mounted.index() != 0)
                return refusedOpen(path, std::get<1>(mounted));
            if (std::get<0>(mounted))
                return refusal("target " + path +
                               " is a file mounted on its own, which a new image cannot "
                               "replace: write the image file of the mounted directory instead");
        }
        // One writer per chip, from its check to its record.
        if (::flock(target.fd(), LOCK_EX | LOCK_NB) != 0) {
            // The errno says it, for the board's reason (TargetInUse).
            if (errno == EWOULDBLOCK)
                return Error("target " + path + " is in use by another station", EWOULDBLOCK,
                             ErrorKind::Refused);
            return refusal(Error::fromErrno("lock", path, errno).message());
        }
        // The file locked must still be the one the name gives: another
        // writer replaces an image file by a locked new one.
        struct stat named {};
        if (::stat(target.realPath_.c_str(), &named) != 0 || idOf(named) != idOf(target.checked_))
            continue;
        if (!node && !rules.overwrite)
            if (auto err = checkHoldsAChip(target.fd(), path, target.checked_, rules.canOverwrite))
                return *err;
        return target;
    }
    return refusal("target " + path + " changed under the station while it was checked");
}

Target::~Target()
{
    // The empty file made at the check, when nothing was written to it and
    // it is still at its name.
    if (!created_ || file_.get() < 0)
        return;
    struct stat named {};
    if (::lstat(realPath_.c_str(), &named) == 0 && idOf(named) == idOf(checked_))
        ::unlink(realPath_.c_str());
}

bool Target::is(const FileId& id) const
{
    if (auto now = fileIdOf(file_.get()); now && *now == id)
        return true;
    return replaced_.get() >= 0 && idOf(checked_) == id;
}

std::optional<WriteFailure> Target::write(std::string_view image)
{
    switch (kind_) {
    // In place, in one write from byte 0, as the at24 driver takes it;
    // the node's size as the check found it.
    case TargetKind::EepromNode: return writeInPlace(file_.get(), path_, capacity_, image);
    case TargetKind::ImageFile:
    case TargetKind::NewFile: break;
    }
    // A new file was made at the check: it is replaced as an image file is.
    const bool replace = kind_ == TargetKind::ImageFile || created_;
    auto written = replaceChecked(path_, realPath_, replace ? &checked_ : nullptr, image);
    if (!written)
        return WriteFailure{written.error()};
    // The file as checked keeps its lock until the board is recorded; the
    // new one is the target from now on.
    created_ = false;
    replaced_ = std::move(file_);
    file_ = std::move(written).value();
    return std::nullopt;
}

Result<std::optional<std::string>> boardOnTarget(const Target& target)
{
    if (target.fd() < 0)
        return std::optional<std::string>();
    auto read = readBoardRecords(target.fd());
    if (auto* board = std::get_if<BoardRecords>(&read))
        return std::optional<std::string>(cutString(board->common.record.SerialNumber));
    const RecordError& fault = std::get<RecordError>(read);
    if (fault.fault == RecordFault::ReadError)
        return Error(chipFault(fault), fault.code);
    return std::optional<std::string>();
}

std::string chipFault(const RecordError& error)
{
    const std::string last = std::to_string(error.offset + error.length - 1);
    switch (error.fault) {
    case RecordFault::Missing:
        if (error.record == BoardRecord::Common)
            return "the chip gave no bytes: it holds no common record";
        return "the chip ends before byte " + std::to_string(error.offset) +
               ", where the device record starts";
    case RecordFault::EndedEarly:
        return "the chip ended after " + std::to_string(error.offset + error.got) +
               " bytes, inside " + recordName(error) + " (bytes " + std::to_string(error.offset) +
               " to " + last + ")";
    case RecordFault::BadHeader:
        return recordAt(error) + " has version " + std::to_string(error.version) + " and size " +
               std::to_string(error.size) + ", not version 1 and size " +
               std::to_string(error.length);
    case RecordFault::CRCMismatch:
        return "the CRC of " + recordAt(error) + " does not match: stored " + fmtCRC(error.stored) +
               ", computed " + fmtCRC(error.computed);
    case RecordFault::NoDeviceRecord:
        return "the common record points to no device record (its offset is 0)";
    case RecordFault::UnknownVariant:
        return "the common record's manufacturer text names no board variant";
    case RecordFault::ReadError: break;
    }
    return "reading " + recordAt(error) + " failed: " + errnoText(error.code);
}

std::optional<Error> writeBesideBoard(const std::string& what, const std::string& path,
                                      std::string_view data, const std::vector<KeptFile>& keep,
                                      const Target* target)
{
    auto refused = [&](const std::string& kept) {
        return refusal(what + " " + path + " is " + kept + ", which no " + what + " may overwrite");
    };
    const Descriptor probe(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (probe.get() < 0) {
        if (errno != ENOENT)
            return Error::fromErrno("open", path, errno);
        auto name = nameToCreate(path);
        if (!name)
            return name.error();
        if (auto kept = keptNameAs(name.value(), keep))
            return refused(*kept);
        auto written = replaceChecked(path, name.value(), nullptr, data);
        return written ? std::nullopt : std::optional<Error>(written.error());
    }
    struct stat st {};
    if (::fstat(probe.get(), &st) != 0)
        return Error::fromErrno("open", path, errno);
    if (auto kept = keptAs(idOf(st), keep))
        return refused(*kept);
    if (target && target->is(idOf(st)))
        return refused("the board's target");
    // A label is a file: never a device, whatever it is (a chip, a disk),
    // nor a FIFO, whose open would wait for a reader for ever.
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        return refusal(what + " " + path + " is a " +
                       (S_ISFIFO(st.st_mode)   ? "FIFO"
                        : S_ISSOCK(st.st_mode) ? "socket"
                                               : deviceKind(st)) +
                       ": " + what + "s are files");
    if (const auto kernel = kernelFileSystem(probe.get()))
        return refusal(what + " " + path + " is on " + std::string(*kernel) +
                       ", a kernel file system: " + what + "s are files");
    // Opened for writing first, as a redirection opens it but neither
    // created nor truncated: a file the user may not write is left alone.
    // Non-blocking, should a FIFO take the name meanwhile.
    const Descriptor file(::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (file.get() < 0)
        return Error::fromErrno("open", path, errno);
    if (fileIdOf(file.get()) != idOf(st))
        return Error(what + " " + path +
                     " changed under the station after its check; it "
                     "was not written");
    // Another board's chip image, which a label would destroy.
    const Descriptor read(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (read.get() >= 0 && fileIdOf(read.get()) == idOf(st))
        if (auto image = holdsABoardsImage(read.get()); image && image.value())
            return refused("a board's image");
    const auto real = realPathOf(path);
    if (!real)
        return Error::fromErrno("open", path, errno);
    auto written = replaceChecked(path, *real, &st, data);
    return written ? std::nullopt : std::optional<Error>(written.error());
}
