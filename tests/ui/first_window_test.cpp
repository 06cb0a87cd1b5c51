// A later start of the program finds the running one: it says so, leaves every folder as it was
// and has the running program's window brought to the front.
#include <gtest/gtest.h>

#include <QProcess>
#include <QTest>
#include <QWidget>

#include "../support/scratch_dir.h"
#include "first_window.h"
#include "instance_lock.h"
#include "ui_fixture.h"

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> entries_of(const fs::path& folder)
{
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        out.push_back(fs::relative(e.path(), folder));
    return out;
}

// The program's window, minimized behind another one that has the focus.
class FirstWindow : public ::testing::Test {
protected:
    FirstWindow()
    {
        other_.show();
        first_.showMinimized();
        other_.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&other_));
        EXPECT_TRUE(first_.isMinimized());
    }
    // A bound for a hang only.
    bool brought_to_front()
    {
        return QTest::qWaitFor([&] { return first_.isActiveWindow() && !first_.isMinimized(); }, 60000);
    }
    QApplication& app_ = test_app();  // before the widgets
    scratch_dir dir_{"tavrix_first_window"};
    QWidget first_, other_;
};

}  // namespace

TEST_F(FirstWindow, ARequestOnItsChannelBringsTheWindowToTheFront)
{
    const first_window_listener listener(first_window_channel(dir_.path() / "state"), &first_);
    EXPECT_FALSE(ask_first_window_to_raise(first_window_channel(dir_.path() / "other state")))
        << "a program with another lock folder is another user's";
    ASSERT_TRUE(ask_first_window_to_raise(first_window_channel(dir_.path() / "state")));
    EXPECT_TRUE(brought_to_front());
}

TEST_F(FirstWindow, ASecondStartOfTheProgramSaysSoAndTouchesNothing)
{
    const fs::path state = dir_.path() / "state";
    const fs::path lock_folder = state / "tavrix-programmer";
    const instance_lock lock(lock_folder);
    ASSERT_EQ(lock.result(), instance_lock::outcome::taken) << lock.problem();
    const first_window_listener listener(first_window_channel(lock_folder), &first_);
    fs::create_directories(dir_.path() / "work");

    QProcess second;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_STATE_HOME", QString::fromStdString(state.string()));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    second.setProcessEnvironment(env);
    second.setWorkingDirectory(QString::fromStdString((dir_.path() / "work").string()));
    // Demo mode: a start that wrongly went on would lay out its simulated devices, never reach
    // for real ones.
    second.start(TAVRIX_PROGRAMMER, {"--simulate"});
    // A bound for a hang only.
    const bool finished = second.waitForFinished(60000);
    if (!finished)
        second.kill();
    ASSERT_TRUE(finished) << "the second start went on running";

    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 1);
    EXPECT_EQ(second.readAllStandardOutput().toStdString(), "Tavrix Programmer is already running.\n");
    EXPECT_EQ(entries_of(dir_.path() / "work"), std::vector<fs::path>{}) << "no resource folder, no simulated flash";
    EXPECT_EQ(entries_of(lock_folder), std::vector<fs::path>{"tavrix-programmer.lock"}) << "no line in any log";
    EXPECT_TRUE(brought_to_front());
}
