#include "json_writer.h"

#include "output.h"

void JSONWriter::next()
{
    if (comma_)
        out_ += ',';
    comma_ = true;
}

// An object or array opens as a value, and takes its first value without
// a comma; once closed, it is a value the next one follows.
JSONWriter& JSONWriter::open(char bracket)
{
    next();
    out_ += bracket;
    comma_ = false;
    return *this;
}

JSONWriter& JSONWriter::close(char bracket)
{
    out_ += bracket;
    comma_ = true;
    return *this;
}

JSONWriter& JSONWriter::key(std::string_view name)
{
    next();
    appendJSONString(out_, name);
    out_ += ':';
    // The value that follows takes no comma.
    comma_ = false;
    return *this;
}

JSONWriter& JSONWriter::string(std::string_view text)
{
    next();
    appendJSONString(out_, text);
    return *this;
}

JSONWriter& JSONWriter::number(std::uint64_t value)
{
    next();
    out_ += std::to_string(value);
    return *this;
}

JSONWriter& JSONWriter::boolean(bool value)
{
    next();
    out_ += value ? "true" : "false";
    return *this;
}

JSONWriter& JSONWriter::null()
{
    next();
    out_ += "null";
    return *this;
}

JSONWriter& JSONWriter::strings(std::span<const std::string> texts)
{
    beginArray();
    for (const std::string& text : texts)
        string(text);
    return endArray();
}
