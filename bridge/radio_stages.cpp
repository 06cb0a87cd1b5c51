// The radio's flashing run as the device worker's states: probe, then the ELRS transmitter, the
// ELRS backpack and the STM32, one pass each. The serial work is done by my_radio.
#include <cstdio>

#include "ch341.h"
#include "extract.h"
#include "program_radio.h"

int ch341_class::parse_radio_fw(const std::string& fw_path)
{
    if (!extract_zip(fw_path, "resource", radio_archive_limits)) {
        std::printf("Cannot extract radio firmware %s\n", fw_path.c_str());
        return 0;
    }
    return 1;
}

void ch341_class::handle_radio_disconnected(int handled)
{
    // Any control port that opens will do; its answer to the ping is not required.
    if (my_radio->radio_is_active() != 0)
        status.store_from(handled, RADIO_CONNECTED);
}

void ch341_class::handle_radio_update_elrs_tx(int handled)
{
    if (!parse_radio_fw(fw_path)) {
        status.store_from(handled, RADIO_FW_ERROR);
        return;
    }
    fw_index = 1;
    update_error_flag = 0;
    if (!my_radio->program_elrs_tx())
        update_error_flag += 1;
    status.store_from(handled, RADIO_UPDATE_ELRS_BACKPACK);
}

void ch341_class::handle_radio_update_elrs_backpack(int handled)
{
    written_len = 400;
    fw_index = 2;
    if (!my_radio->program_elrs_backpack())
        update_error_flag += 2;
    status.store_from(handled, RADIO_UPDATE_STM32);
}

void ch341_class::handle_radio_update_stm32(int handled)
{
    written_len = 800;
    fw_index = 3;
    // The ESP modules' failures do not stop the run, but the STM32's outranks them.
    int outcome = RADIO_UPDATE_DONE;
    if (!my_radio->program_stm32())
        outcome = RADIO_UPDATE_STM32_FAILED;
    else if (update_error_flag != 0)
        outcome = RADIO_UPDATE_ELRS_FAILED;
    status.store_from(handled, outcome);
}
