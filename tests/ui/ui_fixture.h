#pragma once
// Shared set-up of the window tests: one application object per process, a scratch working
// folder with its "resource" folder, the shared objects, a bridge that records the UI's I2C
// writes, and a small catalogue.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QImage>
#include <QRadioButton>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <memory>
#include <tuple>
#include <vector>

#include "ch341.h"
#include "clock.h"
#include "download.h"
#include "global_var.h"
#include "main_window.h"
#include "parse_file.h"

// Never destroyed: Qt's input devices must not outlive their application at process exit.
inline QApplication& test_app()
{
    static int argc = 1;
    static char name[] = "ui_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// The bridge as the Monitor tab uses it: only I2C writes are expected, and they are recorded.
class recording_bridge : public ch341_library {
public:
    using write = std::tuple<int, int, int>;  // device, register, value
    std::vector<write> writes;

    long CH341OpenDevice(uint32_t) override { return -1; }
    void CH341CloseDevice(uint32_t) override {}
    bool CH341SetStream(uint32_t, uint32_t) override { return false; }
    bool CH341StreamSPI4(uint32_t, uint32_t, uint32_t, uint8_t*) override { return false; }
    bool CH341SetOutput(uint32_t, uint32_t, uint32_t, uint32_t) override { return false; }
    bool CH341ReadI2C(uint32_t, uint8_t, uint8_t, uint8_t*) override { return false; }
    bool CH341WriteI2C(uint32_t index, uint8_t device, uint8_t reg, uint8_t value) override
    {
        EXPECT_EQ(index, 0u);
        writes.emplace_back(device, reg, value);
        return true;
    }
    bool CH341SetDelaymS(uint32_t, uint32_t) override { return false; }

    // The writes as (register, value) pairs, all checked to go to the FPGA's device 0x65.
    std::vector<std::pair<int, int>> registers() const
    {
        std::vector<std::pair<int, int>> out;
        for (const auto& [device, reg, value] : writes) {
            EXPECT_EQ(device, 0x65);
            out.emplace_back(reg, value);
        }
        return out;
    }
};

// Picks a version from the dropped-down list as the user does.
inline void choose_version(MyGUI& gui, int index)
{
    QTest::mouseClick(gui._programmer_frame->online_fw_button, Qt::LeftButton);
    QComboBox* box = gui._programmer_frame->version_combobox;
    ASSERT_TRUE(box->view()->isVisible());
    box->setCurrentIndex(index);
    box->hidePopup();
    emit box->activated(index);
}

// Runs `work` on the thread of the application object (the window thread) and waits for it.
inline void on_ui_thread(const std::function<void()>& work)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), work, Qt::BlockingQueuedConnection);
}

// Answers the next file dialog of this thread with `file`, as a user picking it would.
inline void pick_in_next_file_dialog(const std::string& file)
{
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, poll, [poll, file] {
        if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
            dialog->selectFile(QString::fromStdString(file));
            QMetaObject::invokeMethod(dialog, "accept");
            poll->deleteLater();
        }
    });
    poll->start(5);
}

// The colour a widget is painted with, sampled inside its border, left of any centred text.
inline QColor painted_colour(QWidget* w)
{
    const QImage image = w->grab().toImage();
    return QColor(image.pixel(4, image.height() / 2));
}

class ui_test : public ::testing::Test {
protected:
    ui_test()
    {
        test_app();
        old_dir_ = std::filesystem::current_path();
        dir_ = std::filesystem::temp_directory_path() /
               ("tavrix_ui_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_ / "resource");
        std::filesystem::current_path(dir_);
        my_ch341 = std::make_unique<ch341_class>(bridge);
        my_download = std::make_unique<download>();
        my_parse = std::make_unique<parse>();
        reset_monitor_settings();
    }
    ~ui_test() override
    {
        my_gui.reset();
        root.reset();
        std::filesystem::current_path(old_dir_);
        std::filesystem::remove_all(dir_);
    }

    MyGUI& build_window()
    {
        root = std::make_unique<QWidget>();
        my_gui = std::make_unique<MyGUI>(root.get());
        root->show();
        return *my_gui;
    }

    // Two VTX targets with versions, and versions for the other three device kinds.
    static void fill_catalogue()
    {
        vtx_target alpha{7, {}};
        alpha.versions["v1.2"] = "https://example.test/alpha-1.2.zip";
        alpha.versions["v1.1"] = "https://example.test/alpha-1.1.zip";
        vtx_target beta{9, {}};
        beta.versions["v2.0"] = "https://example.test/beta-2.0.zip";
        my_parse->vtx_info["alpha"] = alpha;
        my_parse->vtx_info["beta"] = beta;
        my_parse->monitor_info["m3"] = "https://example.test/m3.bin";
        my_parse->monitor_info["m2"] = "https://example.test/m2.bin";
        my_parse->event_vrx_info["e1"] = "https://example.test/e1.bin";
        my_parse->radio_info["r5"] = "https://example.test/r5.zip";
        my_parse->radio_info["r4"] = "https://example.test/r4.zip";
    }

    // The two targets' pictures.
    static std::vector<QImage> tiles()
    {
        std::vector<QImage> out;
        for (const char* colour : {"orange", "teal"}) {
            QImage tile(299, 99, QImage::Format_RGB32);
            tile.fill(QColor(colour));
            out.push_back(tile);
        }
        return out;
    }

    // What the catalogue step does with the window: target buttons, tabs and window open.
    void open_window_with_catalogue()
    {
        fill_catalogue();
        MyGUI& gui = build_window();
        gui._vtx_frame->create_radio_button_list({"alpha", "beta"}, [] { my_gui->on_select_vtx_target(); },
                                                 tiles());
        gui.notebook_enable();
    }

    scoped_virtual_clock clock;
    std::shared_ptr<recording_bridge> bridge = std::make_shared<recording_bridge>();
    std::unique_ptr<QWidget> root;

private:
    std::filesystem::path old_dir_;
    std::filesystem::path dir_;
};
