#include "json_reader.h"

#include "text.h"

#include <cstring>
#include <limits>

namespace json {

namespace {

// What an open container expects after its current element.
enum Container : std::uint8_t { kObjectKey, kObjectValue, kArrayValue };

// Scanner states, one for each position in the grammar where the set of
// acceptable bytes differs.
// clang-format off
enum State : int {
    kBeginValue,
    kBeginValueOrEmpty, // after '['
    kBeginString,       // after ',' in an object
    kBeginStringOrEmpty, // after '{'
    kEndValue,
    kInString,
    kInStringEsc,
    kInStringEscU,
    kInStringEscU1,
    kInStringEscU12,
    kInStringEscU123,
    kNeg,
    kOne,  // inside the integer part after a non-zero first digit
    kZero, // after a leading 0
    kDot,
    kDot0,
    kE,
    kESign,
    kE0,
    kT, kTr, kTru,
    kF, kFa, kFal, kFals,
    kN, kNu, kNul,
};
// clang-format on

bool isSpace(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool isDigit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

bool isHex(unsigned char c)
{
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

} // namespace

ValueReader::Step ValueReader::fail(unsigned char c, const char* context)
{
    std::string message = "invalid character ";
    message += quoteByte(c);
    message += ' ';
    message += context;
    error_.emplace(std::move(message));
    return Step::Error;
}

ValueReader::Step ValueReader::push(unsigned char c, std::uint8_t container)
{
    stack_.push_back(container);
    if (stack_.size() > kMaxDepth)
        return fail(c, "exceeded max depth");
    return Step::Continue;
}

ValueReader::Step ValueReader::stateBeginValue(unsigned char c)
{
    if (isSpace(c))
        return Step::Continue;
    switch (c) {
    case '{': state_ = kBeginStringOrEmpty; return push(c, kObjectKey);
    case '[': state_ = kBeginValueOrEmpty; return push(c, kArrayValue);
    case '"': state_ = kInString; return Step::Continue;
    case '-': state_ = kNeg; return Step::Continue;
    case '0': state_ = kZero; return Step::Continue;
    case 't': state_ = kT; return Step::Continue;
    case 'f': state_ = kF; return Step::Continue;
    case 'n': state_ = kN; return Step::Continue;
    default: break;
    }
    if (c >= '1' && c <= '9') {
        state_ = kOne;
        return Step::Continue;
    }
    return fail(c, "looking for beginning of value");
}

ValueReader::Step ValueReader::stateEndValue(unsigned char c)
{
    state_ = kEndValue;
    if (stack_.empty()) // a complete scalar at the top ends before this byte
        return Step::End;
    if (isSpace(c))
        return Step::Continue;
    switch (stack_.back()) {
    case kObjectKey:
        if (c == ':') {
            stack_.back() = kObjectValue;
            state_ = kBeginValue;
            return Step::Continue;
        }
        return fail(c, "after object key");
    case kObjectValue:
        if (c == ',') {
            stack_.back() = kObjectKey;
            state_ = kBeginString;
            return Step::Continue;
        }
        if (c == '}')
            break;
        return fail(c, "after object key:value pair");
    default:
        if (c == ',') {
            state_ = kBeginValue;
            return Step::Continue;
        }
        if (c == ']')
            break;
        return fail(c, "after array element");
    }
    stack_.pop_back();
    // A closing bracket at the top completes the value with this byte; no
    // need to wait for the next one.
    return stack_.empty() ? Step::EndWithByte : Step::Continue;
}

ValueReader::Step ValueReader::step(unsigned char c)
{
    auto expect = [&](unsigned char want, int next, const char* context) {
        if (c != want)
            return fail(c, context);
        state_ = next;
        return Step::Continue;
    };

    switch (state_) {
    case kBeginValue: return stateBeginValue(c);
    case kBeginValueOrEmpty:
        if (isSpace(c))
            return Step::Continue;
        if (c == ']')
            return stateEndValue(c);
        return stateBeginValue(c);
    case kBeginStringOrEmpty:
        if (isSpace(c))
            return Step::Continue;
        if (c == '}') {
            stack_.back() = kObjectValue;
            return stateEndValue(c);
        }
        [[fallthrough]];
    case kBeginString:
        if (isSpace(c))
            return Step::Continue;
        if (c == '"') {
            state_ = kInString;
            return Step::Continue;
        }
        return fail(c, "looking for beginning of object key string");
    case kEndValue: return stateEndValue(c);

    case kInString:
        if (c == '"') {
            state_ = kEndValue;
            return Step::Continue;
        }
        if (c == '\\') {
            state_ = kInStringEsc;
            return Step::Continue;
        }
        if (c < 0x20)
            return fail(c, "in string literal");
        return Step::Continue;
    case kInStringEsc:
        if (std::strchr("bfnrt\\/\"", c) != nullptr && c != 0) {
            state_ = kInString;
            return Step::Continue;
        }
        if (c == 'u') {
            state_ = kInStringEscU;
            return Step::Continue;
        }
        return fail(c, "in string escape code");
    case kInStringEscU:
    case kInStringEscU1:
    case kInStringEscU12:
    case kInStringEscU123:
        if (!isHex(c))
            return fail(c, "in \\u hexadecimal character escape");
        state_ = state_ == kInStringEscU123 ? kInString : state_ + 1;
        return Step::Continue;

    case kNeg:
        if (c == '0') {
            state_ = kZero;
            return Step::Continue;
        }
        if (c >= '1' && c <= '9') {
            state_ = kOne;
            return Step::Continue;
        }
        return fail(c, "in numeric literal");
    case kOne:
        if (isDigit(c))
            return Step::Continue;
        [[fallthrough]];
    case kZero:
        if (c == '.') {
            state_ = kDot;
            return Step::Continue;
        }
        if (c == 'e' || c == 'E') {
            state_ = kE;
            return Step::Continue;
        }
        return stateEndValue(c);
    case kDot:
        if (isDigit(c)) {
            state_ = kDot0;
            return Step::Continue;
        }
        return fail(c, "after decimal point in numeric literal");
    case kDot0:
        if (isDigit(c))
            return Step::Continue;
        if (c == 'e' || c == 'E') {
            state_ = kE;
            return Step::Continue;
        }
        return stateEndValue(c);
    case kE:
        if (c == '+' || c == '-') {
            state_ = kESign;
            return Step::Continue;
        }
        [[fallthrough]];
    case kESign:
        if (isDigit(c)) {
            state_ = kE0;
            return Step::Continue;
        }
        return fail(c, "in exponent of numeric literal");
    case kE0:
        if (isDigit(c))
            return Step::Continue;
        return stateEndValue(c);

    case kT: return expect('r', kTr, "in literal true (expecting 'r')");
    case kTr: return expect('u', kTru, "in literal true (expecting 'u')");
    case kTru: return expect('e', kEndValue, "in literal true (expecting 'e')");
    case kF: return expect('a', kFa, "in literal false (expecting 'a')");
    case kFa: return expect('l', kFal, "in literal false (expecting 'l')");
    case kFal: return expect('s', kFals, "in literal false (expecting 's')");
    case kFals: return expect('e', kEndValue, "in literal false (expecting 'e')");
    case kN: return expect('u', kNu, "in literal null (expecting 'u')");
    case kNu: return expect('l', kNul, "in literal null (expecting 'l')");
    case kNul: return expect('l', kEndValue, "in literal null (expecting 'l')");
    default: break;
    }
    return fail(c, "looking for beginning of value");
}

ValueReader::Status ValueReader::feed(std::string_view chunk)
{
    if (status_ != Status::NeedMore)
        return status_;
    const std::size_t start = value_.size();
    value_.append(chunk);
    for (std::size_t i = start; i < value_.size(); ++i) {
        const auto c = static_cast<unsigned char>(value_[i]);
        if (!isSpace(c))
            sawNonSpace_ = true;
        switch (step(c)) {
        case Step::Continue: break;
        case Step::End: value_.resize(i); return status_ = Status::Done;
        case Step::EndWithByte: value_.resize(i + 1); return status_ = Status::Done;
        case Step::Error: value_.clear(); return status_ = Status::Failed;
        }
    }
    return status_;
}

ValueReader::Status ValueReader::finish()
{
    if (status_ != Status::NeedMore)
        return status_;
    // A scalar at the very end of the stream is complete if one more blank
    // would have ended it.
    if (step(' ') == Step::End)
        return status_ = Status::Done;
    error_.emplace(sawNonSpace_ ? "unexpected EOF" : "EOF");
    value_.clear();
    return status_ = Status::Failed;
}

Result<std::string> firstValue(std::string_view data)
{
    ValueReader reader;
    if (reader.feed(data) == ValueReader::Status::NeedMore)
        reader.finish();
    if (reader.status() == ValueReader::Status::Failed)
        return reader.error();
    return reader.value();
}

namespace {

// Walks a value that ValueReader has already accepted, so the grammar needs
// no checking here.
class Decoder {
public:
    explicit Decoder(std::string_view text) : text_(text) {}

    std::optional<Error> decode(std::span<const Field> fields, std::string_view typeName);
    std::vector<Member> members();

private:
    void skipSpace()
    {
        while (pos_ < text_.size() && isSpace(static_cast<unsigned char>(text_[pos_])))
            ++pos_;
    }
    char peek() const { return text_[pos_]; }
    std::string_view scanString();
    std::string_view scanScalar();
    void skipValue();
    void store(const Field& field);
    void saveError(std::string message)
    {
        if (!error_)
            error_.emplace(std::move(message));
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::optional<Error> error_;
};

// The name of the kind of the value that starts with c.
const char* kindNameAt(char c)
{
    return kindName(kindOf(std::string_view(&c, 1)));
}

// Four hex digits after "\u" at s, or -1 if s does not hold such an escape.
int escapedUnit(std::string_view s)
{
    if (s.size() < 6 || s[0] != '\\' || s[1] != 'u')
        return -1;
    int unit = 0;
    for (std::size_t i = 2; i < 6; ++i) {
        const int digit = hexDigit(s[i]);
        if (digit < 0)
            return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

// The text of a string literal's body: escapes decoded, surrogate pairs
// joined, and bytes or lone surrogates that are not valid text replaced by
// U+FFFD.
std::string unquote(std::string_view body)
{
    std::string out;
    out.reserve(body.size());
    std::size_t i = 0;
    while (i < body.size()) {
        const char c = body[i];
        if (c == '\\') {
            const char e = body[i + 1];
            if (e != 'u') {
                switch (e) {
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                default: out += e; break; // '"', '\\' and '/'
                }
                i += 2;
                continue;
            }
            char32_t rune = static_cast<char32_t>(escapedUnit(body.substr(i)));
            i += 6;
            if (rune >= 0xD800 && rune < 0xE000) {
                const int low = escapedUnit(body.substr(i));
                if (rune < 0xDC00 && low >= 0xDC00 && low < 0xE000) {
                    rune = 0x10000 + ((rune - 0xD800) << 10) + static_cast<char32_t>(low - 0xDC00);
                    i += 6;
                } else {
                    rune = kReplacementChar;
                }
            }
            appendRune(out, rune);
            continue;
        }
        const DecodedRune d = decodeRune(body.substr(i));
        if (d.width == 1 && d.rune == kReplacementChar)
            appendRune(out, kReplacementChar);
        else
            out.append(body.substr(i, d.width));
        i += d.width;
    }
    return out;
}

// Whether key names the canonical (lower-case ASCII) key, letter case aside.
// Besides ASCII, only U+017F (long s) and U+212A (Kelvin sign) fold onto
// ASCII letters under simple case folding.
bool keyMatches(std::string_view key, std::string_view canonical)
{
    std::size_t i = 0;
    for (char want : canonical) {
        if (i >= key.size())
            return false;
        const DecodedRune d = decodeRune(key.substr(i));
        char32_t r = d.rune;
        if (d.width == 1 && r == kReplacementChar)
            return false;
        if (r >= 'A' && r <= 'Z')
            r += 'a' - 'A';
        else if (r == 0x17F)
            r = 's';
        else if (r == 0x212A)
            r = 'k';
        if (r != static_cast<unsigned char>(want))
            return false;
        i += d.width;
    }
    return i == key.size();
}

// A JSON integer in the signed 64-bit range, or nothing.
std::optional<std::int64_t> parseInt64(std::string_view text)
{
    const bool negative = !text.empty() && text[0] == '-';
    if (negative)
        text.remove_prefix(1);
    const std::uint64_t limit =
        negative ? std::uint64_t{1} << 63 : std::uint64_t{std::numeric_limits<std::int64_t>::max()};
    std::uint64_t value = 0;
    for (char c : text) {
        if (!isDigit(static_cast<unsigned char>(c)))
            return std::nullopt; // fraction or exponent
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (limit - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    if (negative)
        return static_cast<std::int64_t>(0 - value);
    return static_cast<std::int64_t>(value);
}

std::string_view Decoder::scanString()
{
    const std::size_t start = pos_++;
    while (text_[pos_] != '"')
        pos_ += text_[pos_] == '\\' ? 2u : 1u;
    ++pos_;
    return text_.substr(start + 1, pos_ - start - 2);
}

std::string_view Decoder::scanScalar()
{
    const std::size_t start = pos_;
    while (pos_ < text_.size() && std::strchr(",]} \t\r\n", text_[pos_]) == nullptr)
        ++pos_;
    return text_.substr(start, pos_ - start);
}

void Decoder::skipValue()
{
    std::size_t depth = 0;
    do {
        skipSpace();
        switch (peek()) {
        case '"': scanString(); break;
        case '{':
        case '[':
            ++depth;
            ++pos_;
            break;
        case '}':
        case ']':
            --depth;
            ++pos_;
            break;
        case ',':
        case ':': ++pos_; break;
        default: scanScalar(); break;
        }
    } while (depth > 0);
}

void Decoder::store(const Field& field)
{
    const char c = peek();
    if (c == 'n') { // null leaves the field as it is
        skipValue();
        return;
    }
    if (auto* const* integer = std::get_if<std::int64_t*>(&field.target)) {
        if (c == '-' || isDigit(static_cast<unsigned char>(c))) {
            const std::string_view literal = scanScalar();
            if (auto value = parseInt64(literal))
                **integer = *value;
            else
                saveError("json: cannot decode number " + std::string(literal) + " into field \"" +
                          std::string(field.key) + "\" of type int64");
            return;
        }
        saveError(std::string("json: cannot decode ") + kindNameAt(c) + " into field \"" +
                  std::string(field.key) + "\" of type int64");
    } else {
        if (c == '"') {
            *std::get<std::string*>(field.target) = unquote(scanString());
            return;
        }
        saveError(std::string("json: cannot decode ") + kindNameAt(c) + " into field \"" +
                  std::string(field.key) + "\" of type string");
    }
    skipValue();
}

std::optional<Error> Decoder::decode(std::span<const Field> fields, std::string_view typeName)
{
    skipSpace();
    const char c = peek();
    if (c == 'n')
        return std::nullopt;
    if (c != '{')
        return Error(std::string("json: cannot decode ") + kindNameAt(c) + " into value of type " +
                     std::string(typeName));

    for (const Member& member : members()) {
        const Field* match = nullptr;
        for (const Field& field : fields)
            if (keyMatches(member.key, field.key)) {
                match = &field;
                break;
            }
        if (!match) {
            saveError("json: unknown field " + quote(member.key));
            continue;
        }
        Decoder value(member.value);
        value.store(*match);
        if (value.error_)
            saveError(value.error_->message());
    }
    return error_;
}

std::vector<Member> Decoder::members()
{
    std::vector<Member> out;
    skipSpace();
    ++pos_; // '{'
    for (;;) {
        skipSpace();
        if (peek() == '}')
            break;
        if (peek() == ',') {
            ++pos_;
            skipSpace();
        }
        std::string key = unquote(scanString());
        skipSpace();
        ++pos_; // ':'
        skipSpace();
        const std::size_t start = pos_;
        skipValue();
        out.push_back({std::move(key), text_.substr(start, pos_ - start)});
    }
    return out;
}

} // namespace

std::optional<Error> decodeObject(std::string_view value, std::span<const Field> fields,
                                  std::string_view typeName)
{
    return Decoder(value).decode(fields, typeName);
}

Kind kindOf(std::string_view value)
{
    while (!value.empty() && isSpace(static_cast<unsigned char>(value[0])))
        value.remove_prefix(1);
    switch (value.empty() ? 'n' : value[0]) {
    case '{': return Kind::Object;
    case '[': return Kind::Array;
    case '"': return Kind::String;
    case 't':
    case 'f': return Kind::Bool;
    case 'n': return Kind::Null;
    default: return Kind::Number;
    }
}

const char* kindName(Kind kind)
{
    switch (kind) {
    case Kind::Object: return "object";
    case Kind::Array: return "array";
    case Kind::String: return "string";
    case Kind::Number: return "number";
    case Kind::Bool: return "bool";
    case Kind::Null: break;
    }
    return "null";
}

std::vector<Member> membersOf(std::string_view object)
{
    return Decoder(object).members();
}

std::string textOf(std::string_view string)
{
    while (!string.empty() && isSpace(static_cast<unsigned char>(string[0])))
        string.remove_prefix(1);
    while (!string.empty() && isSpace(static_cast<unsigned char>(string.back())))
        string.remove_suffix(1);
    return unquote(string.substr(1, string.size() - 2));
}

} // namespace json
