// The ledger's outbox as the sender takes it (delivery/sender.h): the
// sender's few operations over the ledger's, its times made the ledger's
// (UTC text, to the second), each claim made by one claimer's name.
#pragma once

#include "delivery/sender.h"
#include "ledger/ledger.h"

#include <optional>
#include <string>

class LedgerOutbox final : public OutboxStore {
public:
    // The ledger outlives the outbox, and is used by no other thread
    // while the sender uses it. waiting() counts the pending events of
    // counted when given (a station's own), else every pending event.
    LedgerOutbox(Ledger& ledger, std::string claimer,
                 std::optional<PendingScope> counted = std::nullopt);

    Result<std::vector<ClaimedEvent>> claim(std::size_t limit, std::chrono::milliseconds lease,
                                            const std::optional<std::string>& serial) override;
    Result<bool> delivered(const std::string& id) override;
    Result<std::vector<bool>> deliveredAll(const std::vector<std::string>& ids) override;
    Result<bool> tryAgain(const std::string& id, const std::string& error,
                          std::chrono::milliseconds delay) override;
    Result<bool> rejected(const std::string& id, unsigned status, const std::string& answer,
                          const std::string& error) override;
    std::optional<Error> release(const std::vector<std::string>& ids) override;
    Result<std::size_t> waiting() override;

private:
    Ledger& ledger_;
    std::string claimer_;
    std::optional<PendingScope> counted_;
};

// The claimer's name of this run: the station's name and the process's
// id, which tell the senders of a floor apart in the outbox's rows.
std::string claimerName(const std::string& station);
