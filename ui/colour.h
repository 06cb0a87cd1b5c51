#pragma once
// Colour names of the status messages and the flash button.
#include <QColor>
#include <QString>

#include "face.h"

class QWidget;

// "SystemButtonFace" is the system's button face colour (the palette's button colour); any
// other name is a colour name or "#rrggbb".
QColor colour_of(const QString& name);

// Paints the widget's background in the named colour.
void set_background(QWidget* widget, const QString& name);

// The colour name of a status text's tone.
QString tone_colour(flow::tone tone);
