#include "frame_statusbar.h"

#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QProgressBar>
#include <algorithm>

#include "colour.h"

namespace {
// The progress bar counts tenths so that a fractional percentage still moves it.
constexpr int steps_per_percent = 10;
}

frame_statusbar::frame_statusbar(QWidget* parent) : frame_(new QFrame(parent))
{
    auto* grid = new QGridLayout(frame_);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    init_progress_bar();
    init_label();
    init_details();
    // The bar's own height and the details line's: the label never changes it.
    frame_->setFixedHeight(bar->sizeHint().height() + std::max(details->sizeHint().height(), details->minimumHeight()));
}

void frame_statusbar::init_progress_bar()
{
    bar = new QProgressBar(frame_);
    bar->setObjectName("progress");
    bar->setRange(0, 100 * steps_per_percent);
    bar->setValue(0);
    bar->setTextVisible(true);
    bar->setAlignment(Qt::AlignCenter);
    progress_bar_set_stage({});
    static_cast<QGridLayout*>(frame_->layout())->addWidget(bar, 0, 0);
}

void frame_statusbar::init_details()
{
    details = new QLabel(frame_);
    details->setObjectName("details");
    details->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    details->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    details->setContentsMargins(4, 0, 4, 0);
    // One line's height even while empty, so the window's layout does not jump.
    details->setMinimumHeight(details->fontMetrics().height() + 4);
    static_cast<QGridLayout*>(frame_->layout())->addWidget(details, 1, 0);
}

void frame_statusbar::progress_bar_set_stage(const QString& stage)
{
    bar->setFormat(stage.isEmpty() ? QStringLiteral("%p%") : stage + QStringLiteral("  %p%"));
}

void frame_statusbar::details_set(const QString& text)
{
    details->setText(text);
    details->setToolTip(text);  // a long reason is cut at the window's edge
}

QString frame_statusbar::details_text() const { return details->text(); }

void frame_statusbar::init_label()
{
    label = new QLabel(frame_);
    label->setObjectName("status");
    label->setAlignment(Qt::AlignCenter);
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    label->setAutoFillBackground(true);
    set_background(label, "SystemButtonFace");
    // Same cell as the bar and above it, so a shown label covers the whole bar.
    static_cast<QGridLayout*>(frame_->layout())->addWidget(label, 0, 0);
    label->raise();
    label->hide();
}

void frame_statusbar::progress_bar_set_value(double value)
{
    // A value just past 100 (a count that overshot its total by less than the wrap-around) is a
    // full bar; the bar itself would drop a value outside its range and keep the old one.
    bar->setValue(qRound(std::clamp(value, 0.0, 100.0) * steps_per_percent));
}

double frame_statusbar::progress_bar_value() const
{
    return static_cast<double>(bar->value()) / steps_per_percent;
}

void frame_statusbar::status_label_set_text(const QString& text, const QString& color, const QString& detail)
{
    label->setText(text);
    label->setToolTip(detail);
    status_label_set_bg(color);
    label_show();
}

void frame_statusbar::status_label_set_bg(const QString& color)
{
    set_background(label, color);
}

void frame_statusbar::label_show()
{
    label->show();
    label->raise();
}

void frame_statusbar::label_hidden()
{
    label->hide();
}
