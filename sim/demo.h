#pragma once
// The demo mode: the program on simulated devices, so every tab can be tried without hardware.
// A director plays the user at the desk. It watches only the two status words and whether a
// device is being changed, and plugs the device that the current state asks for into the
// simulated bridge:
//   - a VTX for the VTX states, a monitor for the monitor states, an Event VRX for its states,
//     and the same while that device's firmware download runs (the device state is IDLE then);
//   - a few seconds after an update (never while a device is changed or asked about) the
//     device is unplugged, and plugged in again a little later
//     while a run still wants one: for the VTX loop that is the next VTX, for the monitor tab
//     the monitor back from its restart; as long as the VTX run waits for the next VTX, the
//     swap is repeated;
//   - a device that no state asks for any more is unplugged after a grace period, which bridges
//     the moments between a run's steps;
//   - the radio's serial ports are listed while the radio states ask for it;
//   - each flash chip keeps its contents in a file, loaded at plug-in and saved at unplug, so a
//     user can look at what a run wrote. The radio's modules start blank each time; its files
//     hold what its last run wrote into each of them.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ch341_library.h"
#include "ch341a.h"
#include "clock.h"
#include "flash_board.h"
#include "global_var.h"
#include "serial_port.h"

namespace sim {

struct demo_device;  // a device the director can plug in (its states, board and flash files)

class radio;

// The demo's radio socket: the radio code's port enumerator, listing the simulated radio's
// serial ports while one is plugged in and none otherwise. The radio runs on in-process lines,
// the same on every platform.
class radio_socket : public serial_enumerator {
public:
    std::vector<port_info> list() override;
    std::unique_ptr<serial_port> make_port() override;
    // Plugs a fresh radio in.
    void plug_in();
    // Pulls the radio out. Returns what the run wrote into each of its processors: the ELRS
    // transmitter's and backpack's flash, the STM32's image; empty where it wrote nothing.
    std::array<std::vector<uint8_t>, 3> unplug();
    // Returns once the radio has answered everything sent to it (virtual-time tests).
    void settle();

private:
    std::mutex m_;
    std::shared_ptr<radio> radio_;
};

class demo_director {
public:
    struct timing {
        clock_source::duration unplug_after_update = std::chrono::seconds(3);
        clock_source::duration plug_in_after_unplug = std::chrono::seconds(2);
        clock_source::duration unwanted_grace = std::chrono::seconds(3);
        clock_source::duration poll = std::chrono::milliseconds(20);
        // Test hook: the device is pulled as soon as it is being changed (a bridge lost at the
        // start of a write), and each time it comes back while the change lasts.
        bool pull_while_changing = false;
        // Test hook: no board brings its chips' output back to the bridge, so nothing answers a
        // read (an Event VRX is then written blind).
        bool unreadable = false;
    };

    // `device` and `downloads` are the device and download status words, `change` the device
    // worker's device_change; the flash files go into `folder`, created at the first save.
    demo_director(std::shared_ptr<ch341a> chip, std::shared_ptr<radio_socket> radio, const status_word& device,
                  const std::atomic<int>& change, const status_word& downloads, std::filesystem::path folder,
                  timing t);

    // One look at the status words. False once the device state is STATUS_EXIT; the device
    // then is unplugged and its flash saved.
    bool step();
    // Steps every `poll` until the exit.
    void run();

    // The file that keeps flash chip `index` of `device` ("VTX", "monitor", "Event VRX", "radio").
    std::filesystem::path flash_file(const char* device, size_t index) const;

private:
    void plug_in(const demo_device& device);
    void unplug();

    std::shared_ptr<ch341a> chip_;
    std::shared_ptr<radio_socket> radio_;
    const status_word& device_;
    const std::atomic<int>& change_;
    const status_word& downloads_;
    std::filesystem::path folder_;
    timing timing_;

    const demo_device* attached_ = nullptr;
    std::shared_ptr<flash_board> board_;
    int last_state_ = IDLE;
    bool was_changing_ = false;
    std::optional<clock_source::time_point> unplug_at_;     // set after an update
    std::optional<clock_source::time_point> unplugged_at_;  // the last unplug
    std::optional<clock_source::time_point> unwanted_since_;  // the first look that wanted nothing
    // The monitor's own settings outlive its restarts, as on the real monitor.
    std::optional<std::array<uint8_t, 7>> monitor_settings_;
};

// What the program uses in place of the bridge libraries and the directors' threads: a bench of
// `bridges` simulated bridges at the places "sim-1", "sim-2", ..., each with a director of its
// own. With one bridge its flash files are in `folder`, with several in a folder per place.
class demo_mode {
public:
    explicit demo_mode(std::filesystem::path folder = "simulated", size_t bridges = 1);
    const std::vector<std::string>& bridge_places() const { return places_; }
    // The simulated bridge at `place` (empty: the first); null for a place that is not there.
    std::shared_ptr<ch341_library> bridge_library(const std::string& place = {}) const;
    std::shared_ptr<serial_enumerator> radio_ports() const { return radio_; }
    // Returns once the simulated radio has answered everything sent to it (virtual time).
    void settle_radio() { radio_->settle(); }
    // Starts the thread "simulate" directing the devices of the bridge at `place` (empty: the
    // first) from its worker's words; it ends at STATUS_EXIT. With
    // TAVRIX_TEST_PULL_WHILE_CHANGING set, each device is pulled as soon as it is changed (set
    // to a place: only on that bridge); with TAVRIX_TEST_UNREADABLE set, no board answers reads.
    std::thread start(const status_word& device, const std::atomic<int>& change, const status_word& downloads,
                      const std::string& place = {});

private:
    size_t index_of(const std::string& place) const;

    std::filesystem::path folder_;
    std::vector<std::string> places_;
    std::vector<std::shared_ptr<ch341a>> chips_;
    std::vector<std::shared_ptr<ch341_library>> libraries_;
    std::shared_ptr<radio_socket> radio_ = std::make_shared<radio_socket>();
    std::vector<std::unique_ptr<demo_director>> directors_;
};

// A demo bench has 1 to 16 simulated bridges.
inline constexpr const char* simulated_bridges_error = "--simulate takes a number of bridges from 1 to 16.";
// The number of simulated bridges `text` names; 0 when it is no number from 1 to 16.
size_t simulated_bridge_count(std::string_view text);

// What the arguments ask of the demo mode: "--simulate" one simulated bridge, "--simulate N" or
// "--simulate=N" N of them.
struct demo_request {
    size_t bridges = 0;  // 0: no demo mode
    std::string error;   // the count given is none that can be simulated
};
demo_request demo_requested(int argc, const char* const* argv);

}  // namespace sim
