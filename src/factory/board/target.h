// The target of a board's image, held by the station from its check to its
// record: opened once, before anything is allocated, with its kind and its
// identity, locked against every other writer, and written and read back
// through that one open file. Only a chip is written: an EEPROM node, or an
// image file that holds nothing yet, a blank chip's bytes or a board's
// image.
#pragma once

#include "board_reader.h"
#include "error.h"
#include "fileio.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <utility>
#include <vector>

// A file no board's image or label may replace, and what it is ("the
// ledger").
struct KeptFile {
    std::string what;
    std::string path;
};

enum class TargetKind {
    EepromNode, // a sysfs "eeprom" or "nvmem": written in place, in one write from byte 0
    ImageFile,  // a regular file, replaced whole by a temporary file and a rename
    NewFile,    // a name where no file was: made empty and locked at the check
};

// What a command lets its targets be.
struct TargetRules {
    // No new image file: an EEPROM node, a fixture's line, a rework's chip.
    bool mustExist = false;
    // A regular file holding anything else may be replaced (-overwrite).
    bool overwrite = false;
    // Whether the command has -overwrite, for the refusal's advice.
    bool canOverwrite = true;
};

class Target {
public:
    // Opens target and checks, before anything is allocated, that it may
    // take a board's image; refusals are ErrorKind::Refused. Refused: a
    // target that does not exist where it must (rules.mustExist), or whose
    // directory takes no new file; a directory, a FIFO or socket; any file
    // of keep, and the station's own standard streams, under any name or
    // link; a character or block device, always; a sysfs file not named
    // "eeprom" or "nvmem"; a file of another kernel file system; an image
    // file mounted on its own; a target that does not open for reading and
    // writing; an image file whose directory takes no replacement; one that
    // holds anything but a blank chip's bytes (none, all 0xFF, all 0x00) or
    // a board's image (a first record of this format's version and size),
    // or more bytes than a 16-bit offset addresses, unless rules.overwrite;
    // and a target another writer holds locked, "in use by another
    // station". The lock is held until the Target goes.
    static Result<Target> open(const std::string& path, const TargetRules& rules,
                               const std::vector<KeptFile>& keep);

    Target(Target&& other) noexcept
            : path_(std::move(other.path_)), realPath_(std::move(other.realPath_)),
              kind_(other.kind_), file_(std::move(other.file_)),
              replaced_(std::move(other.replaced_)), checked_(other.checked_),
              capacity_(other.capacity_), created_(std::exchange(other.created_, false))
    {}
    Target& operator=(Target&&) = delete;
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;
    // Removes the empty file made for a new name, when no image took it.
    ~Target();

    // As given, for messages.
    const std::string& path() const { return path_; }
    // Where the file is replaced or made: path with its links followed.
    const std::string& realPath() const { return realPath_; }
    TargetKind kind() const { return kind_; }
    // The open target: for a new name, the empty file made at the check.
    int fd() const { return file_.get(); }
    // Whether id is the target's file, before its write or after it.
    bool is(const FileId& id) const;

    // The chip's size where the target tells it: an EEPROM node's, as the
    // at24 driver gives it; none for an image file, which takes any.
    std::optional<std::size_t> capacity() const { return capacity_; }

    // Writes image to the target: an EEPROM node in place, as
    // writeInPlace writes, against the size found at the check; an image
    // file by a temporary file beside its real
    // path, which is locked, then takes the name once the real path is
    // checked again (still the file checked, or for a new file still no
    // file there) and is the target from then on. A target that changed
    // under the station is not written: "target <path> changed under the
    // station ...".
    std::optional<WriteFailure> write(std::string_view image);

private:
    Target(std::string path, TargetKind kind) : path_(std::move(path)), kind_(kind) {}

    std::string path_;
    std::string realPath_;
    TargetKind kind_;
    Descriptor file_;
    Descriptor replaced_; // an image file as checked, once its replacement took the name
    struct stat checked_ {};
    std::optional<std::size_t> capacity_;
    // A new name's empty file, made and locked at the check, that no image
    // has replaced yet.
    bool created_ = false;
};

// The serial number of the board the target holds, when both its records
// check; nothing for a target that holds no board (blank, 0xFF or 0x00
// throughout, too short, records that do not check, no file yet). An error
// when it cannot be read.
Result<std::optional<std::string>> boardOnTarget(const Target& target);

// What the chip did, in an operator's words: "the chip ended after 37
// bytes, inside the common record (bytes 0 to 103)".
std::string chipFault(const RecordError& error);

// Writes data whole to path, as a board's label is written, with a
// target's checks: never a file of keep, the station's standard output or
// error, or target, under any name or link. A label is a file: refused, a
// device, a FIFO or socket (before it is opened), a file on a kernel file
// system (sysfs, proc, ...) and a file that holds a board's image. A
// regular file, or a name where none is, is written by a temporary file
// and a rename, the name checked again just before the rename. Messages
// begin with what, "label <path>".
std::optional<Error> writeBesideBoard(const std::string& what, const std::string& path,
                                      std::string_view data, const std::vector<KeptFile>& keep,
                                      const Target* target);
