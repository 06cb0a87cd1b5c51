#include "radio.h"

#include "port_list.h"
#include "xmodem.h"
#include "xmodem_receiver.h"

namespace sim {

namespace {

// What our port enumerator composes on Linux from the USB strings and the hardware database
// for the radio's two USB serial devices.
const std::string CONTROL_DESCRIPTION =
    compose_port_description({"STM32 Virtual ComPort", "STMicroelectronics", "Virtual COM Port"});
const std::string ESP_DESCRIPTION =
    compose_port_description({"USB Serial", "QinHeng Electronics", "CH340 serial converter"});

const char* const COMMANDS[] = {"ATPING\r\n", "ATPGTX\r\n", "ATPGBP\r\n", "ATPROG\r\n", "XXX", "ccc"};

void send(serial_line& port, const std::vector<uint8_t>& data) { port.write(data.data(), data.size()); }

void send(serial_line& port, const std::string& text)
{
    port.write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace

struct radio::transfer {
    explicit transfer(bool crc) : rx(crc) {}
    xmodem_receiver rx;
    std::chrono::steady_clock::time_point line_free;
};

radio::radio(options o) : opt_(std::move(o)), control_(make_serial_line(opt_.in_process))
{
    thread_ = std::thread([this] { run(); });
}

radio::~radio()
{
    stop_ = true;
    thread_.join();
}

std::vector<port_info> radio::ports()
{
    std::lock_guard lock(m_);
    come_back_when_due();
    std::vector<port_info> out;
    if (control_)
        out.push_back({control_->port_name(), CONTROL_DESCRIPTION, 0x0483, 0x5740});
    if (esp_)
        out.push_back({esp_->port_path(), ESP_DESCRIPTION, 0x1A86, 0x7523});
    return out;
}

void radio::unplug()
{
    std::lock_guard lock(m_);
    pull_out();
}

void radio::come_back_when_due()
{
    if (back_at_ && clock_now() >= *back_at_) {
        back_at_.reset();
        control_ = make_serial_line(opt_.in_process);
    }
}

void radio::pull_out()
{
    back_at_.reset();
    opening_.clear();
    transfer_.reset();
    control_.reset();
    esp_ = nullptr;
    esp32_.reset();
    esp32c3_.reset();
}

void radio::settle()
{
    // A few polls in a row that found nothing to read: all that was sent has been handled (each
    // poll begun after the sender's write sees its bytes).
    quiet_rounds_ = 0;
    while (quiet_rounds_ < 3 && !stop_)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // And the answers are at the port, however late the kernel would have passed them on.
    std::lock_guard lock(m_);
    if (control_)
        control_->deliver();
}

std::vector<std::string> radio::commands()
{
    std::lock_guard lock(m_);
    return commands_;
}

std::vector<uint8_t> radio::stm32_image()
{
    std::lock_guard lock(m_);
    return image_;
}

bool radio::stm32_image_complete()
{
    std::lock_guard lock(m_);
    return image_complete_;
}

std::string radio::esp_chip()
{
    std::lock_guard lock(m_);
    return esp_chip_;
}

void radio::run()
{
    using namespace std::chrono;
    while (!stop_) {
        std::unique_lock lock(m_);
        come_back_when_due();
        if (!control_) {
            lock.unlock();
            quiet_rounds_++;
            std::this_thread::sleep_for(milliseconds(5));
            continue;
        }
        uint8_t buf[4096];
        const int n = control_->read(buf, sizeof buf, 5);
        if (n > 0) {
            quiet_rounds_ = 0;
            handle_input(buf, static_cast<size_t>(n));
        } else {
            quiet_rounds_++;
        }
        if (control_ && !opening_.empty() && steady_clock::now() >= next_opening_) {
            send(*control_, opening_);
            next_opening_ = steady_clock::now() + opt_.opening_interval;
        }
    }
}

void radio::handle_input(const uint8_t* data, size_t len)
{
    if (transfer_) {
        handle_transfer(data, len);
        return;
    }
    text_.append(reinterpret_cast<const char*>(data), len);
    // Take the commands at the front; bytes that start no command are line noise.
    while (!text_.empty() && control_ && !transfer_) {
        bool partial = false, matched = false;
        for (const char* c : COMMANDS) {
            const std::string cmd = c;
            if (text_.compare(0, cmd.size(), cmd) == 0) {
                text_.erase(0, cmd.size());
                handle_command(cmd);
                matched = true;
                break;
            }
            if (cmd.compare(0, text_.size(), text_) == 0)
                partial = true;
        }
        if (matched)
            continue;
        if (partial)
            break;
        text_.erase(0, 1);
    }
    if (transfer_ && !text_.empty()) {
        // Bytes after the command that started the transfer belong to it.
        std::string rest;
        rest.swap(text_);
        handle_transfer(reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
    }
}

void radio::handle_transfer(const uint8_t* data, size_t len)
{
    using namespace std::chrono;
    auto& t = *transfer_;
    auto answer = t.rx.feed(data, len);
    if (opt_.baud > 0) {
        // The bytes took their time on the wire before the STM32 could answer.
        const auto wire = duration_cast<steady_clock::duration>(
            duration<double>(static_cast<double>(len + answer.size()) * 10.0 / opt_.baud));
        t.line_free = std::max(t.line_free, steady_clock::now()) + wire;
        std::this_thread::sleep_until(t.line_free);
    }
    const bool sender_gave_up =
        !t.rx.mid_block() && len >= 2 && data[len - 1] == xmodem::CAN && data[len - 2] == xmodem::CAN;
    image_ = t.rx.image();
    if (t.rx.started())
        opening_.clear();
    if (opt_.unplug_after_blocks >= 0 && image_.size() >= opt_.unplug_after_blocks * xmodem::BLOCK_SIZE) {
        pull_out();
        return;
    }
    if (t.rx.done()) {
        image_complete_ = true;
        transfer_.reset();
    } else if (sender_gave_up) {
        opening_.clear();
        transfer_.reset();
    }
    send(*control_, answer);
}

void radio::handle_command(const std::string& command)
{
    std::string name = command.substr(0, command.find('\r'));
    commands_.push_back(name);
    opening_.clear();
    if (name == opt_.unplug_on_command) {
        pull_out();
        return;
    }
    if (name == "ATPING") {
        send(*control_, opt_.ping_reply);
    } else if (name == "ATPGTX") {
        start_esp("esp32");
    } else if (name == "ATPGBP") {
        start_esp("esp32c3");
    } else if (name == "ATPROG") {
        // The STM32 restarts into its bootloader: its USB port goes away and, unless the
        // test says otherwise, comes back a little later under a new device name.
        text_.clear();
        control_.reset();
        if (opt_.returns_after_prog)
            back_at_ = clock_now() + opt_.restart_time;
    } else if (name == "XXX") {
        // The receiver keeps asking for the transfer until it starts (or keeps refusing it).
        if (opt_.xmodem == xmodem_answer::receive) {
            image_.clear();
            image_complete_ = false;
            transfer_ = std::make_unique<transfer>(opt_.xmodem_crc);
            opening_ = {transfer_->rx.opening()};
        } else {
            opening_ = {xmodem::CAN, xmodem::CAN};
        }
        next_opening_ = std::chrono::steady_clock::now();
    }
}

void radio::start_esp(const std::string& chip)
{
    // The CH340 stays one USB device; the command routes its UART to the module, which is
    // then held in its ROM bootloader.
    esp_ = nullptr;
    if (!opt_.esp_port_appears)
        return;
    auto& module = chip == "esp32" ? esp32_ : esp32c3_;
    if (!module) {
        esp_rom::options o;
        o.chip = chip == "esp32" ? esp_chip::esp32 : esp_chip::esp32c3;
        o.in_process = opt_.in_process;
        module = std::make_unique<esp_rom>(o);
        if (!module->start()) {
            module.reset();
            return;
        }
    }
    esp_chip_ = chip;
    esp_ = module.get();
}

esp_rom* radio::esp_module(const std::string& chip)
{
    std::lock_guard lock(m_);
    return chip == "esp32" ? esp32_.get() : esp32c3_.get();
}

std::vector<port_info> radio_ports::list()
{
    auto out = extra_;
    for (auto& p : radio_.ports())
        out.push_back(p);
    return out;
}

std::unique_ptr<serial_port> radio_ports::make_port() { return make_line_port(); }

}  // namespace sim
