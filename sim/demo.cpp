#include "demo.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "device_boards.h"
#include "diag.h"
#include "own_file.h"
#include "threads.h"

namespace sim {

struct demo_device {
    const char* name;             // as the diagnostics and the file names say it
    int first_state, last_state;  // its block of ch341_status values
    // The states in which a unit has the device before it is changed: handed over, or asked about.
    std::vector<int> taken_up;
    std::vector<int> after_update;  // the states an update ends in
    int download_request, download_done;  // its firmware download, while the device state is IDLE
    std::shared_ptr<flash_board> (*make_board)();  // null: the radio, on serial ports
    std::vector<const char*> chips;  // one file name part per flash chip, in the board's order

    bool wanted(int device, int download) const
    {
        return (device >= first_state && device <= last_state) || download == download_request ||
               download == download_done;
    }
};

namespace {

const demo_device devices[] = {
    {"VTX", VTX_DISCONNECTED, VTX_NOT_WRITTEN, {VTX_RECONNECTDONE, VTX_UPDATE, VTX_TARGET_MISMATCH},
     {VTX_UPDATEDONE, VTX_UPDATE_FAILED, VTX_NOT_WRITTEN, VTX_RECONNECT},
     DOWNLOAD_VTX_FW, DOWNLOAD_VTX_FW_DONE, [] { return std::make_shared<flash_board>(vtx_board_layout); },
     {"flash"}},
    {"monitor", MONITOR_CHECK_ALIVE, MONITOR_FW_ERROR, {MONITOR_UPDATE}, {MONITOR_UPDATEDONE, MONITOR_FW_ERROR},
     DOWNLOAD_MONITOR_FW, DOWNLOAD_MONITOR_FW_DONE,
     [] { return std::shared_ptr<flash_board>(std::make_shared<monitor_board>()); },
     {"7314_flash", "fpga_flash", "2947_flash"}},
    {"Event VRX", EVENT_VRX_DISCONNECTED, EVENT_VRX_FW_ERROR, {EVENT_VRX_UPDATE},
     {EVENT_VRX_UPDATEDONE, EVENT_VRX_FW_ERROR}, DOWNLOAD_EVENT_VRX_FW, DOWNLOAD_EVENT_VRX_FW_DONE,
     [] { return std::make_shared<flash_board>(event_vrx_board_layout); }, {"7314_flash", "fpga_flash"}},
    {"radio", RADIO_DISCONNECTED, RADIO_UPDATE_ELRS_FAILED, {RADIO_UPDATE_ELRS_TX},
     {RADIO_UPDATE_DONE, RADIO_FW_ERROR, RADIO_UPDATE_STM32_FAILED, RADIO_UPDATE_ELRS_FAILED}, DOWNLOAD_RADIO_FW,
     DOWNLOAD_RADIO_FW_DONE, nullptr, {"elrs_tx_flash", "elrs_backpack_flash", "stm32_flash"}},
};

bool in(const std::vector<int>& states, int state)
{
    return std::find(states.begin(), states.end(), state) != states.end();
}

const demo_device* wanted_device(int device, int download)
{
    for (const auto& d : devices)
        if (d.wanted(device, download))
            return &d;
    return nullptr;
}

bool is_taken_up(int state)
{
    return std::any_of(std::begin(devices), std::end(devices), [&](const demo_device& d) { return in(d.taken_up, state); });
}

// A state an update ends in was entered between two looks (seen even when the whole update
// passed between them).
bool outcome_entered(int last, int now)
{
    return now != last && std::any_of(std::begin(devices), std::end(devices),
                                      [&](const demo_device& d) { return in(d.after_update, now); });
}

// Whole or not at all, as the simulated chips' own files.
bool write_bytes(const std::filesystem::path& file, const std::vector<uint8_t>& bytes, std::error_code* why)
{
    std::error_code ec;
    const bool done = write_whole(file, {reinterpret_cast<const char*>(bytes.data()), bytes.size()}, ec);
    *why = ec;
    return done;
}

// "a, b, c"
void append(std::string& list, const std::string& item)
{
    list += (list.empty() ? "" : ", ") + item;
}

void say(const std::string& line)
{
    diag() << line;
}

}  // namespace

demo_director::demo_director(std::shared_ptr<ch341a> chip, std::shared_ptr<radio_socket> radio,
                             const status_word& device, const std::atomic<int>& change,
                             const status_word& downloads, std::filesystem::path folder, timing t)
    : chip_(std::move(chip)), radio_(std::move(radio)), device_(device), change_(change), downloads_(downloads),
      folder_(std::move(folder)), timing_(t)
{
}

std::filesystem::path demo_director::flash_file(const char* device, size_t index) const
{
    for (const auto& d : devices) {
        if (std::string_view(d.name) != device)
            continue;
        std::string name = std::string(d.name) + "_" + d.chips.at(index) + ".bin";
        for (auto& c : name)
            c = c == ' ' ? '_' : char(std::tolower(static_cast<unsigned char>(c)));
        return folder_ / name;
    }
    return {};
}

bool demo_director::step()
{
    const int state = device_.load();
    const bool changing = change_.load() == CHANGE_RUNNING;
    const int download = downloads_.load();
    const auto now = clock_now();
    if (state == STATUS_EXIT) {
        unplug();
        return false;
    }
    // After an update the device restarts; for the VTX run that is the next VTX coming. A VTX
    // the reconnect wait took for the one just written (it missed the swap) goes again. A VTX
    // asked about is no update that ended: it stays while the question stands.
    const bool ended = (was_changing_ && !changing) || outcome_entered(last_state_, state);
    last_state_ = state;
    was_changing_ = changing;
    if (changing || is_taken_up(state))
        unplug_at_.reset();  // a swap planned before the next unit took the device must not cut it
    else if ((ended || state == VTX_RECONNECT) && attached_ && !unplug_at_)
        unplug_at_ = now + timing_.unplug_after_update;

    const demo_device* want = wanted_device(state, download);
    // Timed from the first look that found nothing wanted: a look that comes late (this thread
    // kept waiting while others moved the shared clock on) does not count the wait as unwanted.
    if (want)
        unwanted_since_.reset();
    else if (!unwanted_since_)
        unwanted_since_ = now;
    if (attached_) {
        const bool restart = unplug_at_ && now >= *unplug_at_;
        const bool other = want && want != attached_;
        const bool unwanted = unwanted_since_ && now - *unwanted_since_ >= timing_.unwanted_grace;
        if (restart || other || unwanted || (timing_.pull_while_changing && changing))
            unplug();
    }
    if (!attached_ && want && (!unplugged_at_ || now - *unplugged_at_ >= timing_.plug_in_after_unplug))
        plug_in(*want);
    return true;
}

void demo_director::run()
{
    while (step())
        sleep_for(timing_.poll);
}

void demo_director::plug_in(const demo_device& device)
{
    attached_ = &device;
    if (!device.make_board) {
        radio_->plug_in();
        say("simulated radio attached");
        return;
    }
    board_ = device.make_board();
    if (timing_.unreadable)
        board_->miso_stuck_at(0xFF);
    std::string files;
    for (size_t i = 0; i < board_->flash_count(); ++i) {
        const auto file = flash_file(device.name, i);
        if (board_->flash(i).load(file))
            append(files, file.string());
    }
    if (auto* monitor = dynamic_cast<monitor_board*>(board_.get()); monitor && monitor_settings_) {
        for (uint8_t i = 0; i < monitor_board::SETTINGS; ++i) {
            monitor->set_fpga_register(monitor_board::FIRST_SETTING + i, (*monitor_settings_)[i]);
            monitor->set_fpga_register(monitor_board::FIRST_READBACK + i, (*monitor_settings_)[i]);
        }
    }
    chip_->attach(board_);
    say(std::string("simulated ") + device.name + " attached" + (files.empty() ? "" : ", flash from " + files));
}

void demo_director::unplug()
{
    if (!attached_)
        return;
    std::error_code error;
    std::filesystem::create_directories(folder_, error);
    std::string saved, failed;
    auto keep = [&](size_t chip, auto save) {
        const auto file = flash_file(attached_->name, chip);
        std::error_code why;
        if (save(file, &why))
            append(saved, file.string());
        else
            append(failed, file.string() + " (" + why.message() + ")");
    };
    if (!attached_->make_board) {
        const auto written = radio_->unplug();
        for (size_t i = 0; i < written.size(); ++i)
            if (!written[i].empty())
                keep(i, [&](const auto& file, std::error_code* why) { return write_bytes(file, written[i], why); });
    } else {
        // Unplugged first: from then on nothing else touches the board.
        chip_->detach();
        if (auto* monitor = dynamic_cast<monitor_board*>(board_.get())) {
            monitor_settings_.emplace();
            for (uint8_t i = 0; i < monitor_board::SETTINGS; ++i)
                (*monitor_settings_)[i] = monitor->fpga_register(monitor_board::FIRST_READBACK + i);
        }
        for (size_t i = 0; i < board_->flash_count(); ++i)
            keep(i, [&](const auto& file, std::error_code* why) { return board_->flash(i).save(file, why); });
        board_.reset();
    }
    say(std::string("simulated ") + attached_->name + " removed" + (saved.empty() ? "" : ", flash saved to " + saved) +
        (failed.empty() ? "" : ", could not save " + failed));
    attached_ = nullptr;
    unplug_at_.reset();
    unplugged_at_ = clock_now();
}

demo_mode::demo_mode(std::filesystem::path folder, size_t bridges) : folder_(std::move(folder))
{
    for (size_t i = 0; i < std::max<size_t>(bridges, 1); ++i) {
        places_.push_back("sim-" + std::to_string(i + 1));
        chips_.push_back(std::make_shared<ch341a>());
        libraries_.push_back(make_simulated_library(chips_.back()));
    }
}

size_t demo_mode::index_of(const std::string& place) const
{
    if (place.empty())
        return 0;
    return std::find(places_.begin(), places_.end(), place) - places_.begin();
}

std::shared_ptr<ch341_library> demo_mode::bridge_library(const std::string& place) const
{
    const size_t i = index_of(place);
    return i < libraries_.size() ? libraries_[i] : nullptr;
}

std::thread demo_mode::start(const status_word& device, const std::atomic<int>& change, const status_word& downloads,
                             const std::string& place)
{
    const size_t i = std::min(index_of(place), chips_.size() - 1);
    demo_director::timing t;
    // Set to a bridge's place, only that bridge's devices are pulled; set otherwise, every one.
    const char* pull = std::getenv("TAVRIX_TEST_PULL_WHILE_CHANGING");
    t.pull_while_changing =
        pull && (std::find(places_.begin(), places_.end(), pull) == places_.end() || places_[i] == pull);
    t.unreadable = std::getenv("TAVRIX_TEST_UNREADABLE") != nullptr;
    const auto folder = places_.size() == 1 ? folder_ : folder_ / places_[i];
    directors_.push_back(std::make_unique<demo_director>(chips_[i], radio_, device, change, downloads, folder, t));
    say("Demo mode: simulated devices, their flash kept in " + std::filesystem::absolute(folder).string());
    return start_named_thread("simulate", [d = directors_.back().get()] { d->run(); });
}

size_t simulated_bridge_count(std::string_view text)
{
    size_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    return ec == std::errc() && end == text.data() + text.size() && n >= 1 && n <= 16 ? n : 0;
}

demo_request demo_requested(int argc, const char* const* argv)
{
    demo_request asked;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        std::optional<std::string_view> count;
        if (a == "--simulate" && i + 1 < argc && std::isdigit(static_cast<unsigned char>(argv[i + 1][0])))
            count = argv[++i];
        else if (a.starts_with("--simulate="))
            count = a.substr(a.find('=') + 1);
        else if (a != "--simulate")
            continue;
        asked.bridges = count ? simulated_bridge_count(*count) : 1;
        asked.error = asked.bridges ? "" : simulated_bridges_error;
    }
    return asked;
}

}  // namespace sim
