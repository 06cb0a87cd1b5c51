#pragma once
// The command line's arguments, read into what a run needs; no device or file is touched.
#include <array>
#include <optional>
#include <string>

#include "firmware_file.h"

namespace cli {

enum class command { help, program_version, list, flash };

struct options {
    cli::command command = command::help;
    // `flash`: the device written; `list`: the only device listed (none: all).
    std::optional<device_kind> device;
    std::string target;         // VTX: a target's name or ID as given
    std::string version;        // a release tag, or "latest"
    std::string file;           // a local firmware file
    bool repeat = false;        // VTX row
    int repeat_count = 0;       // units of the row; 0: until Ctrl-C (or --wait runs out)
    bool force = false;         // write a VTX that holds another target
    bool simulate = false;
    int simulated_bridges = 1;  // --simulate N: a bench of N simulated bridges
    // The bridge a VTX, monitor or Event VRX run uses: a place as `list bridges` shows it, or
    // "all" (one run per bridge at once); empty: the only bridge attached.
    std::string bridge;
    bool list_bridges = false;  // `list bridges`
    bool json = false;
    bool quiet = false;
    std::optional<double> wait_seconds;  // none: wait until the device comes
    std::string record;         // production record file; empty: none
    std::string control_port;   // radio: the named ports; empty: found by description
    std::string esp_port;
};

// `--bridge all`: every bridge attached.
inline constexpr const char* all_bridges_word = "all";

// The commands' names of the devices, in device_kind order.
inline constexpr std::array<const char*, 4> device_names = {"vtx", "monitor", "event-vrx", "radio"};

// The options, or the reason they are wrong (for a usage error).
struct parsed_options {
    cli::options options;
    std::string error;
    bool json = false;  // the output is JSON lines, the usage error's too
};
parsed_options parse_options(int argc, const char* const* argv);

// The help text: usage, options and exit codes.
extern const char* const help_text;

}  // namespace cli
