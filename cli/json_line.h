#pragma once
// One JSON object on one line, built field by field (the --json output).
#include <string>
#include <string_view>

namespace cli {

class json_line {
public:
    explicit json_line(std::string_view event) { add("event", event); }
    json_line& add(std::string_view key, std::string_view text);
    json_line& add(std::string_view key, const char* text) { return add(key, std::string_view(text)); }
    json_line& add(std::string_view key, long long number);
    json_line& add(std::string_view key, int number) { return add(key, static_cast<long long>(number)); }
    json_line& add(std::string_view key, double number);
    json_line& add(std::string_view key, bool flag);
    // A value already in JSON (an array, an object).
    json_line& add_raw(std::string_view key, std::string_view json);
    // The object, without a line end.
    std::string text() const { return body_ + "}"; }

private:
    void key(std::string_view k);
    std::string body_ = "{";
};

// `text` as a JSON string, quotes included.
std::string json_string(std::string_view text);

}  // namespace cli
