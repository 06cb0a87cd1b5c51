#include "colour.h"

#include <QAbstractButton>
#include <QApplication>
#include <QPalette>
#include <QWidget>

QColor colour_of(const QString& name)
{
    if (name == "SystemButtonFace")
        return QApplication::palette().color(QPalette::Button);
    return QColor(name);
}

void set_background(QWidget* widget, const QString& name)
{
    // A style sheet, since native styles ignore a palette's button colour. A button needs its
    // own border too, or the style draws its gradient over the colour.
    QString sheet = QString("background-color: %1;").arg(colour_of(name).name());
    if (qobject_cast<QAbstractButton*>(widget))
        sheet += " border: 1px solid #808080; border-radius: 3px; padding: 4px 12px;";
    widget->setStyleSheet(sheet);
}

QString tone_colour(flow::tone tone)
{
    switch (tone) {
    case flow::tone::ok: return "#06b025";
    case flow::tone::fail: return "red";
    case flow::tone::neutral: break;
    }
    return "SystemButtonFace";
}
