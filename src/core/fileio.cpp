#include "fileio.h"

#include "board_reader.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <memory>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <utility>
#include <variant>

namespace {

// open(2) retried on EINTR.
int openRetrying(const std::string& path, int flags, mode_t mode = 0)
{
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Closes fd; the errno of a failed close, which on some file systems is the
// first word of a failed write, or 0.
int closeChecked(int fd)
{
    return ::close(fd) == 0 || errno == EINTR ? 0 : errno;
}

// Writes data to fd as writeAll does; written counts the bytes that went
// out before a failure.
int writeCounted(int fd, std::string_view data, std::size_t& written)
{
    written = 0;
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        written += static_cast<std::size_t>(n);
    }
    return 0;
}

// The bytes the target open as fd (st its status) holds, where it says: a
// block device its size; a sysfs attribute its size, unless 0 (an at24
// node reports the chip's, some nvmem nodes report nothing). A regular
// file's size is only what it holds now, and a character device or a FIFO
// has none.
std::optional<std::uint64_t> capacityOf(int fd, const struct stat& st, bool sysfs)
{
    if (S_ISBLK(st.st_mode)) {
        std::uint64_t size = 0;
        if (::ioctl(fd, BLKGETSIZE64, &size) == 0)
            return size;
    } else if (sysfs && st.st_size > 0) {
        return static_cast<std::uint64_t>(st.st_size);
    }
    return std::nullopt;
}

} // namespace

std::optional<WriteFailure> writeInPlace(int fd, const std::string& name,
                                         std::optional<std::uint64_t> capacity,
                                         std::string_view data)
{
    if (capacity && data.size() > *capacity)
        return WriteFailure{Error("the image is " + std::to_string(data.size()) + " bytes long, " +
                                  name + " holds " + std::to_string(*capacity)),
                            true};
    std::size_t written = 0;
    const int err = writeCounted(fd, data, written);
    if (err == 0)
        return std::nullopt;
    Error error = Error::fromErrno("write", name, err);
    if (written == 0)
        return WriteFailure{error};
    return WriteFailure{Error(error.message() + ": the target now holds a partial image, " +
                                  std::to_string(written) + " of " + std::to_string(data.size()) +
                                  " bytes written",
                              err)};
}

namespace {

WriteFailure failure(std::string_view op, std::string_view path, int code)
{
    return WriteFailure{Error::fromErrno(op, path, code)};
}

// What comes before the last '/' of path, with it; empty for a bare name.
std::string_view directoryPart(std::string_view path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
}

// The longest chain of symbolic links followed, as the kernel's limit.
constexpr int kMaxLinks = 40;

} // namespace

Result<std::string> nameToCreate(const std::string& path)
{
    std::string name = path;
    for (int links = 0;; ++links) {
        struct stat st {};
        if (::lstat(name.c_str(), &st) != 0)
            return errno == ENOENT ? Result<std::string>(name)
                                   : Error::fromErrno("open", path, errno);
        if (!S_ISLNK(st.st_mode))
            return name;
        if (links == kMaxLinks)
            return Error::fromErrno("open", path, ELOOP);
        const std::string directory(directoryPart(name));
        struct stat dir {};
        if (::stat(directory.empty() ? "." : directory.c_str(), &dir) == 0 &&
            (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0 &&
            st.st_uid != ::geteuid() && st.st_uid != dir.st_uid)
            return Error::fromErrno("open", path, EACCES);
        char target[PATH_MAX];
        const ssize_t n = ::readlink(name.c_str(), target, sizeof target);
        if (n < 0)
            return Error::fromErrno("open", path, errno);
        if (static_cast<std::size_t>(n) == sizeof target)
            return Error::fromErrno("open", path, ENAMETOOLONG);
        name = target[0] == '/' ? std::string(target, static_cast<std::size_t>(n))
                                : directory + std::string(target, static_cast<std::size_t>(n));
    }
}

int directoryTakesFiles(std::string_view name)
{
    const std::string directory(directoryPart(name));
    if (::faccessat(AT_FDCWD, directory.empty() ? "." : directory.c_str(), W_OK | X_OK,
                    AT_EACCESS) == 0)
        return 0;
    return errno;
}

namespace {

// The start of the names of temporary files beside target: target's own
// name, cut (at a character boundary) so that with the longest suffix this
// process adds it still fits its directory's limit on names. So it fits
// wherever target's name fits, a name of 255 bytes too.
std::string temporaryStem(const std::string& target, std::string_view suffix)
{
    const std::string_view directory = directoryPart(target);
    const std::string_view name = std::string_view(target).substr(directory.size());
    long limit = ::pathconf(directory.empty() ? "." : std::string(directory).c_str(), _PC_NAME_MAX);
    if (limit <= 0)
        limit = NAME_MAX;
    std::size_t keep = name.size();
    if (keep + suffix.size() > static_cast<std::size_t>(limit)) {
        keep = static_cast<std::size_t>(limit) > suffix.size()
                   ? static_cast<std::size_t>(limit) - suffix.size()
                   : 0;
        while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80)
            --keep;
    }
    return std::string(directory) + std::string(name.substr(0, keep));
}

// What replaceFile puts between a target's name and its process's PID in
// the name of a temporary file: "<name>.tmp<PID>-<N>".
constexpr std::string_view kTemporaryMark = ".tmp";

// The largest file taken for a temporary one that a process left: an
// EEPROM's image, or a label, is far smaller.
constexpr off_t kMaxLeftTemporary = off_t{1} << 20;

// A number as std::to_string writes it: decimal digits, no sign, no
// leading zero.
std::optional<unsigned long> decimalNumber(std::string_view text)
{
    if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0'))
        return std::nullopt;
    unsigned long value = 0;
    const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (err != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// The process that made the temporary file called name,
// "<name>.tmp<PID>-<N>"; none for a name of any other form.
std::optional<pid_t> temporaryFileMaker(std::string_view name)
{
    const std::size_t mark = name.rfind(kTemporaryMark);
    if (mark == std::string_view::npos || mark == 0)
        return std::nullopt;
    const std::string_view tag = name.substr(mark + kTemporaryMark.size());
    const std::size_t dash = tag.find('-');
    if (dash == std::string_view::npos)
        return std::nullopt;
    const auto pid = decimalNumber(tag.substr(0, dash));
    // PID 0 would ask kill(2) about this process's own group.
    if (!pid || *pid == 0 || *pid > INT_MAX || !decimalNumber(tag.substr(dash + 1)))
        return std::nullopt;
    return static_cast<pid_t>(*pid);
}

// Whether the file open as fd holds what a station's temporary file
// holds, a whole image or label: a board's image (its first record's
// header, whatever its CRC-32), a PNG, an SVG document or a ZPL label.
bool holdsImageOrLabel(int fd)
{
    char head[256];
    std::size_t got = 0;
    while (got < sizeof head) {
        const ssize_t n = ::pread(fd, head + got, sizeof head - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    const std::string_view start(head, got);
    if (start.starts_with("\x89PNG\r\n\x1a\n") || start.starts_with("^XA"))
        return true;
    if ((start.starts_with("<?xml") || start.starts_with("<svg")) &&
        start.find("<svg") != std::string_view::npos)
        return true;
    const auto common = readCommonRecord(fd);
    return std::holds_alternative<CommonRecord>(common) ||
           std::get<RecordError>(common).fault == RecordFault::CRCMismatch;
}

// Gives the new file open as fd the owner, group and mode of the file it
// replaces, as far as the user may: root keeps both owner and group, any
// other user the group where they belong to it. chown clears the set-ID
// bits, so the mode comes last. Returns the errno of a failed chmod, or 0.
int keepOwnerAndMode(int fd, const struct stat& old)
{
    if (::fchown(fd, old.st_uid, old.st_gid) != 0)
        (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
    return ::fchmod(fd, old.st_mode & 07777) == 0 ? 0 : errno;
}

// rename(2) of from to to that replaces nothing: EEXIST where to names a
// file already. A file system that cannot rename so gets a hard link and
// the removal of the old name, which refuse an existing name the same way.
int renameNoReplace(const std::string& from, const std::string& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    if (::link(from.c_str(), to.c_str()) != 0)
        return errno;
    ::unlink(from.c_str());
    return 0;
}

// Replaces the file target (old: what it is now; null when it does not
// exist) by a new one holding data; messages name path.
std::optional<WriteFailure> replaceFile(const std::string& path, const std::string& target,
                                        const struct stat* old, std::string_view data)
{
    auto temp = TemporaryFile::write(path, target, old, data);
    if (!temp)
        return WriteFailure{temp.error()};
    // Some file systems report the first word of a failed write at close.
    if (const int err = temp.value().close())
        return failure("write", path, err);
    if (auto err = temp.value().takeName(path, target, true))
        return WriteFailure{*err};
    return std::nullopt;
}

} // namespace

Result<TemporaryFile> TemporaryFile::write(const std::string& path, const std::string& target,
                                           const struct stat* old, std::string_view data)
{
    // A name of this process's own; one left behind by a process that died
    // is skipped, never reused.
    constexpr unsigned kAttempts = 100;
    const std::string tag = std::string(kTemporaryMark) + std::to_string(::getpid()) + "-";
    const std::string stem = temporaryStem(target, tag + std::to_string(kAttempts - 1));
    std::string temp;
    int fd = -1;
    for (unsigned attempt = 0; fd < 0 && attempt < kAttempts; ++attempt) {
        temp = stem + tag + std::to_string(attempt);
        // Readable by its owner alone until it has the mode of the file it
        // replaces.
        fd = openRetrying(temp, O_RDWR | O_CREAT | O_EXCL, old ? 0600 : 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        return Error::fromErrno("open", path, errno);
    TemporaryFile file(fd, std::move(temp));
    // Locked from its creation, so that no clean-up of left temporary
    // files, in any PID namespace, takes it for a dead writer's.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return Error::fromErrno("lock", file.name(), errno);
    int err = old ? keepOwnerAndMode(fd, *old) : 0;
    if (err == 0)
        err = writeAll(fd, data);
    // On the disk before it takes the name: after a power cut the name holds
    // the old file or the new one, never an empty one.
    if (err == 0 && ::fsync(fd) != 0)
        err = errno;
    if (err != 0)
        return Error::fromErrno("write", path, err);
    return file;
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)),
          named_(std::exchange(other.named_, true))
{}

TemporaryFile::~TemporaryFile()
{
    if (fd_ >= 0)
        ::close(fd_);
    if (!named_)
        ::unlink(name_.c_str());
}

int TemporaryFile::close()
{
    return closeChecked(std::exchange(fd_, -1));
}

int TemporaryFile::release()
{
    return std::exchange(fd_, -1);
}

std::optional<Error> TemporaryFile::takeName(const std::string& path, const std::string& target,
                                             bool replace)
{
    const int err = replace ? (::rename(name_.c_str(), target.c_str()) == 0 ? 0 : errno)
                            : renameNoReplace(name_, target);
    if (err != 0)
        return Error::fromErrno("rename a temporary file to", path, err);
    named_ = true;
    // The new name on the disk too: after a power cut the name holds the
    // new file, not the old one or nothing, while the new one waits under
    // its temporary name.
    if (const int syncErr = syncDirectoryOf(target))
        return Error::fromErrno("sync the directory of", path, syncErr);
    return std::nullopt;
}

int syncDirectoryOf(const std::string& path)
{
    const std::string directory(directoryPart(path));
    const int fd = openRetrying(directory.empty() ? "." : directory, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return errno;
    int err = ::fsync(fd) == 0 ? 0 : errno;
    // A file system that cannot sync a directory keeps its names another way.
    if (err == EINVAL)
        err = 0;
    ::close(fd);
    return err;
}

std::string directoryOf(const std::string& path)
{
    const std::string_view directory = directoryPart(path);
    return directory.empty() ? "." : std::string(directory);
}

std::optional<std::string> realPathOf(const std::string& path)
{
    const std::unique_ptr<char, void (*)(void*)> real(::realpath(path.c_str(), nullptr), std::free);
    if (!real)
        return std::nullopt;
    return std::string(real.get());
}

std::string resolvedName(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    const auto directory = realPathOf(directoryOf(path));
    if (!directory)
        return path;
    return *directory + (directory->ends_with('/') ? "" : "/") +
           path.substr(slash == std::string::npos ? 0 : slash + 1);
}

std::size_t removeLeftTemporaries(const std::string& directory)
{
    const int fd = openRetrying(directory, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return 0;
    if (onSysfs(fd)) {
        ::close(fd);
        return 0;
    }
    DIR* opened = ::fdopendir(fd);
    if (!opened) {
        ::close(fd);
        return 0;
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> entries(opened, ::closedir);
    const uid_t user = ::geteuid();
    std::size_t removed = 0;
    while (const dirent* entry = ::readdir(opened)) {
        const auto maker = temporaryFileMaker(entry->d_name);
        if (!maker)
            continue;
        // Looked at by name in the directory, never through a link.
        struct stat st {};
        if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != user || st.st_size > kMaxLeftTemporary)
            continue;
        // EPERM is a process of another user's: running.
        if (::kill(*maker, 0) == 0 || errno != ESRCH)
            continue;
        // A process of another PID namespace looks ended; but every writer
        // holds its temporary file locked from its creation: a file that
        // does not lock is in use.
        const Descriptor left(
            ::openat(fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat held {};
        if (left.get() < 0 || ::fstat(left.get(), &held) != 0 || held.st_ino != st.st_ino ||
            held.st_dev != st.st_dev || ::flock(left.get(), LOCK_EX | LOCK_NB) != 0 ||
            !holdsImageOrLabel(left.get()))
            continue;
        if (::unlinkat(fd, entry->d_name, 0) == 0)
            ++removed;
    }
    return removed;
}

Result<std::string> readAtMost(int fd, const std::string& path, std::size_t limit)
{
    std::string data;
    char chunk[16384];
    while (data.size() <= limit) {
        const std::size_t want = std::min(sizeof chunk, limit + 1 - data.size());
        const ssize_t n = ::read(fd, chunk, want);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Error::fromErrno("read", path, errno);
        }
        if (n == 0)
            break;
        data.append(chunk, static_cast<std::size_t>(n));
    }
    return data;
}

Result<std::string> readSmallFile(const std::string& path, std::size_t limit)
{
    auto file = File::openRead(path);
    if (!file)
        return file.error();
    auto data = file.value().readAtMost(limit);
    if (data && data.value().size() > limit)
        return Error("read " + path + ": longer than " + std::to_string(limit) + " bytes");
    return data;
}

Result<File> File::openRead(const std::string& path)
{
    // open(2) would stop at a zero byte and open a shorter path than the
    // one given; refuse it the way the kernel refuses such a name.
    if (path.find('\0') != std::string::npos)
        return Error::fromErrno("open", path, EINVAL);
    const int fd = openRetrying(path, O_RDONLY);
    if (fd < 0)
        return Error::fromErrno("open", path, errno);
    return File(fd, path);
}

File::~File()
{
    // A failed close on a read-only descriptor loses nothing.
    if (fd_ >= 0)
        ::close(fd_);
}

Result<std::size_t> File::read(std::byte* buf, std::size_t len)
{
    ssize_t n;
    do {
        n = ::read(fd_, buf, len);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return Error::fromErrno("read", path_, errno);
    return static_cast<std::size_t>(n);
}

std::optional<Error> File::readFullAt(std::byte* buf, std::size_t len, off_t offset)
{
    std::size_t got = 0;
    while (got < len) {
        ssize_t n = ::pread(fd_, buf + got, len - got, offset + static_cast<off_t>(got));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Error::fromErrno("read", path_, errno);
        }
        if (n == 0)
            return Error("EOF");
        got += static_cast<std::size_t>(n);
    }
    return std::nullopt;
}

Descriptor::~Descriptor()
{
    if (fd_ >= 0)
        ::close(fd_);
}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

int Descriptor::close()
{
    return closeChecked(std::exchange(fd_, -1));
}

int writeAll(int fd, std::string_view data)
{
    std::size_t written = 0;
    return writeCounted(fd, data, written);
}

Result<std::string> randomHex(std::size_t count)
{
    std::string bytes(count, '\0');
    std::size_t got = 0;
    while (got < count) {
        const ssize_t n = ::getrandom(bytes.data() + got, count - got, 0);
        if (n < 0 && errno != EINTR)
            return Error::fromErrno("read", "the kernel's random source", errno);
        if (n > 0)
            got += static_cast<std::size_t>(n);
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (const char byte : bytes) {
        const auto bits = static_cast<unsigned char>(byte);
        text += hex[bits >> 4];
        text += hex[bits & 0xF];
    }
    return text;
}

std::optional<FileId> fileIdOf(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

std::optional<FileId> fileIdOf(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

std::optional<FileId> File::id() const
{
    return fileIdOf(fd_);
}

bool onSysfs(int fd)
{
    struct statfs fs {};
    return ::fstatfs(fd, &fs) == 0 && fs.f_type == SYSFS_MAGIC;
}

int openProcessDescriptor(pid_t pid)
{
    // The system call itself: Debian 12's cross headers for the ARM boards
    // declare the C library's pidfd_open without C linkage, so a C++
    // program that calls it does not link there.
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
}

// The mount table's fifth field, blanks and backslashes escaped in octal.
bool isMountPoint(const std::string& path)
{
    auto table = readSmallFile("/proc/self/mountinfo", 16 << 20);
    if (!table)
        return false;
    std::string_view rest = table.value();
    while (!rest.empty()) {
        const std::string_view line = rest.substr(0, rest.find('\n'));
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
        std::size_t field = 0;
        for (int skip = 0; skip < 4 && field != std::string_view::npos; ++skip)
            if ((field = line.find(' ', field)) != std::string_view::npos)
                ++field;
        if (field == std::string_view::npos)
            continue;
        const std::string_view escaped = line.substr(field, line.find(' ', field) - field);
        std::string point;
        for (std::size_t i = 0; i < escaped.size(); ++i) {
            if (escaped[i] == '\\' && i + 3 < escaped.size() &&
                escaped.substr(i + 1, 3).find_first_not_of("01234567") == std::string_view::npos) {
                point.push_back(static_cast<char>((escaped[i + 1] - '0') * 64 +
                                                  (escaped[i + 2] - '0') * 8 +
                                                  (escaped[i + 3] - '0')));
                i += 3;
            } else {
                point.push_back(escaped[i]);
            }
        }
        if (point == path)
            return true;
    }
    return false;
}

std::variant<FileState, int> fileState(const std::string& path)
{
    struct statx stx {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_NLINK | STATX_MNT_ID, &stx) != 0)
        return errno;
    FileState state;
    state.dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    state.ino = stx.stx_ino;
    state.links = stx.stx_nlink;
    if (stx.stx_mask & STATX_MNT_ID)
        state.mount = stx.stx_mnt_id;
    return state;
}

std::variant<bool, int> mountedOnItsOwn(const std::string& realPath)
{
    const std::string directory = realPath.substr(0, std::max<std::size_t>(1, realPath.rfind('/')));
    const auto here = fileState(realPath);
    const auto above = fileState(directory);
    if (here.index() != 0)
        return std::get<1>(here);
    if (above.index() != 0)
        return std::get<1>(above);
    const FileState& file = std::get<0>(here);
    const FileState& dir = std::get<0>(above);
    if (file.mount != 0 && dir.mount != 0)
        return file.mount != dir.mount;
    return file.dev != dir.dev || isMountPoint(realPath);
}

std::optional<std::string_view> kernelFileSystem(int fd)
{
    // Two that linux/magic.h leaves out: configfs and fusectl. The magic
    // numbers are 32 bits, which f_type holds as a signed word of the
    // machine's size (an int on the 32-bit ARM boards): compared as 32-bit
    // unsigned numbers on every machine.
    constexpr std::uint32_t kConfigfsMagic = 0x62656570;
    constexpr std::uint32_t kFusectlMagic = 0x65735543;
    static constexpr struct {
        std::uint32_t magic;
        std::string_view name;
    } kKernelFileSystems[] = {
        {SYSFS_MAGIC, "sysfs"},
        {PROC_SUPER_MAGIC, "proc"},
        {CGROUP_SUPER_MAGIC, "cgroup"},
        {CGROUP2_SUPER_MAGIC, "cgroup2"},
        {DEBUGFS_MAGIC, "debugfs"},
        {TRACEFS_MAGIC, "tracefs"},
        {SECURITYFS_MAGIC, "securityfs"},
        {kConfigfsMagic, "configfs"},
        {BPF_FS_MAGIC, "bpf"},
        {EFIVARFS_MAGIC, "efivarfs"},
        {PSTOREFS_MAGIC, "pstore"},
        {SELINUX_MAGIC, "selinuxfs"},
        {SMACK_MAGIC, "smackfs"},
        {kFusectlMagic, "fusectl"},
        {RDTGROUP_SUPER_MAGIC, "resctrl"},
        {BINFMTFS_MAGIC, "binfmt_misc"},
        {NSFS_MAGIC, "nsfs"},
        {DEVPTS_SUPER_MAGIC, "devpts"},
    };
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0)
        return std::nullopt;
    for (const auto& known : kKernelFileSystems)
        if (static_cast<std::uint32_t>(fs.f_type) == known.magic)
            return known.name;
    return std::nullopt;
}

std::optional<std::uint64_t> reportedCapacity(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return std::nullopt;
    return capacityOf(fd, st, S_ISREG(st.st_mode) && onSysfs(fd));
}

std::optional<WriteFailure> writeImage(int fd, const std::string& name, std::string_view data)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return writeInPlace(fd, name, std::nullopt, data);
    const bool sysfs = S_ISREG(st.st_mode) && onSysfs(fd);
    return writeInPlace(fd, name, capacityOf(fd, st, sysfs), data);
}

std::optional<WriteFailure> writeFileWhole(const std::string& path, std::string_view data)
{
    // open(2) would stop at a zero byte and write a file of a shorter name.
    if (path.find('\0') != std::string::npos)
        return failure("open", path, EINVAL);
    // Opened as a redirection opens it, but neither created nor truncated:
    // what the user may not write is refused here, before anything changes.
    const int fd = openRetrying(path, O_WRONLY);
    if (fd < 0) {
        if (errno != ENOENT)
            return failure("open", path, errno);
        auto name = nameToCreate(path);
        if (!name)
            return WriteFailure{name.error()};
        return replaceFile(path, name.value(), nullptr, data);
    }
    Descriptor target(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return failure("open", path, errno);
    const bool sysfs = S_ISREG(st.st_mode) && onSysfs(fd);
    if (sysfs || !S_ISREG(st.st_mode)) {
        auto written = writeInPlace(fd, path, capacityOf(fd, st, sysfs), data);
        if (const int err = target.close(); !written && err != 0)
            return failure("write", path, err);
        return written;
    }
    // Through symbolic links, as a redirection writes: the links stay and
    // the file they name is replaced.
    const std::unique_ptr<char, void (*)(void*)> real(::realpath(path.c_str(), nullptr), std::free);
    if (!real)
        return failure("open", path, errno);
    return replaceFile(path, real.get(), &st, data);
}
