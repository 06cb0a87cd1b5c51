/*
 * Builds single-line JSON objects as text: a json_line keeps an open body that starts as "{", each
 * add writes a comma if a field is already there, then the key as a JSON string and the value, and
 * text() closes it with "}". json_string quotes and escapes text, and turns each byte that is not
 * part of a valid UTF-8 sequence into U+FFFD.
 */
#include "json_line.h"

#include <cmath>
#include <cstdio>

#include <simdjson.h>

namespace cli {

namespace {

// How many bytes the UTF-8 sequence that `lead` begins has; 0 when it begins none.
size_t sequence_length(unsigned char lead)
{
    if (lead < 0x80)
        return 1;
    if ((lead >> 5) == 0x6)
        return 2;
    if ((lead >> 4) == 0xE)
        return 3;
    if ((lead >> 3) == 0x1E)
        return 4;
    return 0;
}

}  // namespace

// Worked case: the bytes of "a\"b" give "\"a\\\"b\"". A two-byte character that validates is
// copied unchanged.
std::string json_string(std::string_view text)
{
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        const size_t n = sequence_length(static_cast<unsigned char>(c));
        // n is 0 for a byte that begins no sequence (for example a continuation byte on its own),
        // so such a byte always takes the replacement path.
        if (n != 1) {
            // A file name need not be UTF-8, a JSON string must: each byte that is not part of
            // a valid sequence (simdjson knows the rules) becomes U+FFFD.
            const bool valid = n > 1 && i + n <= text.size() && simdjson::validate_utf8(text.data() + i, n);
            out += valid ? std::string(text.substr(i, n)) : "\\ufffd";
            // A bad sequence skips only its first byte, so the bytes after it are looked at again.
            // A three-byte lead with only two bytes left gives one U+FFFD for the lead and one for
            // the continuation byte after it.
            i += valid ? n : 1;
            continue;
        }
        ++i;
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
                out += c;
            }
        }
    }
    return out + "\"";
}

void json_line::key(std::string_view k)
{
    // body_ is "{" until a field is written, so a size above 1 means a comma is needed. Keys are
    // not checked for repeats: a key given twice is written twice.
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
    // NaN and infinities become 0.0, since JSON has no form for them. One decimal is kept with
    // rounding: 2.46 is written as 2.5.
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
    // The text is appended unchanged, so the line is valid JSON only if the caller's text is.
    body_ += json;
    return *this;
}

}  // namespace cli
