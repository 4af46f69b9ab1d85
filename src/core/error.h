// Error values: a complete one-line message plus the errno that caused it.
// Wrapping puts context in front of the message and keeps the errno, so a
// caller can still tell "file does not exist" after any number of wraps.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

class Error {
public:
    explicit Error(std::string message, int code = 0) : message_(std::move(message)), code_(code) {}

    // "<op> <path>: <system text>", as for a failed open or read.
    static Error fromErrno(std::string_view op, std::string_view path, int code);

    // "<context>: <message>", keeping the errno of this error.
    [[nodiscard]] Error wrap(std::string_view context) const;

    const std::string& message() const { return message_; }
    int code() const { return code_; }
    bool notExist() const { return code_ == ENOENT; }

private:
    std::string message_;
    int code_;
};

// The system's description of an errno value, first letter in lower case
// ("no such file or directory").
std::string errnoText(int code);

// A value or the error that prevented it.
template <typename T>
class Result {
public:
    Result(T value) : state_(std::move(value)) {}     // NOLINT: implicit by design
    Result(Error error) : state_(std::move(error)) {} // NOLINT: implicit by design

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    const Error& error() const { return std::get<1>(state_); }

private:
    std::variant<T, Error> state_;
};
