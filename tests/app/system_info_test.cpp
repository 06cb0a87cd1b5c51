// The session log's first line: which program, on which system.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <string>

#include "system_info.h"

TEST(SystemInfo, FirstLineNamesTheProgramItsVersionAndTheSystem)
{
    EXPECT_TRUE(std::regex_match(program_name_and_version(), std::regex(R"(Tavrix Programmer \d+\.\d+\.\d+)")))
        << program_name_and_version();
    // The kernel as uname tells it, after the distribution's own name where it has one.
    utsname u{};
    ASSERT_EQ(uname(&u), 0);
    const std::string os = operating_system();
    const std::string kernel = std::string(u.sysname) + " " + u.release + " " + u.machine;
    EXPECT_EQ(os.substr(os.size() - std::min(os.size(), kernel.size())), kernel) << os;
    std::ifstream release("/etc/os-release");
    for (std::string line; std::getline(release, line);) {
        if (line.rfind("PRETTY_NAME=", 0) == 0) {
            EXPECT_EQ(os.find('"'), std::string::npos) << "quotes taken off: " << os;
        }
    }

    EXPECT_EQ(program_start_line(), "Program start: " + program_name_and_version() + ", " + os);
    EXPECT_EQ(program_start_line({"Qt 6.4.2", "", "demo mode on simulated devices"}),
              "Program start: " + program_name_and_version() + ", " + os + ", Qt 6.4.2, demo mode on simulated devices");
}
