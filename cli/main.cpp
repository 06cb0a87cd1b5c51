// tavrix-flash: the command line of the programmer, a second face on the same flow as the
// window. Start-up as the window's: one program per user (the same lock), the session log (naming
// this front end), the resource folder, the same workers; then the command runs on this thread.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "ch341.h"
#include "ch341_factory.h"
#include "demo.h"
#include "diag.h"
#include "download.h"
#include "exit_codes.h"
#include "instance_lock.h"
#include "paced_clock.h"
#include "parse_file.h"
#include "process.h"
#include "program_folder.h"
#include "program_radio.h"
#include "session.h"
#include "system_info.h"
#include "tavrix_programmer.h"
#include "threads.h"

namespace {

extern "C" void on_interrupt(int) { cli::interrupts.fetch_add(1); }

std::string absolute(const std::string& path)
{
    return path.empty() ? path : std::filesystem::absolute(path).lexically_normal().string();
}

// Test hooks, honoured in demo mode only: the service's hosts and the CA that vouches for them
// (a loopback stand-in), virtual time, and no device coming. Unset, the program talks to the
// real service.
std::string test_setting(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::unique_ptr<download> make_downloader(bool simulate)
{
    const std::string api = simulate ? test_setting("TAVRIX_TEST_API_BASE") : "";
    const std::string raw = simulate ? test_setting("TAVRIX_TEST_RAW_BASE") : "";
    if (api.empty() || raw.empty())
        return std::make_unique<download>();
    return std::make_unique<download>(api, raw, test_setting("TAVRIX_TEST_CA_FILE"));
}

// One device worker per bridge, named as the window's.
std::vector<std::thread> start_device_workers()
{
    std::vector<std::thread> threads;
    for (ch341_class* bridge : all_bridges())
        threads.push_back(start_named_thread("ch341", [bridge] { ch341_thread_proc_on(*bridge); }));
    return threads;
}

// The window's network workers, under the same names. Without a window to show first, the
// catalogue is fetched at once.
std::vector<std::thread> start_fetch_workers()
{
    const std::array<void (*)(), 6> prefetch = {download_vtx_releases,       download_vtx_common,
                                                download_vtx_targets_image,  download_event_vrx_releases,
                                                download_monitor_releases,   download_radio_releases};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < prefetch.size(); ++i)
        threads.push_back(start_named_thread(prefetch_thread_names[i], prefetch[i]));
    threads.push_back(start_named_thread("download", download_thread_proc));
    return threads;
}

// The program's exit code: a run that succeeded but could not tell it fails all the same.
int checked(cli::output& out, int code)
{
    const std::string why = out.out_failure();
    if (code != cli::exit_ok || why.empty())
        return code;
    out.error("cannot write standard output: " + why);
    return cli::exit_output_failed;
}

// The places of the bridges a command works on (an empty place: the first bridge found), or
// why it cannot run.
struct bridge_choice {
    std::vector<std::string> places;
    std::string error;
    int code = cli::exit_ok;
};

bridge_choice choose_bridges(const cli::options& o, const std::vector<std::string>& attached)
{
    if (o.command != cli::command::flash || o.device == device_kind::radio)
        return {{""}, {}};
    if (o.bridge == cli::all_bridges_word) {
        if (attached.empty())
            return {{}, "No CH341A bridge is attached.", cli::exit_no_device};
        return {attached, {}};
    }
    if (!o.bridge.empty())
        return {{o.bridge}, {}};
    if (attached.size() > 1) {
        std::string list;
        for (const auto& place : attached)
            list += (list.empty() ? "" : ", ") + place;
        return {{}, "Several CH341A bridges are attached (" + list + "): choose one with --bridge PATH, or --bridge all.",
                cli::exit_usage};
    }
    // One bridge is that one; with none, the run waits for the first that comes, as ever.
    return {{attached.empty() ? "" : attached.front()}, {}};
}

// What a run drives, as its locks name it: each bridge by its place ("bridge 1-1.4"; "bridge" for
// the first that comes), the radio by the ports named ("radio COM7 COM8"; "radio" by description).
std::vector<std::string> things_driven(const cli::options& o, const bridge_choice& bridges)
{
    const auto named = [](std::string thing, std::initializer_list<std::string> names) {
        for (const auto& name : names)
            if (!name.empty())
                thing += " " + name;
        return thing;
    };
    if (o.command != cli::command::flash)
        return {};
    if (o.device == device_kind::radio)
        return {named("radio", {o.control_port, o.esp_port})};
    std::vector<std::string> things;
    for (const auto& place : bridges.places)
        things.push_back(named("bridge", {place}));
    return things;
}

// A program that does not start: why, and its exit code (1 unless said).
int refuse(cli::output& out, const std::string& why, int code = cli::exit_not_started)
{
    out.error(why);
    out.event(cli::json_line("end").add("exit_code", code).add("reason", why));
    return code;
}

// `list bridges`: each bridge attached, by its place.
int list_bridges(const std::vector<std::string>& attached, cli::output& out)
{
    out.event(cli::json_line("start").add("command", "list").add("device", "bridges"));
    if (attached.empty())
        out.say("No CH341A bridge is attached.", true);
    for (const auto& place : attached) {
        out.say(place, true);
        out.event(cli::json_line("bridge").add("path", place));
    }
    out.event(cli::json_line("end").add("exit_code", cli::exit_ok).add("reason", ""));
    return cli::exit_ok;
}

// A command after the start-up the window's has: the lock, the log, the working folder, the workers.
int program(cli::options o, cli::output& out)
{
    // Given from where the user stands; the program then works in its own folder.
    o.file = absolute(o.file);
    o.record = absolute(o.record);
    diag_console([&out](const std::string& line) { out.diagnostic(line); });

    const std::filesystem::path state = log_folder();
    // Shared with every other command line, held alone by the window: the window drives every
    // bridge, so no command line runs beside it, nor it beside one.
    const instance_lock lock(state, {}, instance_lock::sharing::shared);
    // A program that cannot know it is the only one on its devices touches none.
    if (lock.result() != instance_lock::outcome::taken)
        return refuse(out, lock.result() == instance_lock::outcome::already_running
                               ? "Tavrix Programmer is already running."
                               : "Cannot check for another running program: " + lock.problem() + ".");

    std::unique_ptr<sim::demo_mode> demo;
    if (o.simulate)
        demo = std::make_unique<sim::demo_mode>("simulated", o.simulated_bridges);
    const std::vector<std::string> attached = demo ? demo->bridge_places() : attached_bridge_places();
    if (o.list_bridges)
        return list_bridges(attached, out);
    const bridge_choice bridges = choose_bridges(o, attached);
    if (!bridges.error.empty())
        return refuse(out, bridges.error, bridges.code);
    // One program per bridge, and per radio by its ports: programs on others run side by side.
    std::vector<std::unique_ptr<instance_lock>> own_locks;
    for (const auto& thing : things_driven(o, bridges)) {
        const auto& l = own_locks.emplace_back(std::make_unique<instance_lock>(state, thing));
        if (l->result() != instance_lock::outcome::taken)
            return refuse(out, l->result() == instance_lock::outcome::already_running
                                   ? "Another Tavrix Programmer is using the " + thing + "."
                                   : "Cannot check for another running program: " + l->problem() + ".");
    }

    session_log_open(state);
    log_line(program_start_line({"command line", o.simulate ? "demo mode on simulated devices" : ""}));

    // The working folder of the installed window too, so both keep one resource folder.
    const std::filesystem::path work = user_data_folder();
    std::error_code ec;
    std::filesystem::create_directories(work, ec);
    std::filesystem::current_path(work, ec);
    if (work.empty() || ec)
        return refuse(out, "Cannot work in " + work.string() + ": " + (ec ? ec.message() : "no home folder") + ".");
    check_and_release_resource();
    if (!resource_problem.empty())
        out.error(resource_problem);

    std::unique_ptr<sim::paced_clock> test_clock;
    if (demo && !test_setting("TAVRIX_TEST_VIRTUAL_TIME").empty()) {
        test_clock = std::make_unique<sim::paced_clock>();
        // The simulated radio answers in real time: each sleep waits for its answers first.
        test_clock->on_sleep = [d = demo.get()](clock_source::duration) { d->settle_radio(); };
        set_clock(test_clock.get());
    }
    my_download = make_downloader(o.simulate);
    if (const auto saved = firmware_cache_folder(); !saved.empty())
        my_download->cache = std::make_unique<firmware_cache>(saved);
    my_parse = std::make_unique<parse>();
    my_radio = std::make_unique<radio_class>(demo ? demo->radio_ports() : nullptr);
    for (const auto& place : bridges.places) {
        auto bridge = std::make_unique<ch341_class>(demo ? demo->bridge_library(place) : load_ch341_library(place),
                                                    place);
        (my_ch341 ? more_bridges.emplace_back() : my_ch341) = std::move(bridge);
    }

    cli::catch_interrupts(on_interrupt);
    // The simulated devices' directors end with their bridges' workers, each device's flash saved.
    std::vector<std::thread> device_threads;
    // Test hook: a bench on which no device ever comes.
    if (demo && test_setting("TAVRIX_TEST_NO_DEVICE").empty())
        for (ch341_class* bridge : all_bridges())
            device_threads.push_back(
                demo->start(bridge->status, bridge->device_change, my_download->status, bridge->place()));
    for (auto& t : start_device_workers())
        device_threads.push_back(std::move(t));
    std::vector<std::thread> fetch_threads = start_fetch_workers();

    const int code = o.command == cli::command::list ? cli::list_command(o, out) : cli::flash_command(o, out);

    flow::stop_workers();  // a download under way ends at once
    for (auto& t : device_threads)
        t.join();
    log_line("Program end");
    session_log_close();
    cli::work_ended();
    // A catalogue fetch still under way (Ctrl-C at start) may take its time-out to end: the
    // program does not wait for it. Nothing is being written then, and the devices' threads
    // have ended.
    if (my_download->pre_download.load() != all_prefetched) {
        const int checked_code = checked(out, code);
        std::fflush(nullptr);
        std::_Exit(checked_code);
    }
    for (auto& t : fetch_threads)
        t.join();
    set_clock(nullptr);
    return code;
}

}  // namespace

int main(int argc, char** argv)
{
    cli::prepare_standard_streams();
    order_thread_exit_cleanup();
    const cli::parsed_options parsed = cli::parse_options(argc, argv);
    cli::output out(parsed.json, parsed.options.quiet);
    if (!parsed.error.empty()) {
        out.error(parsed.error + "\n\n" + cli::help_text);
        out.event(cli::json_line("end").add("exit_code", cli::exit_usage).add("reason", parsed.error));
        return checked(out, cli::exit_usage);
    }
    switch (parsed.options.command) {
    case cli::command::help:
        out.text(cli::help_text);
        return checked(out, cli::exit_ok);
    case cli::command::program_version:
        out.say(program_name_and_version(), true);
        out.event(cli::json_line("version").add("text", program_name_and_version()));
        out.event(cli::json_line("end").add("exit_code", cli::exit_ok).add("reason", ""));
        return checked(out, cli::exit_ok);
    default:
        return checked(out, program(parsed.options, out));
    }
}
