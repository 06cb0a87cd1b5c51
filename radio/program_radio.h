#pragma once
// The radio link: control port commands, ESP flashing and XMODEM, run by the device worker.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class radio_class {
public:
};

extern std::unique_ptr<radio_class> my_radio;

// Runs our ESP flasher once with the argument list "--chip", chip, "--port", port, "--baud",
// baud, "write-flash" and the (address, file) pairs; true only when every image was written
// and verified.
bool flash_esp_api(const std::string& port, int baud, const std::string& chip,
                   const std::vector<std::pair<uint32_t, std::string>>& flash_args);
