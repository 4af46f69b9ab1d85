#include "fileio.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

Result<File> File::openRead(const std::string& path)
{
    // open(2) would stop at a zero byte and open a shorter path than the
    // one given; refuse it the way the kernel refuses such a name.
    if (path.find('\0') != std::string::npos)
        return Error::fromErrno("open", path, EINVAL);
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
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

Result<std::string> File::readAll()
{
    std::string data;
    char chunk[4096];
    for (;;) {
        auto n = read(reinterpret_cast<std::byte*>(chunk), sizeof chunk);
        if (!n)
            return n.error();
        if (n.value() == 0)
            return data;
        data.append(chunk, n.value());
    }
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
