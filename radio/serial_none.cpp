// The serial ports of a build made without libserialport (a Windows cross build where the
// library's source was not to be had): no port is ever listed and none opens, so the radio's run
// waits for a radio as it would without one, and the Radio tab says why.
#include "global_var.h"
#include "serial_port.h"

namespace {

class no_port : public serial_port {
public:
    bool open(const std::string&, int) override
    {
        open_failure_ = port_open_failure::other;
        return false;
    }
    void close() override {}
    bool is_open() const override { return false; }
    bool set_baud(int) override { return false; }
    int read(uint8_t*, size_t, unsigned) override { return -1; }
    int bytes_waiting() override { return -1; }
    int write(const uint8_t*, size_t) override { return -1; }
    void flush_input() override {}
    bool set_dtr(bool) override { return false; }
    bool set_rts(bool) override { return false; }
};

class no_ports : public serial_enumerator {
public:
    std::vector<port_info> list() override { return {}; }
    std::unique_ptr<serial_port> make_port() override { return make_serial_port(); }
};

}  // namespace

std::unique_ptr<serial_port> make_serial_port() { return std::make_unique<no_port>(); }

std::shared_ptr<serial_enumerator> make_serial_enumerator()
{
    radio_tab_note.store("This program was built without serial port support: it cannot update a radio.");
    return std::make_shared<no_ports>();
}
