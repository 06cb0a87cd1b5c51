// Whole Radio runs through the window: with the device worker on a simulated radio, and with
// the worker's side played by the test, which answers as the radio stages do (stage index,
// stage starts, outcome) so that each outcome can be reached at will.
#include "e2e_fixture.h"
#include "extract.h"
#include "program_radio.h"
#include "radio.h"

namespace {

// What the window handed over when the first stage began.
struct hand_over {
    std::string fw_path;
    long long written = -1, total = -1;
};

// Waits for the device state `state`; false once the window has asked the worker to end.
bool wait_for_state(int state)
{
    for (int s; (s = my_ch341->status.load()) != state;) {
        if (s == STATUS_EXIT)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Waits until the window's estimate has reached `count`.
bool wait_for_estimate(long long count)
{
    while (my_ch341->written_len.load() < count) {
        if (my_ch341->status.load() == STATUS_EXIT)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The device worker through one radio run ending in `outcome`: the radio answers its probe, the
// archive is unpacked (or not: RADIO_FW_ERROR), then the transmitter, backpack and STM32 stages,
// each left only after the window's estimate has crept on in it.
void play_radio_run(int outcome, hand_over& seen)
{
    ch341_class& dev = *my_ch341;
    if (!wait_for_state(RADIO_DISCONNECTED))
        return;
    dev.status.store_from(RADIO_DISCONNECTED, RADIO_CONNECTED);
    if (!wait_for_state(RADIO_UPDATE_ELRS_TX))
        return;
    seen = {dev.fw_path, dev.written_len.load(), dev.to_write_len.load()};
    if (outcome == RADIO_FW_ERROR) {
        dev.status.store_from(RADIO_UPDATE_ELRS_TX, RADIO_FW_ERROR);
        return;
    }
    dev.fw_index = 1;
    if (!wait_for_estimate(3))
        return;
    dev.written_len = 400;
    dev.fw_index = 2;
    dev.status.store_from(RADIO_UPDATE_ELRS_TX, RADIO_UPDATE_ELRS_BACKPACK);
    if (!wait_for_estimate(403))
        return;
    dev.written_len = 800;
    dev.fw_index = 3;
    dev.status.store_from(RADIO_UPDATE_ELRS_BACKPACK, RADIO_UPDATE_STM32);
    if (!wait_for_estimate(806))
        return;
    dev.status.store_from(RADIO_UPDATE_STM32, outcome);
}

using RadioRunThreaded = e2e_test;

}  // namespace

TEST_F(RadioRunThreaded, LocalRunsEndWithEachOutcomesText)
{
    start(false);
    gui()._tabCtrl->setCurrentIndex(TAB_RADIO);
    // The played worker never unpacks it; the check at Flash wants a whole radio archive.
    write_zip("radio.zip", radio_archive(image_pattern(100, 1)));
    const std::string archive = (std::filesystem::current_path() / "radio.zip").generic_string();
    struct {
        int outcome;
        QString text;
        QColor colour;
        double bar;
    } cases[] = {
        {RADIO_UPDATE_DONE, "Firmware updated, repower Radio now", green, 100},
        {RADIO_UPDATE_ELRS_FAILED, "Update ELRS failed, repower and try again.", red, 0},
        {RADIO_UPDATE_STM32_FAILED, "Update firmware failed, repower and try again.", red, 0},
        {RADIO_FW_ERROR, "Firmware update failed, Firmware error.", red, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        hand_over seen;
        std::thread worker(play_radio_run, c.outcome, std::ref(seen));
        choose_local_file(archive);
        click_flash();
        EXPECT_EQ(status_text(), "Connecting Radio ...");
        const bool ended = wait_for_text(c.text);
        if (!ended)
            my_ch341->status.store(STATUS_EXIT);  // lets the played worker go
        worker.join();
        ASSERT_TRUE(ended);
        EXPECT_EQ(seen.fw_path, archive);
        EXPECT_EQ(seen.written, 0);
        EXPECT_EQ(seen.total, 1000);
        EXPECT_EQ(status_colour(), c.colour);
        EXPECT_EQ(progress(), c.bar);
        EXPECT_EQ(my_ch341->status.load(), IDLE);
        EXPECT_TRUE(gui()._tabCtrl->tabBar()->isEnabled());
        const auto face = flash_button();
        EXPECT_EQ(face.text, "Flash Radio");
        EXPECT_TRUE(face.enabled);
        EXPECT_EQ(face.colour, green);
    }
}

namespace {
// The device worker's own radio run, on a simulated radio on pseudo-terminals.
class RadioSimRunThreaded : public e2e_test {
protected:
    RadioSimRunThreaded()
    {
        // As a real radio would, the simulated one answers what it was sent during each pause.
        clock.on_sleep = [this](clock_source::duration) { radio.settle(); };
        my_radio = std::make_unique<radio_class>(std::make_shared<sim::radio_ports>(radio));
        set_esp_api_timeouts(&patient_esp);
    }
    ~RadioSimRunThreaded() override
    {
        stop_threads();  // before the radio goes
        my_radio.reset();
        set_esp_api_timeouts(nullptr);
    }
    sim::radio radio;
    const esp_timeouts patient_esp = sim::patient_timeouts();
};
}  // namespace

TEST_F(RadioSimRunThreaded, LocalRunFlashesTheThreeProcessorsAndAsksForARepower)
{
    const auto stm32 = image_pattern(2500, 77);
    write_zip("radio.zip", radio_archive(stm32));

    start();
    gui()._tabCtrl->setCurrentIndex(TAB_RADIO);
    choose_local_file((std::filesystem::current_path() / "radio.zip").generic_string());
    EXPECT_EQ(gui()._statusbar_frame->details_text().toStdString(), "") << "all nine images: nothing to tell";
    click_flash();
    ASSERT_TRUE(wait_for_text("Firmware updated, repower Radio now"));
    EXPECT_EQ(status_colour(), green);
    EXPECT_EQ(progress(), 100);
    EXPECT_EQ(my_ch341->status.load(), IDLE);
    EXPECT_EQ(flash_button().text, "Flash Radio");
    EXPECT_TRUE(flash_button().enabled);
    ASSERT_TRUE(radio.stm32_image_complete());
    const auto received = radio.stm32_image();
    ASSERT_GE(received.size(), stm32.size());
    EXPECT_TRUE(std::equal(stm32.begin(), stm32.end(), received.begin()));
}

TEST_F(RadioSimRunThreaded, ArchiveWithItsImagesUnderATopFolderIsRefusedWhenChosenWithItsReason)
{
    // A complete set from an earlier run in the resource folder: it must not be flashed.
    auto items = radio_archive(image_pattern(2500, 77));
    write_zip("old.zip", items);
    ASSERT_TRUE(extract_zip("old.zip", "resource", radio_archive_limits));
    for (auto& item : items)
        item.name = "radio_v3/" + item.name;
    write_zip("radio.zip", items);

    start();
    gui()._tabCtrl->setCurrentIndex(TAB_RADIO);
    testing::internal::CaptureStdout();
    choose_local_file((std::filesystem::current_path() / "radio.zip").generic_string());
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status_text(), "Firmware update failed, Firmware error.");
    EXPECT_EQ(status_colour(), red);
    EXPECT_FALSE(flash_button().enabled) << "another file first";
    const std::string reason = gui()._statusbar_frame->label->toolTip().toStdString();
    EXPECT_EQ(gui()._statusbar_frame->details_text().toStdString(), reason) << "the reason in sight";
    EXPECT_NE(reason.find("holds none of the radio's images at its root"), std::string::npos) << reason;
    EXPECT_NE(printed.find("Firmware update failed, Firmware error. " + reason), std::string::npos) << printed;
    for (const auto& command : radio.commands())
        EXPECT_EQ(command, "ATPING") << "only the presence probe reached the radio";
    EXPECT_FALSE(radio.stm32_image_complete());
}

TEST_F(RadioSimRunThreaded, ArchiveWithSomeImagesSaysHowManyComeFromAnEarlierOneBeforeTheRun)
{
    // An earlier archive left all nine images; the new one brings only the STM32's.
    write_zip("old.zip", radio_archive(image_pattern(2500, 11)));
    ASSERT_TRUE(extract_zip("old.zip", "resource", radio_archive_limits));
    const auto stm32 = image_pattern(2500, 77);
    write_zip("radio.zip", {{"tavrix_radio_stm32.bin", bytes_of(stm32)}});
    const std::string notice =
        "This archive brings 1 of the radio's 9 images; the other 8 come from an earlier archive (the copies in "
        "the resource folder).";

    start();
    gui()._tabCtrl->setCurrentIndex(TAB_RADIO);
    choose_local_file((std::filesystem::current_path() / "radio.zip").generic_string());
    EXPECT_EQ(gui()._statusbar_frame->details_text().toStdString(), notice) << "said when chosen";
    EXPECT_TRUE(flash_button().enabled) << "a notice, not a refusal";
    click_flash();
    ASSERT_TRUE(wait_for_text("Firmware updated, repower Radio now"));
    EXPECT_EQ(gui()._statusbar_frame->details_text().toStdString(), notice) << "still in sight after the run";
    ASSERT_TRUE(radio.stm32_image_complete());
    const auto received = radio.stm32_image();
    ASSERT_GE(received.size(), stm32.size());
    EXPECT_TRUE(std::equal(stm32.begin(), stm32.end(), received.begin())) << "the new archive's STM32 image";
}
