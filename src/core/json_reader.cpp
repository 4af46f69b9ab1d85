#include "json_reader.h"

#include "text.h"

#include <array>
#include <limits>

namespace json {

namespace {

// The scanner is a table: the next state for each state and byte class,
// so that a byte costs one lookup. Only the table's few actions (an opening
// or closing bracket, the end of the value, a syntax error) leave it.

// Byte classes: the bytes that every state treats alike share one.
enum ByteClass : std::uint8_t {
    cOther,   // any other byte from 0x20 up, those of UTF-8 sequences included
    cControl, // below 0x20, but for the blanks
    cSpace,
    cLineBlank, // tab, CR, LF: blanks between tokens, controls inside a string
    cQuote,
    cBackslash,
    cSlash,
    cOpenBrace,
    cCloseBrace,
    cOpenBracket,
    cCloseBracket,
    cColon,
    cComma,
    cMinus,
    cPlus,
    cPoint,
    cZero,
    cDigit, // 1 to 9
    // Letters with a role: hexadecimal digits, escapes, exponent marks and
    // the letters of the literals.
    cLowerA,
    cLowerB,
    cLowerCD,
    cLowerE,
    cLowerF,
    cUpperE,
    cUpperHex, // A B C D F
    cLowerL,
    cLowerN,
    cLowerR,
    cLowerS,
    cLowerT,
    cLowerU,
    kClassCount,
};
constexpr std::size_t kRow = kClassCount; // table entries per state

constexpr std::array<std::uint8_t, 256> kClassOf = [] {
    std::array<std::uint8_t, 256> classes{};
    for (std::size_t c = 0; c < 0x20; ++c)
        classes[c] = cControl;
    auto set = [&](std::string_view bytes, ByteClass cls) {
        for (char b : bytes)
            classes[static_cast<unsigned char>(b)] = cls;
    };
    set(" ", cSpace);
    set("\t\r\n", cLineBlank);
    set("\"", cQuote);
    set("\\", cBackslash);
    set("/", cSlash);
    set("{", cOpenBrace);
    set("}", cCloseBrace);
    set("[", cOpenBracket);
    set("]", cCloseBracket);
    set(":", cColon);
    set(",", cComma);
    set("-", cMinus);
    set("+", cPlus);
    set(".", cPoint);
    set("0", cZero);
    set("123456789", cDigit);
    set("a", cLowerA);
    set("b", cLowerB);
    set("cd", cLowerCD);
    set("e", cLowerE);
    set("f", cLowerF);
    set("E", cUpperE);
    set("ABCDF", cUpperHex);
    set("l", cLowerL);
    set("n", cLowerN);
    set("r", cLowerR);
    set("s", cLowerS);
    set("t", cLowerT);
    set("u", cLowerU);
    return classes;
}();

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Where a value stands decides what may follow it.
enum Place : std::uint8_t { kAtTop, kInArray, kInObject, kPlaces };

// The states within one value, from before its first byte to its last.
// Each exists once for every place.
enum ValueState : std::uint8_t {
    vBegin,
    vString,
    vEscape,
    vHex1,
    vHex2,
    vHex3,
    vHex4,
    vMinus,
    vInteger, // after a non-zero first digit
    vZero,    // after a leading 0
    vPoint,
    vFraction,
    vExponentMark,
    vExponentSign,
    vExponent,
    vT,
    vTr,
    vTru,
    vF,
    vFa,
    vFal,
    vFals,
    vN,
    vNu,
    vNul,
    kValueStates,
};

constexpr std::size_t kPerPlace = kValueStates;

constexpr std::uint8_t at(Place place, ValueState state)
{
    return static_cast<std::uint8_t>(place * kPerPlace + state);
}

// The states between values.
enum : std::uint8_t {
    kBeginElementOrEnd = kPlaces * kPerPlace, // after '['
    kBeginKeyOrEnd,                           // after '{'
    kBeginKey,                                // after ',' in an object
    kKey,                                     // in a key: as vString to vHex4
    kKeyEscape,
    kKeyHex1,
    kKeyHex2,
    kKeyHex3,
    kKeyHex4,
    kAfterKey,
    kAfterElement,
    kAfterMember,
    kAfterTop, // the value is complete: it ends before the next byte
    kStateCount,
};

constexpr std::uint8_t kAfter[kPlaces] = {kAfterTop, kAfterElement, kAfterMember};

// What a syntax error says after the byte, by where it was found.
constexpr const char* kContexts[] = {
    "looking for beginning of value",
    "looking for beginning of object key string",
    "after object key",
    "after object key:value pair",
    "after array element",
    "in string literal",
    "in string escape code",
    "in \\u hexadecimal character escape",
    "in numeric literal",
    "after decimal point in numeric literal",
    "in exponent of numeric literal",
    "in literal true (expecting 'r')",
    "in literal true (expecting 'u')",
    "in literal true (expecting 'e')",
    "in literal false (expecting 'a')",
    "in literal false (expecting 'l')",
    "in literal false (expecting 's')",
    "in literal false (expecting 'e')",
    "in literal null (expecting 'u')",
    "in literal null (expecting 'l')",
};
constexpr std::size_t kContextCount = std::size(kContexts);

constexpr std::uint8_t contextOf(std::string_view text)
{
    std::uint8_t i = 0;
    while (kContexts[i] != text)
        ++i;
    return i;
}

// Besides next states, the table holds actions, numbered on from the
// states: an opening bracket where a value of a place begins, a closing
// bracket, the end of the value, or a syntax error with its context.
enum : std::uint8_t {
    kPushObject = kStateCount, // + place
    kPushArray = kPushObject + kPlaces,
    kPop = kPushArray + kPlaces,
    kEnd,  // the value ended before this byte
    kFail, // + context
};
static_assert(kFail + kContextCount <= 0x100);

// The grammar, state by state: a row of next states or actions per state.
constexpr std::size_t kEntries = std::size_t{kStateCount} * kRow;
using Rows = std::array<std::uint8_t, kEntries>;

constexpr Rows buildRows()
{
    constexpr std::uint8_t kUnset = 0xFF;
    Rows next{};
    next.fill(kUnset);
    std::array<std::uint8_t, kStateCount> context{};
    auto on = [&](std::uint8_t from, std::string_view bytes, std::uint8_t to) {
        for (char b : bytes)
            next[from * kRow + kClassOf[static_cast<unsigned char>(b)]] = to;
    };
    auto onText = [&](std::uint8_t from, std::uint8_t to) {
        for (std::size_t cls = 0; cls < kClassCount; ++cls)
            if (cls != cControl && cls != cLineBlank)
                next[from * kRow + cls] = to;
    };
    // A number ends at any byte that cannot continue it; that byte is then
    // read as what follows the value.
    auto endsLike = [&](std::uint8_t from, std::uint8_t after) {
        for (std::size_t cls = 0; cls < kRow; ++cls)
            if (next[from * kRow + cls] == kUnset)
                next[from * kRow + cls] = next[after * kRow + cls];
        context[from] = context[after];
    };
    // A string from its opening quote (the state `body`) to its closing
    // one; the escape states follow body in the order of ValueState.
    auto string = [&](std::uint8_t body, std::uint8_t after) {
        const auto escape = static_cast<std::uint8_t>(body + 1);
        onText(body, body);
        on(body, "\"", after);
        on(body, "\\", escape);
        on(escape, "bfnrt\\/\"", body);
        on(escape, "u", escape + 1);
        for (std::uint8_t hex = escape + 1; hex <= escape + 4; ++hex) {
            on(hex, "0123456789abcdefABCDEF", hex < escape + 4 ? hex + 1 : body);
            context[hex] = contextOf("in \\u hexadecimal character escape");
        }
        context[body] = contextOf("in string literal");
        context[escape] = contextOf("in string escape code");
    };
    constexpr std::string_view blanks = " \t\r\n";
    constexpr std::string_view digits = "0123456789";

    // Between values.
    for (std::uint8_t cls = 0; cls < kRow; ++cls)
        next[kAfterTop * kRow + cls] = kEnd;
    on(kAfterElement, blanks, kAfterElement);
    on(kAfterElement, ",", at(kInArray, vBegin));
    on(kAfterElement, "]", kPop);
    context[kAfterElement] = contextOf("after array element");
    on(kAfterMember, blanks, kAfterMember);
    on(kAfterMember, ",", kBeginKey);
    on(kAfterMember, "}", kPop);
    context[kAfterMember] = contextOf("after object key:value pair");
    on(kAfterKey, blanks, kAfterKey);
    on(kAfterKey, ":", at(kInObject, vBegin));
    context[kAfterKey] = contextOf("after object key");
    for (std::uint8_t begin : {kBeginKey, kBeginKeyOrEnd}) {
        on(begin, blanks, begin);
        on(begin, "\"", kKey);
        context[begin] = contextOf("looking for beginning of object key string");
    }
    on(kBeginKeyOrEnd, "}", kPop);
    string(kKey, kAfterKey);

    // Each value, wherever it stands.
    for (const Place place : {kAtTop, kInArray, kInObject}) {
        const std::uint8_t after = kAfter[place];
        auto s = [&](ValueState state) { return at(place, state); };
        on(s(vBegin), blanks, s(vBegin));
        on(s(vBegin), "{", static_cast<std::uint8_t>(kPushObject + std::size_t{place}));
        on(s(vBegin), "[", static_cast<std::uint8_t>(kPushArray + std::size_t{place}));
        on(s(vBegin), "\"", s(vString));
        on(s(vBegin), "-", s(vMinus));
        on(s(vBegin), "0", s(vZero));
        on(s(vBegin), "123456789", s(vInteger));
        on(s(vBegin), "t", s(vT));
        on(s(vBegin), "f", s(vF));
        on(s(vBegin), "n", s(vN));
        context[s(vBegin)] = contextOf("looking for beginning of value");
        string(s(vString), after);

        on(s(vMinus), "0", s(vZero));
        on(s(vMinus), "123456789", s(vInteger));
        context[s(vMinus)] = contextOf("in numeric literal");
        on(s(vInteger), digits, s(vInteger));
        for (ValueState whole : {vInteger, vZero}) {
            on(s(whole), ".", s(vPoint));
            on(s(whole), "eE", s(vExponentMark));
        }
        on(s(vPoint), digits, s(vFraction));
        context[s(vPoint)] = contextOf("after decimal point in numeric literal");
        on(s(vFraction), digits, s(vFraction));
        on(s(vFraction), "eE", s(vExponentMark));
        on(s(vExponentMark), "+-", s(vExponentSign));
        for (ValueState sign : {vExponentMark, vExponentSign}) {
            on(s(sign), digits, s(vExponent));
            context[s(sign)] = contextOf("in exponent of numeric literal");
        }
        on(s(vExponent), digits, s(vExponent));
        for (ValueState last : {vInteger, vZero, vFraction, vExponent})
            endsLike(s(last), after);

        // The literals, letter by letter.
        struct Letter {
            ValueState state;
            std::string_view want;
            std::string_view context;
        };
        constexpr Letter letters[] = {
            {vT, "r", "in literal true (expecting 'r')"},
            {vTr, "u", "in literal true (expecting 'u')"},
            {vTru, "e", "in literal true (expecting 'e')"},
            {vF, "a", "in literal false (expecting 'a')"},
            {vFa, "l", "in literal false (expecting 'l')"},
            {vFal, "s", "in literal false (expecting 's')"},
            {vFals, "e", "in literal false (expecting 'e')"},
            {vN, "u", "in literal null (expecting 'u')"},
            {vNu, "l", "in literal null (expecting 'l')"},
            {vNul, "l", "in literal null (expecting 'l')"},
        };
        for (const Letter& l : letters) {
            const bool last = l.state == vTru || l.state == vFals || l.state == vNul;
            on(s(l.state), l.want, last ? after : s(static_cast<ValueState>(l.state + 1)));
            context[s(l.state)] = contextOf(l.context);
        }
    }
    // After '[': a value, or the end of the array.
    for (std::size_t cls = 0; cls < kRow; ++cls)
        next[kBeginElementOrEnd * kRow + cls] = next[at(kInArray, vBegin) * kRow + cls];
    on(kBeginElementOrEnd, blanks, kBeginElementOrEnd);
    on(kBeginElementOrEnd, "]", kPop);
    context[kBeginElementOrEnd] = context[at(kInArray, vBegin)];

    // Every byte not taken is a syntax error, in the state's context.
    for (std::size_t i = 0; i < next.size(); ++i)
        if (next[i] == kUnset)
            next[i] = static_cast<std::uint8_t>(kFail + context[i / kRow]);
    return next;
}

// The table as the scanner reads it. An entry is the next state's row, the
// state's number times kRow, so that a byte costs no multiplication; or an
// action, numbered on from the last row together with the state it is taken
// in, so that the scanner keeps no copy of the row it leaves.
constexpr std::size_t kActions = kEntries;
constexpr std::size_t kActionCount = kFail + kContextCount - kStateCount;

constexpr std::uint16_t rowOf(std::size_t state)
{
    return static_cast<std::uint16_t>(state * kRow);
}

constexpr std::array<std::uint16_t, kEntries> kRows = [] {
    static_assert(kActions + kStateCount * kActionCount <= 0x10000);
    constexpr Rows rows = buildRows();
    std::array<std::uint16_t, kEntries> entries{};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::size_t state = i / kRow, to = rows[i];
        entries[i] = static_cast<std::uint16_t>(
            to < kStateCount ? rowOf(to) : kActions + state * kActionCount + (to - kStateCount));
    }
    return entries;
}();

// The scanner needs no end check per byte: the input is followed by a zero
// byte, and no state takes a control byte without an action.
constexpr bool controlsAct()
{
    for (std::size_t state = 0; state < kStateCount; ++state)
        if (kRows[rowOf(state) + cControl] < kActions)
            return false;
    return true;
}
static_assert(controlsAct());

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

// The table's actions: brackets open and close, the value ends, or the byte
// breaks the syntax.
ValueReader::Step ValueReader::act(std::uint8_t action, unsigned char c)
{
    if (action < kPop) { // an opening bracket
        const bool object = action < kPushArray;
        stack_.push_back(static_cast<std::uint8_t>(action - (object ? kPushObject : kPushArray)));
        if (stack_.size() > kMaxDepth)
            return fail(c, "exceeded max depth");
        state_ = object ? kBeginKeyOrEnd : kBeginElementOrEnd;
        return Step::Continue;
    }
    if (action == kPop) {
        const std::uint8_t place = stack_.back();
        stack_.pop_back();
        // A closing bracket at the top completes the value with this byte;
        // no need to wait for the next one.
        if (place == kAtTop)
            return Step::EndWithByte;
        state_ = kAfter[place];
        return Step::Continue;
    }
    if (action == kEnd)
        return Step::End;
    return fail(c, kContexts[action - kFail]);
}

ValueReader::Step ValueReader::scan(const unsigned char*& position, const unsigned char* end)
{
    // Local copies: a byte read through a pointer may alias anything, and
    // members would be read again for every byte.
    const unsigned char* p = position;
    std::size_t row = rowOf(state_);
    Step step = Step::Continue;
    for (;;) {
        row = kRows[row + kClassOf[*p]];
        if (row < kActions) {
            ++p;
            continue;
        }
        const std::size_t taken = row - kActions;
        state_ = static_cast<std::uint8_t>(taken / kActionCount);
        // The zero byte at the end is no input.
        if (p == end)
            break;
        step = act(static_cast<std::uint8_t>(kStateCount + taken % kActionCount), *p);
        if (step != Step::Continue)
            break;
        row = rowOf(state_);
        ++p;
    }
    position = p;
    return step;
}

ValueReader::Status ValueReader::feed(std::string_view chunk)
{
    if (status_ != Status::NeedMore)
        return status_;
    const std::size_t start = value_.size();
    value_.append(chunk);
    const auto* const data = reinterpret_cast<const unsigned char*>(value_.data());
    const unsigned char* p = data + start;
    const Step step = scan(p, data + value_.size());
    const auto offset = static_cast<std::size_t>(p - data);
    switch (step) {
    case Step::Continue: break;
    case Step::End: value_.resize(offset); return status_ = Status::Done;
    case Step::EndWithByte: value_.resize(offset + 1); return status_ = Status::Done;
    case Step::Error:
        errorOffset_ = offset;
        value_.clear();
        return status_ = Status::Failed;
    }
    return status_;
}

ValueReader::Status ValueReader::finish()
{
    if (status_ != Status::NeedMore)
        return status_;
    // Only blanks leave the scanner where it began.
    const bool onlyBlanks = state_ == at(kAtTop, vBegin);
    // A number at the very end of the stream is complete if one more blank
    // would have ended it.
    const unsigned char blank[] = " ";
    const unsigned char* p = blank;
    if (scan(p, p + 1) == Step::End)
        return status_ = Status::Done;
    error_.emplace(onlyBlanks ? "EOF" : "unexpected EOF");
    errorOffset_ = value_.size();
    value_.clear();
    return status_ = Status::Failed;
}

ValueReader readFirstValue(std::string_view data)
{
    ValueReader reader;
    if (reader.feed(data) == ValueReader::Status::NeedMore)
        reader.finish();
    return reader;
}

Result<std::string> firstValue(std::string_view data)
{
    const ValueReader reader = readFirstValue(data);
    if (reader.status() == ValueReader::Status::Failed)
        return reader.error();
    return reader.value();
}

namespace {

// What the decoder looks for in a value that ValueReader accepted.
enum Marks : std::uint8_t {
    kBlank = 1,
    kScalarEnd = 2, // a blank, ',', ']' or '}'
    kQuoteOrBackslash = 4,
    kQuoteOrBracket = 8,
};

constexpr std::array<std::uint8_t, 256> kMarks = [] {
    std::array<std::uint8_t, 256> marks{};
    auto mark = [&](std::string_view bytes, Marks m) {
        for (char b : bytes)
            marks[static_cast<unsigned char>(b)] |= m;
    };
    mark(" \t\r\n", kBlank);
    mark(" \t\r\n,]}", kScalarEnd);
    mark("\"\\", kQuoteOrBackslash);
    mark("\"[]{}", kQuoteOrBracket);
    return marks;
}();

bool is(char c, Marks marks)
{
    return (kMarks[static_cast<unsigned char>(c)] & marks) != 0;
}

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
        while (pos_ < text_.size() && is(text_[pos_], kBlank))
            ++pos_;
    }
    // The first byte from pos on that is one of marks. One must be there:
    // in an accepted value every string and container is closed.
    std::size_t find(std::size_t pos, Marks marks) const
    {
        const char* p = text_.data() + pos;
        while (!is(*p, marks))
            ++p;
        return static_cast<std::size_t>(p - text_.data());
    }
    char peek() const { return text_[pos_]; }
    std::string_view scanString();
    std::string_view scanScalar();
    void skipValue();
    void store(const Field& field);
    // A value of the wrong kind for field, or a number out of its range.
    void mismatch(std::string_view what, const Field& field);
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
// joined. What is not text, a byte that starts no well-formed UTF-8
// sequence or the escape of a lone surrogate, becomes U+FFFD; or, given
// loneSurrogate, a byte stays as it is and the decoding stops at the first
// lone surrogate, which loneSurrogate then holds as written.
std::string unquote(std::string_view body, std::string_view* loneSurrogate = nullptr)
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
            const std::size_t escape = i;
            i += 6;
            if (rune >= 0xD800 && rune < 0xE000) {
                const int low = escapedUnit(body.substr(i));
                if (rune < 0xDC00 && low >= 0xDC00 && low < 0xE000) {
                    rune = 0x10000 + ((rune - 0xD800) << 10) + static_cast<char32_t>(low - 0xDC00);
                    i += 6;
                } else if (loneSurrogate) {
                    *loneSurrogate = body.substr(escape, 6);
                    break;
                } else {
                    rune = kReplacementChar;
                }
            }
            appendRune(out, rune);
            continue;
        }
        const DecodedRune d = decodeRune(body.substr(i));
        if (d.width == 1 && d.rune == kReplacementChar && !loneSurrogate)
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
        if (!isDigit(c))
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
    for (;;) {
        pos_ = find(pos_, kQuoteOrBackslash);
        if (text_[pos_] == '"')
            break;
        pos_ += 2; // the backslash and the byte it escapes
    }
    ++pos_;
    return text_.substr(start + 1, pos_ - start - 2);
}

std::string_view Decoder::scanScalar()
{
    const std::size_t start = pos_;
    while (pos_ < text_.size() && !is(text_[pos_], kScalarEnd))
        ++pos_;
    return text_.substr(start, pos_ - start);
}

void Decoder::skipValue()
{
    skipSpace();
    const char c = peek();
    if (c == '"') {
        scanString();
        return;
    }
    if (c != '[' && c != '{') {
        scanScalar();
        return;
    }
    std::size_t depth = 0;
    do {
        pos_ = find(pos_, kQuoteOrBracket);
        switch (text_[pos_]) {
        case '"': scanString(); continue;
        case '[':
        case '{': ++depth; break;
        default: --depth; break;
        }
        ++pos_;
    } while (depth > 0);
}

// The value is in a decoder of its own, so nothing after it needs skipping.
void Decoder::store(const Field& field)
{
    const char c = peek();
    if (c == 'n') // null leaves the field as it is
        return;
    const bool integer = std::holds_alternative<std::int64_t*>(field.target);
    if (integer && (c == '-' || isDigit(c))) {
        const std::string_view literal = scanScalar();
        if (auto value = parseInt64(literal))
            *std::get<std::int64_t*>(field.target) = *value;
        else
            mismatch("number " + std::string(literal), field);
        return;
    }
    if (!integer && c == '"') {
        *std::get<std::string*>(field.target) = unquote(scanString());
        return;
    }
    mismatch(kindNameAt(c), field);
}

void Decoder::mismatch(std::string_view what, const Field& field)
{
    std::string message = "json: cannot decode ";
    message.append(what).append(" into field \"").append(field.key).append("\" of type ");
    message += std::holds_alternative<std::int64_t*>(field.target) ? "int64" : "string";
    saveError(std::move(message));
}

std::optional<Error> Decoder::decode(std::span<const Field> fields, std::string_view typeName)
{
    skipSpace();
    const char c = peek();
    if (c == 'n')
        return std::nullopt;
    if (c != '{')
        return Error(std::string("json: cannot decode ")
                         .append(kindNameAt(c))
                         .append(" into value of type ")
                         .append(typeName));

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
    while (!value.empty() && is(value[0], kBlank))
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

namespace {

// The body of a string value: blanks around it and the quotes taken away.
std::string_view bodyOf(std::string_view string)
{
    while (!string.empty() && is(string[0], kBlank))
        string.remove_prefix(1);
    while (!string.empty() && is(string.back(), kBlank))
        string.remove_suffix(1);
    return string.substr(1, string.size() - 2);
}

} // namespace

std::string textOf(std::string_view string)
{
    return unquote(bodyOf(string));
}

ExactText exactTextOf(std::string_view string)
{
    ExactText exact;
    exact.text = unquote(bodyOf(string), &exact.loneSurrogate);
    return exact;
}

} // namespace json
