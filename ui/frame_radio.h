#pragma once
#include "frame_picture.h"

// The Radio tab: its picture only; the flash run goes through the firmware bar.
class frame_radio : public frame_picture {
public:
    explicit frame_radio(QTabWidget* parent) : frame_picture(parent, "Radio", "resource/radio.png") {}
};
