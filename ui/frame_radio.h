#pragma once
#include <QLabel>
#include <QVBoxLayout>

#include "frame_picture.h"
#include "global_var.h"

// The Radio tab: its picture only; the flash run goes through the firmware bar. Under the picture,
// what this program cannot do with a radio here, when there is such a thing.
class frame_radio : public frame_picture {
public:
    explicit frame_radio(QTabWidget* parent) : frame_picture(parent, "Radio", "resource/radio.png")
    {
        if (const char* note = radio_tab_note.load()) {
            auto* line = new QLabel(QString::fromUtf8(note), frame());
            line->setObjectName("radio_note");
            line->setWordWrap(true);
            static_cast<QVBoxLayout*>(frame()->layout())->insertWidget(1, line, 0, Qt::AlignHCenter | Qt::AlignTop);
        }
    }
};
