// Thin, exact wrappers over the POSIX calls the tool needs: a read-only file
// that always closes, reads that survive short counts and EINTR, and a write
// that delivers every byte or says why not.
#pragma once

#include "error.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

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

    // Everything from the current position to the end of the file.
    Result<std::string> readAll();

    const std::string& path() const { return path_; }

private:
    File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_;
    std::string path_;
};

// Writes all of data to fd, continuing after partial writes and EINTR.
// Returns the errno of the failing write, or 0.
int writeAll(int fd, std::string_view data);
