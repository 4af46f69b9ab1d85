#include "fileio.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <linux/magic.h>
#include <memory>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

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

std::optional<Error> writeInPlace(const std::string& path, std::string_view data)
{
    const int fd = openRetrying(path, O_WRONLY);
    if (fd < 0)
        return Error::fromErrno("open", path, errno);
    int err = writeAll(fd, data);
    if (const int closeErr = closeChecked(fd); err == 0)
        err = closeErr;
    if (err != 0)
        return Error::fromErrno("write", path, err);
    return std::nullopt;
}

// Replaces the file target by a new one holding data; messages name path.
std::optional<Error> replaceFile(const std::string& path, const std::string& target,
                                 std::string_view data)
{
    // A name of this process's own; one left behind by a process that died
    // is skipped, never reused.
    std::string temp;
    int fd = -1;
    for (unsigned attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temp = target + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
        fd = openRetrying(temp, O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        return Error::fromErrno("open", path, errno);
    int err = writeAll(fd, data);
    if (err == 0 && ::fsync(fd) != 0)
        err = errno;
    if (const int closeErr = closeChecked(fd); err == 0)
        err = closeErr;
    if (err == 0 && ::rename(temp.c_str(), target.c_str()) != 0)
        err = errno;
    if (err != 0) {
        ::unlink(temp.c_str());
        return Error::fromErrno("write", path, err);
    }
    return std::nullopt;
}

} // namespace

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

// sysfs attributes look like regular files, but their directory takes no
// new files and the attribute must be written where it is.
bool onSysfs(const std::string& path)
{
    struct statfs fs {};
    return ::statfs(path.c_str(), &fs) == 0 && fs.f_type == SYSFS_MAGIC;
}

int writeAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

std::optional<Error> writeFileWhole(const std::string& path, std::string_view data)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode) || onSysfs(path))
            return writeInPlace(path, data);
        // Through a symbolic link, as a shell redirection writes: the link
        // stays and the file it names is replaced.
        const std::unique_ptr<char, void (*)(void*)> real(::realpath(path.c_str(), nullptr),
                                                          std::free);
        if (real)
            return replaceFile(path, real.get(), data);
    } else if (errno != ENOENT) {
        return Error::fromErrno("open", path, errno);
    }
    return replaceFile(path, path, data);
}
