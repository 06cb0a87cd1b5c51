#pragma once
#include "frame_picture.h"

// The Event VRX tab: its picture only; the flash run goes through the firmware bar.
class frame_event_vrx : public frame_picture {
public:
    explicit frame_event_vrx(QTabWidget* parent) : frame_picture(parent, "Event VRX", "resource/event_vrx.png") {}
};
