#pragma once
// The bottom strip of the main window: a progress bar, or a message laid over it, and under both
// a details line (the reason behind a failure, the row's counts) that can be selected and copied.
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
    // The bar's text: the stage in words before the percentage ("Writing  42%").
    void progress_bar_set_stage(const QString& stage);

    // The details line; empty clears it.
    void details_set(const QString& text);
    QString details_text() const;

    // `detail` becomes the label's tool tip (the reason behind a failure); empty clears it.
    void status_label_set_text(const QString& text, const QString& color, const QString& detail = {});
    void status_label_set_bg(const QString& color);
    void label_show();
    void label_hidden();

    QProgressBar* bar = nullptr;
    QLabel* label = nullptr;
    QLabel* details = nullptr;

private:
    void init_progress_bar();
    void init_label();
    void init_details();

    QFrame* frame_;
};
