// The demo's radio socket where pseudo-terminals exist: a simulated radio per plug-in.
#include "demo.h"
#include "radio.h"
#include "serial_port_libserialport.h"

namespace sim {

std::vector<port_info> radio_socket::list()
{
    std::lock_guard lock(m_);
    return radio_ ? radio_->ports() : std::vector<port_info>{};
}

std::unique_ptr<serial_port> radio_socket::make_port()
{
    // The ports are the platform's own kind; one whose radio went meanwhile fails to open.
    return std::make_unique<libserialport_port>();
}

const char* radio_socket::unavailable() { return nullptr; }

bool radio_socket::plug_in()
{
    auto r = std::make_shared<radio>();
    std::lock_guard lock(m_);
    radio_ = std::move(r);
    return true;
}

std::array<std::vector<uint8_t>, 3> radio_socket::unplug()
{
    std::shared_ptr<radio> r;
    {
        std::lock_guard lock(m_);
        r.swap(radio_);
    }
    std::array<std::vector<uint8_t>, 3> written;
    if (!r)
        return written;
    // Taken before the radio is pulled out: its modules go with it.
    for (size_t i = 0; i < 2; ++i)
        if (const esp_rom* module = r->esp_module(i == 0 ? "esp32" : "esp32c3"))
            written[i] = module->flash();
    if (r->stm32_image_complete())
        written[2] = r->stm32_image();
    r->unplug();
    return written;
}

void radio_socket::settle()
{
    std::shared_ptr<radio> r;
    {
        std::lock_guard lock(m_);
        r = radio_;
    }
    if (r)
        r->settle();
}

}  // namespace sim
