#include "port_list.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <utility>

namespace {

std::string upper(std::string s)
{
    for (auto& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The four hex digits after `key` ("VID_") in an upper-cased hardware ID; none when absent.
std::optional<uint16_t> hex_after(const std::string& id, const std::string& key)
{
    const auto at = id.find(key);
    if (at == std::string::npos || at + key.size() + 4 > id.size())
        return std::nullopt;
    const char* first = id.data() + at + key.size();
    uint16_t value = 0;
    const auto [end, ec] = std::from_chars(first, first + 4, value, 16);
    if (ec != std::errc() || end != first + 4)
        return std::nullopt;
    return value;
}

// The number of a "COMn" name; none for any other name.
std::optional<unsigned> com_number(const std::string& name)
{
    const std::string u = upper(name);
    if (u.size() < 4 || u.compare(0, 3, "COM") != 0)
        return std::nullopt;
    unsigned n = 0;
    const auto [end, ec] = std::from_chars(u.data() + 3, u.data() + u.size(), n);
    if (ec != std::errc() || end != u.data() + u.size())
        return std::nullopt;
    return n;
}

}  // namespace

std::string compose_port_description(const std::vector<std::string>& texts)
{
    std::vector<std::string> seen;
    std::string out;
    for (const auto& t : texts) {
        if (t.empty() || std::find(seen.begin(), seen.end(), t) != seen.end())
            continue;
        seen.push_back(t);
        if (!out.empty())
            out += ' ';
        out += t;
    }
    return out;
}

std::vector<port_info> ports_from_records(const std::vector<port_record>& records)
{
    std::vector<port_info> out;
    for (const auto& r : records) {
        // The Ports class also holds the printer ports; a device without a port name has no
        // file to open.
        if (r.port_name.empty() || upper(r.port_name).starts_with("LPT"))
            continue;
        const bool listed = std::any_of(out.begin(), out.end(), [&](const port_info& p) {
            return upper(p.name) == upper(r.port_name);
        });
        if (listed)
            continue;
        port_info p;
        p.name = r.port_name;
        p.description = compose_port_description({r.friendly_name, r.manufacturer});
        const std::string id = upper(r.hardware_id);
        const auto vid = hex_after(id, "VID_"), pid = hex_after(id, "PID_");
        if (vid && pid) {
            p.vid = *vid;
            p.pid = *pid;
        }
        out.push_back(std::move(p));
    }
    // COM ports by number, then ports a driver names otherwise ("CNCA0") by name.
    const auto key = [](const port_info& p) {
        return std::pair(com_number(p.name).value_or(~0u), upper(p.name));
    };
    std::sort(out.begin(), out.end(), [&](const port_info& a, const port_info& b) { return key(a) < key(b); });
    return out;
}
