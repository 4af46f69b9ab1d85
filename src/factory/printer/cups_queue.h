// A CUPS queue (lp:QUEUE): each label handed to lp, as a user would print
// a file, run directly (never through a shell) with the station's
// environment, so that CUPS_SERVER and the user's lpoptions apply.
#pragma once

#include "label_printer.h"

#include <string>

class CupsQueuePrinter final : public LabelPrinter {
public:
    CupsQueuePrinter(std::string queue, const PrinterOptions& options);

    // Runs lp -d QUEUE -o raw (lp looked up in PATH) with the label on its
    // standard input and its output kept for the message; printed when it
    // ends with status 0 having read the whole label. Past the lp timeout
    // it is killed, with whatever it started.
    PrintResult print(std::string_view zpl) override;
    // Runs lpstat -a QUEUE, as lp is run: the queue answers when it ends
    // with status 0 within the lp timeout.
    std::optional<Error> probe() override;
    const std::string& name() const override { return name_; }

private:
    std::string queue_;
    PrinterOptions options_;
    std::string name_;
};

// Whether PATH holds a program lp, as a shell would look it up.
bool lpInPath();
