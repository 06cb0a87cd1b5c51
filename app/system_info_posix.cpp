/*
 * Describes the system from uname's kernel name, release and machine, with os-release's
 * PRETTY_NAME put in front when a file gives one.
 */
#include <sys/utsname.h>

#include <fstream>

#include "system_info.h"

namespace {

// PRETTY_NAME of os-release, its quotes taken off; empty where there is none (macOS).
std::string release_name()
{
    // The second file is read only when the first cannot be opened or has no PRETTY_NAME line.
    for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("PRETTY_NAME=", 0) != 0)
                continue;
            // 12 is the length of "PRETTY_NAME=".
            std::string value = line.substr(12);
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\''))
                value = value.substr(1, value.size() - 2);
            return value;
        }
    }
    return {};
}

}  // namespace

std::string operating_system()
{
    utsname u{};
    const std::string kernel =
        uname(&u) == 0 ? std::string(u.sysname) + " " + u.release + " " + u.machine : std::string("unknown system");
    const std::string name = release_name();
    return name.empty() ? kernel : name + ", " + kernel;
}
