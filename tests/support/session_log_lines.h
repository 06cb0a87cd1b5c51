#pragma once
// The lines of the session log files in a folder, without their time stamps; each line must
// carry one (local time with milliseconds and the offset from UTC).
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "scratch_dir.h"

inline std::vector<std::string> session_log_lines(const std::filesystem::path& folder)
{
    static const std::regex stamped(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d (.*))");
    std::vector<std::string> lines;
    for (const auto& file : std::filesystem::directory_iterator(folder)) {
        std::istringstream in(read_file(file.path()));
        for (std::string line; std::getline(in, line);) {
            std::smatch m;
            EXPECT_TRUE(std::regex_match(line, m, stamped)) << line;
            lines.push_back(m[1]);
        }
    }
    return lines;
}
