// Thin, exact wrappers over the POSIX calls the tools need: a read-only file
// that always closes, reads that survive short counts and EINTR, and writes
// that deliver every byte or say why not.
#pragma once

#include "error.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

// Reads fd from its position to the end, but never more than limit + 1
// bytes, so that the caller can tell an input longer than limit. A failed
// read is "read <path>: <system text>".
Result<std::string> readAtMost(int fd, const std::string& path, std::size_t limit);

class File {
public:
    // Opens path read-only. A failure reads "open <path>: <system text>".
    static Result<File> openRead(const std::string& path);

    File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }
    File& operator=(File&&) = delete;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    // One read(2) at the current position, retried on EINTR. Returns the
    // byte count (0 at end of file) or "read <path>: <system text>".
    Result<std::size_t> read(std::byte* buf, std::size_t len);

    // Fills buf with positioned reads starting at offset; the file position
    // is not used. Stops with "EOF" if the file ends first.
    std::optional<Error> readFullAt(std::byte* buf, std::size_t len, off_t offset);

    // readAtMost on this file.
    Result<std::string> readAtMost(std::size_t limit) { return ::readAtMost(fd_, path_, limit); }

    const std::string& path() const { return path_; }

private:
    File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_;
    std::string path_;
};

// Whether path is on sysfs, where an attribute such as an EEPROM node looks
// like a regular file but must be written in place.
bool onSysfs(const std::string& path);

// Writes all of data to fd, continuing after partial writes and EINTR.
// Returns the errno of the failing write, or 0.
int writeAll(int fd, std::string_view data);

// Writes data to the file at path. A regular file, or one that does not
// exist yet, is never left half written: a temporary file beside it (mode
// 0666 less the umask, as a shell redirection creates) is renamed over it
// once every byte is on the disk; a symbolic link is followed. Anything else
// cannot be replaced, a device node, a FIFO or a sysfs attribute such as an
// EEPROM node: it is opened for writing, neither created nor truncated, and
// written in place.
// Errors read "open <path>: <system text>" or "write <path>: ...".
std::optional<Error> writeFileWhole(const std::string& path, std::string_view data);
