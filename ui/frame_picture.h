#pragma once
// A tab that shows one fixed picture of its device kind at its own size, top centre.
#include <QPixmap>
#include <string>

class QLabel;
class QTabWidget;
class QWidget;

class frame_picture {
public:
    frame_picture(QTabWidget* parent, const QString& title, std::string image_path);
    QWidget* frame() const { return frame_; }

    // A picture that cannot be read leaves a line naming the file: the tab still opens.
    void show_image();

    const std::string image_path;
    QLabel* label = nullptr;
    QPixmap image;

private:
    QWidget* frame_;
};
