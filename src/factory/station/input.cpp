#include "station/input.h"

#include "json_reader.h"
#include "text.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <utility>

Result<TargetLines> TargetLines::open(int fd)
{
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    if (sigprocmask(SIG_BLOCK, &stop, nullptr) != 0)
        return Error::fromErrno("block", "SIGTERM and SIGINT", errno);
    const int signals = ::signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals < 0)
        return Error::fromErrno("open", "a signalfd", errno);
    return TargetLines(fd, signals);
}

TargetLines::TargetLines(TargetLines&& other) noexcept
        : fd_(other.fd_), signals_(std::exchange(other.signals_, -1)),
          buffer_(std::move(other.buffer_)), start_(other.start_), first_(other.first_),
          ended_(other.ended_), stopped_(other.stopped_), untilStopped_(other.untilStopped_)
{}

TargetLines::~TargetLines()
{
    if (signals_ >= 0)
        ::close(signals_);
}

bool TargetLines::stopAsked()
{
    signalfd_siginfo info;
    if (!stopped_ && ::read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        stopped_ = true;
    return stopped_;
}

Result<TargetLines::Event> TargetLines::wait()
{
    // poll leaves out the negative descriptors: the input once it has
    // ended, the wake descriptor when there is none.
    pollfd ready[3] = {{signals_, POLLIN, 0}, {ended_ ? -1 : fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
        if (::poll(ready, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            return Error::fromErrno("read", "standard input", errno);
        }
        if (ready[0].revents != 0 && stopAsked())
            return Event::Stop;
        if (ready[2].revents != 0)
            return Event::Woken;
        if (ready[1].revents == 0)
            continue;
        if (start_ > 0) {
            buffer_.erase(0, start_);
            start_ = 0;
        }
        char chunk[16384];
        const ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return Error::fromErrno("read", "standard input", errno);
        }
        if (n == 0)
            ended_ = true;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return Event::Input;
    }
}

TargetLines::Line TargetLines::take(std::size_t end, bool tooLong)
{
    std::string_view text(buffer_.data() + start_, end - start_);
    start_ = std::min(end + 1, buffer_.size());
    if (text.ends_with('\r'))
        text.remove_suffix(1);
    if (first_ && text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    first_ = false;
    Line line;
    line.tooLong = tooLong || text.size() > kMaxLine;
    if (!line.tooLong)
        line.text = text;
    return line;
}

Result<TargetLines::Next> TargetLines::next()
{
    // A stop asked for during the last board ends the run before the next.
    if (stopAsked())
        return Next{};
    bool tooLong = false;
    for (;;) {
        if (const std::size_t end = buffer_.find('\n', start_); end != std::string::npos)
            return Next{take(end, tooLong)};
        // A line longer than any target is dropped as it comes, so that
        // one endless line never fills the memory.
        if (buffer_.size() - start_ > kMaxLine + 1) {
            tooLong = true;
            start_ = buffer_.size();
        }
        if (ended_) {
            // The last line, without a line end.
            if (start_ < buffer_.size() || tooLong)
                return Next{take(buffer_.size(), tooLong)};
            if (!untilStopped_)
                return Next{};
        }
        auto event = wait();
        if (!event)
            return event.error();
        if (event.value() == Event::Stop)
            return Next{};
        if (event.value() == Event::Woken)
            return Next{.line = std::nullopt, .woken = true};
    }
}

std::optional<Error> checkTargetLine(const TargetLines::Line& line)
{
    if (line.tooLong)
        return refusal("line longer than " + std::to_string(TargetLines::kMaxLine) + " bytes");
    if (line.text.empty())
        return refusal("empty line");
    if (auto err = checkPlainText("target", line.text, TargetLines::kMaxLine))
        return refusal(err->message());
    return std::nullopt;
}

namespace {

// A string member's text as written, or why it is not one.
Result<std::string> stringMember(const json::Member& member, const std::string& what)
{
    if (json::kindOf(member.value) != json::Kind::String)
        return refusal(what + " is " + json::kindName(json::kindOf(member.value)) +
                       ", not a string");
    auto exact = json::exactTextOf(member.value);
    if (!exact.loneSurrogate.empty())
        return refusal(what + " holds a lone surrogate " + std::string(exact.loneSurrogate));
    return std::move(exact.text);
}

Result<std::vector<BoardField>> fieldsMember(const json::Member& member)
{
    if (json::kindOf(member.value) != json::Kind::Object)
        return refusal(std::string("fields is ") + json::kindName(json::kindOf(member.value)) +
                       ", not an object");
    std::vector<BoardField> fields;
    for (const json::Member& field : json::membersOf(member.value)) {
        auto value = stringMember(field, "field " + quote(field.key));
        if (!value)
            return value.error();
        fields.push_back({field.key, std::move(value).value()});
    }
    if (auto err = checkBoardFields(fields))
        return refusal(err->message());
    return fields;
}

} // namespace

Result<StationLine> parseStationLine(const TargetLines::Line& line)
{
    if (line.tooLong || !line.text.starts_with('{')) {
        if (auto err = checkTargetLine(line))
            return *err;
        return StationLine{line.text, {}};
    }
    auto value = json::firstValue(line.text);
    if (!value)
        return refusal("not valid JSON: " + value.error().message());
    if (line.text.substr(value.value().size()).find_first_not_of(" \t") != std::string::npos)
        return refusal("not valid JSON: more after the object");
    StationLine parsed;
    bool haveTarget = false, haveFields = false;
    for (const json::Member& member : json::membersOf(value.value())) {
        bool& seen = member.key == "target" ? haveTarget : haveFields;
        if (member.key != "target" && member.key != "fields")
            return refusal("unknown key " + quote(member.key));
        if (seen)
            return refusal("key " + quote(member.key) + " is given twice");
        seen = true;
        if (member.key == "target") {
            auto target = stringMember(member, "target");
            if (!target)
                return target.error();
            parsed.target = std::move(target).value();
        } else {
            auto fields = fieldsMember(member);
            if (!fields)
                return fields.error();
            parsed.fields = std::move(fields).value();
        }
    }
    if (!haveTarget)
        return refusal("no target");
    if (auto err = checkPlainText("target", parsed.target, TargetLines::kMaxLine))
        return refusal(err->message());
    return parsed;
}
