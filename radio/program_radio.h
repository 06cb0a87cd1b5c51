#pragma once
// The radio link: control port commands, ESP flashing and XMODEM, run by the device worker.
#include <memory>

class radio_class {
public:
};

extern std::unique_ptr<radio_class> my_radio;
