// What openDeliverer, which picks the form of a destination, shares with
// the two forms, each in a file of its own.
#pragma once

#include "delivery.h"

#include <memory>
#include <string>
#include <string_view>

// exec:PATH, path being what follows "exec:".
Result<std::unique_ptr<Deliverer>> openExecDeliverer(const std::string& path,
                                                     const DeliveryOptions& options);

// https://... and http://...
Result<std::unique_ptr<Deliverer>> openHttpDeliverer(const DeliveryOptions& options);

// The event's id goes into a header line and an environment variable as
// it is: the ledger's ids are printable ASCII without blanks, and anything
// else (a line break above all) is refused before it goes anywhere.
bool wellFormedEventId(std::string_view id);
Attempt malformedEventId();
