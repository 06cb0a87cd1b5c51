// The demo's radio socket: a simulated radio per plug-in, on in-process lines.
#include "demo.h"
#include "radio.h"

namespace sim {

std::vector<port_info> radio_socket::list()
{
    std::lock_guard lock(m_);
    return radio_ ? radio_->ports() : std::vector<port_info>{};
}

// A port whose radio went meanwhile fails to open.
std::unique_ptr<serial_port> radio_socket::make_port() { return make_line_port(); }

void radio_socket::plug_in()
{
    radio::options o;
    o.in_process = true;
    auto r = std::make_shared<radio>(o);
    std::lock_guard lock(m_);
    radio_ = std::move(r);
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
