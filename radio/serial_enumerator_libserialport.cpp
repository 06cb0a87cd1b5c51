#include "serial_enumerator_libserialport.h"

#include <libserialport.h>

#include "port_list.h"
#include "serial_port_libserialport.h"

namespace {

std::string text_or_empty(const char* s) { return s ? s : ""; }

}  // namespace

std::vector<port_info> libserialport_enumerator::list()
{
    std::vector<port_info> out;
    sp_port** ports = nullptr;
    if (sp_list_ports(&ports) != SP_OK)
        return out;
    for (sp_port** p = ports; *p; ++p) {
        port_info info;
        info.name = text_or_empty(sp_get_port_name(*p));
        // The description is the bare USB product string here, so the manufacturer and the
        // hardware database's names are added: they carry the words that Windows shows in its
        // friendly names ("USB-SERIAL CH340 (COM4)").
        std::vector<std::string> texts{text_or_empty(sp_get_port_description(*p))};
        if (sp_get_port_transport(*p) == SP_TRANSPORT_USB) {
            texts.push_back(text_or_empty(sp_get_port_usb_manufacturer(*p)));
            texts.push_back(text_or_empty(sp_get_port_usb_product(*p)));
            int vid = 0, pid = 0;
            if (sp_get_port_usb_vid_pid(*p, &vid, &pid) == SP_OK) {
                info.vid = static_cast<uint16_t>(vid);
                info.pid = static_cast<uint16_t>(pid);
                for (auto& n : usb_database_names(info.vid, info.pid))
                    texts.push_back(n);
            }
        }
        info.description = compose_port_description(texts);
        out.push_back(std::move(info));
    }
    sp_free_port_list(ports);
    return out;
}

std::unique_ptr<serial_port> make_serial_port() { return std::make_unique<libserialport_port>(); }

std::unique_ptr<serial_port> libserialport_enumerator::make_port() { return make_serial_port(); }

std::shared_ptr<serial_enumerator> make_serial_enumerator() { return std::make_shared<libserialport_enumerator>(); }
