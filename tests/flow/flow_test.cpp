// The flow of flash runs, seen through a face that records every call: the test plays both
// workers by storing their answers in the real status words, and checks what the flow asks the
// face to show and which request it stores next.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ch341.h"
#include "clock.h"
#include "download.h"
#include "firmware_cache.h"
#include "global_var.h"
#include "offer.h"
#include "parse_file.h"
#include "program_radio.h"
#include "sha256.h"
#include "supervisor.h"
#include "texts.h"
#include "../support/scratch_dir.h"
#include "../support/zip_writer.h"
#include "recording_face.h"

namespace {

// Fixture for the flow tests. The supervisor `flow` reads and writes the global bridge, download
// worker and catalogue objects that this constructor makes. Each test plays the workers by storing
// their states and then calling supervise. The face records every call as a line of text, so each
// expectation is a list of those lines.
class Flow : public ::testing::Test {
protected:
    // The constructor body runs after every member is built, so the scratch directory already
    // exists when the relative resource folder and the globals are made.
    Flow()
    {
        // Downloads are saved under resource/ (see the FirmwareSavePath cases), and the catalogue
        // step reads its files from there.
        std::filesystem::create_directory("resource");
        // A bridge with no place. The supervisor built from the face alone works on this global
        // bridge, and its downloads go to the plain resource/FW.
        my_ch341 = std::make_unique<ch341_class>(nullptr);
        my_download = std::make_unique<download>();
        my_parse = std::make_unique<parse>();
        // Target alpha has ID 7 and one listed version, v1.2. Both choices below name alpha, which
        // is why later lines expect ID 7, "alpha (ID 0x07)" and v1.2 in the record.
        vtx_target alpha{7, {}};
        alpha.versions["v1.2"] = "https://example.test/alpha-1.2.zip";
        my_parse->vtx_info["alpha"] = alpha;
    }
    // Resetting the globals lets the next test build fresh ones. The members (flow, face, clock
    // and scratch directory) are destroyed after this body, in reverse order of declaration.
    ~Flow() override
    {
        my_ch341.reset();
        my_download.reset();
        my_parse.reset();
    }

    // The ofstream is a temporary, so it is flushed and closed at the end of the statement, before
    // the name is returned. A size of 0 gives an empty file, which the flow refuses for a VTX.
    static std::string file_of(const std::string& name, size_t size)
    {
        std::ofstream(name, std::ios::binary) << std::string(size, '\x5a');
        return name;
    }
    // A local image for target alpha, with other_target left as constructed. With that default, a
    // VTX holding another target is asked about (see the target tests).
    static flow::choice local(const std::string& path)
    {
        flow::choice c;
        c.local = true;
        c.local_path = path;
        c.vtx_target = "alpha";
        return c;
    }
    // An online run: the download worker is asked for this address and version, and v1.2 is
    // alpha's catalogued version.
    static flow::choice online()
    {
        flow::choice c;
        c.url = "https://example.test/fw.bin";
        c.version = "v1.2";
        c.vtx_target = "alpha";
        return c;
    }
    // One supervisor pass after the worker stored `state`.
    events answer(int state)
    {
        // Only the bridge's status word is set here; anything else the pass reads (lengths,
        // reasons, the download's status) is set by the test beforehand. take() returns the calls
        // made since the last take and empties the list, so each answer shows only this pass.
        my_ch341->status.store(state);
        flow.supervise();
        return face.take();
    }

    // Declaration order matters: flow is constructed last from face, which is declared before it
    // and so outlives it.
    scratch_dir dir_{"tavrix_flow"};
    // The clock stands still unless a test advances it, which is why units report "0 s" until
    // clock_->advance is called.
    scoped_virtual_clock clock_;
    recording_face face;
    flow::supervisor flow{face};
};

}  // namespace

// Each bridge's download has a file of its own, named safely whatever the place given.
TEST(FirmwareSavePath, EachPlaceHasItsOwnFileInTheResourceFolder)
{
    // Each place maps to a file. An empty place gives plain resource/FW. Any other place follows
    // "FW-", with dots, dashes and digits kept, and '/', '\\', ':' and space each turned into '_'.
    // For "../../etc/x y" that gives ".._.._etc_x_y", so no separator reaches the path.
    const struct {
        const char* place;
        const char* path;
    } cases[] = {
        {"", "resource/FW"},
        {"1-1.4", "resource/FW-1-1.4"},
        {"0", "resource/FW-0"},
        {"../../etc/x y", "resource/FW-.._.._etc_x_y"},
        {"C:\\a", "resource/FW-C__a"},
    };
    // The place is streamed into the failure message, so a failing case names itself.
    for (const auto& c : cases)
        EXPECT_EQ(flow::firmware_save_path(c.place), c.path) << c.place;
}

// A bench: two bridges' flows share the one download worker. Each takes only the answer to its
// own request (the other waits until the worker is free, then asks for its own, which saved
// firmware then serves), and one bridge's Cancel leaves the other's download going.
TEST_F(Flow, TwoBridgesShareTheDownloadWorkerEachTakingOnlyItsOwnAnswer)
{
    // A second bridge at place 1-1.2, with its own face and supervisor. Only the download worker
    // is shared with the fixture's flow.
    ch341_class second_bridge(nullptr, "1-1.2");
    recording_face second_face;
    flow::supervisor second(second_face, &second_bridge);
    ASSERT_TRUE(flow.start(online()));
    ASSERT_TRUE(second.start(online()));

    // VTX_CONNECTED on an online run makes the first flow store DOWNLOAD_VTX_FW in the shared
    // worker's status.
    answer(VTX_CONNECTED);
    EXPECT_EQ(my_download->status.load(), DOWNLOAD_VTX_FW) << "the first bridge's VTX asked for the release";
    second_bridge.status.store(VTX_CONNECTED);
    // The worker's status is not IDLE, so the second flow stores no request and leaves its bridge
    // at VTX_CONNECTED, to try again on a later pass.
    second.supervise();
    EXPECT_EQ(second_bridge.status.load(), VTX_CONNECTED) << "the second waits while the worker is busy";

    // The worker's answer: done, with the path it saved to. The second flow's pass must not take
    // it, since the request was not the second's.
    my_download->save_path = "resource/FW";
    my_download->status.store(DOWNLOAD_VTX_FW_DONE);
    second.supervise();
    EXPECT_EQ(my_download->status.load(), DOWNLOAD_VTX_FW_DONE) << "not the second's answer: left for the first";
    EXPECT_EQ(second_bridge.status.load(), VTX_CONNECTED);
    // The first flow's pass takes the answer, copies save_path into its bridge's fw_path and hands
    // the image over with VTX_UPDATE.
    answer(VTX_UPDATE);
    EXPECT_EQ(my_ch341->status.load(), VTX_UPDATE) << "the first took its answer and writes";
    EXPECT_EQ(my_ch341->fw_path, "resource/FW");

    // The worker is free again, so the second flow now stores its request; its bridge is held at
    // IDLE while it waits.
    second.supervise();
    EXPECT_EQ(my_download->status.load(), DOWNLOAD_VTX_FW) << "now the second asks for its own";
    EXPECT_EQ(second_bridge.status.load(), IDLE);
    my_ch341->status.store(VTX_UPDATE);  // nothing changed yet: the Cancel is taken
    // The cancelled run has no download pending, so the request the worker now holds, which is the
    // second's, is not cancelled.
    EXPECT_TRUE(flow.cancel());
    EXPECT_FALSE(my_download->request_cancelled()) << "the first's Cancel leaves the second's download";
    // save_path was set by the second flow's request, to the file named after its place.
    my_download->status.store(DOWNLOAD_VTX_FW_DONE);
    EXPECT_EQ(my_download->save_path, "resource/FW-1-1.2") << "each bridge's download in a file of its own";
    // The second flow takes its own answer and hands its image to its bridge.
    second.supervise();
    EXPECT_EQ(second_bridge.status.load(), VTX_UPDATE);
    EXPECT_EQ(second_bridge.fw_path, "resource/FW-1-1.2");
}

TEST_F(Flow, VtxRunShowsEachOutcomeAndWritesEveryNextVtxUntilCancelled)
{
    // 1000 bytes is accepted for a VTX; the refused sizes are tried in a later test.
    const std::string image = file_of("vtx.bin", 1000);
    // Start locks the controls, turns the control into a Cancel, stores VTX_DISCONNECTED so the
    // worker looks for a VTX, and resets progress.
    ASSERT_TRUE(flow.start(local(image)));
    EXPECT_EQ(face.take(), (events{"locked", "control cancel", "status neutral Connecting VTX ...", "progress 0"}));
    EXPECT_EQ(my_ch341->status.load(), VTX_DISCONNECTED);

    // A local image needs no download, so the first VTX found is handed the file path and alpha's
    // ID at once.
    EXPECT_EQ(answer(VTX_CONNECTED), (events{"status cleared", "control busy"}));
    EXPECT_EQ(my_ch341->status.load(), VTX_UPDATE);
    EXPECT_EQ(my_ch341->fw_path, image);
    EXPECT_EQ(my_ch341->target_id.load(), 7) << "the chosen target's ID from the catalogue";

    // Progress is written_len over to_write_len, in percent: 500 of 1000 gives 50.
    my_ch341->to_write_len = 1000;
    my_ch341->written_len = 500;
    EXPECT_EQ(answer(VTX_UPDATE), (events{"progress 50"}));

    // Written: the loop waits for the next VTX, which can be cancelled.
    EXPECT_EQ(answer(VTX_UPDATEDONE),
              (events{"progress 100", std::string("status ok ") + flow::texts::vtx_updated,
                      "unit 1 written (1 updated, 0 failed, 0 s)", "control cancel"}));
    // VTX_RECONNECT has the worker wait for the next VTX while the row stays open.
    EXPECT_EQ(my_ch341->status.load(), VTX_RECONNECT);
    // Left at 1000 to show that the next hand-over clears it.
    my_ch341->written_len = 1000;
    EXPECT_EQ(answer(VTX_RECONNECTDONE), (events{"control busy", "status cleared"}));
    EXPECT_EQ(my_ch341->status.load(), VTX_UPDATE) << "the same image and ID, no new download";
    EXPECT_EQ(my_ch341->written_len.load(), 0) << "the next VTX's progress starts from 0";

    // A failed write: its reason shows once, and the loop goes on.
    my_ch341->fail_reason = "Verify failed at 0x000100.";
    clock_->advance(std::chrono::seconds(12));
    // The failed unit adds to the row's counts (1 updated, 1 failed) and reports the 12 s the
    // clock advanced during it. The reason is appended after " | " to both the status and the unit
    // line.
    EXPECT_EQ(answer(VTX_UPDATE_FAILED),
              (events{"progress 0", std::string("status fail ") + flow::texts::vtx_update_failed + " | Verify failed at 0x000100.",
                      "unit 2 not written (1 updated, 1 failed, 12 s) | Verify failed at 0x000100.", "control cancel"}));
    EXPECT_EQ(my_ch341->status.load(), VTX_RECONNECT);

    // Cancel unlocks the controls, stores IDLE for the bridge and asks the download worker to
    // cancel, even though this local run made no request.
    flow.cancel();
    EXPECT_EQ(face.take(), (events{"unlocked", "control ready", "status cleared", "progress 0"}));
    EXPECT_EQ(my_ch341->status.load(), IDLE);
    EXPECT_TRUE(my_download->request_cancelled());
    flow.supervise();
    EXPECT_TRUE(face.take().empty()) << "nothing is left to act on";
}

// For each device, an online run whose download fails. The flow ends the run, clears the choice
// and returns both workers to where the row began. d indexes the per-device text tables.
TEST_F(Flow, FailedDownloadEndsTheRunWithTheDevicesTextAndReasonKeepingTheFlashControl)
{
    struct {
        device_kind device;
        int connected, request;
        bool local_name_too;
    } cases[] = {
        {device_kind::vtx, VTX_CONNECTED, DOWNLOAD_VTX_FW, false},
        {device_kind::monitor, MONITOR_CHECK_ALIVE, DOWNLOAD_MONITOR_FW, true},
        {device_kind::event_vrx, EVENT_VRX_CONNECTED, DOWNLOAD_EVENT_VRX_FW, true},
        {device_kind::radio, RADIO_CONNECTED, DOWNLOAD_RADIO_FW, true},
    };
    for (const auto& c : cases) {
        const int d = static_cast<int>(c.device);
        SCOPED_TRACE(flow::texts::device_words[d]);
        flow.enter(c.device);
        ASSERT_TRUE(flow.start(online()));
        face.take();
        // Set in every case; only the monitor's run needs one pass before its connected state is
        // answered, as the comment below says.
        my_ch341->monitor_connected = 1;
        if (c.device == device_kind::monitor)
            flow.supervise();  // the run looks for the monitor first
        // Connected with an online choice: there is no image yet, so the flow shows the download
        // status and stores the device's request.
        EXPECT_EQ(answer(c.connected), (events{"status neutral Downloading Firmware ..."}));
        EXPECT_EQ(my_download->status.load(), c.request);
        EXPECT_EQ(my_download->url, "https://example.test/fw.bin");
        EXPECT_EQ(my_download->version, "v1.2") << "saved firmware carries its version";
        // The fixture's bridge has no place, so the file takes the plain name.
        EXPECT_EQ(my_download->save_path, "resource/FW");

        my_download->fail_reason = "The server answered 404 for https://example.test/fw.bin.";
        // The worker's failing answer for this request, stored together with the reason the flow
        // then shows.
        my_download->status.store(c.request + 2);
        const std::string cleared = c.local_name_too ? "choice cleared with local name" : "choice cleared";
        // The bridge's status is passed back unchanged, so this pass reacts to the download's
        // answer alone. The control is relabelled rather than made ready. The monitor's bridge
        // returns to checking for a monitor instead of IDLE.
        EXPECT_EQ(answer(my_ch341->status.load()),
                  (events{"unlocked", "control relabelled", cleared, "progress 0",
                          std::string("status fail ") + flow::texts::network_error[d] +
                              " | The server answered 404 for https://example.test/fw.bin.",
                          "unit 1 not written (0 updated, 1 failed, 0 s) | The server answered 404 for "
                          "https://example.test/fw.bin."}));
        EXPECT_EQ(my_download->status.load(), IDLE);
        EXPECT_EQ(my_ch341->status.load(), c.device == device_kind::monitor ? MONITOR_CHECK_ALIVE : IDLE);
        EXPECT_EQ(flow.is_update_monitor, 0);
    }
}

TEST_F(Flow, RefusedLocalFileStartsNoRunAndOnTheVtxAsksForAnotherImage)
{
    // Empty and 65536-byte images are refused for the VTX. The others are refused for a file past
    // the Event VRX's limit and for a missing monitor file.
    const std::string empty = file_of("empty.bin", 0);
    const std::string huge = file_of("huge.bin", 65536);
    // Sparse: past the largest file an Event VRX takes, without taking the room.
    const std::string oversized = file_of("oversized.bin", 0);
    std::filesystem::resize_file(oversized, 10'000'001);
    struct {
        device_kind device;
        std::string path;
        events controls;  // before the failure
    } cases[] = {
        {device_kind::vtx, empty, {"control busy", "control relabelled", "choice cleared with local name"}},
        {device_kind::vtx, huge, {"control busy", "control relabelled", "choice cleared with local name"}},
        {device_kind::event_vrx, oversized, {}},
        {device_kind::monitor, "missing.bin", {}},
    };
    // Each case must fail before any run starts. The events are the VTX's extra control calls, if
    // any, then progress 0, then a failure status with a reason.
    for (const auto& c : cases) {
        const int d = static_cast<int>(c.device);
        SCOPED_TRACE(std::string(flow::texts::device_words[d]) + " " + c.path);
        flow.enter(c.device);
        const int before = my_ch341->status.load();
        EXPECT_FALSE(flow.start(local(c.path)));
        events seen = face.take();
        // Asserted first, so the indexing below stays inside seen.
        ASSERT_EQ(seen.size(), c.controls.size() + 2);
        EXPECT_EQ(events(seen.begin(), seen.begin() + static_cast<long>(c.controls.size())), c.controls);
        EXPECT_EQ(seen[c.controls.size()], "progress 0");
        // Only the prefix is compared, since the reason differs per file; the next check only
        // requires that some reason follows.
        const std::string failure = std::string("status fail ") + flow::texts::firmware_error[d] + " | ";
        EXPECT_EQ(seen.back().substr(0, failure.size()), failure) << seen.back();
        EXPECT_GT(seen.back().size(), failure.size()) << "the reason is given";
        // The status captured before start is unchanged: no state was stored for the worker.
        EXPECT_EQ(my_ch341->status.load(), before) << "no run started";
    }
}

TEST_F(Flow, CatalogueStepReportsWhichFilesFailedAndKeepsWhatWasRead)
{
    // The catalogue files come from the source tree's data folder, found through the environment
    // variable. Every file but radio_releases is copied, so exactly one is missing.
    const auto data = std::filesystem::path(std::getenv("TAVRIX_SOURCE_DIR")) / "data_folder";
    for (std::string file : {"vtx_common", "vtx_targets.png", "vtx_releases", "monitor_releases", "event_vrx_releases"})
        std::filesystem::copy_file(data / file, std::filesystem::path("resource") / file);
    // A fresh parse object, so the fixture's alpha entry is gone. FILE_PARSE in the download
    // status makes the next pass run the catalogue step.
    my_parse = std::make_unique<parse>();
    my_download->status.store(FILE_PARSE);
    flow.supervise();
    const events seen = face.take();
    // One line: the failure, the missing file, then the targets read from the remaining files.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0],
              "catalogue failed | Catalogue files that could not be fetched or read: resource/radio_releases. | "
              "tavrix_freestyle_v1 tavrix_freestyle_v2 tavrix_race tavrix_race_pro tavrix_long_range tavrix_nano");
    // The failure sets network_error, and the step stores IDLE so it does not run again. What was
    // read stays in my_parse.
    EXPECT_EQ(flow.network_error, 1);
    EXPECT_EQ(my_download->status.load(), IDLE) << "the step runs once";
    EXPECT_EQ(my_parse->vtx_target_strip.tiles, 6);
    EXPECT_EQ(my_parse->monitor_info.size(), 3u);

    // Every file there: read, and the online choice stays on.
    std::filesystem::copy_file(data / "radio_releases", "resource/radio_releases");
    my_parse = std::make_unique<parse>();
    flow::supervisor fresh(face);
    my_download->status.store(FILE_PARSE);
    fresh.supervise();
    // face.seen is read without take. It holds exactly this pass's line because the earlier take
    // emptied it. 17 characters is the length of "catalogue read | ".
    ASSERT_EQ(face.seen.size(), 1u);
    EXPECT_EQ(face.seen[0].substr(0, 17), "catalogue read | ");
    EXPECT_EQ(fresh.network_error, 0);
    face.take();

    // No file fetched at this start: each is read from its last good copy, and each is named.
    my_download->prefetch_failed = all_prefetched;
    my_parse = std::make_unique<parse>();
    flow::supervisor offline(face);
    my_download->status.store(FILE_PARSE);
    offline.supervise();
    ASSERT_EQ(face.seen.size(), 1u);
    EXPECT_EQ(face.seen[0].substr(0, face.seen[0].rfind(" | ")),
              "catalogue failed | Catalogue files that could not be fetched or read: resource/vtx_common, "
              "resource/vtx_targets.png, resource/vtx_releases, resource/monitor_releases, "
              "resource/event_vrx_releases, resource/radio_releases.");
    EXPECT_EQ(my_parse->vtx_info.size(), 6u) << "what was kept is used all the same";
}

TEST_F(Flow, StopDuringAWriteWaitsForItsOutcomeThenEndsBothWorkers)
{
    // A running change blocks both stop and cancel. The stop is remembered and carried out on the
    // pass after the worker stores its outcome and frees the change.
    flow.enter(device_kind::event_vrx);
    // A container: the first region's length in 8 digits, then both regions.
    std::ofstream("evrx.bin", std::ios::binary) << "00001000" << std::string(4096, '\x5a');
    ASSERT_TRUE(flow.start(local("evrx.bin")));
    answer(EVENT_VRX_CONNECTED);
    ASSERT_EQ(my_ch341->status.load(), EVENT_VRX_UPDATE);
    // CHANGE_RUNNING is what device_changing() reports. With it set, stop returns false and only
    // says that it will stop after the write.
    my_ch341->device_change.store(CHANGE_RUNNING);  // the worker has begun to erase
    EXPECT_TRUE(flow.device_changing());
    EXPECT_FALSE(flow.stop());
    EXPECT_EQ(face.take(), (events{std::string("status neutral ") + flow::texts::stop_after_write}));
    EXPECT_FALSE(flow.stop()) << "asked again: still waiting";
    EXPECT_TRUE(face.take().empty()) << "said once";
    EXPECT_FALSE(flow.cancel()) << "nor can the run be cancelled";
    EXPECT_TRUE(face.take().empty());
    // Neither worker was told anything while the flow waited.
    EXPECT_EQ(my_download->status.load(), IDLE);
    EXPECT_EQ(my_ch341->status.load(), EVENT_VRX_UPDATE);
    // The worker stores the outcome, then gives the change back.
    my_ch341->status.store(EVENT_VRX_UPDATEDONE);
    my_ch341->device_change.store(CHANGE_FREE);
    // This pass finishes the unit first (status, then unit line), then carries out the remembered
    // stop. The stop tells both workers to exit and holds the change.
    flow.supervise();
    const events seen = face.take();
    EXPECT_EQ(seen.back(), "stopped");
    EXPECT_EQ(seen[seen.size() - 3], std::string("status ok ") + flow::texts::updated) << "the outcome is shown first";
    EXPECT_EQ(seen[seen.size() - 2], "unit 1 written (1 updated, 0 failed, 0 s)");
    EXPECT_EQ(my_ch341->status.load(), STATUS_EXIT);
    EXPECT_EQ(my_download->status.load(), DOWNLOAD_EXIT);
    EXPECT_EQ(my_ch341->device_change.load(), CHANGE_HELD) << "no change may start after the stop";
}

// An Event VRX written blind (its chips do not answer reads) ended its write, but nothing proves
// it holds the firmware: never the green success, and its unit counts as not written.
TEST_F(Flow, AnEventVrxWrittenWithoutReadBackIsNotASuccess)
{
    // Two outcomes from the same UPDATEDONE state. With FAILURE_NONE the unit is written. With
    // FAILURE_UNVERIFIED the worker's reason is shown as a failure and the unit counts as failed.
    const std::string why = "Its flash chips do not answer reads.";
    struct {
        int fail_kind;
        events shown;
        bool written;
    } cases[] = {
        {FAILURE_NONE, {std::string("status ok ") + flow::texts::updated, "unit 1 written (1 updated, 0 failed, 0 s)"}, true},
        {FAILURE_UNVERIFIED,
         {std::string("status fail Firmware written, but not verified. | ") + why,
          "unit 1 not written (0 updated, 1 failed, 0 s) | " + why},
         false},
    };
    // Each start begins a new row, so both cases report unit 1, with counts starting from zero.
    flow.enter(device_kind::event_vrx);
    std::ofstream("evrx.bin", std::ios::binary) << "00001000" << std::string(4096, '\x5a');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fail_kind);
        ASSERT_TRUE(flow.start(local("evrx.bin")));
        answer(EVENT_VRX_CONNECTED);
        ASSERT_EQ(my_ch341->status.load(), EVENT_VRX_UPDATE);
        // Both outcomes changed the device, so units[0].changed is true either way.
        my_ch341->unit_changed = true;
        my_ch341->fail_reason = c.fail_kind == FAILURE_NONE ? "" : why;
        my_ch341->fail_kind = c.fail_kind;
        // The hand-over's events and any earlier unit are cleared, so only this outcome's are
        // compared.
        face.take();
        face.units.clear();
        const events seen = answer(EVENT_VRX_UPDATEDONE);
        ASSERT_GE(seen.size(), 2u);
        EXPECT_EQ(events(seen.end() - 2, seen.end()), c.shown);
        ASSERT_EQ(face.units.size(), 1u);
        EXPECT_EQ(face.units[0].kind, c.written ? flow::outcome_kind::written : flow::outcome_kind::unverified);
        EXPECT_EQ(face.units[0].written, c.written);
        EXPECT_TRUE(face.units[0].changed);
    }
}

// The worker stores a unit's outcome and gives the change back; the flow takes the outcome on its
// next pass, up to 100 ms later. A stop in between finds the outcome, not a unit to cut short.
TEST_F(Flow, StopRightAfterTheWorkerStoredAnOutcomeTakesItAsTheUnits)
{
    // Each case stores the outcome and stops without a pass in between. The stop must record that
    // outcome's kind rather than close the unit. fail_kind is FAILURE_DEVICE in every case, yet
    // the recorded kind follows the stored state.
    struct {
        device_kind device;
        int connected, outcome;
        flow::outcome_kind kind;
    } cases[] = {
        {device_kind::vtx, VTX_CONNECTED, VTX_UPDATEDONE, flow::outcome_kind::written},
        {device_kind::vtx, VTX_CONNECTED, VTX_UPDATE_FAILED, flow::outcome_kind::write_failed},
        {device_kind::event_vrx, EVENT_VRX_CONNECTED, EVENT_VRX_UPDATEDONE, flow::outcome_kind::written},
        {device_kind::radio, RADIO_CONNECTED, RADIO_UPDATE_DONE, flow::outcome_kind::written},
    };
    std::ofstream("evrx.bin", std::ios::binary) << "00001000" << std::string(4096, '\x5a');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outcome);
        // The previous case's stop left CHANGE_HELD; it is put back to CHANGE_FREE before the next
        // run.
        my_ch341->device_change.store(CHANGE_FREE);
        // A fresh supervisor for each case, since the previous one was stopped.
        flow::supervisor fresh(face);
        fresh.enter(c.device);
        // The radio may refuse evrx.bin as a local image, so the || accepts either result; the
        // radio is then started online below.
        ASSERT_TRUE(fresh.start(local(c.device == device_kind::vtx ? file_of("vtx.bin", 1000) : "evrx.bin")) ||
                    c.device == device_kind::radio);
        if (c.device == device_kind::radio) {
            ASSERT_TRUE(fresh.start(online()));
        }
        my_ch341->status.store(c.connected);
        fresh.supervise();
        my_ch341->fail_kind = FAILURE_DEVICE;
        my_ch341->unit_changed = true;
        my_ch341->status.store(c.outcome);  // stored, the change given back, not yet taken
        face.take();
        face.units.clear();
        EXPECT_TRUE(fresh.stop());
        ASSERT_EQ(face.units.size(), 1u);
        EXPECT_EQ(face.units[0].kind, c.kind);
        EXPECT_TRUE(face.units[0].changed);
        EXPECT_EQ(my_ch341->status.load(), STATUS_EXIT);
        // The stop stored DOWNLOAD_EXIT in the shared worker's status, as in the stop test above;
        // IDLE is put back before the next case.
        my_download->status.store(IDLE);
    }
}

// Handed over but not begun: nothing is being changed, so a stop or a Cancel ends the run at
// once, and the worker can no longer begin (it finds the change held, or IDLE stored).
TEST_F(Flow, StopOrCancelBeforeTheChangeBeganEndsAtOnce)
{
    // After the hand-over nothing has begun, so Cancel ends the unit at once as cancelled and
    // unchanged. It also frees the change, because IDLE is what the worker will find.
    ASSERT_TRUE(flow.start(local(file_of("vtx.bin", 1000))));
    answer(VTX_CONNECTED);
    ASSERT_EQ(my_ch341->status.load(), VTX_UPDATE);
    EXPECT_TRUE(flow.cancel());
    EXPECT_EQ(my_ch341->status.load(), IDLE);
    EXPECT_EQ(my_ch341->device_change.load(), CHANGE_FREE) << "let go once IDLE is stored";
    ASSERT_EQ(face.units.size(), 1u);
    EXPECT_EQ(face.units[0].kind, flow::outcome_kind::cancelled);
    EXPECT_FALSE(face.units[0].changed);

    // vtx.bin from above is reused. face.units is not cleared, so the stop's unit is the second
    // entry.
    ASSERT_TRUE(flow.start(local("vtx.bin")));
    answer(VTX_CONNECTED);
    // A stop before the change began ends the run without waiting. It stores STATUS_EXIT, holds
    // the change and records the unit as closed.
    EXPECT_TRUE(flow.stop());
    EXPECT_EQ(my_ch341->status.load(), STATUS_EXIT);
    EXPECT_EQ(my_ch341->device_change.load(), CHANGE_HELD);
    ASSERT_EQ(face.units.size(), 2u);
    EXPECT_EQ(face.units[1].kind, flow::outcome_kind::closed);
}

// What the online choice offers: the catalogue while it was read whole; after a network error
// only the saved versions, marked, with the saved file's address and digest (the VTX's of the
// selected target), and nothing where nothing was saved.
TEST_F(Flow, OfflineTheOnlineChoiceOffersOnlySavedVersionsMarkedAsSaved)
{
    // Each call of the cache's clock returns one hour later than the last, so every kept file gets
    // a distinct, later time.
    int ticks = 0;
    my_download->cache = std::make_unique<firmware_cache>(
        "saved", firmware_cache::default_max_bytes,
        [&ticks] { return std::chrono::system_clock::time_point{} + std::chrono::hours(++ticks); });
    // Writes 100 bytes of the seed's value and keeps them with this device, version and address,
    // then returns their digest. Different seeds give different contents and so different digests.
    const auto save = [](const char* device, const std::string& version, const std::string& url, unsigned seed) {
        write_file("download", std::string(100, static_cast<char>(seed)));
        saved_firmware about{device, version, url, file_sha256("download").value(), {}, 0, {}, {}};
        EXPECT_TRUE(my_download->cache->keep("download", about));
        return about.sha256;
    };
    // The catalogue lists alpha v1.3 with notes and a digest, beta with ID 8 and no versions, and
    // one monitor version. Alpha v1.1 and beta v1.0 are saved without being listed. Nothing is
    // saved for the monitor.
    release_asset listed("https://example.test/v1.3/alpha.zip");
    listed.sha256 = std::string(64, 'a');
    listed.notes = "Notes 1.3";
    my_parse->vtx_info["alpha"].versions["v1.3"] = listed;
    my_parse->vtx_info["beta"] = vtx_target{8, {}};
    my_parse->monitor_info["v2.0"] = "https://example.test/monitor-2.0.bin";
    const std::string alpha_13 = save("vtx", "v1.3", "https://example.test/v1.3/alpha.zip", 1);
    const std::string alpha_11 = save("vtx", "v1.1", "https://example.test/v1.1/alpha.zip", 2);
    save("vtx", "v1.0", "https://example.test/v1.0/beta.zip", 3);
    const auto summary = [](const flow::online_offer& o) {
        std::vector<std::string> lines{o.available ? "available" : "not available"};
        for (const auto& r : o.releases)
            lines.push_back(r.version + " | " + r.label + " | " + r.url + " | " + r.notes + (r.saved ? " | saved" : ""));
        return lines;
    };

    // Online: the catalogue's versions of alpha, v1.2 before v1.3, with plain labels and no saved
    // mark, even though v1.3 is saved.
    EXPECT_EQ(summary(flow::offer_online(device_kind::vtx, "alpha", false)),
              (std::vector<std::string>{"available", "v1.2 | v1.2 | https://example.test/alpha-1.2.zip | ",
                                        "v1.3 | v1.3 | https://example.test/v1.3/alpha.zip | Notes 1.3"}));
    // Offline: only alpha's saved versions, so v1.2 is dropped. v1.3 keeps its listing's notes;
    // v1.1 has none.
    const auto offline = flow::offer_online(device_kind::vtx, "alpha", true);
    EXPECT_EQ(summary(offline),
              (std::vector<std::string>{"available",
                                        "v1.3 | v1.3 (saved) | https://example.test/v1.3/alpha.zip | Notes 1.3 | saved",
                                        "v1.1 | v1.1 (saved) | https://example.test/v1.1/alpha.zip |  | saved"}))
        << "in the kept listing's order, then what it lacks; notes from the kept listing";
    ASSERT_EQ(offline.releases.size(), 2u);
    // The digest offered is the saved file's, not the listing's string of 'a's.
    EXPECT_EQ(offline.releases[0].sha256, alpha_13);
    EXPECT_EQ(offline.releases[1].sha256, alpha_11);
    // Beta lists no versions, yet its saved one is offered.
    EXPECT_EQ(summary(flow::offer_online(device_kind::vtx, "beta", true)),
              (std::vector<std::string>{"available", "v1.0 | v1.0 (saved) | https://example.test/v1.0/beta.zip |  | saved"}));
    // No target, no ID to write; a tab with nothing saved stays closed even with a listing kept.
    EXPECT_EQ(summary(flow::offer_online(device_kind::vtx, "", true)), (std::vector<std::string>{"not available"}));
    EXPECT_EQ(summary(flow::offer_online(device_kind::monitor, "", true)), (std::vector<std::string>{"not available"}));
    EXPECT_TRUE(flow::offer_online(device_kind::monitor, "", false).available);

    // Three saved VTX versions across alpha and beta; the monitor, Event VRX and radio have none.
    EXPECT_EQ(flow::saved_version_count(device_kind::vtx), 3) << "every target's versions";
    for (const auto d : {device_kind::monitor, device_kind::event_vrx, device_kind::radio})
        EXPECT_EQ(flow::saved_version_count(d), 0);
    // With no cache, the count is 0 and nothing is offered offline.
    my_download->cache.reset();
    EXPECT_EQ(flow::saved_version_count(device_kind::vtx), 0) << "without saved firmware, nothing";
    EXPECT_FALSE(flow::offer_online(device_kind::vtx, "alpha", true).available);
}

TEST_F(Flow, VtxHoldingAnotherTargetIsAskedAboutOnceAndTheAnswerGoesToTheWorker)
{
    // Beta with ID 0x17 lets a found 0x17 be named by its target. 0x33 matches no target and is
    // named by its ID alone.
    my_parse->vtx_info["beta"] = vtx_target{0x17, {}};
    const std::string image = file_of("vtx.bin", 1000);
    struct {
        const char* name;
        int found;
        std::string found_words;  // as the question names it
        int answer;               // -1: none, the VTX is removed while asked
    } cases[] = {
        {"yes", 0x17, "beta (ID 0x17)", TARGET_WRITE},
        {"no", 0x17, "beta (ID 0x17)", TARGET_SKIP},
        {"unknown ID, removed", 0x33, "0x33 (ID 0x33)", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(flow.start(local(image)));
        // Without a policy given in advance, the hand-over stores TARGET_ASK, so the worker stops
        // at a mismatch.
        answer(VTX_CONNECTED);
        ASSERT_EQ(my_ch341->target_answer.load(), TARGET_ASK);
        my_ch341->found_target_id = c.found;
        const std::string question =
            "asked This VTX holds " + c.found_words + ". You chose alpha (ID 0x07). Flash it anyway?";
        // Nothing is erased while asked: the bar starts afresh and the run can be cancelled.
        EXPECT_EQ(answer(VTX_TARGET_MISMATCH), (events{"progress 0", "control cancel", question}));
        EXPECT_TRUE(answer(VTX_TARGET_MISMATCH).empty()) << "asked once";
        if (c.answer >= 0) {
            // answer_target(true) stores TARGET_WRITE and false stores TARGET_SKIP in the bridge.
            // Only a yes turns the control busy.
            flow.answer_target(c.answer == TARGET_WRITE);
            EXPECT_EQ(my_ch341->target_answer.load(), c.answer);
            // A yes writes the VTX from the question's state: no Cancel from then on, and its
            // progress shows.
            EXPECT_EQ(face.take(), c.answer == TARGET_WRITE ? events{"control busy"} : events{});
            // 300 of 1000 written. A yes with the change running shows 30 percent; a no shows
            // nothing.
            my_ch341->to_write_len = 1000;
            my_ch341->written_len = 300;
            if (c.answer == TARGET_WRITE)
                my_ch341->device_change.store(CHANGE_RUNNING);
            EXPECT_EQ(answer(VTX_TARGET_MISMATCH), c.answer == TARGET_WRITE ? events{"progress 30"} : events{})
                << "answered: neither asked again nor withdrawn";
            // Reset so the next state starts with the change free and the count at zero.
            my_ch341->device_change.store(CHANGE_FREE);
            my_ch341->written_len = 0;
        }
        if (c.answer == TARGET_WRITE) {
            EXPECT_EQ(answer(VTX_UPDATE), (events{"progress 0"}));
            // Index 2 is the unit line: progress 100 and the ok status come before it.
            EXPECT_EQ(answer(VTX_UPDATEDONE)[2], "unit 1 written (1 updated, 0 failed, 0 s)");
        } else {
            my_ch341->fail_reason = "why";
            // With no answer, the VTX was removed, so the open question is withdrawn before the
            // outcome is shown.
            events seen = answer(VTX_NOT_WRITTEN);
            if (c.answer < 0) {
                ASSERT_FALSE(seen.empty());
                EXPECT_EQ(seen.front(), "question withdrawn");
                seen.erase(seen.begin());
            }
            EXPECT_EQ(seen, (events{"progress 0", std::string("status neutral ") + flow::texts::vtx_not_written + " | why",
                                    "unit 1 not written (0 updated, 1 failed, 0 s) | why", "control cancel"}));
            EXPECT_EQ(my_ch341->status.load(), VTX_RECONNECT) << "the row waits for the next VTX";
            // No question is open after VTX_NOT_WRITTEN, so this answer stores nothing.
            flow.answer_target(true);
            EXPECT_NE(my_ch341->target_answer.load(), TARGET_WRITE) << "an answer to no open question is dropped";
            // The next VTX is asked afresh.
            answer(VTX_RECONNECTDONE);
            // Each reconnect puts TARGET_ASK back, so the next VTX is asked the same question
            // again.
            EXPECT_EQ(my_ch341->target_answer.load(), TARGET_ASK);
            EXPECT_EQ(answer(VTX_TARGET_MISMATCH), (events{"progress 0", "control cancel", question}));
        }
        // Cancel ends the row, so the next case starts a new run.
        flow.cancel();
        face.take();
    }
}

TEST_F(Flow, CancelWhileAskedWithdrawsTheQuestionAndEndsTheUnitUnwritten)
{
    // Cancel while the question is open. The question is withdrawn first, then the unit is counted
    // failed, with no reason appended.
    ASSERT_TRUE(flow.start(local(file_of("vtx.bin", 1000))));
    answer(VTX_CONNECTED);
    my_ch341->found_target_id = 0x17;
    answer(VTX_TARGET_MISMATCH);
    flow.cancel();
    const events seen = face.take();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0], "question withdrawn");
    EXPECT_EQ(seen[1], "unit 1 not written (0 updated, 1 failed, 0 s)");
    flow.answer_target(true);
    // The answer after the cancel finds no question and leaves TARGET_ASK in place.
    EXPECT_EQ(my_ch341->target_answer.load(), TARGET_ASK) << "a late answer writes nothing";
}

TEST_F(Flow, AnswerGivenInAdvanceIsSetForEveryVtxOfTheRow)
{
    // A policy given with the choice is stored at the hand-over and again after each reconnect, so
    // no VTX of the row is asked.
    for (auto policy : {flow::target_policy::write, flow::target_policy::skip}) {
        flow::choice c = local(file_of("vtx.bin", 1000));
        c.other_target = policy;
        const int expected = policy == flow::target_policy::write ? TARGET_WRITE : TARGET_SKIP;
        ASSERT_TRUE(flow.start(c));
        answer(VTX_CONNECTED);
        EXPECT_EQ(my_ch341->target_answer.load(), expected);
        answer(VTX_UPDATEDONE);
        answer(VTX_RECONNECTDONE);
        EXPECT_EQ(my_ch341->target_answer.load(), expected);
        flow.cancel();
    }
}

TEST_F(Flow, EachUnitOfARowGetsItsRecordLineAndTheRowEndsWithItsCounts)
{
    // The record gets a header and then one line per unit as each unit ends. flush is called
    // before the file is read back.
    production_record record(std::filesystem::current_path() / "record.csv");
    flow.record_to(&record);
    flow::choice c = online();
    ASSERT_TRUE(flow.start(c));
    answer(VTX_CONNECTED);
    my_download->status.store(DOWNLOAD_VTX_FW_DONE);
    // The first pass asked for the release. Now that the download is done, the same VTX_CONNECTED
    // state hands the image over.
    answer(VTX_CONNECTED);  // the download's answer hands the image over
    answer(VTX_UPDATEDONE);
    answer(VTX_RECONNECTDONE);
    my_ch341->fail_reason = "Verify failed at 0x000100.";
    answer(VTX_UPDATE_FAILED);
    answer(VTX_RECONNECTDONE);
    // The third unit takes 2.5 s on the virtual clock, recorded as 2.5; the others take none,
    // shown as 0.0.
    clock_->advance(std::chrono::milliseconds(2500));
    answer(VTX_UPDATEDONE);
    // The fourth VTX has been handed its image when the cancel comes, so its line reads cancelled.
    answer(VTX_RECONNECTDONE);  // a fourth VTX found, then the row is cancelled
    flow.cancel();
    record.flush();

    std::ifstream in("record.csv", std::ios::binary);  // its lines end in CR LF on every system
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line.substr(line.find(',') + 1));  // past the time
    ASSERT_EQ(lines.size(), 5u) << "a header, then one line a unit";
    // Fields after the time: device, target, ID in hex, version, address, two empty fields,
    // outcome, reason, seconds and unit number. Then come an empty last field and the CR that
    // getline leaves.
    EXPECT_EQ(lines[1], "VTX,alpha,0x07,v1.2,https://example.test/fw.bin,,,updated,,0.0,1,\r");
    EXPECT_EQ(lines[2], "VTX,alpha,0x07,v1.2,https://example.test/fw.bin,,,failed,Verify failed at 0x000100.,0.0,2,\r");
    EXPECT_EQ(lines[3], "VTX,alpha,0x07,v1.2,https://example.test/fw.bin,,,updated,,2.5,3,\r");
    EXPECT_EQ(lines[4], "VTX,alpha,0x07,v1.2,https://example.test/fw.bin,,,cancelled,,0.0,4,\r");
    // One VTX takes the singular, two take the plural.
    EXPECT_EQ(flow::texts::row_summary(2, 2), "2 VTXs updated, 2 failed");
    EXPECT_EQ(flow::texts::row_summary(1, 0), "1 VTX updated, 0 failed");
}

TEST_F(Flow, ProgressNamesTheStageTheWorkerIsIn)
{
    // Each case sets a stage and a state, then checks the words given by the face's last progress.
    // Each of the radio's three updates has a part name, and the stage follows after a colon. With
    // no stage the part stands alone, and an outcome state gives nothing.
    struct {
        device_kind device;
        int state, stage;
        const char* words;
    } cases[] = {
        {device_kind::vtx, VTX_UPDATE, STAGE_NONE, ""},
        {device_kind::vtx, VTX_UPDATE, STAGE_ERASING, "Erasing"},
        {device_kind::vtx, VTX_UPDATE, STAGE_WRITING, "Writing"},
        {device_kind::monitor, MONITOR_UPDATE, STAGE_VERIFYING, "Verifying"},
        {device_kind::event_vrx, EVENT_VRX_UPDATE, STAGE_ERASING_LONG, "Erasing (this takes about a minute)"},
        {device_kind::radio, RADIO_UPDATE_ELRS_TX, STAGE_CONNECTING, "ELRS transmitter (1 of 3): Connecting"},
        {device_kind::radio, RADIO_UPDATE_ELRS_BACKPACK, STAGE_ERASING, "ELRS backpack (2 of 3): Erasing"},
        {device_kind::radio, RADIO_UPDATE_STM32, STAGE_NONE, "STM32 (3 of 3)"},
        {device_kind::radio, RADIO_UPDATE_STM32, STAGE_WRITING, "STM32 (3 of 3): Writing"},
        {device_kind::event_vrx, EVENT_VRX_UPDATEDONE, STAGE_VERIFYING, ""},  // the outcome has no stage
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words);
        flow.enter(c.device);
        flow.is_update_monitor = c.device == device_kind::monitor ? 1 : 0;
        // The radio's stage is its own; a bridge's is the bridge's.
        (c.device == device_kind::radio ? radio_stage : my_ch341->work_stage) = c.stage;
        answer(c.state);
        EXPECT_EQ(flow::texts::stage_text(face.last_progress.stage, face.last_progress.part), c.words);
    }
    // A hand-over forgets the last unit's stage before the worker names its own.
    flow.enter(device_kind::vtx);
    // The stage is set just before each pass, to show that both hand-overs, at VTX_CONNECTED and
    // at VTX_RECONNECTDONE, store STAGE_NONE in that pass.
    ASSERT_TRUE(flow.start(local(file_of("vtx.bin", 1000))));
    my_ch341->work_stage = STAGE_VERIFYING;
    answer(VTX_CONNECTED);
    EXPECT_EQ(my_ch341->work_stage.load(), STAGE_NONE);
    my_ch341->work_stage = STAGE_WRITING;
    answer(VTX_RECONNECTDONE);
    EXPECT_EQ(my_ch341->work_stage.load(), STAGE_NONE);
}

TEST_F(Flow, WaitingForTheRadioSaysWhyAFoundPortDidNotOpen)
{
    // The radio object exists only in this test and is reset at its end, since the fixture does
    // not manage it.
    my_radio = std::make_unique<radio_class>(nullptr);
    flow.enter(device_kind::radio);
    ASSERT_TRUE(flow.start(online()));
    face.take();
    // While no port has been refused, waiting shows nothing.
    EXPECT_TRUE(answer(RADIO_DISCONNECTED).empty()) << "nothing to say while no port was refused";
    my_radio->search_open_failure = int(port_open_failure::permission_denied);
    // A refused port is shown once, as a failure with the reason. When the failure clears, the
    // neutral connecting status returns.
    const events seen = answer(RADIO_DISCONNECTED);
    ASSERT_EQ(seen.size(), 1u);
    // rfind with position 0 can only match at the start, so this is a prefix check.
    EXPECT_EQ(seen[0].rfind("status fail Connecting Radio ... | Cannot open the radio's serial port", 0), 0u) << seen[0];
    EXPECT_TRUE(answer(RADIO_DISCONNECTED).empty()) << "said once";
    my_radio->search_open_failure = int(port_open_failure::none);
    EXPECT_EQ(answer(RADIO_DISCONNECTED), (events{"status neutral Connecting Radio ..."}));
    my_radio.reset();
}

TEST_F(Flow, DownloadedRadioArchiveWithSomeImagesIsToldBeforeTheRadioIsWritten)
{
    // The resource folder holds the images an earlier archive left there, or only some of them:
    // then the archive cannot make a whole radio and no notice says it can.
    for (const bool whole : {true, false}) {
        SCOPED_TRACE(whole ? "the rest in the resource folder" : "the resource folder lacks one");
        // Each pass first removes every image the radio uses, then writes all of them, or all but
        // the backpack's boot file. The two cases differ in that one file only.
        for (const char* image : radio_images)
            std::filesystem::remove(std::filesystem::path("resource") / image);
        for (const char* image : radio_images) {
            const auto file = std::filesystem::path("resource") / image;
            std::filesystem::create_directories(file.parent_path());
            if (whole || std::string(image) != "elrs_backpack/boot_app0.bin")
                std::ofstream(file) << "earlier";
        }
        flow.enter(device_kind::radio);
        ASSERT_TRUE(flow.start(online()));
        answer(RADIO_CONNECTED);
        ASSERT_EQ(my_download->status.load(), DOWNLOAD_RADIO_FW);
        // The downloaded archive holds only two images: the STM32 image and the ELRS transmitter
        // firmware.
        write_zip(my_download->save_path, {{"tavrix_radio_stm32.bin", "stm32"}, {"elrs_tx/firmware.bin", "esp"}});
        my_download->status.store(DOWNLOAD_RADIO_FW_DONE);
        events told{"notice This archive brings 2 of the radio's 9 images; the other 7 come from an earlier archive "
                    "(the copies in the resource folder).",
                    "status cleared", "control busy", "progress 0"};
        // With one image missing from the folder, no notice is shown, and the other events stay
        // the same.
        if (!whole)
            told.erase(told.begin());
        // In both cases the flow hands over and stores RADIO_UPDATE_ELRS_TX.
        EXPECT_EQ(answer(my_ch341->status.load()), told);
        EXPECT_EQ(my_ch341->status.load(), RADIO_UPDATE_ELRS_TX) << "the worker checks it before anything is sent";
        flow.cancel();
        face.take();
    }
}
