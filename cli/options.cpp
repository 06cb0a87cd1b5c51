/*
 * Turns argv into an options value, or into the first usage error found, without touching devices
 * or files. A reader walks the arguments left to right. It splits a joined "=value" from each
 * option, sends each option to its handler, and reads each bare word as the command or as the kind
 * that `list` lists. Reading stops at the first fault. Only when there is no fault does check
 * judge the options together. The result also says whether the error must be told as JSON.
 */
#include "options.h"

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

#include "demo.h"

namespace cli {

// The exit codes listed here are the ones the command line's exit_codes constants return; the text
// is printed for --help and after each usage error.
const char* const help_text = R"(Usage:
  tavrix-flash list [vtx|monitor|event-vrx|radio|bridges] [--json]
  tavrix-flash vtx --target NAME|ID (--version TAG | --file PATH) [--repeat [N]] [--force] [--bridge PATH|all]
  tavrix-flash monitor (--version TAG | --file PATH) [--bridge PATH|all]
  tavrix-flash event-vrx (--version TAG | --file PATH) [--bridge PATH|all]
  tavrix-flash radio (--version TAG | --file PATH) [--control-port NAME] [--esp-port NAME]

Flashes Tavrix devices through the CH341A programmer (VTX, monitor, Event VRX) or USB (radio),
with the same checks as the window: download, published digest, write, read-back.

Commands:
  list            the VTX targets (name and ID) and each device's versions, newest first;
                  `list bridges`: the CH341A bridges attached, by their place
  vtx, monitor, event-vrx, radio
                  flash that device, then exit

Options:
  --target NAME|ID  the VTX target whose ID is written (a name from `list`, or an ID: 42, 0x2A)
  --version TAG     a released version from `list`; "latest" takes the newest
  --file PATH       a local firmware file
  --repeat [N]      a VTX row: after each VTX, wait for the next; N VTXs, or until Ctrl-C
  --force           write a VTX that holds another target (refused otherwise)
  --bridge PATH|all  the CH341A bridge to use, by its place from `list bridges` (1-1.4; on
                    Windows its number); "all": every bridge at once, each with its own row.
                    Needed when several bridges are attached
  --control-port NAME, --esp-port NAME
                    the radio's STM32 and ESP serial ports (COM7, /dev/ttyACM0), where they are
                    not found by their descriptions
  --wait SECONDS    give up when no device has come within SECONDS (default: wait until one comes)
  --record FILE     the production record's lines (one per finished unit) go to FILE
  --json            one JSON object per line on standard output (see the README)
  --quiet           print only outcomes and reasons
  --simulate [N]    work on simulated devices (demo mode), on N simulated bridges (default 1)
  --help            this text
  --version         the program's version (without a command, or with `list`)

A value may also be joined to its option: --wait=5. "--" ends the options.

Ctrl-C ends at once while nothing is being written; during a write the program stops when
that update has ended. A termination request or a hang-up (the terminal closed) counts as
Ctrl-C, and output that can no longer be written never stops a write.

Exit codes:
  0    every unit was written and verified (for the radio: repower it now)
  1    not started: the window runs, or another programmer uses the same bridge or radio, or
       the working folder or the --record file cannot be used
  2    usage error
  3    firmware refused (the file, the archive, or the download's published digest)
  4    catalogue or download failure
  5    no device came within --wait
  6    writing or verifying a device failed
  7    a VTX holds another target; nothing written (use --force to write it)
  8    every unit written, but a line of the record could not be written
  9    the run succeeded, but its standard output could not be written
  10   written, but the device cannot be read back to verify it (an Event VRX whose chips
       do not answer reads): flash it again once it is seated
  130  interrupted by Ctrl-C
)";

namespace {

// The position in device_names is cast to device_kind, so the array must stay in the enum's order.
// An unknown word gives nullopt.
std::optional<device_kind> device_named(std::string_view word)
{
    for (size_t i = 0; i < device_names.size(); ++i)
        if (device_names[i] == word)
            return static_cast<device_kind>(i);
    return std::nullopt;
}

// An empty string is not a number here. This decides whether --repeat and --simulate take the next
// argument as their count.
bool all_digits(std::string_view s)
{
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Reads the arguments one by one; the first fault ends the reading. An option's value follows
// it ("--wait 5") or is joined to it ("--wait=5"); "--" ends the options.
class reader {
public:
    reader(int argc, const char* const* argv) : argc_(argc), argv_(argv) {}

    parsed_options read()
    {
        parsed_options out;
        options& o = out.options;
        bool version_flag = false;  // "--version" without a value
        bool options_ended = false;
        // Stops at the first fault: the arguments after it are never read, and check is skipped.
        for (i_ = 1; i_ < argc_ && error_.empty(); ++i_) {
            const std::string_view arg = argv_[i_];
            // Only the first "--" ends the options; a later "--" is read as a word and is refused
            // as unexpected.
            if (!options_ended && arg == "--") {
                options_ended = true;
                continue;
            }
            // A bare "-" or "-x" is not a word: it goes on to the option handling and is refused
            // as unknown.
            if (options_ended || !arg.starts_with("-")) {
                read_word(o, arg, version_flag);
                continue;
            }
            const size_t equals = arg.find('=');
            const std::string_view a = arg.substr(0, equals);
            // Reset for each option, so a value joined to one option never leaks into the next.
            // "--wait=5" gives the option "--wait" and the joined value "5".
            joined_ = equals == std::string_view::npos ? std::nullopt : std::optional(arg.substr(equals + 1));
            if (a == "--help" || a == "-h") {
                // Returns at once with default options, so main prints the help. The arguments
                // after it are not read, and --json is dropped.
                return {options{}, {}, false};  // help wins over everything else
            } else if (a == "--version") {
                // A tag only after a device command, or when joined. "vtx --version 1.2" sets the
                // tag. "--version 1.2 vtx" sets the flag instead, and then "1.2" is refused as an
                // unexpected argument.
                if (o.command == command::flash || joined_)
                    o.version = value(a);
                else
                    version_flag = true;
            } else if (a == "--target") {
                o.target = value(a);
            } else if (a == "--file") {
                o.file = value(a);
            } else if (a == "--record") {
                o.record = value(a);
            } else if (a == "--control-port") {
                o.control_port = value(a);
            } else if (a == "--esp-port") {
                o.esp_port = value(a);
            } else if (a == "--wait") {
                read_wait(o, value(a));
            } else if (a == "--repeat") {
                o.repeat = true;
                // The count is optional. "--repeat 3" reads 3, but in "--repeat --force" --force
                // is read as the next option, and repeat_count stays 0 (until Ctrl-C).
                if (joined_ || (i_ + 1 < argc_ && all_digits(argv_[i_ + 1])))
                    read_count(o, value(a));
            } else if (a == "--force") {
                // A joined value is refused, but the flag is still set; the fault ends the reading
                // anyway.
                o.force = flag(a);
            } else if (a == "--bridge") {
                o.bridge = value(a);
                // Catches an empty joined value, as in "--bridge=", which value() returns without
                // an error.
                if (o.bridge.empty())
                    error_ = "--bridge takes a bridge's place (tavrix-flash list bridges shows them) or all.";
            } else if (a == "--simulate") {
                o.simulate = true;
                // Same rule as --repeat: "--simulate" alone keeps the default of one bridge.
                if (joined_ || (i_ + 1 < argc_ && all_digits(argv_[i_ + 1])))
                    read_bridge_count(o, value(a));
            } else if (a == "--json") {
                o.json = flag(a);
            } else if (a == "--quiet") {
                o.quiet = flag(a);
            } else {
                error_ = "Unknown option " + std::string(a) + ".";
            }
        }
        if (error_.empty())
            check(o, version_flag);
        out.error = error_;
        // A usage error can stop the reading before a later --json, so the arguments are scanned
        // again to tell even that error as JSON.
        out.json = o.json || (!error_.empty() && json_asked());
        return out;
    }

private:
    // The option's value: joined to it, or the next argument.
    std::string value(std::string_view option)
    {
        if (joined_)
            return std::string(*joined_);
        if (i_ + 1 >= argc_) {
            error_ = std::string(option) + " needs a value.";
            return {};
        }
        // Advances i_ past the value, so the loop's ++i_ goes to the argument after it. The next
        // argument is taken whatever it is: "--file --json" names a file "--json".
        return argv_[++i_];
    }

    bool flag(std::string_view option)
    {
        if (joined_)
            error_ = std::string(option) + " takes no value.";
        return true;
    }

    // A word that is no option: the command, or the device `list` lists.
    void read_word(options& o, std::string_view a, bool version_flag)
    {
        // The first word is the command unless --version came before it. After `list`, one device
        // word or "bridges" is allowed, and only one of them; any other word is an error.
        if (o.command == command::help && !version_flag)
            read_command(o, a);
        else if (o.command == command::list && !o.device && !o.list_bridges && device_named(a))
            o.device = device_named(a);
        else if (o.command == command::list && !o.device && !o.list_bridges && a == "bridges")
            o.list_bridges = true;
        else
            error_ = "Unexpected argument " + std::string(a) + ".";
    }

    void read_command(options& o, std::string_view a)
    {
        if (a == "list") {
            o.command = command::list;
        } else if (auto d = device_named(a)) {
            o.command = command::flash;
            o.device = d;
        } else {
            error_ = "Unknown command " + std::string(a) + ".";
        }
    }

    void read_count(options& o, const std::string& n)
    {
        // Out-of-range numbers, trailing characters and counts below 1 are all refused: "3x", "0"
        // and "99999999999" each give the error.
        const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), o.repeat_count);
        if (ec != std::errc() || end != n.data() + n.size() || o.repeat_count < 1)
            error_ = "--repeat takes a number of VTXs from 1 up.";
    }

    void read_bridge_count(options& o, const std::string& n)
    {
        // The count text is judged by sim::simulated_bridge_count; 0 from it means the text was
        // refused.
        o.simulated_bridges = static_cast<int>(sim::simulated_bridge_count(n));
        if (o.simulated_bridges == 0)
            error_ = sim::simulated_bridges_error;
    }

    void read_wait(options& o, const std::string& text)
    {
        double seconds = -1;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
        // "1.5" and "0" are accepted. "5s", "-1", and "inf" or "nan" (which from_chars parses) are
        // refused.
        if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds) || seconds < 0)
            error_ = "--wait takes a number of seconds, 0 or more.";
        else
            o.wait_seconds = seconds;
    }

    // Whether --json was among the options, read past the fault that ended the reading: a usage
    // error is then told as JSON too.
    bool json_asked() const
    {
        // Only an exact "--json" before any "--" counts; "--json=x" does not.
        for (int i = 1; i < argc_ && std::string_view(argv_[i]) != "--"; ++i)
            if (std::string_view(argv_[i]) == "--json")
                return true;
        return false;
    }

    // What the options mean together.
    void check(options& o, bool version_flag)
    {
        // A version request wins over every other check, so "list --version" prints the program's
        // version even when it is given with options that list refuses.
        if (version_flag && o.command != command::flash) {
            o.command = command::program_version;
            return;
        }
        // A tag reaches a command other than flash only when joined, as in "list --version=1.2".
        if (o.command != command::flash && !o.version.empty()) {
            error_ = "--version TAG is for the flash commands.";
            return;
        }
        if (o.command == command::help) {
            // No command word was read, for example when only "--json" was given.
            error_ = "No command given.";
            return;
        }
        const bool vtx = o.device == device_kind::vtx;
        if (o.command == command::list) {
            if (!o.target.empty() || !o.file.empty() || o.repeat || o.force || !o.record.empty() ||
                o.wait_seconds || !o.control_port.empty() || !o.esp_port.empty() || !o.bridge.empty())
                error_ = "list takes only a device or bridges, --json, --quiet and --simulate.";
            return;
        }
        // True when both are empty or both are given: exactly one of the two is required.
        if (o.version.empty() == o.file.empty())
            error_ = "Give either --version TAG or --file PATH.";
        else if (vtx && o.target.empty())
            error_ = "vtx needs --target NAME|ID.";
        else if (!vtx && (!o.target.empty() || o.repeat || o.force))
            error_ = "--target, --repeat and --force are for the VTX only.";
        else if (o.device != device_kind::radio && (!o.control_port.empty() || !o.esp_port.empty()))
            error_ = "--control-port and --esp-port are for the radio only.";
        else if (o.device == device_kind::radio && !o.bridge.empty())
            error_ = "--bridge is for the VTX, the monitor and the Event VRX (the radio is on USB: --control-port).";
    }

    int argc_;
    const char* const* argv_;
    // The position shared by read and value(); value() moves it past a consumed argument.
    int i_ = 1;
    std::optional<std::string_view> joined_;  // the value joined to the option being read
    std::string error_;
};

}  // namespace

// Uses a new reader for each call, so no state is carried from one parse to the next.
parsed_options parse_options(int argc, const char* const* argv) { return reader(argc, argv).read(); }

}  // namespace cli
