#pragma once
// The Radio tab: its picture, and under it the radio's two ports, each found by its description
// unless the user picks one of the ports present; the flash run goes through the firmware bar.
#include <functional>
#include <vector>

#include "frame_picture.h"
#include "program_radio.h"

class QComboBox;

class frame_radio : public frame_picture {
public:
    using port_lister = std::function<std::vector<port_info>()>;
    // `list_ports` gives the ports present; asked each time a port choice opens.
    frame_radio(QTabWidget* parent, port_lister list_ports);

    // The ports picked: empty names where the port is to be found by its description.
    radio_port_names ports() const;
    void set_enabled(bool on);

    QComboBox* control_port = nullptr;
    QComboBox* esp_port = nullptr;
};
