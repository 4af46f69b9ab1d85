// The waits of a print, each up to a deadline on the monotonic clock: the
// printer's raw port and lp share them.
#pragma once

#include <chrono>
#include <poll.h>
#include <cstddef>
#include <string>
#include <string_view>

using PrintClock = std::chrono::steady_clock;

// Waits until fds are ready for their events or deadline, whichever comes
// first; a signal's interruption waits on. The number of fds ready, 0 at
// the deadline, -1 with errno for a failure.
int pollUntil(pollfd* fds, nfds_t count, PrintClock::time_point deadline);

// Sends what the socket fd takes now of bytes from sent on, moving sent
// past it: never a SIGPIPE (a printer or lp that goes away is a label not
// printed, not the end of the station), interruptions sent through. 0 once
// every byte is sent or the socket takes no more for now (EAGAIN), else the
// errno of the failure.
int sendWhatItTakes(int fd, std::string_view bytes, std::size_t& sent);

// A timeout as messages give it: "3 s", or "250 ms" when it is not whole
// seconds.
std::string timeoutText(std::chrono::milliseconds timeout);
