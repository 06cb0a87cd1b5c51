#pragma once
// A horizontal slider whose handler sees every value: each user move, and each value the
// program sets while the slider is enabled, also one equal to the current value. While the
// slider is disabled, a value set by the program is ignored: it neither moves nor runs the
// handler. Values are real numbers within the range; the handler decides how to round.
#include <QSlider>
#include <functional>

class setting_slider : public QSlider {
public:
    setting_slider(int minimum, int maximum, std::function<void(double)> handler, QWidget* parent);

    // The program's way to set the value; clamped to the range, as a user could not go beyond it.
    void set(double value);
    // As set(), but the handler is not told: the slider only shows the value.
    void move_to(double value);
    double get() const { return value_; }

private:
    std::function<void(double)> handler_;
    double value_;
    bool setting_ = false;
};
