// Renders each tab of the window offscreen into a PNG, for the README:
//   tavrix_screenshots [folder]   (default "docs")
// The window is filled with a small made-up catalogue; the Monitor tab shows a monitor's
// settings as live mode would. Nothing is sent to any device.
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QPainter>
#include <filesystem>
#include <iostream>

#include "ch341.h"
#include "download.h"
#include "main_window.h"
#include "parse_file.h"
#include "program_folder.h"

namespace fs = std::filesystem;

namespace {
// A stand-in for a target's picture tile from the catalogue.
QImage demo_tile(const QString& name, const QColor& colour)
{
    QImage tile(299, 99, QImage::Format_RGB32);
    tile.fill(colour);
    QPainter p(&tile);
    p.setPen(Qt::white);
    p.setFont(QFont("Sans", 18, QFont::Bold));
    p.drawText(tile.rect(), Qt::AlignCenter, name.toUpper());
    return tile;
}

// The demo targets' pictures, in catalogue order.
std::vector<QImage> fill_demo_catalogue()
{
    std::vector<QImage> tiles;
    const char* names[] = {"race", "freestyle", "long range", "micro", "cine"};
    const QColor colours[] = {"#1d6fd1", "#c0392b", "#27ae60", "#8e44ad", "#d35400"};
    for (int i = 0; i < 5; ++i) {
        vtx_target target{static_cast<unsigned>(i + 1), {}};
        target.versions["v1.3.0"] = "https://example.invalid/vtx-1.3.0.zip";
        target.versions["v1.2.1"] = "https://example.invalid/vtx-1.2.1.zip";
        my_parse->vtx_info[names[i]] = target;
        tiles.push_back(demo_tile(names[i], colours[i]));
    }
    my_parse->monitor_info["v2.4.0"] = "https://example.invalid/monitor-2.4.0.bin";
    my_parse->event_vrx_info["v1.1.0"] = "https://example.invalid/event-vrx-1.1.0.bin";
    my_parse->radio_info["v3.0.2"] = "https://example.invalid/radio-3.0.2.zip";
    return tiles;
}
}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QString out = QDir(argc > 1 ? argv[1] : "docs").absolutePath();
    QDir().mkpath(out);

    // A scratch working folder with the program's default pictures in its resource folder.
    const fs::path work = fs::temp_directory_path() / "tavrix_screenshots";
    fs::remove_all(work);
    fs::create_directories(work);
    fs::copy(program_folder() / "data_folder", work / "resource", fs::copy_options::recursive);
    fs::current_path(work);

    my_ch341 = std::make_unique<ch341_class>(nullptr);
    my_download = std::make_unique<download>();
    my_parse = std::make_unique<parse>();
    const std::vector<QImage> tiles = fill_demo_catalogue();

    QWidget root;
    my_gui = std::make_unique<MyGUI>(&root);
    MyGUI& gui = *my_gui;
    std::vector<std::string> targets;
    for (const auto& [name, target] : my_parse->vtx_info)
        targets.push_back(name);
    gui._vtx_frame->create_radio_button_list(targets, [] { my_gui->on_select_vtx_target(); },
                                             tiles);
    gui.notebook_enable();
    root.show();

    const char* files[] = {"tab_vtx.png", "tab_monitor.png", "tab_event_vrx.png", "tab_radio.png"};
    for (int tab = 0; tab < 4; ++tab) {
        gui._tabCtrl->setCurrentIndex(tab);
        QComboBox* versions = gui._programmer_frame->version_combobox;
        versions->setCurrentIndex(0);
        emit versions->activated(0);
        if (tab == TAB_MONITOR) {
            gui._monitor_frame->setting_enable();
            gui._monitor_frame->write_setting(136, 86, 143, 80, 4, 35, 1);
        }
        if (tab == TAB_EVENT_VRX)
            gui._statusbar_frame->progress_bar_set_value(62);
        if (tab == TAB_RADIO)
            gui._statusbar_frame->status_label_set_text("Firmware updated.", "#06b025");
        QApplication::processEvents();
        const QString path = out + "/" + files[tab];
        if (!root.grab().save(path, "PNG")) {
            std::cout << "Cannot write " << path.toStdString() << std::endl;
            return 1;
        }
        std::cout << path.toStdString() << std::endl;
    }
    my_gui.reset();
    fs::current_path(fs::temp_directory_path());
    fs::remove_all(work);
    return 0;
}
