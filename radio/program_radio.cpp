#include "program_radio.h"

#include <chrono>
#include <sstream>

#include "clock.h"
#include "diag.h"
#include "global_var.h"
#include "read_whole_file.h"
#include "xmodem.h"

std::unique_ptr<radio_class> my_radio;

namespace {

// Words in the USB product text that tell the radio's two ports apart: its STM32 controller
// and the CH340 bridge in front of the ESP modules.
const std::string CONTROL_PORT_WORD = "STMicroelectronics";
const std::string ESP_PORT_WORD = "CH340";

// The image the STM32 receives over XMODEM.
const char* const STM32_IMAGE = "resource/tavrix_radio_stm32.bin";

// The radio's ESP modules take the flasher at this rate.
constexpr int ESP_BAUD = 460800;

void pause_s(double seconds)
{
    sleep_for(std::chrono::duration_cast<clock_source::duration>(std::chrono::duration<double>(seconds)));
}

bool is_utf8(const std::string& s)
{
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t more;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            more = 1, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            more = 2, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            more = 3, cp = c & 0x07;
        } else {
            return false;
        }
        if (i + more >= s.size())
            return false;
        for (size_t k = 1; k <= more; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        static const uint32_t min_for_length[] = {0, 0x80, 0x800, 0x10000};
        if (cp < min_for_length[more] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            return false;
        i += more + 1;
    }
    return true;
}

}  // namespace

radio_class::radio_class(std::shared_ptr<serial_enumerator> ports)
    : ports_(ports ? std::move(ports) : make_serial_enumerator())
{
}

int radio_class::find_word_in_string(const std::optional<std::string>& s, const std::string& word)
{
    if (!s)
        return 0;
    std::istringstream words(*s);
    for (std::string w; words >> w;)
        if (w == word)
            return 1;
    return 0;
}

void radio_class::serial_tx(const std::string& text)
{
    // The result is not looked at: a radio that went away shows up at the next read.
    if (ser)
        ser->write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

std::optional<std::string> radio_class::serial_rx(double sleep_sec)
{
    pause_s(sleep_sec);
    if (!ser)
        throw serial_port_error("no port open");
    const int waiting = ser->bytes_waiting();
    if (waiting < 0)
        throw serial_port_error("port " + com + " failed");
    if (waiting == 0)
        return std::nullopt;
    std::string text(static_cast<size_t>(waiting), '\0');
    const int got = ser->read(reinterpret_cast<uint8_t*>(text.data()), text.size(), READ_TIMEOUT_MS);
    if (got < 0)
        throw serial_port_error("port " + com + " failed");
    text.resize(static_cast<size_t>(got));
    if (!is_utf8(text))
        return std::nullopt;
    return text;
}

std::vector<uint8_t> radio_class::getc(size_t size, int)
{
    if (!ser)
        throw serial_port_error("no port open");
    std::vector<uint8_t> data(size);
    const int got = ser->read(data.data(), size, READ_TIMEOUT_MS);
    if (got < 0)
        throw serial_port_error("port " + com + " failed");
    data.resize(static_cast<size_t>(got));
    return data;
}

size_t radio_class::putc(const std::vector<uint8_t>& data, int)
{
    if (!ser)
        return 0;
    const int written = ser->write(data.data(), data.size());
    return written < 0 ? 0 : static_cast<size_t>(written);
}

void radio_class::use_ports(radio_port_names names)
{
    std::lock_guard lock(names_mutex_);
    names_ = std::move(names);
}

radio_port_names radio_class::port_names() const
{
    std::lock_guard lock(names_mutex_);
    return names_;
}

std::optional<std::string> radio_class::described_port(const std::string& word)
{
    // Only the first port that carries the word is tried.
    for (const auto& p : ports_->list())
        if (find_word_in_string(p.description, word))
            return p.name;
    return std::nullopt;
}

port_open_failure radio_class::open_port(const std::string& name)
{
    com = name;
    // Give a port that has just appeared time to settle before opening it.
    pause_s(1.0);
    ser = ports_->make_port();
    const auto failure = ser->open(com, BAUD) ? port_open_failure::none : ser->open_failure();
    search_open_failure = int(failure);
    if (failure != port_open_failure::none)
        ser.reset();
    return failure;
}

int radio_class::open_noted(const std::string& name)
{
    const auto failure = open_port(name);
    if (failure == port_open_failure::none)
        return 1;
    note_port_failure(port_open_reason(name, failure));
    return 0;
}

int radio_class::search_port(const std::string& word)
{
    if (const auto name = described_port(word))
        return open_noted(*name);
    search_open_failure = int(port_open_failure::none);
    return 0;
}

int radio_class::search_stm32_port(bool after_restart)
{
    const std::string named = port_names().control;
    if (named.empty())
        return search_port(CONTROL_PORT_WORD);
    if (!after_restart)
        return open_noted(named);
    const auto failure = open_port(named);
    if (failure == port_open_failure::none)
        return 1;
    // Windows gives a re-enumerated device its COM number back; one that came back under another
    // name is found by its description, as without a name.
    if (described_port(CONTROL_PORT_WORD))
        return search_port(CONTROL_PORT_WORD);
    note_port_failure(port_open_reason(named, failure));
    return 0;
}

int radio_class::search_elrs_port()
{
    const std::string named = port_names().esp;
    return named.empty() ? search_port(ESP_PORT_WORD) : open_noted(named);
}

void radio_class::note_port_failure(const std::string& reason)
{
    diag() << reason;
    if (port_failure.empty())
        port_failure = reason;
}

void radio_class::close_port()
{
    if (ser)
        ser->close();
    ser.reset();
}

int radio_class::radio_is_active()
{
    if (!search_stm32_port())
        return 0;
    port_closer closer{*this};
    try {
        serial_tx("ATPING\r\n");
        auto reply = serial_rx(1.0);
        return find_word_in_string(reply, "Tavrix") ? 1 : 2;
    } catch (const serial_port_error& e) {
        diag() << "Radio check failed: " << e.what();
        return 0;
    }
}

bool radio_class::program_esp(const std::string& command, const std::string& chip, const std::string& folder,
                              const std::vector<uint32_t>& addresses)
{
    static const char* const images[] = {"bootloader.bin", "partitions.bin", "boot_app0.bin", "firmware.bin"};
    // The control port's command routes the CH340 port to the module to flash.
    if (!search_stm32_port())
        return false;
    {
        port_closer closer{*this};
        serial_tx(command);
        pause_s(0.2);
    }
    pause_s(1.0);
    if (!search_elrs_port())
        return false;
    close_port();  // the flasher opens the port by name
    std::vector<std::pair<uint32_t, std::string>> args;
    for (size_t i = 0; i < addresses.size(); ++i)
        args.emplace_back(addresses[i], folder + images[i]);
    std::string open_failed;
    const auto port = ports_->make_port();
    const bool done = flash_esp_api(*port, com, ESP_BAUD, chip, args, &open_failed);
    if (!open_failed.empty())
        note_port_failure(open_failed);
    return done;
}

bool radio_class::program_elrs_tx()
{
    return program_esp("ATPGTX\r\n", "esp32", "resource/elrs_tx/", {0x1000, 0x8000, 0xe000, 0x10000});
}

bool radio_class::program_elrs_backpack()
{
    return program_esp("ATPGBP\r\n", "esp32c3", "resource/elrs_backpack/", {0x0, 0x8000, 0xe000, 0x10000});
}

bool radio_class::program_stm32()
{
    radio_stage = STAGE_CONNECTING;
    try {
        if (!search_stm32_port())
            return false;
        {
            // The STM32 restarts into its programming mode and its port comes back.
            port_closer closer{*this};
            for (int i = 0; i < 3; ++i)
                serial_tx("ATPROG\r\n");
            pause_s(0.5);
        }
        pause_s(0.5);
        if (!search_stm32_port(true))
            return false;
        port_closer closer{*this};
        pause_s(0.2);
        for (int i = 0; i < 3; ++i)
            serial_tx("XXX");
        pause_s(0.5);
        serial_rx(0);  // whatever the STM32 said before the transfer is of no use

        // Read whole before the first block: a folder, a read error part-way or an empty file
        // must fail the stage, not send a shortened image that the radio then acknowledges.
        const auto bytes = read_whole_file(STM32_IMAGE);
        if (!bytes || bytes->empty()) {
            diag() << (bytes ? "" : "Cannot read ") << STM32_IMAGE << (bytes ? " is empty" : "");
            return false;
        }
        std::istringstream image(*bytes);
        radio_stage = STAGE_WRITING;
        const bool sent = xmodem_send(image, [this](size_t n) { return getc(n); },
                                      [this](const std::vector<uint8_t>& d) { return putc(d); });
        for (int i = 0; i < 3; ++i)
            serial_tx("ccc");
        pause_s(0.5);
        if (sent)
            diag() << "STM32 flashed: " << bytes->size() << " bytes of " << STM32_IMAGE
                   << " sent over XMODEM and acknowledged.";
        return sent;
    } catch (const serial_port_error& e) {
        diag() << "Radio link failed: " << e.what();
        return false;
    }
}
