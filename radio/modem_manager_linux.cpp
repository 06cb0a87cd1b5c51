#include <fstream>
#include <iterator>
#include <string>

#include "modem_manager.h"

namespace fs = std::filesystem;

namespace {

bool modem_manager_runs(const fs::path& proc)
{
    std::error_code ec;
    for (fs::directory_iterator it(proc, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string pid = it->path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string comm;
        std::getline(std::ifstream(it->path() / "comm"), comm);
        if (comm == "ModemManager")
            return true;
    }
    return false;
}

// A rule that sets ID_MM_DEVICE_IGNORE for the radio's control port (its USB product ID), as the
// program's own rule does; an older copy of that rule without it does not count.
bool ignore_rule_installed(const std::vector<fs::path>& rule_folders)
{
    for (const auto& folder : rule_folders) {
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().extension() != ".rules")
                continue;
            std::ifstream in(it->path());
            const std::string text{std::istreambuf_iterator<char>(in), {}};
            if (text.find("ID_MM_DEVICE_IGNORE") != std::string::npos &&
                text.find("ATTRS{idProduct}==\"5740\"") != std::string::npos)
                return true;
        }
    }
    return false;
}

}  // namespace

bool modem_manager_may_hold_radio_ports(const fs::path& proc, const std::vector<fs::path>& rule_folders)
{
    return modem_manager_runs(proc) && !ignore_rule_installed(rule_folders);
}

bool modem_manager_may_hold_radio_ports()
{
    // Where udev reads rules from, the administrator's first.
    return modem_manager_may_hold_radio_ports(
        "/proc", {"/etc/udev/rules.d", "/run/udev/rules.d", "/usr/local/lib/udev/rules.d", "/usr/lib/udev/rules.d",
                  "/lib/udev/rules.d"});
}
