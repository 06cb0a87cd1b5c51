/*
 * Connects the bridge's SPI lines to one of the board's flash chips. set_pins decodes the routing
 * byte into a chip, chip_select tracks the select line and passes it to that chip, and
 * spi_transfer trades bytes with it. A stuck-MISO fault can override the byte read back.
 */
#include "flash_board.h"

#include <algorithm>

namespace sim {

const board_layout generic_board_layout{"generic", {{0xEF4014, {}}}};
const board_layout vtx_board_layout{"VTX", {{0xEF4014, {0x43, 0x83, 0xC8}}}};

flash_board::flash_board(const board_layout& layout)
{
    for (const auto& slot : layout.flashes) {
        flashes_.push_back(std::make_unique<spi_flash>(flash_chip_by_id(slot.jedec_id)));
        routes_.push_back(slot.routes);
        if (slot.routes.empty())
            routed_ = flashes_.back().get();
    }
}

void flash_board::set_pins(uint32_t data)
{
    const auto route = uint8_t(data >> 8);
    spi_flash* next = nullptr;
    for (size_t i = 0; i < flashes_.size(); ++i) {
        const auto& r = routes_[i];
        // The first slot that is wired straight or lists this route wins. An unmatched route
        // connects no chip, so reads give 0xFF. Example: on the VTX layout, pins 0x4300 give route
        // 0x43, which selects flash 0.
        if (r.empty() || std::find(r.begin(), r.end(), route) != r.end()) {
            next = flashes_[i].get();
            break;
        }
    }
    if (next != routed_ && routed_ && selected_)
        routed_->select(false);  // switching the lines away ends its frame
    routed_ = next;
    if (routed_ && selected_)
        routed_->select(true);
}

void flash_board::chip_select(bool selected)
{
    selected_ = selected;
    if (routed_)
        routed_->select(selected);
}

uint8_t flash_board::spi_transfer(uint8_t mosi)
{
    const uint8_t miso = routed_ ? routed_->transfer(mosi) : 0xFF;
    // The transfer has already happened, so the chip still sees the command while the host reads
    // the stuck level.
    return miso_stuck_.value_or(miso);
}

}  // namespace sim
