/*
 * Builds the program's name and version and the start line that opens the session log.
 */
#include "system_info.h"

std::string program_name_and_version() { return "Tavrix Programmer " TAVRIX_VERSION; }

std::string program_start_line(std::initializer_list<std::string> more)
{
    std::string line = "Program start: " + program_name_and_version() + ", " + operating_system();
    // Empty parts are skipped, so no ", ," appears.
    for (const auto& part : more)
        if (!part.empty())
            line += ", " + part;
    return line;
}
