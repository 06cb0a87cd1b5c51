#pragma once
// The radio link: control port commands, ESP flashing and XMODEM, run by the device worker.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "serial_port.h"

// A port that failed after it was opened (the radio was unplugged). Raised by the byte channel
// and caught by the operation that opened the port.
class serial_port_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The radio's ports as the user named them ("COM7", "/dev/ttyACM0"); an empty name: the port is
// found by the words of its description.
struct radio_port_names {
    std::string control;  // the STM32's port
    std::string esp;      // the CH340's port to the ESP modules
};

class radio_class {
public:
    // `ports` lists the serial ports and makes them; the platform's own unless a test or the
    // demo mode passes simulated ones.
    explicit radio_class(std::shared_ptr<serial_enumerator> ports = nullptr);

    // Every port of the radio runs at these settings (8N1, no flow control).
    static constexpr int BAUD = 115200;
    static constexpr unsigned READ_TIMEOUT_MS = 2000;

    // 1 when `s` holds `word` as a whole white-space separated word (case counts), else 0;
    // also 0 when there is no text at all.
    static int find_word_in_string(const std::optional<std::string>& s, const std::string& word);

    void serial_tx(const std::string& text);
    // Pauses, then takes exactly what is waiting; nothing when none is waiting or the bytes are
    // not UTF-8 text.
    std::optional<std::string> serial_rx(double sleep_sec);
    // The byte channel of the XMODEM sender. `timeout` is not used: the port's own read
    // time-out applies.
    std::vector<uint8_t> getc(size_t size, int timeout = 1);
    size_t putc(const std::vector<uint8_t>& data, int timeout = 1);

    // The ports present, for a front end to offer.
    std::vector<port_info> present_ports() { return ports_->list(); }
    // Set by a front end before it starts a run; read by the searches.
    void use_ports(radio_port_names names);
    radio_port_names port_names() const;

    // Open the port found as the one open port: 1, or 0 with the reason kept when a port was
    // found that did not open. A named port is opened by its name, listed or not. After the
    // STM32's restart a named control port that does not open is looked for by description.
    int search_stm32_port(bool after_restart = false);
    int search_elrs_port();
    // 0 no control port, 1 the radio answered, 2 a control port that did not answer as the radio.
    int radio_is_active();

    bool program_elrs_tx();
    bool program_elrs_backpack();
    bool program_stm32();

    std::unique_ptr<serial_port> ser;  // the one open port, if any
    std::string com;                   // name of the port last found by a search
    // Why a port of the radio did not open, in words for the user: the first such failure since
    // it was last cleared (the device worker clears it as a run starts). The device worker's own.
    std::string port_failure;
    // Why the last search could not open the port it found (a port_open_failure; none when it
    // opened or nothing was found), for the front end to show while the worker keeps probing.
    std::atomic<int> search_open_failure{int(port_open_failure::none)};

private:
    // Closes the port when the operation that opened it ends, on every path.
    struct port_closer {
        radio_class& radio;
        ~port_closer() { radio.close_port(); }
    };

    int search_port(const std::string& word);
    std::optional<std::string> described_port(const std::string& word);
    // Opens `name` as the one open port, after a pause for a port that has just appeared; says
    // why it did not open (none when it did).
    port_open_failure open_port(const std::string& name);
    // open_port, with the reason kept when it failed: 1 when it opened.
    int open_noted(const std::string& name);
    // Says `reason` in the diagnostics and keeps it in port_failure unless one is kept already.
    void note_port_failure(const std::string& reason);
    void close_port();
    bool program_esp(const std::string& command, const std::string& chip, const std::string& folder,
                     const std::vector<uint32_t>& addresses);

    std::shared_ptr<serial_enumerator> ports_;
    mutable std::mutex names_mutex_;  // a new run's names may come while a search runs
    radio_port_names names_;
};

extern std::unique_ptr<radio_class> my_radio;

// Runs our ESP flasher once on `serial` (closed; opened by the name `port`) with the argument
// list "--chip", chip, "--port", port, "--baud", baud, "write-flash" and the (address, file)
// pairs; true only when every image was written and verified. When the port did not open,
// `open_failed` (if given) receives why.
bool flash_esp_api(serial_port& serial, const std::string& port, int baud, const std::string& chip,
                   const std::vector<std::pair<uint32_t, std::string>>& flash_args,
                   std::string* open_failed = nullptr);
