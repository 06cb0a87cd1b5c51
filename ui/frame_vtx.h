#pragma once
// The VTX tab: one picture button per VTX target of the catalogue, filled once after the
// catalogue has been read. The selected button names the target to flash.
#include <QImage>
#include <QPixmap>
#include <QString>
#include <functional>
#include <string>
#include <vector>

class QButtonGroup;
class QRadioButton;
class QTabWidget;
class QWidget;

class frame_vtx {
public:
    explicit frame_vtx(QTabWidget* parent);
    QWidget* frame() const { return frame_; }

    // Button i shows tile i; a target without a tile shows its name instead, so every target
    // can still be chosen. Ends with radio_button_reset.
    void create_radio_button_list(const std::vector<std::string>& targets, std::function<void()> callback,
                                  const std::vector<QImage>& vtx_image);
    void radio_button_disable();
    void radio_button_enable();
    // Selects the first target as a click would; nothing without buttons.
    void radio_button_reset();

    // Name of the selected target; empty while none is selected.
    std::string vtx_target() const { return vtx_target_; }

    int target_num = 0;
    std::vector<QRadioButton*> radio_button;
    std::vector<QPixmap> tk_image;

private:
    void choose(std::size_t i);

    QWidget* frame_;
    QButtonGroup* group_;
    std::vector<std::string> targets_;
    std::function<void()> callback_;
    std::string vtx_target_;
};
