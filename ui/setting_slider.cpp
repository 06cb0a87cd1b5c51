/*
 * Keeps a real value behind an integer slider: user moves reach the handler through valueChanged,
 * while set() and move_to() mute that path so only set() reports, with the unrounded value.
 */
#include "setting_slider.h"

#include <algorithm>

setting_slider::setting_slider(int minimum, int maximum, std::function<void(double)> handler, QWidget* parent)
    : QSlider(Qt::Horizontal, parent), handler_(std::move(handler)), value_(minimum)
{
    setRange(minimum, maximum);
    connect(this, &QSlider::valueChanged, this, [this](int v) {
        if (setting_)
            return;  // set() runs the handler itself, with the unrounded value
        value_ = v;
        handler_(v);
    });
}

void setting_slider::set(double value)
{
    if (!isEnabled())
        return;
    move_to(value);
    handler_(value_);
}

void setting_slider::move_to(double value)
{
    if (!isEnabled())
        return;
    value_ = std::clamp(value, static_cast<double>(minimum()), static_cast<double>(maximum()));
    setting_ = true;
    // The position truncates toward zero, so 4.7 shows as 4 while get() still returns 4.7.
    setValue(static_cast<int>(value_));
    setting_ = false;
}
