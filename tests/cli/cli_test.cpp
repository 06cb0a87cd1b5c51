// The command line end to end: the real tavrix-flash program on simulated devices, its catalogue
// and firmware on a loopback HTTPS stand-in, its output read as a script reads it. The program
// runs in virtual time (a test hook of its demo mode), so a minute-long erase takes a moment.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "modem_manager.h"
#include "../support/release_server.h"
#include "../support/program_run.h"

namespace fs = std::filesystem;

namespace {

// One --json line: every field as text (strings as they are, numbers and flags as JSON writes them).
using event = std::map<std::string, std::string>;

std::optional<event> parse_event(const std::string& line)
{
    simdjson::dom::parser parser;
    simdjson::dom::object object;
    if (parser.parse(line).get(object) != simdjson::SUCCESS)
        return std::nullopt;
    event e;
    for (auto [key, value] : object) {
        std::string_view text;
        if (value.get(text) == simdjson::SUCCESS)
            e[std::string(key)] = std::string(text);
        else
            e[std::string(key)] = simdjson::minify(value);
    }
    if (!e.count("event"))
        return std::nullopt;
    return e;
}

struct run_result {
    int code = -1;
    std::vector<event> events;
    std::string err;  // standard error

    std::vector<event> of(const std::string& kind) const
    {
        std::vector<event> out;
        std::copy_if(events.begin(), events.end(), std::back_inserter(out),
                     [&](const event& e) { return e.at("event") == kind; });
        return out;
    }
    const event& end() const { return events.back(); }

    // The run as the program told it, for a failure's message.
    std::string told() const
    {
        std::string text = err + "\nevents:\n";
        for (const auto& e : events) {
            for (const auto& [k, v] : e)
                text += k + "=" + v + " ";
            text += "\n";
        }
        return text;
    }
};

const std::string program = TAVRIX_FLASH;

class CommandLine : public ::testing::Test {
protected:
    CommandLine() { serve_catalogue(server); }

    std::map<std::string, std::string> environment() const
    {
        return {
            {"XDG_STATE_HOME", (dir.path() / "state").string()},
            {"XDG_DATA_HOME", (dir.path() / "data").string()},
            {"XDG_CACHE_HOME", (dir.path() / "cache").string()},
            {"TAVRIX_TEST_API_BASE", api_base},
            {"TAVRIX_TEST_RAW_BASE", api_base},
            {"TAVRIX_TEST_CA_FILE", e2e_pki().ca_cert.string()},
            {"TAVRIX_TEST_VIRTUAL_TIME", "1"},
        };
    }

    std::unique_ptr<program_run> start(std::vector<std::string> args, std::map<std::string, std::string> more = {},
                                       const standard_output& output = {})
    {
        auto env = environment();
        for (const auto& [name, value] : more)
            env[name] = value;
        return std::make_unique<program_run>(program, args, env, (dir.path() / "stderr.txt").string(), output);
    }

    std::string err() const { return read_file(dir.path() / "stderr.txt"); }

    // Every session log of the program's state folder, one after another.
    std::string session_logs() const
    {
        std::string text;
        std::error_code ec;
        for (const auto& f : fs::directory_iterator(dir.path() / "state/tavrix-programmer", ec))
            if (f.path().extension() == ".log")
                text += read_file(f.path());
        return text;
    }

    // Reads every line as JSON: each must parse, and the last one is the end with the exit code.
    run_result finish(program_run& p, std::vector<event> before = {})
    {
        run_result r;
        r.events = std::move(before);
        for (const auto& line : p.rest()) {
            const auto e = parse_event(line);
            EXPECT_TRUE(e) << "not a JSON event: " << line;
            if (e)
                r.events.push_back(*e);
        }
        r.code = p.wait();
        r.err = read_file(dir.path() / "stderr.txt");
        EXPECT_FALSE(r.events.empty()) << r.err;
        if (!r.events.empty()) {
            EXPECT_EQ(r.events.front().at("event"), "start") << r.err;
            EXPECT_EQ(r.end().at("event"), "end") << r.err;
            EXPECT_EQ(r.end().at("exit_code"), std::to_string(r.code)) << r.err;
        }
        return r;
    }

    run_result run(std::vector<std::string> args, std::map<std::string, std::string> more = {})
    {
        args.push_back("--json");
        args.push_back("--simulate");
        return finish(*start(args, more));
    }

    // Reads events until one of `kind` (and `stage`, when given) has come.
    std::vector<event> read_until(program_run& p, const std::string& kind, const std::string& stage = {})
    {
        std::vector<event> seen;
        while (const auto line = p.line()) {
            const auto e = parse_event(*line);
            EXPECT_TRUE(e) << "not a JSON event: " << *line;
            if (!e)
                continue;
            seen.push_back(*e);
            if (e->at("event") == kind && (stage.empty() || e->at("stage") == stage))
                return seen;
        }
        ADD_FAILURE() << "no " << kind << " " << stage << " event came";
        return seen;
    }

    // Reads events until the device is being changed: the first counts come once the erase has
    // begun (before it, a Ctrl-C ends the run at once).
    std::vector<event> read_until_changing(program_run& p)
    {
        std::vector<event> seen;
        do {
            auto some = read_until(p, "progress");
            seen.insert(seen.end(), some.begin(), some.end());
        } while (!seen.empty() && seen.back().at("event") == "progress" && seen.back().at("done") == "0");
        return seen;
    }

    fs::path simulated(const std::string& file) const { return dir.path() / "data/tavrix-programmer/simulated" / file; }

    std::string write_firmware(const std::string& name, const std::vector<uint8_t>& bytes)
    {
        write_file(name, bytes_of(bytes));
        return (fs::current_path() / name).string();
    }

    static bool starts_with(const std::string& memory, const std::vector<uint8_t>& image)
    {
        return memory.size() >= image.size() && memory.compare(0, image.size(), bytes_of(image)) == 0;
    }

    scratch_dir dir{"tavrix_cli"};
    sim::https_server server{e2e_pki()};
    std::string api_base = server.base_url();
    const std::vector<uint8_t> vtx_image = image_pattern(3000, 9);
    const std::vector<uint8_t> image1 = image_pattern(300, 1), image2 = image_pattern(700, 2), image3 = image_pattern(200, 3);
};

TEST_F(CommandLine, UsageErrorsEndWithTheirCodeAndReason)
{
    const std::vector<std::vector<std::string>> wrong = {
        {},
        {"flash"},
        {"vtx", "--file", "x.bin"},
        {"vtx", "--target", "0x10", "--file", "x.bin", "--version", "latest"},
        {"monitor", "--file", "x.bin", "--repeat"},
        {"radio", "--file", "x.bin", "--wait", "soon"},
        {"list", "--frobnicate"},
        {"vtx", "--target"},
        {"monitor", "--file=x.bin", "--force=yes"},
        {"monitor", "--file=x.bin", "--wait="},
        {"--", "monitor", "--file", "x.bin"},  // options end at "--"
        {"list", "--version=v1"},
        {"monitor", "--file", "x.bin", "--esp-port", "COM4"},
        {"list", "radio", "--control-port", "COM3"},
        {"radio", "--file", "x.bin", "--control-port"},
        {"monitor", "--file", "x.bin", "--simulate", "17"},
        {"list", "--simulate=0"},
    };
    for (auto args : wrong) {
        auto p = start(args);
        EXPECT_TRUE(p->rest().empty()) << "a usage error prints nothing on standard output";
        EXPECT_EQ(p->wait(), 2) << args.size();
        EXPECT_TRUE(err().starts_with("tavrix-flash: ")) << err();
        EXPECT_NE(err().find("Usage:"), std::string::npos);
        // With --json the end says it, as the last (and only) line.
        args.insert(args.begin(), "--json");
        auto json = start(args);
        const auto lines = json->rest();
        EXPECT_EQ(json->wait(), 2);
        ASSERT_EQ(lines.size(), 1u) << err();
        const auto end = parse_event(lines[0]);
        ASSERT_TRUE(end) << lines[0];
        EXPECT_EQ(end->at("event"), "end");
        EXPECT_EQ(end->at("exit_code"), "2");
        EXPECT_NE(end->at("reason"), "");
        EXPECT_NE(err().find(end->at("reason")), std::string::npos) << "the same words on standard error";
    }
    auto help = start({"--help"});
    std::string text;
    for (const auto& l : help->rest())
        text += l + "\n";
    EXPECT_EQ(help->wait(), 0);
    for (const char* code : {"0 ", "2 ", "3 ", "4 ", "5 ", "6 ", "7 ", "8 ", "9 ", "130 "})
        EXPECT_NE(text.find(std::string("\n  ") + code), std::string::npos) << code;
}

TEST_F(CommandLine, VersionIsJsonWithJson)
{
    auto p = start({"--json", "--version"});
    const auto lines = p->rest();
    EXPECT_EQ(p->wait(), 0);
    ASSERT_EQ(lines.size(), 2u);
    const auto version = parse_event(lines[0]), end = parse_event(lines[1]);
    ASSERT_TRUE(version && end) << lines[0] << lines[1];
    EXPECT_EQ(version->at("event"), "version");
    EXPECT_TRUE(version->at("text").starts_with("Tavrix Programmer ")) << lines[0];
    EXPECT_EQ(end->at("event"), "end");
    EXPECT_EQ(end->at("exit_code"), "0");
}

// An option's value joined with "=" or following it; "--" ends the options (the command may come
// after it); a wait is said as it was given.
TEST_F(CommandLine, OptionValuesMayBeJoinedAndTheWaitIsSaidAsGiven)
{
    const std::string file = write_firmware("monitor.bin", monitor_container(image1, image2, image3));
    const struct {
        std::vector<std::string> args;
        const char* reason;
    } cases[] = {
        {{"--wait=5", "--file=" + file, "--", "monitor"}, "No Monitor came within 5 s."},
        {{"monitor", "--file", file, "--wait", "1.5"}, "No Monitor came within 1.5 s."},
        {{"monitor", "--file", file, "--wait=0.25"}, "No Monitor came within 0.25 s."},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--json", "--simulate"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const run_result r = finish(*start(args, {{"TAVRIX_TEST_NO_DEVICE", "1"}}));
        EXPECT_EQ(r.code, 5) << r.err;
        EXPECT_EQ(r.end().at("reason"), c.reason);
    }
}

TEST_F(CommandLine, ListGivesTargetsAndVersionsFromAFreshFetch)
{
    const run_result r = run({"list"});
    EXPECT_EQ(r.code, 0);
    ASSERT_EQ(r.of("catalogue").size(), 1u);
    EXPECT_EQ(r.of("catalogue")[0].at("fresh"), "true");
    const auto targets = r.of("target");
    ASSERT_FALSE(targets.empty());
    EXPECT_EQ(targets[0].at("name"), "tavrix_freestyle_v1");
    EXPECT_EQ(targets[0].at("id"), "16");
    EXPECT_EQ(targets[0].at("versions"), R"(["v1.3.0","v1.2.1"])");
    const auto versions = r.of("versions");
    ASSERT_EQ(versions.size(), 3u);
    EXPECT_EQ(versions[0].at("device"), "Monitor");
    EXPECT_EQ(versions[0].at("versions"), R"(["v2.0.1"])");
}

TEST_F(CommandLine, ListOfflineSaysSoAndShowsTheLastFetchedFiles)
{
    api_base = "https://127.0.0.1:9";  // nothing listens there
    const run_result r = run({"list", "vtx"});
    EXPECT_EQ(r.code, 0);
    ASSERT_EQ(r.of("catalogue").size(), 1u);
    EXPECT_EQ(r.of("catalogue")[0].at("fresh"), "false");
    EXPECT_NE(r.of("catalogue")[0].at("reason"), "");
    EXPECT_FALSE(r.of("target").empty()) << "the shipped copy still names the targets";
    EXPECT_TRUE(r.of("versions").empty()) << "only the VTX was asked for";
}

// Each device from a local file and from a release on the stand-in: written, verified, exit 0.
TEST_F(CommandLine, EveryDeviceIsFlashedFromALocalFileAndFromARelease)
{
    write_zip("vtx.zip", {{"TAVRIX_TX.bin", bytes_of(vtx_image)}});
    server.serve("/dl/v1.3.0/tavrix_freestyle.zip", read_file("vtx.zip"));
    server.serve("/dl/monitor.bin", bytes_of(monitor_container(image1, image2, image3)));
    server.serve("/dl/event_vrx.bin", bytes_of(event_vrx_container("00000300", image1, image2)));
    write_zip("radio.zip", radio_archive(image_pattern(2500, 77)));
    server.serve("/dl/radio.zip", read_file("radio.zip"));

    const struct {
        std::vector<std::string> args;
        const char* flash_file;  // the first chip of the device, which starts with `image`
        std::vector<uint8_t> image;
    } cases[] = {
        {{"vtx", "--target", "tavrix_freestyle_v1", "--file", write_firmware("vtx.bin", vtx_image)}, "vtx_flash.bin", vtx_image},
        {{"vtx", "--target", "0x10", "--version", "latest"}, "vtx_flash.bin", vtx_image},
        {{"monitor", "--file", write_firmware("monitor.bin", monitor_container(image1, image2, image3))},
         "monitor_7314_flash.bin", image1},
        {{"monitor", "--version", "v2.0.1"}, "monitor_7314_flash.bin", image1},
        {{"event-vrx", "--file", write_firmware("evrx.bin", event_vrx_container("00000300", image1, image2))},
         "event_vrx_7314_flash.bin", image1},
        {{"event-vrx", "--version", "latest"}, "event_vrx_7314_flash.bin", image1},
        {{"radio", "--file", (fs::current_path() / "radio.zip").string()}, "radio_stm32_flash.bin", image_pattern(2500, 77)},
        {{"radio", "--version", "v3.0.0"}, "radio_stm32_flash.bin", image_pattern(2500, 77)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[c.args.size() - 2]);
        fs::remove_all(simulated(""));
        const run_result r = run(c.args);
        EXPECT_EQ(r.code, 0) << r.err;
        const auto units = r.of("unit");
        ASSERT_EQ(units.size(), 1u) << r.err;
        EXPECT_EQ(units[0].at("written"), "true");
        EXPECT_EQ(units[0].at("number"), "1");
        EXPECT_FALSE(r.of("progress").empty());
        for (const auto& p : r.of("progress"))
            EXPECT_LE(std::stoll(p.at("done")), std::stoll(p.at("total")));
        EXPECT_TRUE(starts_with(read_file(simulated(c.flash_file)), c.image)) << c.flash_file;
    }
}

TEST_F(CommandLine, FailuresEndWithTheirCodeAndReason)
{
    // An ELRS image past the module's 4 MB flash: the module's bootloader refuses to write it.
    auto too_large = radio_archive(image_pattern(2500, 77));
    too_large[3].content = bytes_of(image_pattern(4u << 20, 3));
    write_zip("too_large.zip", too_large);
    // A listing whose monitor file publishes another digest than its bytes have.
    server.serve("/repos/tav-rix/monitor/releases",
                 R"([{"tag_name":"v2.0.1","assets":[{"browser_download_url":")" + server.base_url() +
                     R"(/dl/monitor.bin","digest":"sha256:)" + std::string(64, '0') + R"("}]}])");
    server.serve("/dl/monitor.bin", bytes_of(monitor_container(image1, image2, image3)));
    write_file("empty.bin", "");
    // A VTX release whose archive holds no image at its root: the firmware is refused, the
    // network was fine.
    write_zip("no_image.zip", {{"readme.txt", "no image here"}});
    server.serve("/dl/v1.3.0/tavrix_freestyle.zip", read_file("no_image.zip"));
    const struct {
        std::vector<std::string> args;
        int code;
        const char* reason_start;
    } cases[] = {
        {{"vtx", "--target", "0x10", "--version", "latest"}, 3, "The archive holds no TAVRIX_TX.bin"},
        {{"vtx", "--target", "0x10", "--file", (fs::current_path() / "empty.bin").string()}, 3, "The file"},
        {{"radio", "--file", write_firmware("m.bin", monitor_container(image1, image2, image3))}, 3, "The file is a monitor"},
        {{"monitor", "--version", "v2.0.1"}, 3, "Downloaded file does not match its published digest"},
        {{"event-vrx", "--version", "v1.1.0"}, 4, ""},  // the server has no such file
        {{"radio", "--file", (fs::current_path() / "too_large.zip").string()}, 6, "Not flashed: the ELRS transmitter"},
        {{"monitor", "--version", "v9.9.9"}, 2, "No release v9.9.9"},
        {{"vtx", "--target", "nonesuch", "--version", "latest"}, 2, "No VTX target nonesuch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        const run_result r = run(c.args);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_TRUE(r.end().at("reason").starts_with(c.reason_start)) << r.end().at("reason");
        EXPECT_FALSE(r.end().at("reason").empty()) << "a failure always says why";
        for (const auto& u : r.of("unit")) {
            EXPECT_EQ(u.at("written"), "false");
            EXPECT_EQ(u.at("changed"), c.code == 6 ? "true" : "false") << "only a failed write touched the device";
        }
    }
}

// An Event VRX whose chips do not answer reads is written blind: the write ends, yet nothing
// proves the device holds it, so neither the exit code nor the record says it was updated.
TEST_F(CommandLine, AnEventVrxThatCannotBeReadBackIsNotCountedAsUpdated)
{
    const run_result r = run({"event-vrx", "--file", write_firmware("evrx.bin", event_vrx_container("00000300", image1, image2)),
                              "--record", "record.csv"},
                             {{"TAVRIX_TEST_UNREADABLE", "1"}});
    EXPECT_EQ(r.code, 10) << r.err;
    ASSERT_EQ(r.of("unit").size(), 1u) << r.err;
    const event unit = r.of("unit")[0];
    EXPECT_EQ(unit.at("written"), "false");
    EXPECT_EQ(unit.at("changed"), "true");
    EXPECT_EQ(unit.at("outcome"), "Firmware written, but not verified.");
    EXPECT_TRUE(unit.at("reason").starts_with("Its flash chips do not answer reads")) << unit.at("reason");
    EXPECT_EQ(r.end().at("reason"), unit.at("reason"));
    EXPECT_EQ(r.end().at("updated"), "0");
    EXPECT_NE(read_file("record.csv").find(",not verified,"), std::string::npos) << read_file("record.csv");
    EXPECT_TRUE(starts_with(read_file(simulated("event_vrx_7314_flash.bin")), image1)) << "written all the same";
}

// A device lost as its write starts: the worker knows the chip was touched, so the run is a
// failed write (6), whatever the supervisor's passes saw; never "firmware refused" (3) or
// "nothing was written" (7, the VTX that holds another target, written with --force).
TEST_F(CommandLine, ADeviceLostAtTheStartOfItsWriteIsAFailedWriteThatChangedIt)
{
    // The simulated VTX holds target 0x10 (tavrix_freestyle_v1) and an old image.
    std::string vtx_flash(0x10001, '\x5a');
    vtx_flash[0x010000] = '\x10';
    fs::create_directories(simulated(""));
    write_file(simulated("vtx_flash.bin").string(), vtx_flash);
    const struct {
        std::vector<std::string> args;
    } cases[] = {
        {{"vtx", "--target", "tavrix_race", "--file", write_firmware("race.bin", image_pattern(2000, 5)), "--force"}},
        {{"monitor", "--file", write_firmware("monitor.bin", monitor_container(image1, image2, image3))}},
        {{"event-vrx", "--file", write_firmware("evrx.bin", event_vrx_container("00000300", image1, image2))}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const run_result r = run(c.args, {{"TAVRIX_TEST_PULL_WHILE_CHANGING", "1"}});
        EXPECT_EQ(r.code, 6) << r.told();
        ASSERT_EQ(r.of("unit").size(), 1u) << r.told();
        EXPECT_EQ(r.of("unit")[0].at("written"), "false");
        EXPECT_EQ(r.of("unit")[0].at("changed"), "true") << r.told();
        EXPECT_FALSE(r.end().at("reason").empty());
    }
}

// The session log tells how a run ended: a VTX run that wrote its one VTX is done, not cancelled.
TEST_F(CommandLine, TheSessionLogEndsARunAsItEnded)
{
    const auto logged_runs = [&] {
        std::vector<std::string> lines;
        for (const auto& f : fs::recursive_directory_iterator(dir.path() / "state")) {
            if (!f.is_regular_file())
                continue;
            const std::string text = read_file(f.path());
            for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
                if (const auto line = text.substr(at, end - at); line.find("Flash run ") != std::string::npos)
                    lines.push_back(line);
        }
        return lines;
    };
    const run_result r = run({"vtx", "--target", "tavrix_freestyle_v1", "--file", write_firmware("vtx.bin", vtx_image)});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto lines = logged_runs();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(lines[lines.size() - 2].ends_with(", outcome: done: the row has all its units")) << lines[lines.size() - 2];
    EXPECT_TRUE(lines.back().ends_with(", outcome: 1 VTX updated, 0 failed")) << lines.back();
    for (const auto& line : lines)
        EXPECT_EQ(line.find("cancelled"), std::string::npos) << line;
}

// Without --json: the status texts and every reason on standard output, the progress as plain
// lines on standard error (not a terminal here).
TEST_F(CommandLine, HumanOutputGivesTheStatusTextsAndReasons)
{
    const auto read_out = [&](std::vector<std::string> args) {
        args.push_back("--simulate");
        auto p = start(args);
        std::string out;
        for (const auto& l : p->rest())
            out += l + "\n";
        return std::make_pair(p->wait(), out);
    };
    const auto [ok, done] = read_out({"monitor", "--file", write_firmware("m.bin", monitor_container(image1, image2, image3))});
    EXPECT_EQ(ok, 0);
    EXPECT_NE(done.find("Connecting Monitor ...\n"), std::string::npos) << done;
    EXPECT_NE(done.find("\nFirmware updated.\n"), std::string::npos) << done;
    const std::string err = read_file(dir.path() / "stderr.txt");
    EXPECT_NE(err.find("  100 %"), std::string::npos) << err;
    EXPECT_EQ(err.find('\r'), std::string::npos) << "no redrawn line where standard error is no terminal";

    write_file("empty.bin", "");
    const auto [refused, told] = read_out({"event-vrx", "--file", (fs::current_path() / "empty.bin").string(), "--quiet"});
    EXPECT_EQ(refused, 3);
    EXPECT_EQ(told.rfind("Firmware update failed. Firmware error\nReason: The file", 0), 0u)
        << "--quiet keeps the outcome and its reason, nothing else: " << told;
}

TEST_F(CommandLine, NoDeviceWithinTheWaitEndsWithItsCode)
{
    const run_result r = run({"monitor", "--file", write_firmware("monitor.bin", monitor_container(image1, image2, image3)),
                              "--wait", "5"},
                             {{"TAVRIX_TEST_NO_DEVICE", "1"}});
    EXPECT_EQ(r.code, 5) << r.err;
    EXPECT_EQ(r.end().at("reason"), "No Monitor came within 5 s.");
    EXPECT_TRUE(r.of("unit").empty());
}

// A radio port named but not there: the run waits for it, saying which port and why.
TEST_F(CommandLine, ANamedRadioPortThatIsMissingIsSaidWhileWaiting)
{
    write_zip("radio.zip", radio_archive(image_pattern(2500, 77)));
    const run_result r = run({"radio", "--file", (fs::current_path() / "radio.zip").string(), "--control-port",
                              "/dev/no-such-radio-port", "--wait", "3"});
    EXPECT_EQ(r.code, 5) << r.err;
    const auto stages = r.of("stage");
    EXPECT_TRUE(std::any_of(stages.begin(), stages.end(), [](const event& e) {
        return e.at("tone") == "fail" &&
               e.at("reason") == "Cannot open /dev/no-such-radio-port: the port is gone. Check the cable and "
                                 "connect the radio again.";
    })) << r.told();
}

// A VTX that holds another target is refused without --force (nothing written) and written with it.
TEST_F(CommandLine, AVtxOfAnotherTargetIsWrittenOnlyWhenForced)
{
    const std::string file = write_firmware("vtx.bin", vtx_image);
    ASSERT_EQ(run({"vtx", "--target", "tavrix_freestyle_v1", "--file", file}).code, 0);
    const std::string before = read_file(simulated("vtx_flash.bin"));
    ASSERT_EQ(static_cast<uint8_t>(before.at(0x010000)), 0x10);

    const run_result refused = run({"vtx", "--target", "tavrix_race", "--file", write_firmware("race.bin", image_pattern(2000, 5))});
    EXPECT_EQ(refused.code, 7) << refused.err;
    ASSERT_EQ(refused.of("unit").size(), 1u);
    EXPECT_EQ(refused.of("unit")[0].at("written"), "false");
    EXPECT_NE(refused.end().at("reason").find("0x10"), std::string::npos);
    EXPECT_EQ(read_file(simulated("vtx_flash.bin")), before) << "nothing was written";

    const run_result forced = run({"vtx", "--target", "tavrix_race", "--file", (fs::current_path() / "race.bin").string(), "--force"});
    EXPECT_EQ(forced.code, 0) << forced.err;
    const std::string after = read_file(simulated("vtx_flash.bin"));
    EXPECT_EQ(static_cast<uint8_t>(after.at(0x010000)), 0x20);
    EXPECT_TRUE(starts_with(after, image_pattern(2000, 5)));
}

TEST_F(CommandLine, AVtxRowOfThreeGivesThreeUnitsAndThreeRecordLines)
{
    const run_result r = run({"vtx", "--target", "tavrix_freestyle_v1", "--file", write_firmware("vtx.bin", vtx_image),
                              "--repeat", "3", "--record", "row.csv"});
    EXPECT_EQ(r.code, 0) << r.err;
    const auto units = r.of("unit");
    ASSERT_EQ(units.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(units[i].at("number"), std::to_string(i + 1));
        EXPECT_EQ(units[i].at("written"), "true");
        EXPECT_EQ(units[i].at("updated"), std::to_string(i + 1));
    }
    EXPECT_EQ(r.end().at("units"), "3");
    // The row's outcomes tell how to end it in the command line's words while it goes on.
    std::vector<std::string> outcomes;
    for (const auto& e : r.of("stage"))
        if (e.at("stage") == "outcome")
            outcomes.push_back(e.at("text"));
    const std::string goes_on = "Firmware updated. Connect another VTX(the same type) to update, or press Ctrl-C to finish.";
    EXPECT_EQ(outcomes, (std::vector<std::string>{goes_on, goes_on, "Firmware updated."}));
    EXPECT_EQ(units[2].at("outcome"), "Firmware updated.");
    // The record's file is given from where the program was started.
    const std::string record = read_file("row.csv");
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = record.find("\r\n", at)) != std::string::npos; at = end + 2)
        lines.push_back(record.substr(at, end - at));
    ASSERT_EQ(lines.size(), 4u) << record;
    EXPECT_TRUE(lines[0].starts_with("time,device,target,target_id"));
    for (int i = 1; i <= 3; ++i) {
        EXPECT_NE(lines[i].find(",VTX,tavrix_freestyle_v1,0x10,,,vtx.bin,"), std::string::npos) << lines[i];
        EXPECT_NE(lines[i].find(",updated,,"), std::string::npos) << lines[i];
        EXPECT_TRUE(lines[i].ends_with("," + std::to_string(i) + ",sim-1")) << lines[i];
    }
}

// A bench of three bridges from one command: each bridge writes its own VTX (at once: the bench
// benchmark shows it), the one whose VTX is lost at the start of its write fails alone, and every unit's event and
// record line names its bridge. The exit code is the failed one's.
TEST_F(CommandLine, ABenchOfThreeBridgesWritesEachAndALostOneFailsAlone)
{
    const run_result r = run({"vtx", "--target", "tavrix_freestyle_v1", "--file", write_firmware("vtx.bin", vtx_image),
                              "--bridge", "all", "--simulate=3", "--record", "bench.csv"},
                             {{"TAVRIX_TEST_PULL_WHILE_CHANGING", "sim-2"}});
    EXPECT_EQ(r.code, 6) << r.told();
    std::map<std::string, event> units;
    for (const auto& u : r.of("unit"))
        units[u.at("bridge")] = u;
    ASSERT_EQ(units.size(), 3u) << r.told();
    for (const char* place : {"sim-1", "sim-3"}) {
        SCOPED_TRACE(place);
        EXPECT_EQ(units[place].at("written"), "true");
        EXPECT_TRUE(starts_with(read_file(simulated(place + std::string("/vtx_flash.bin"))), vtx_image));
    }
    EXPECT_EQ(units["sim-2"].at("written"), "false");
    EXPECT_EQ(units["sim-2"].at("changed"), "true");
    EXPECT_EQ(r.end().at("units"), "3");
    EXPECT_EQ(r.end().at("updated"), "2");
    EXPECT_EQ(r.end().at("reason"), units["sim-2"].at("reason"));
    EXPECT_EQ(r.events.front().at("bridges"), R"(["sim-1","sim-2","sim-3"])");
    for (const auto& e : r.events)
        if (e.at("event") != "start" && e.at("event") != "firmware" && e.at("event") != "end")
            EXPECT_TRUE(e.count("bridge")) << e.at("event");
    const std::string record = read_file("bench.csv");
    for (const char* place : {"sim-1", "sim-2", "sim-3"})
        EXPECT_NE(record.find(std::string(",1,") + place + "\r\n"), std::string::npos) << record;
}

// Several bridges attached: a run must be told which (or all); `list bridges` names them.
TEST_F(CommandLine, SeveralBridgesNeedAChoiceAndAreListedByTheirPlaces)
{
    const run_result listed = run({"list", "bridges", "--simulate=2"});
    EXPECT_EQ(listed.code, 0) << listed.err;
    const auto bridges = listed.of("bridge");
    ASSERT_EQ(bridges.size(), 2u) << listed.told();
    EXPECT_EQ(bridges[0].at("path"), "sim-1");
    EXPECT_EQ(bridges[1].at("path"), "sim-2");

    auto p = start({"monitor", "--file", write_firmware("monitor.bin", monitor_container(image1, image2, image3)),
                    "--json", "--simulate", "2"});
    const auto lines = p->rest();
    EXPECT_EQ(p->wait(), 2) << err();
    ASSERT_FALSE(lines.empty());
    const auto end = parse_event(lines.back());
    ASSERT_TRUE(end);
    EXPECT_EQ(end->at("reason"),
              "Several CH341A bridges are attached (sim-1, sim-2): choose one with --bridge PATH, or --bridge all.");
    EXPECT_NE(err().find("tavrix-flash: Several CH341A bridges"), std::string::npos) << err();
}

// Ctrl-C, a termination request and a hang-up (the terminal or SSH session gone) all end a wait.
TEST_F(CommandLine, CtrlCTerminationOrHangUpWhileWaitingEndAtOnce)
{
    const std::string file = write_firmware("vtx.bin", vtx_image);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        auto p = start({"vtx", "--target", "0x10", "--file", file, "--json", "--simulate"}, {{"TAVRIX_TEST_NO_DEVICE", "1"}});
        auto seen = read_until(*p, "stage", "waiting");
        p->signal(sig);
        const run_result r = finish(*p, seen);
        EXPECT_EQ(r.code, 130) << r.err;
        EXPECT_EQ(r.end().at("reason"), "Interrupted by Ctrl-C.");
        EXPECT_TRUE(r.of("unit").empty());
    }
}

// One program on a bridge, whatever becomes of the state folder while the first waits: deleted,
// or a file put in its place. Without any state folder to name a lock after, nothing runs.
TEST_F(CommandLine, ASecondRunIsRefusedEvenWhenTheStateFolderGoesMeanwhile)
{
    const std::string file = write_firmware("vtx.bin", vtx_image);
    // Refused before any run starts: its only event is the end.
    const auto refused = [this](std::vector<std::string> args, std::map<std::string, std::string> env) {
        args.insert(args.end(), {"--json", "--simulate"});
        auto p = start(args, std::move(env));
        const auto lines = p->rest();
        EXPECT_EQ(p->wait(), 1) << err();
        EXPECT_EQ(lines.size(), 1u) << err();
        const auto end = lines.empty() ? std::nullopt : parse_event(lines.back());
        EXPECT_TRUE(end && end->at("event") == "end" && end->at("exit_code") == "1") << err();
        return end ? end->at("reason") : std::string();
    };
    const std::vector<std::string> same_bridge = {"vtx", "--target", "0x10", "--file", file};
    auto first = start({"vtx", "--target", "0x10", "--file", file, "--json", "--simulate"}, {{"TAVRIX_TEST_NO_DEVICE", "1"}});
    auto seen = read_until(*first, "stage", "waiting");
    // The first run may still be logging its catalogue fetch, and each line makes the folder again:
    // tried until the folder is gone (or a file stands in its place) at least for a moment.
    const auto take_state_away = [&](bool file_in_place) {
        const fs::path state = dir.path() / "state";
        for (int attempt = 0; attempt < 1000; ++attempt) {
            std::error_code ec;
            if (fs::remove_all(state, ec); ec)
                continue;
            if (file_in_place)
                write_file(state, "not a folder");
            if (file_in_place ? fs::is_regular_file(state, ec) : !fs::exists(state, ec))
                return true;
        }
        return false;
    };
    for (const bool file_in_place : {false, true}) {
        SCOPED_TRACE(file_in_place ? "a file in its place" : "deleted");
        ASSERT_TRUE(take_state_away(file_in_place));
        EXPECT_EQ(refused(same_bridge, {}), "Another Tavrix Programmer is using the bridge sim-1.");
    }
    first->signal(SIGINT);
    EXPECT_EQ(finish(*first, seen).code, 130);
    fs::remove_all(dir.path() / "state");

    EXPECT_EQ(refused({"list"}, {{"XDG_STATE_HOME", ""}, {"HOME", ""}}),
              "Cannot check for another running program: no state folder (HOME is not set).");
}

// Programs side by side on one bench: a second program on a bridge in use is refused at once,
// while a third on a free bridge writes its VTX; `list` runs beside them.
TEST_F(CommandLine, ProgramsOnDifferentBridgesRunSideBySideNeverTwoOnOne)
{
    const std::string file = write_firmware("vtx.bin", vtx_image);
    const auto on = [&](const std::string& place) {
        return std::vector<std::string>{"vtx", "--target", "0x10", "--file", file, "--json", "--simulate=3", "--bridge", place};
    };
    auto busy = start(on("sim-2"), {{"TAVRIX_TEST_NO_DEVICE", "1"}});
    auto seen = read_until(*busy, "stage", "waiting");

    auto second = start(on("sim-2"));
    const auto second_lines = second->rest();
    EXPECT_EQ(second->wait(), 1) << err();
    ASSERT_EQ(second_lines.size(), 1u) << "refused before any run starts: its only event is the end";
    EXPECT_EQ(parse_event(second_lines[0]).value_or(event{{"reason", ""}}).at("reason"),
              "Another Tavrix Programmer is using the bridge sim-2.");

    const run_result third = finish(*start(on("sim-3")));
    EXPECT_EQ(third.code, 0) << third.told();
    ASSERT_EQ(third.of("unit").size(), 1u) << third.told();
    EXPECT_EQ(third.of("unit")[0].at("bridge"), "sim-3");
    EXPECT_TRUE(starts_with(read_file(simulated("sim-3/vtx_flash.bin")), vtx_image));

    auto list = start({"list", "--json", "--simulate"});
    list->rest();
    EXPECT_EQ(list->wait(), 0) << err();

    busy->signal(SIGINT);
    EXPECT_EQ(finish(*busy, seen).code, 130);
}

// Ctrl-C during a write does not cut it: each press says the program stops when the update has
// ended, and it stops then, with the device written.
TEST_F(CommandLine, CtrlCWhileWritingLetsTheWriteEnd)
{
    auto p = start({"event-vrx", "--file", write_firmware("evrx.bin", event_vrx_container("00000300", image1, image2)),
                    "--json", "--simulate"});
    auto seen = read_until_changing(*p);
    p->signal(SIGINT);
    auto more = read_until(*p, "stage", "stopping");
    seen.insert(seen.end(), more.begin(), more.end());
    p->signal(SIGINT);
    const run_result r = finish(*p, seen);
    EXPECT_EQ(r.code, 0) << r.told();
    const auto units = r.of("unit");
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].at("written"), "true");
    EXPECT_GE(std::count_if(r.events.begin(), r.events.end(),
                            [](const event& e) { return e.at("event") == "stage" && e.at("stage") == "stopping"; }),
              1);
    EXPECT_TRUE(starts_with(read_file(simulated("event_vrx_7314_flash.bin")), image1));
}

// A closed output pipe (a reader gone before the first line, as `| head -n 0`; or `| tee` killed
// during the write by the Ctrl-C that reaches the program too) ends the output, never the write:
// the device, the record and the log are whole, and the exit code says that the output was lost.
// A hang-up during the write lets it end too.
TEST_F(CommandLine, AClosedPipeOrAHangUpNeverCutsAWrite)
{
    const std::string file = write_firmware("evrx.bin", event_vrx_container("00000300", image1, image2));
    enum class act { reader_gone, tee_killed_then_ctrl_c, hang_up };
    for (const act a : {act::reader_gone, act::tee_killed_then_ctrl_c, act::hang_up}) {
        SCOPED_TRACE(static_cast<int>(a));
        fs::remove_all(simulated(""));
        fs::remove("record.csv");
        fs::remove_all(dir.path() / "state");  // this run's log alone
        auto p = start({"event-vrx", "--file", file, "--json", "--simulate", "--record", "record.csv"});
        std::vector<event> seen;
        if (a != act::reader_gone)
            seen = read_until_changing(*p);
        if (a != act::hang_up)
            p->close_output();
        if (a == act::tee_killed_then_ctrl_c)
            p->signal(SIGINT);
        if (a == act::hang_up) {
            p->signal(SIGHUP);
            const run_result r = finish(*p, seen);
            EXPECT_EQ(r.code, 0) << r.told();
            ASSERT_EQ(r.of("unit").size(), 1u);
            EXPECT_EQ(r.of("unit")[0].at("written"), "true");
        } else {
            EXPECT_EQ(p->wait(), 9) << err();
            EXPECT_NE(err().find("tavrix-flash: cannot write standard output: Broken pipe"), std::string::npos) << err();
        }
        EXPECT_TRUE(starts_with(read_file(simulated("event_vrx_7314_flash.bin")), image1));
        EXPECT_NE(read_file("record.csv").find(",Event VRX,,,,,evrx.bin,"), std::string::npos) << read_file("record.csv");
        EXPECT_NE(session_logs().find("Program end"), std::string::npos);
    }
}

// Standard output on a full disk: the program fails, the device is written all the same.
TEST_F(CommandLine, AStandardOutputThatCannotBeWrittenFailsTheProgram)
{
    const std::string file = write_firmware("monitor.bin", monitor_container(image1, image2, image3));
    const struct {
        std::vector<std::string> args;
        bool flashes;
    } cases[] = {
        {{"monitor", "--file", file, "--simulate"}, true},
        {{"monitor", "--file", file, "--simulate", "--json"}, true},
        {{"list", "--simulate"}, false},
        {{"--version"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        fs::remove_all(simulated(""));
        auto p = start(c.args, {}, {standard_output::file, "/dev/full"});
        EXPECT_EQ(p->wait(), 9) << err();
        EXPECT_NE(err().find("tavrix-flash: cannot write standard output: No space left on device"), std::string::npos)
            << err();
        if (c.flashes) {
            EXPECT_TRUE(starts_with(read_file(simulated("monitor_7314_flash.bin")), image1));
        }
    }
}

// Started with standard output closed (`>&-`): the lock file, opened first, must not take its
// place and receive the output.
TEST_F(CommandLine, AClosedStandardOutputLeavesTheProgramsOwnFilesAlone)
{
    auto p = start({"monitor", "--file", write_firmware("monitor.bin", monitor_container(image1, image2, image3)),
                    "--json", "--simulate"},
                   {}, {standard_output::closed, {}});
    EXPECT_EQ(p->wait(), 0) << err();
    EXPECT_EQ(read_file(dir.path() / "state/tavrix-programmer/tavrix-programmer.lock"), "");
    EXPECT_EQ(session_logs().find("\"event\""), std::string::npos);
    EXPECT_TRUE(starts_with(read_file(simulated("monitor_7314_flash.bin")), image1));
}

// --record names the user's file: written where it leads, never removed or replaced.
TEST_F(CommandLine, TheRecordGoesWhereTheUserSaysWithoutReplacingIt)
{
    const std::string file = write_firmware("monitor.bin", monitor_container(image1, image2, image3));
    fs::remove("link.csv");
    fs::create_symlink("kept.csv", "link.csv");
    write_file("kept.csv", "");
    auto p = start({"monitor", "--file", file, "--simulate", "--quiet", "--record", "link.csv"});
    p->rest();
    EXPECT_EQ(p->wait(), 0) << err();
    EXPECT_TRUE(fs::is_symlink("link.csv"));
    EXPECT_TRUE(read_file("kept.csv").starts_with("time,device,target")) << read_file("kept.csv");
    EXPECT_NE(read_file("kept.csv").find(",Monitor,"), std::string::npos);

    // Standard output itself, here a pipe: the record's lines come with the outcome.
    ASSERT_TRUE(fs::is_symlink("/dev/stdout")) << "this system has no /dev/stdout link";
    const fs::path leads_to = fs::read_symlink("/dev/stdout");
    auto q = start({"monitor", "--file", file, "--simulate", "--quiet", "--record", "/dev/stdout"});
    std::string out;
    for (const auto& l : q->rest())
        out += l + "\n";
    EXPECT_EQ(q->wait(), 0) << err();
    EXPECT_NE(out.find("time,device,target"), std::string::npos) << out;
    EXPECT_NE(out.find(",Monitor,"), std::string::npos) << out;
    EXPECT_NE(out.find("Firmware updated."), std::string::npos) << out;
    EXPECT_TRUE(fs::is_symlink("/dev/stdout"));
    EXPECT_EQ(fs::read_symlink("/dev/stdout"), leads_to);

    // A named pipe, read as the program writes it.
    ASSERT_EQ(::mkfifo("record.fifo", 0600), 0);
    const int fifo = ::open("record.fifo", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fifo, 0);
    std::atomic<bool> ended{false};
    std::string piped;
    std::thread reader([&] {
        for (bool last = false; !last;) {
            last = ended.load();
            char chunk[4096];
            for (ssize_t got; (got = ::read(fifo, chunk, sizeof chunk)) > 0;)
                piped.append(chunk, static_cast<size_t>(got));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    auto f = start({"monitor", "--file", file, "--simulate", "--quiet", "--record", "record.fifo"});
    f->rest();
    EXPECT_EQ(f->wait(), 0) << err();
    ended = true;
    reader.join();
    ::close(fifo);
    EXPECT_TRUE(piped.starts_with("time,device,target")) << piped;
    EXPECT_NE(piped.find(",Monitor,"), std::string::npos) << piped;
    EXPECT_EQ(fs::status("record.fifo").type(), fs::file_type::fifo);
}

// A record that cannot be written refuses the run before any device is looked for.
TEST_F(CommandLine, ARecordThatCannotBeWrittenRefusesTheRunAtOnce)
{
    const std::string file = write_firmware("monitor.bin", monitor_container(image1, image2, image3));
    for (const std::string record : {"missing/record.csv", "."}) {
        SCOPED_TRACE(record);
        fs::remove_all(simulated(""));
        const run_result r = run({"monitor", "--file", file, "--record", record});
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_TRUE(r.end().at("reason").starts_with("Cannot write the record ")) << r.end().at("reason");
        EXPECT_NE(r.err.find("tavrix-flash: Cannot write the record "), std::string::npos) << r.err;
        EXPECT_TRUE(r.of("stage").empty()) << "no device was waited for";
        EXPECT_FALSE(fs::exists(simulated("monitor_7314_flash.bin")));
    }
    EXPECT_FALSE(fs::exists("missing")) << "the folder is not made";
}

TEST_F(CommandLine, ARecordLineThatCannotBeWrittenFailsTheRunWithItsOwnCode)
{
    const run_result r = run({"monitor", "--file", write_firmware("monitor.bin", monitor_container(image1, image2, image3)),
                              "--record", "/dev/full", "--quiet"});
    EXPECT_EQ(r.code, 8) << r.err;
    EXPECT_EQ(r.end().at("reason"), "Cannot write the production record /dev/full: " +
                                        std::make_error_code(std::errc::no_space_on_device).message() + ".");
    ASSERT_EQ(r.of("unit").size(), 1u);
    EXPECT_EQ(r.of("unit")[0].at("written"), "true");
}

// Every string of --json is UTF-8 (a byte that is not becomes U+FFFD), and the program's own
// diagnostics, such as a session log it cannot write, stay off standard output.
TEST_F(CommandLine, JsonOutputIsValidUtf8AndNothingElse)
{
    const std::string name = "fw\xc3\xa9\xc0\xaf\xff.bin";  // é, an overlong '/', a stray byte
    write_file(name, "");
    const run_result refused = run({"event-vrx", "--file", (fs::current_path() / name).string()});
    EXPECT_EQ(refused.code, 3) << refused.err;
    ASSERT_EQ(refused.of("firmware").size(), 1u);
    EXPECT_TRUE(refused.of("firmware")[0].at("file").ends_with("/fw\xc3\xa9\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd.bin"))
        << refused.of("firmware")[0].at("file");

    write_file("state_is_a_file", "");
    const run_result r = run({"monitor", "--file", write_firmware("monitor.bin", monitor_container(image1, image2, image3)),
                              "--record", "record.csv"},
                             {{"XDG_STATE_HOME", (fs::current_path() / "state_is_a_file").string()}});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("Cannot write the session log"), std::string::npos) << r.err;
}

// A numeric target is named as the catalogue names it, the one fetched now or the one kept
// from the last fetch; 0xFF is what a blank VTX holds, no target.
TEST_F(CommandLine, ANumericTargetIsNamedFromTheCatalogue)
{
    const std::string file = write_firmware("vtx.bin", vtx_image);
    for (const bool online : {true, false}) {
        SCOPED_TRACE(online ? "fetched" : "kept");
        if (!online)
            api_base = "https://127.0.0.1:9";  // nothing listens there
        fs::remove("record.csv");
        const run_result r = run({"vtx", "--target", "16", "--file", file, "--record", "record.csv"});
        EXPECT_EQ(r.code, 0) << r.err;
        ASSERT_EQ(r.of("firmware").size(), 1u);
        EXPECT_EQ(r.of("firmware")[0].at("target"), "tavrix_freestyle_v1");
        EXPECT_EQ(r.of("firmware")[0].at("target_id"), "16");
        EXPECT_NE(read_file("record.csv").find(",VTX,tavrix_freestyle_v1,0x10,"), std::string::npos) << read_file("record.csv");
    }
    const run_result blank = run({"vtx", "--target", "0xFF", "--file", file});
    EXPECT_EQ(blank.code, 2) << blank.err;
    EXPECT_NE(blank.end().at("reason").find("blank VTX"), std::string::npos) << blank.end().at("reason");
    EXPECT_TRUE(blank.of("unit").empty());
}

// Ctrl-C or a termination request during a firmware download ends it at once, however long the
// server would keep quiet: the program ends cancelled, not after the download's time-out.
TEST_F(CommandLine, CtrlCDuringADownloadEndsIt)
{
    server.serve_stall("/dl/monitor.bin");
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        const int hits = server.hits("/dl/monitor.bin");
        auto p = start({"monitor", "--version", "v2.0.1", "--json", "--simulate"});
        auto seen = read_until(*p, "stage", "downloading");
        while (server.hits("/dl/monitor.bin") == hits)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        p->signal(sig);
        const run_result r = finish(*p, seen);
        EXPECT_EQ(r.code, 130) << r.err;
        for (const auto& u : r.of("unit"))
            EXPECT_EQ(u.at("written"), "false");
        EXPECT_NE(r.err.find("Download of " + api_base + "/dl/monitor.bin cancelled"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir.path() / "data/tavrix-programmer/resource/FW"));
    }
}

// ModemManager may take the radio's port: the command line says so as a notice before the run,
// not as an outcome. A process of that name stands in for it.
TEST_F(CommandLine, AModemManagerWarningIsANoticeNotAnOutcome)
{
    fs::copy_file("/bin/sleep", "ModemManager", fs::copy_options::overwrite_existing);
    program_run stand_in((fs::current_path() / "ModemManager").string(), {"60"}, {}, (dir.path() / "mm.txt").string());
    bool seen = false;
    for (int i = 0; i < 1000 && !seen; ++i) {
        seen = modem_manager_may_hold_radio_ports();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!seen)
        GTEST_SKIP() << "an installed udev rule tells ModemManager to leave the radio alone on this machine";
    write_zip("radio.zip", radio_archive(image_pattern(2500, 77)));
    const run_result r = run({"radio", "--file", (fs::current_path() / "radio.zip").string()});
    EXPECT_EQ(r.code, 0) << r.err;
    ASSERT_EQ(r.of("notice").size(), 1u) << r.told();
    EXPECT_TRUE(r.of("notice")[0].at("text").starts_with("Warning: ModemManager may disturb a radio flash. ModemManager is running"))
        << r.of("notice")[0].at("text");
    for (const auto& e : r.of("stage"))
        EXPECT_EQ(e.at("text").find("ModemManager"), std::string::npos) << e.at("text");
}

}  // namespace
