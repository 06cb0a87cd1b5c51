/*
 * Builds a picture tab: the constructor adds a page to the tab widget, gives it a margin-free
 * column holding only a stretch, and show_image then puts the picture above that stretch.
 */
#include "frame_picture.h"

#include <QLabel>
#include <QTabWidget>
#include <QVBoxLayout>

frame_picture::frame_picture(QTabWidget* parent, const QString& title, std::string image_path)
    : image_path(std::move(image_path)), frame_(new QWidget(parent))
{
    parent->addTab(frame_, title);
    auto* column = new QVBoxLayout(frame_);
    column->setContentsMargins(0, 0, 0, 0);
    column->addStretch(1);
    show_image();
}

void frame_picture::show_image()
{
    label = new QLabel(frame_);
    const QString path = QString::fromStdString(image_path);
    if (image.load(path, "PNG")) {
        label->setPixmap(image);
        label->setFixedSize(image.size());
    } else {
        label->setText("Picture not found: " + path);
    }
    // Index 0 places the label before the stretch, so the picture or its error line stays at the
    // top.
    static_cast<QVBoxLayout*>(frame_->layout())->insertWidget(0, label, 0, Qt::AlignHCenter | Qt::AlignTop);
}
