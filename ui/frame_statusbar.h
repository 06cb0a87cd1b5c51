#pragma once
// The bottom strip of the main window: a progress bar, or a message laid over it.
#include <QString>

class QFrame;
class QLabel;
class QProgressBar;
class QWidget;

class frame_statusbar {
public:
    explicit frame_statusbar(QWidget* parent);
    QFrame* frame() const { return frame_; }

    // 0..100, fractions kept to a tenth; below 0 shows empty, above 100 full.
    void progress_bar_set_value(double value);
    double progress_bar_value() const;

    // `detail` becomes the label's tool tip (the reason behind a failure); empty clears it.
    void status_label_set_text(const QString& text, const QString& color, const QString& detail = {});
    void status_label_set_bg(const QString& color);
    void label_show();
    void label_hidden();

    QProgressBar* bar = nullptr;
    QLabel* label = nullptr;

private:
    void init_progress_bar();
    void init_label();

    QFrame* frame_;
};
