#include "error.h"

#include <cstring>

Error Error::fromErrno(std::string_view op, std::string_view path, int code)
{
    std::string message;
    message.reserve(op.size() + path.size() + 40);
    message.append(op).append(" ").append(path).append(": ").append(errnoText(code));
    return Error(std::move(message), code);
}

Error Error::wrap(std::string_view context) const
{
    std::string message;
    message.reserve(context.size() + 2 + message_.size());
    message.append(context).append(": ").append(message_);
    return Error(std::move(message), code_, kind_);
}

std::string errnoText(int code)
{
    // strerrordesc_np is locale-independent, so the text is the same on every
    // board whatever LANG says.
    const char* desc = strerrordesc_np(code);
    std::string text = desc ? desc : "errno " + std::to_string(code);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

Error refusal(std::string message)
{
    return Error(std::move(message), ErrorKind::Refused);
}

bool isRefusal(const Error& error)
{
    return error.kind() == ErrorKind::Refused;
}
