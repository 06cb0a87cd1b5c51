#pragma once
// CPU time of another process, from /proc: user and system seconds so far.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace bench {

// The name and CPU seconds in a /proc stat line (fields 2, 14 and 15); false when unreadable.
inline bool read_stat(const std::filesystem::path& stat, std::string& name, double& seconds)
{
    std::ifstream in(stat);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = all.find('('), close = all.rfind(')');
    if (open == std::string::npos || close == std::string::npos)
        return false;
    name = all.substr(open + 1, close - open - 1);
    std::istringstream fields(all.substr(close + 2));  // past the name, which may hold blanks
    std::string skip;
    for (int i = 3; i < 14; ++i)
        fields >> skip;
    double user = 0, system = 0;
    fields >> user >> system;
    seconds = (user + system) / double(sysconf(_SC_CLK_TCK));
    return true;
}

// The whole process, its ended threads included.
inline double process_cpu_seconds(pid_t pid)
{
    std::string name;
    double seconds = 0;
    read_stat("/proc/" + std::to_string(pid) + "/stat", name, seconds);
    return seconds;
}

// Each living thread, by name (threads of one name summed).
inline std::map<std::string, double> thread_cpu_seconds(pid_t pid)
{
    std::map<std::string, double> by_name;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::string name;
        double seconds = 0;
        if (read_stat(task.path() / "stat", name, seconds))
            by_name[name] += seconds;
    }
    return by_name;
}

// What each thread used between two samples, as a share of one core over `wall` seconds.
inline void print_thread_shares(const std::map<std::string, double>& before, const std::map<std::string, double>& after,
                                double wall)
{
    for (const auto& [name, cpu] : after) {
        const auto was = before.find(name);
        const double used = cpu - (was == before.end() ? 0.0 : was->second);
        std::printf("    thread %-20s %8.3f %%\n", name.c_str(), 100.0 * used / wall);
    }
}

}  // namespace bench
