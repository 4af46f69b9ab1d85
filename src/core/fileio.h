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
#include <sys/stat.h>
#include <sys/types.h>
#include <utility>
#include <variant>

// Reads fd from its position to the end, but never more than limit + 1
// bytes, so that the caller can tell an input longer than limit. A failed
// read is "read <path>: <system text>".
Result<std::string> readAtMost(int fd, const std::string& path, std::size_t limit);

// count bytes from the kernel's random source (getrandom), as 2 * count
// lower-case hexadecimal digits.
Result<std::string> randomHex(std::size_t count);

// A file's identity: the device and inode numbers the kernel gives it,
// the same under every name it has.
struct FileId {
    dev_t device;
    ino_t inode;
    bool operator==(const FileId&) const = default;
};

// The identity of the file open as fd, or of the file path names (symbolic
// links followed); none when it cannot be had.
std::optional<FileId> fileIdOf(int fd);
std::optional<FileId> fileIdOf(const std::string& path);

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

    // The identity of the open file.
    std::optional<FileId> id() const;

    const std::string& path() const { return path_; }

private:
    File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_;
    std::string path_;
};

// The whole file at path, which must hold at most limit bytes: a file of a
// few hundred bytes that turns out much longer is not the file meant, and is
// not read into memory whole. Errors read "open <path>: <system text>",
// "read <path>: ..." or "read <path>: longer than <limit> bytes".
Result<std::string> readSmallFile(const std::string& path, std::size_t limit);

// An open file descriptor (or a negative value for none), closed on every
// path: when it goes out of scope, or earlier by close(), which reports.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    // Takes other's descriptor, closing its own.
    Descriptor& operator=(Descriptor&& other) noexcept;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor();

    int get() const { return fd_; }

    // Closes it now: the errno of a failed close, or 0.
    int close();

private:
    int fd_;
};

// A descriptor of the process pid (a child not yet waited for) that polls
// readable once the process has ended, close-on-exec: a program's end seen
// in the same poll as its pipes. -1 with errno when the kernel gives none.
int openProcessDescriptor(pid_t pid);

// The bytes the target open as fd holds, where the target says: a block
// device's size, or a sysfs attribute's when not 0 (an at24 node reports the
// chip's size). Nothing for anything else, or when it cannot be looked at.
std::optional<std::uint64_t> reportedCapacity(int fd);

// Whether the file open as fd is on a sysfs file system: an attribute such
// as an EEPROM node, which looks like a regular file but must be written
// where it is, and whose directory takes no new files.
bool onSysfs(int fd);

// The kernel file system the file open as fd is on (sysfs, proc, cgroup2,
// debugfs and the like), by its name: its files are the kernel's own
// attributes and controls, not data kept; none for any other file system,
// or when it cannot be told.
std::optional<std::string_view> kernelFileSystem(int fd);

// What statx tells of a file: its identity, its names and its mount (0
// where the kernel does not say).
struct FileState {
    dev_t dev = 0;
    ino_t ino = 0;
    nlink_t links = 0;
    std::uint64_t mount = 0;
};

// The state of the file at path, symbolic links followed; the errno of a
// failure.
std::variant<FileState, int> fileState(const std::string& path);

// Whether path is a mount point, as /proc/self/mountinfo lists them: for a
// kernel whose statx does not tell a file's mount (before 5.8).
bool isMountPoint(const std::string& path);

// Whether the file at realPath (no symbolic link in it) is mounted on its
// own, as a bind mount of one file is: its mount is not its directory's
// (statx's mount id; where the kernel does not tell it, another device or
// an entry of the mount table). The errno of a failure.
std::variant<bool, int> mountedOnItsOwn(const std::string& realPath);

// The file to create for path, which does not exist: path itself, or the
// file its dangling symbolic link names, as a redirection would create it.
// Like the kernel's protected_symlinks, a link in a sticky directory that
// anyone may write, such as /tmp, is followed only for its owner or when
// the directory's owner made it: another user could have planted it.
// Errors read "open <path>: <system text>".
Result<std::string> nameToCreate(const std::string& path);

// Whether the user may make a new file in the directory of name (a path),
// as the open that creates one would find it: 0, or its errno.
int directoryTakesFiles(std::string_view name);

// A new file beside target (a path with no symbolic link left to follow),
// named <target's name>.tmp<pid>-<n>, holding data, flushed to the disk,
// locked (flock, exclusive) from its creation and open for reading and
// writing: what replaces a file whole, once it takes the file's name.
// Removed when it goes, unless it took a name.
class TemporaryFile {
public:
    // old is the file it is to replace, whose owner, group and mode it gets
    // as far as the user may (null for a new file: mode 0666 less the
    // umask). Errors read "open <path>: ..." and "write <path>: ...".
    static Result<TemporaryFile> write(const std::string& path, const std::string& target,
                                       const struct stat* old, std::string_view data);

    TemporaryFile(TemporaryFile&& other) noexcept;
    TemporaryFile& operator=(TemporaryFile&&) = delete;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile();

    int fd() const { return fd_; }
    const std::string& name() const { return name_; }

    // Closes it now: the errno of a failed close, or 0.
    int close();
    // The descriptor, which the caller closes from now on.
    int release();

    // Gives it the name target, over the file there (replace), or only
    // where there is none (EEXIST otherwise), and syncs the directory.
    // Errors read "rename a temporary file to <path>: ..." and "sync the
    // directory of <path>: ...".
    std::optional<Error> takeName(const std::string& path, const std::string& target, bool replace);

private:
    TemporaryFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
    int fd_;
    std::string name_;
    bool named_ = false;
};

// Syncs the directory that holds path, so that a name made or changed in it
// is on the disk: the errno of a failure, or 0.
int syncDirectoryOf(const std::string& path);

// The directory that holds path, as a name to open: what comes before its
// last '/', with it, or "." for a bare name.
std::string directoryOf(const std::string& path);

// path with every symbolic link followed, as the kernel follows them;
// none when a part of it does not exist or cannot be looked at.
std::optional<std::string> realPathOf(const std::string& path);

// path with the links of its directory followed and its own name as it
// is: where a file of that name is, whether or not it exists (path itself
// when its directory cannot be followed).
std::string resolvedName(const std::string& path);

// Removes from directory the temporary files that writeFileWhole made
// there in processes that died before they could rename or remove them
// (a station killed while it replaced an image): regular files named
// "<name>.tmp<PID>-<N>", as writeFileWhole names them, owned by this
// process's user, at most 1 MiB long (an image or a label is far
// smaller), whose PID is no running process, that no one holds locked (a
// TemporaryFile is locked from its creation, so a writer in another PID
// namespace is seen), and that hold a whole image or label (a board's
// image, a PNG, an SVG document, a ZPL label). A symbolic link is neither
// followed nor removed; another user's file and a running process's are
// left; a directory on sysfs, where nothing is ever made, is not read.
// What cannot be looked at is left as it is. Returns how many files were
// removed.
std::size_t removeLeftTemporaries(const std::string& directory);

// Writes all of data to fd, continuing after partial writes and EINTR.
// Returns the errno of the failing write, or 0.
int writeAll(int fd, std::string_view data);

// Why an image did not reach its target.
struct WriteFailure {
    Error error;
    // The target says how many bytes it holds, and the image is longer:
    // refused before the first byte, so the target is as it was.
    bool doesNotFit = false;
};

// Writes the image data to fd, open on the target called name (standard
// output, a device node), from its current position. A target that says
// how many bytes it holds, a block device or a sysfs node of non-zero size
// such as an at24 EEPROM node, is first checked to hold the whole image:
// "the image is <n> bytes long, <name> holds <m>". A write that fails
// after part of the image went out says that the target now holds a
// partial image and how many bytes were written.
std::optional<WriteFailure> writeImage(int fd, const std::string& name, std::string_view data);

// writeImage on a target whose capacity is known already (none: the
// target does not say).
std::optional<WriteFailure> writeInPlace(int fd, const std::string& name,
                                         std::optional<std::uint64_t> capacity,
                                         std::string_view data);

// Writes data to the file at path, as a shell's '>' would let the user do
// and never half done. The file is opened for writing first, neither
// created nor truncated, so one the user may not write is refused with the
// open's error and left alone. A regular file, or one that does not exist
// yet, is never left half written: a temporary file beside it, named to
// fit wherever its name fits, is flushed to the disk and renamed over it.
// A replaced file keeps its mode, and its owner and group where the user
// may set them; a new one gets mode 0666 less the umask. A symbolic link is
// followed, a dangling one too (unless another user left it in a sticky
// directory such as /tmp): the link stays and the file it names is
// replaced or created. Anything else cannot be replaced, a device node, a
// FIFO or a sysfs attribute such as an EEPROM node: it is written in place,
// checked and reported as writeImage does.
// Errors read "open <path>: <system text>", "write <path>: ..." or
// "rename a temporary file to <path>: ...".
std::optional<WriteFailure> writeFileWhole(const std::string& path, std::string_view data);
