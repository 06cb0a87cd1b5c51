/*
 * Defines the shared atomics with the same start values that reset_monitor_settings restores, so
 * the two lists must stay equal.
 */
#include "global_var.h"

std::atomic<int> radio_stage{STAGE_NONE};
std::atomic<int> brightness{0};
std::atomic<int> contrast{0};
std::atomic<int> saturation{0};
std::atomic<int> backlight{100};
std::atomic<int> cell_count{1};
std::atomic<int> warning_cell_voltage{28};
std::atomic<int> osd{0};

void reset_monitor_settings()
{
    brightness = 0;
    contrast = 0;
    saturation = 0;
    backlight = 100;
    cell_count = 1;
    warning_cell_voltage = 28;
    osd = 0;
}
