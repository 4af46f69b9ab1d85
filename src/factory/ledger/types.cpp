#include "ledger/types.h"

#include "text.h"

#include <array>

namespace {

constexpr std::array kStateNames = {"allocated", "programmed", "failed", "void"};
constexpr std::array kEventNames = {"allocated",     "programmed", "failed",       "reworked",
                                    "rework-failed", "void",       "label-printed"};
constexpr std::array kOutboxStateNames = {"pending", "delivered", "rejected"};

template <typename Enum, std::size_t N>
std::optional<Enum> parseName(const std::array<const char*, N>& names, std::string_view name)
{
    for (std::size_t i = 0; i < N; ++i)
        if (name == names[i])
            return static_cast<Enum>(i);
    return std::nullopt;
}

} // namespace

const char* stateName(BoardState state)
{
    return kStateNames[static_cast<std::size_t>(state)];
}

std::optional<BoardState> parseState(std::string_view name)
{
    return parseName<BoardState>(kStateNames, name);
}

const char* eventName(EventKind kind)
{
    return kEventNames[static_cast<std::size_t>(kind)];
}

std::optional<EventKind> parseEvent(std::string_view name)
{
    return parseName<EventKind>(kEventNames, name);
}

bool deliveredToMES(EventKind kind)
{
    switch (kind) {
    // A label's print is the station's own business, not the MES's.
    case EventKind::Allocated:
    case EventKind::LabelPrinted: return false;
    case EventKind::Programmed:
    case EventKind::Failed:
    case EventKind::Reworked:
    case EventKind::ReworkFailed:
    case EventKind::Voided: return true;
    }
    return false;
}

std::optional<Error> checkBoardField(const BoardField& field)
{
    const std::string_view name = field.name;
    if (name.empty() || name.size() > kMaxFieldName ||
        name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_-") != std::string_view::npos)
        return Error("field name " + quote(name) + " is not 1 to " + std::to_string(kMaxFieldName) +
                     " of a-z 0-9 _ -");
    if (field.value.empty())
        return std::nullopt;
    return checkPlainText("field " + field.name, field.value, kMaxFieldValue);
}

std::optional<Error> checkBoardFields(const std::vector<BoardField>& fields)
{
    if (fields.size() > kMaxBoardFields)
        return Error(std::to_string(fields.size()) + " fields, more than " +
                     std::to_string(kMaxBoardFields));
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (auto err = checkBoardField(fields[i]))
            return err;
        for (std::size_t j = 0; j < i; ++j)
            if (fields[j].name == fields[i].name)
                return Error("field " + fields[i].name + " is given twice");
    }
    return std::nullopt;
}

std::optional<Error> checkWorkOrder(std::string_view workOrder)
{
    return checkPlainText("work order", workOrder, kMaxWorkOrder);
}

const char* outboxStateName(OutboxState state)
{
    return kOutboxStateNames[static_cast<std::size_t>(state)];
}

Result<BoardState> stateAfter(const std::string& serial, BoardState current, EventKind event)
{
    const std::string board = "board " + serial;
    switch (event) {
    case EventKind::Allocated: return Error(board + ": allocated is recorded by allocate only");
    case EventKind::Programmed:
    case EventKind::Failed:
        // The station that allocated the board records how its write went;
        // by then a void or a rework may have overtaken it.
        if (current != BoardState::Allocated)
            return Error(board + " is " + stateName(current) + ", no longer allocated");
        return event == EventKind::Programmed ? BoardState::Programmed : BoardState::Failed;
    case EventKind::Reworked:
    case EventKind::ReworkFailed:
        if (current == BoardState::Void)
            return refusal(board + " is void; a void board is not reworked");
        return event == EventKind::Reworked ? BoardState::Programmed : BoardState::Failed;
    case EventKind::Voided:
        if (current == BoardState::Void)
            return refusal(board + " is void already");
        return BoardState::Void;
    case EventKind::LabelPrinted:
        // A label shows an identity the board carries: a programmed one's.
        if (current != BoardState::Programmed)
            return refusal(board + " is " + stateName(current) +
                           "; only a programmed board's label is printed");
        return BoardState::Programmed;
    }
    return Error(board + ": unknown event");
}
