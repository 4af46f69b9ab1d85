/*
 * Waits on descriptors against one fixed deadline and feeds a non-blocking socket, so that a
 * caller can alternate the two until its bytes are out.
 */
#include "deadline.h"

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>

int pollUntil(pollfd* fds, nfds_t count, PrintClock::time_point deadline)
{
    for (;;) {
        const auto left = deadline - PrintClock::now();
        // Past the deadline the answer is 0 even if an fd is ready, as poll is not asked again.
        if (left <= PrintClock::duration::zero())
            return 0;
        // Rounded up: a wait cut to 0 ms before the deadline would spin.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        // The cap keeps the wait within poll's int: 90 s left are waited as 60 s, then 30 s.
        const int ready = ::poll(fds, count, static_cast<int>(std::min<long long>(ms, 60000)));
        if (ready > 0 || (ready < 0 && errno != EINTR))
            return ready;
    }
}

std::string timeoutText(std::chrono::milliseconds timeout)
{
    const auto ms = timeout.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

int sendWhatItTakes(int fd, std::string_view bytes, std::size_t& sent)
{
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        // A send of 0 is given as EPIPE, since 0 would mean no failure.
        return n < 0 ? errno : EPIPE;
    }
    return 0;
}
