// Error values: a complete one-line message, the errno that caused it and
// what kind of failure it is. Wrapping puts context in front of the message
// and keeps both, so a caller can still tell "file does not exist", or a
// refusal, after any number of wraps.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

// What kind of failure an error is, apart from any errno. Most are plain
// failures; the others are outcomes a caller acts on.
enum class ErrorKind : unsigned char {
    Failure,
    // What was asked is refused because of what was asked (an exhausted
    // pool, a target that cannot take a board): nothing changed.
    Refused,
    // The connection to another system (a database, a server) broke before
    // the request went out whole: nothing of it was done there.
    ConnectionLost,
    // The connection broke while the request was on its way, or before its
    // answer came: whether it was done there is not known.
    InDoubt,
};

class Error {
public:
    explicit Error(std::string message, int code = 0, ErrorKind kind = ErrorKind::Failure)
            : message_(std::move(message)), code_(code), kind_(kind)
    {}
    Error(std::string message, ErrorKind kind) : Error(std::move(message), 0, kind) {}

    // "<op> <path>: <system text>", as for a failed open or read.
    static Error fromErrno(std::string_view op, std::string_view path, int code);

    // "<context>: <message>", keeping the errno and kind of this error.
    [[nodiscard]] Error wrap(std::string_view context) const;

    const std::string& message() const { return message_; }
    // The errno, or 0.
    int code() const { return code_; }
    ErrorKind kind() const { return kind_; }
    bool notExist() const { return code_ == ENOENT; }

private:
    std::string message_;
    int code_;
    ErrorKind kind_;
};

// The system's description of an errno value, first letter in lower case
// ("no such file or directory").
std::string errnoText(int code);

// An error that refuses what was asked, because of what was asked (an
// exhausted pool, a line that names no target, a target that cannot take a
// board): nothing changed, and a program exits with status 2 for it, where
// every other error is a fault (status 1).
Error refusal(std::string message);
bool isRefusal(const Error& error);

// A value or the error that prevented it: an Error, or an error type of a
// module's own (an Error that says more) where a caller acts on what it
// says.
template <typename T, typename E = Error>
class Result {
public:
    Result(T value) : state_(std::move(value)) {} // NOLINT: implicit by design
    Result(E error) : state_(std::move(error)) {} // NOLINT: implicit by design

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    const E& error() const { return std::get<1>(state_); }

private:
    std::variant<T, E> state_;
};
