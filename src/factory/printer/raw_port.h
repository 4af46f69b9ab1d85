// A label printer's raw port (tcp://HOST:PORT): one TCP connection per
// label, its bytes sent as they are, the sender's end of the connection the
// end of the job.
#pragma once

#include "label_printer.h"

#include <string>

class RawPortPrinter final : public LabelPrinter {
public:
    // host: a name, or an IPv4 or IPv6 address (without brackets).
    RawPortPrinter(std::string host, unsigned short port, const PrinterOptions& options);

    // Looks host up (every time: a printer's address given by DHCP may
    // change), connects to each of its addresses in turn until one answers,
    // within the connect timeout; sends the label and ends the connection,
    // all within the job timeout; then waits for the printer's end of it.
    PrintResult print(std::string_view zpl) override;
    // Looks host up and connects as print does, then closes the
    // connection at once, nothing sent: a raw port prints nothing for it.
    std::optional<Error> probe() override;
    const std::string& name() const override { return name_; }

private:
    std::string host_;
    unsigned short port_;
    PrinterOptions options_;
    std::string name_;
};
