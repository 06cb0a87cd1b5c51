#include "json_line.h"

#include <cmath>
#include <cstdio>

namespace cli {

std::string json_string(std::string_view text)
{
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                out += escaped;
            } else {
                out += c;  // UTF-8 passes as it is
            }
        }
    }
    return out + "\"";
}

void json_line::key(std::string_view k)
{
    if (body_.size() > 1)
        body_ += ',';
    body_ += json_string(k) + ':';
}

json_line& json_line::add(std::string_view k, std::string_view text)
{
    key(k);
    body_ += json_string(text);
    return *this;
}

json_line& json_line::add(std::string_view k, long long number)
{
    key(k);
    body_ += std::to_string(number);
    return *this;
}

json_line& json_line::add(std::string_view k, double number)
{
    key(k);
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", std::isfinite(number) ? number : 0.0);
    body_ += text;
    return *this;
}

json_line& json_line::add(std::string_view k, bool flag)
{
    key(k);
    body_ += flag ? "true" : "false";
    return *this;
}

json_line& json_line::add_raw(std::string_view k, std::string_view json)
{
    key(k);
    body_ += json;
    return *this;
}

}  // namespace cli
