// Board descriptions for the image builder's tests: the example boards of
// image.h written out as JSON member by member, so that a case states only
// the members it changes, adds or drops.
#pragma once

#include "image.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

class BoardJSON {
public:
    // validCommon() with duKo(), and validCommon("KYX WI-ZU") with wiZu():
    // the descriptions of duKoBoard() and wiZuBoard().
    static BoardJSON duKo();
    static BoardJSON wiZu();

    // Replaces the member's value (JSON text), or appends the member.
    BoardJSON& set(const std::string& object, const std::string& key, const std::string& json);
    // Appends the member even if the object holds it already.
    BoardJSON& add(const std::string& object, const std::string& key, const std::string& json);
    BoardJSON& drop(const std::string& object, const std::string& key);
    // The object's whole value replaced by json, or left out when json is
    // empty.
    BoardJSON& replace(const std::string& object, const std::string& json);

    // The document, laid out like idplate's report.
    std::string text() const;

private:
    struct Object {
        std::vector<std::pair<std::string, std::string>> members;
        std::optional<std::string> replacement;
    };
    Object& object(const std::string& name);

    Object common_;
    Object device_;
};

// The image the builder must write for these records, made by the tests'
// own image builder: up to the end of the device record, not a byte more.
Bytes imageOf(const ProductAgnosticEeprom& common, const KyxDuKoSpecificEeprom& device);
Bytes imageOf(const ProductAgnosticEeprom& common, const KyxWiZuSpecificEeprom& device);

// text with every line ending in CR LF, as some editors save it.
std::string withCRLF(const std::string& text);

// A description the builder must refuse, and the message it gives.
struct RefusalCase {
    std::string name;
    std::string description;
    std::string message;
    std::string chipSize = ""; // the -chip-size value; empty: none
    std::string position = ""; // "<line>:<column>" of a syntax error

    // The whole message for a description called file.
    std::string messageFor(const std::string& file) const
    {
        return file + (position.empty() ? "" : ":" + position) + ": " + message;
    }
};

// One case for every reason to refuse a description.
const std::vector<RefusalCase>& refusalCases();

} // namespace testing_support
