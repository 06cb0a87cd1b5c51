/*
 * Builds and runs the VTX tab's target buttons. The constructor adds the tab page with a grid and
 * a button group. create_radio_button_list fills the grid column by column, storing the targets
 * and the callback. Both a click and radio_button_reset go through choose, which records the
 * target's name before calling the callback.
 */
#include "frame_vtx.h"

#include <QButtonGroup>
#include <QGridLayout>
#include <QRadioButton>
#include <QTabWidget>

namespace {
constexpr int rows_per_column = 4;
}

frame_vtx::frame_vtx(QTabWidget* parent) : frame_(new QWidget(parent)), group_(new QButtonGroup(frame_))
{
    parent->addTab(frame_, "VTX");
    auto* grid = new QGridLayout(frame_);
    grid->setSpacing(10);
    grid->setContentsMargins(5, 5, 5, 5);
    for (int i = 0; i < 4; ++i) {
        grid->setRowStretch(i, 1);
        grid->setColumnStretch(i, 1);
    }
}

void frame_vtx::create_radio_button_list(const std::vector<std::string>& targets, std::function<void()> callback,
                                         const std::vector<QImage>& vtx_image)
{
    auto* grid = static_cast<QGridLayout*>(frame_->layout());
    targets_ = targets;
    callback_ = std::move(callback);
    target_num = static_cast<int>(targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i) {
        auto* button = new QRadioButton(frame_);
        const bool has_tile = i < vtx_image.size() && !vtx_image[i].isNull();
        if (has_tile) {
            // tk_image stays index-aligned with targets: a missing tile still pushes an empty
            // pixmap below.
            tk_image.push_back(QPixmap::fromImage(vtx_image[i]));
            button->setIcon(tk_image.back());
            button->setIconSize(tk_image.back().size());
        } else {
            tk_image.emplace_back();
            button->setText(QString::fromStdString(targets[i]));
        }
        group_->addButton(button);
        // clicked also fires for the button already selected: choosing it again reruns the handler.
        QObject::connect(button, &QRadioButton::clicked, frame_, [this, i] { choose(i); });
        radio_button.push_back(button);
        button->show();  // a child added to a shown tab is not shown by itself
        // Fills down, then across: i = 5 lands at row 5 % 4 = 1, column 5 / 4 = 1.
        grid->addWidget(button, static_cast<int>(i) % rows_per_column, static_cast<int>(i) / rows_per_column,
                        Qt::AlignCenter);
    }
    radio_button_reset();
}

void frame_vtx::choose(std::size_t i)
{
    // The name is stored before the callback runs, so the callback's vtx_target() already sees it.
    vtx_target_ = targets_[i];
    if (callback_)
        callback_();
}

void frame_vtx::radio_button_disable()
{
    for (auto* b : radio_button)
        b->setEnabled(false);
}

void frame_vtx::radio_button_enable()
{
    for (auto* b : radio_button)
        b->setEnabled(true);
}

void frame_vtx::radio_button_reset()
{
    if (radio_button.empty())
        return;
    radio_button.front()->setChecked(true);
    // setChecked does not emit clicked, so choose is called here directly.
    choose(0);
}
