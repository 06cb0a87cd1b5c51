#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <thread>

#include "clock.h"
#include "parse_file.h"
#include "download.h"
#include "file_ops.h"
#include "https_server.h"
#include "sha256.h"
#include "firmware_cache.h"
#include "../support/random_bytes.h"
#include "../support/scratch_dir.h"
#include "../support/zip_writer.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// One throwaway CA and server certificate per test process.
const sim::test_pki& pki()
{
    static const sim::test_pki made = sim::make_test_pki(
        fs::temp_directory_path() / ("tavrix_pki_" + std::to_string(::getpid())));
    return made;
}

// The stall limit of downloads that must get through: curl waits in real time, so it only ends a
// test that hangs, far beyond any delay of a loaded machine. Only a test of a stall waits one out.
constexpr auto PATIENT = 30s;

// A fresh folder with "resource/", a loopback server and my_download pointed at it, trusting
// the test CA.
class Downloads : public ::testing::Test {
protected:
    Downloads()
    {
        fs::create_directory("resource");
        my_download = std::make_unique<download>(server_.base_url(), server_.base_url(), pki().ca_cert.string(), PATIENT);
    }
    ~Downloads() override { my_download.reset(); }

    std::string url(const std::string& path) const { return server_.base_url() + path; }

    // download_file on the test thread; returns the result and what it printed.
    std::pair<int, std::string> get(const std::string& path, const std::string& save, int clear)
    {
        ::testing::internal::CaptureStdout();
        int r = my_download->download_file(url(path), save, clear);
        return {r, ::testing::internal::GetCapturedStdout()};
    }

    scratch_dir dir_{"tavrix_download"};
    sim::https_server server_{pki()};
};

}  // namespace

// --- download_file ----------------------------------------------------------------------------

TEST_F(Downloads, OkReplyIsSavedWholeWithOnlyTheServiceHeaders)
{
    const std::string body = random_bytes(3 * 1024 + 77, 42);  // pieces and a short last one
    server_.serve("/fw.bin", body);
    write_file("resource/fw.bin", std::string(10000, 'o'));  // longer than the body: truncated
    auto [result, printed] = get("/fw.bin", "resource/fw.bin", 0);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(read_file("resource/fw.bin"), body);
    EXPECT_EQ(printed, "Downloading " + url("/fw.bin") + "\n");
    const auto req = server_.last_request();
    EXPECT_EQ(req.headers.count("user-agent"), 1u) << "the REST API refuses requests without one";
    EXPECT_EQ(req.headers.count("authorization"), 0u);
    EXPECT_EQ(req.headers.count("cookie"), 0u);
}

TEST_F(Downloads, RedirectIsFollowedAndGzipIsUndone)
{
    const std::string listing = R"([{"tag_name":"v1","assets":[]}])" + std::string(5000, ' ');
    server_.serve_gzip("/listing", listing);
    server_.serve_redirect("/moved", "/listing");
    EXPECT_EQ(get("/moved", "resource/listing", 1).first, 1);
    EXPECT_EQ(read_file("resource/listing"), listing);
    EXPECT_EQ(server_.hits("/listing"), 1);
}

TEST_F(Downloads, RefusedReplyWritesNothingAndClearDecidesWhatSurvives)
{
    server_.serve_status("/listing", 403);
    for (int clear : {0, 1}) {
        write_file("resource/listing", "old copy");
        auto [result, printed] = get("/listing", "resource/listing", clear);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(printed, "Downloading " + url("/listing") + "\nFailed to download file.\n");
        if (clear)
            EXPECT_FALSE(fs::exists("resource/listing"));
        else
            EXPECT_EQ(read_file("resource/listing"), "old copy");
    }
}

TEST_F(Downloads, RefusedReplyDuringExitIsSilent)
{
    server_.serve_status("/fw", 404);
    my_download->status.store(DOWNLOAD_EXIT);
    auto [result, printed] = get("/fw", "resource/fw", 1);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(printed, "Downloading " + url("/fw") + "\n");
}

TEST_F(Downloads, FailedRequestsGiveZeroSilentlyAndKeepTheOldCopy)
{
    server_.serve("/fw", "new");
    server_.serve_stall("/stall");
    struct failing {
        const char* what;
        std::function<std::unique_ptr<download>()> make;
        std::string path;
    } cases[] = {
        {"certificate not signed by the given CA",
         [&] { return std::make_unique<download>(server_.base_url(), server_.base_url(), pki().stranger_ca_cert.string(), 1s); },
         "/fw"},
        {"no CA given: the system store does not know the test CA",
         [&] { return std::make_unique<download>(server_.base_url(), server_.base_url(), "", 1s); }, "/fw"},
        {"server never answers",
         [&] { return std::make_unique<download>(server_.base_url(), server_.base_url(), pki().ca_cert.string(), 1s); },
         "/stall"},
    };
    for (const auto& c : cases) {
        write_file("resource/fw", "old copy");
        auto d = c.make();
        ::testing::internal::CaptureStdout();
        const std::string target = d->api_base + c.path;
        EXPECT_EQ(d->download_file(target, "resource/fw", 0), 0) << c.what;
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Downloading " + target + "\n") << c.what;
        EXPECT_EQ(read_file("resource/fw"), "old copy") << c.what;
    }
    EXPECT_EQ(server_.hits("/fw"), 0) << "no request may pass an untrusted channel";
}

TEST_F(Downloads, NothingListeningGivesZero)
{
    download d("https://127.0.0.1:1", "https://127.0.0.1:1", pki().ca_cert.string(), 1s);
    std::string why;
    EXPECT_EQ(d.download_file("https://127.0.0.1:1/x", "resource/x", 1, max_firmware_bytes, &why), 0);
    EXPECT_EQ(why.rfind("The download of https://127.0.0.1:1/x failed: ", 0), 0u) << why;
    EXPECT_FALSE(fs::exists("resource/x"));
}

TEST_F(Downloads, AFullDiskOrAnIoErrorIsNamedAndLeavesNoPartOfTheFile)
{
    server_.serve("/fw", random_bytes(5000, 42));
    // The steps of writing the body beside its place: open, five writes of a piece, flush,
    // rename, folder flush; with clear, removing the old file comes first.
    const struct {
        int clear;
        unsigned long step;
        file_faults::fault fault;
        std::errc cause;
    } cases[] = {
        {1, 3, file_faults::fault::no_space, std::errc::no_space_on_device},
        {1, 7, file_faults::fault::io_error, std::errc::io_error},
        {0, 7, file_faults::fault::no_space, std::errc::no_space_on_device},
        {0, 8, file_faults::fault::io_error, std::errc::io_error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("step " + std::to_string(c.step) + (c.clear ? " with clear" : ""));
        write_file("resource/fw", "old copy");
        std::string why;
        ::testing::internal::CaptureStdout();
        file_faults::arm(c.step, c.fault);
        EXPECT_EQ(my_download->download_file(url("/fw"), "resource/fw", c.clear, max_firmware_bytes, &why), 0);
        file_faults::arm(0, file_faults::fault::none);
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(why, "Cannot write resource/fw: " + std::make_error_code(c.cause).message() + ".");
        EXPECT_FALSE(fs::exists("resource/fw.part"));
        if (c.clear)
            EXPECT_FALSE(fs::exists("resource/fw"));
        else
            EXPECT_EQ(read_file("resource/fw"), "old copy");
    }
}

// A cancel ends the transfer, however long the server keeps quiet (its stall limit here is far
// away): before it, during it, with the old file in place or beside it. Nothing of the body stays;
// an old file kept beside stays as it was.
TEST_F(Downloads, ACancelEndsTheTransferAndKeepsNothingOfIt)
{
    server_.serve_stall("/stalled");
    const struct {
        const char* what;
        bool before;  // cancelled before the request is sent, else once the server has it
        int clear;
    } cases[] = {
        {"cancelled before, in place", true, 1},
        {"cancelled during, in place", false, 1},
        {"cancelled during, beside the old file", false, 0},
    };
    for (const auto& c : cases) {
        write_file("resource/fw", "old");
        const int hits = server_.hits("/stalled");
        std::atomic<bool> cancelled{c.before};
        std::thread canceller([&] {
            while (!c.before && server_.hits("/stalled") == hits)
                std::this_thread::sleep_for(1ms);
            cancelled = true;
        });
        const int result = my_download->download_file(url("/stalled"), "resource/fw", c.clear, max_firmware_bytes,
                                                      nullptr, [&] { return cancelled.load(); });
        canceller.join();
        EXPECT_EQ(result, 2) << c.what;
        EXPECT_EQ(server_.hits("/stalled"), hits + (c.before ? 0 : 1)) << c.what;
        if (c.clear)
            EXPECT_FALSE(fs::exists("resource/fw")) << c.what;
        else
            EXPECT_EQ(read_file("resource/fw"), "old") << c.what;
        EXPECT_FALSE(fs::exists("resource/fw.part")) << c.what;
    }
}

TEST_F(Downloads, AnExitEndsTheTransferWithZero)
{
    server_.serve_stall("/stalled");
    std::thread closer([&] {
        while (server_.hits("/stalled") == 0)
            std::this_thread::sleep_for(1ms);
        my_download->status.store(DOWNLOAD_EXIT);
    });
    EXPECT_EQ(get("/stalled", "resource/fw", 1).first, 0);
    closer.join();
    EXPECT_FALSE(fs::exists("resource/fw"));
}

TEST_F(Downloads, BodyLargerThanItsBoundFailsAndWritesNothing)
{
    const std::string body = random_bytes(1000, 42);
    server_.serve("/exact", body);
    server_.serve("/over", body + "x");
    // Small on the wire, larger than the bound once decoded.
    server_.serve_gzip("/bomb", std::string(1001, '\0'));
    const std::pair<const char*, int> cases[] = {{"/exact", 1}, {"/over", 0}, {"/bomb", 0}};
    for (const auto& [path, result] : cases) {
        write_file("resource/fw", "old copy");
        EXPECT_EQ(my_download->download_file(url(path), "resource/fw", 0, 1000), result) << path;
        EXPECT_EQ(read_file("resource/fw"), result ? body : "old copy") << path;
    }
}

TEST_F(Downloads, UnwritablePathGivesZero)
{
    server_.serve("/fw", "body");
    EXPECT_EQ(get("/fw", "no_such_folder/fw", 1).first, 0);
}

// --- the download worker ----------------------------------------------------------------------

namespace {

// Waits (in real time, bounded) for a condition another thread brings about.
template <class F>
bool eventually(F&& done)
{
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The worker on its own thread, in virtual time; pre-fetch already done unless told otherwise.
class ThreadedDownloadWorker : public Downloads {
protected:
    void start(bool prefetched = true)
    {
        if (prefetched)
            my_download->pre_download.store(63);
        worker_ = std::thread([this] {
            download_thread_proc();
            ended_.store(true);
        });
    }
    void TearDown() override
    {
        my_download->status.store(DOWNLOAD_EXIT);
        if (worker_.joinable())
            worker_.join();
    }
    // Hands a request over as the UI does and waits for the worker's outcome.
    int request(int what, const std::string& path, const std::string& save_path = "resource/FW")
    {
        return request_url(what, url(path), save_path);
    }
    int request_url(int what, const std::string& full_url, const std::string& save_path = "resource/FW")
    {
        my_download->url = full_url;
        my_download->save_path = save_path;
        my_download->cancels_at_request = my_download->cancels.load();
        my_download->status.store(what);
        EXPECT_TRUE(eventually([&] { return my_download->status.load() != what; }));
        int outcome = my_download->status.load();
        my_download->status.store(download_status::IDLE);
        return outcome;
    }

    scoped_virtual_clock clock_;
    std::thread worker_;
    std::atomic<bool> ended_{false};  // the worker returned of its own accord
};

}  // namespace

// Once the catalogue is handed over, the worker sleeps on its status word: each request is taken
// as it is stored and the exit ends it, with no pass of its own in between (a pass that found
// nothing to do would pause on the clock, as a polling worker does after each one).
TEST_F(ThreadedDownloadWorker, WaitsForItsRequestsWithoutPolling)
{
    struct worker_pauses : clock_source {
        explicit worker_pauses(clock_source& inner) : inner(inner) {}
        time_point now() override { return inner.now(); }
        void sleep_for(duration d) override
        {
            if (std::this_thread::get_id() == worker.load())
                ++count;
            inner.sleep_for(d);
        }
        clock_source& inner;
        std::atomic<std::thread::id> worker;
        std::atomic<int> count{0};
    } pauses(*clock_);
    set_clock(&pauses);
    server_.serve("/fw", "firmware");
    start();
    pauses.worker = worker_.get_id();  // the pre-fetch is in: no pause of the worker comes before this
    ASSERT_TRUE(eventually([] { return my_download->status.load() == FILE_PARSE; }));
    my_download->status.store(download_status::IDLE);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(request(DOWNLOAD_MONITOR_FW, "/fw"), DOWNLOAD_MONITOR_FW_DONE);
    my_download->status.store(DOWNLOAD_EXIT);
    EXPECT_TRUE(eventually([&] { return ended_.load(); })) << "the exit did not wake it";
    worker_.join();
    set_clock(&*clock_);
    EXPECT_EQ(pauses.count.load(), 0);
}

TEST_F(ThreadedDownloadWorker, SignalsFileParseOnceAllSixPrefetchesAreIn)
{
    start(false);
    for (unsigned bit = 1; bit < 32; bit <<= 1) {
        my_download->pre_download.fetch_or(bit);
        my_download->pre_download.notify_all();
    }
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(my_download->status.load(), download_status::IDLE) << "one bit still missing";
    my_download->pre_download.fetch_or(32);
    my_download->pre_download.notify_all();
    EXPECT_TRUE(eventually([] { return my_download->status.load() == FILE_PARSE; }));
}

TEST_F(ThreadedDownloadWorker, VtxArchivesAreUnpackedIntoTheResourceFolder)
{
    const std::string image = random_bytes(4096 + 10, 42);
    write_zip("good.zip", {{"TAVRIX_TX.bin", image}, {"notes/readme.txt", "notes"}});
    write_zip("no_image.zip", {{"build/TAVRIX_TX.bin", image}, {"readme.txt", "x"}});
    write_zip("escape.zip", {{"TAVRIX_TX.bin", image}, {"../escaped.bin", "out"}});
    server_.serve("/good.zip", read_file("good.zip"));
    server_.serve("/no_image.zip", read_file("no_image.zip"));
    server_.serve("/escape.zip", read_file("escape.zip"));
    server_.serve("/not_a_zip", random_bytes(3000, 42));
    server_.serve_status("/refused", 403);
    start();
    EXPECT_TRUE(eventually([] { return my_download->status.load() == FILE_PARSE; }));
    my_download->status.store(download_status::IDLE);

    write_file("resource/FW", "older image");
    EXPECT_EQ(request(DOWNLOAD_VTX_FW, "/good.zip"), DOWNLOAD_VTX_FW_DONE);
    EXPECT_EQ(read_file("resource/FW"), image);
    EXPECT_EQ(read_file("resource/FW.zip"), read_file("good.zip")) << "the archive stays";
    EXPECT_EQ(read_file("resource/notes/readme.txt"), "notes");
    EXPECT_FALSE(fs::exists("resource/TAVRIX_TX.bin"));

    // Every failure is an outcome with its reason, and the worker goes on serving after each.
    const struct {
        const char* path;
        const char* reason;
    } failures[] = {
        {"/no_image.zip", "The archive holds no TAVRIX_TX.bin at its root."},
        {"/not_a_zip", "cannot be unpacked"},
        {"/escape.zip", "cannot be unpacked"},
        {"/refused", "The server answered 403 for "},
    };
    for (const auto& f : failures) {
        my_download->fail_reason.clear();
        EXPECT_EQ(request(DOWNLOAD_VTX_FW, f.path), DOWNLOAD_VTX_FW_FAILED) << f.path;
        EXPECT_NE(my_download->fail_reason.find(f.reason), std::string::npos) << my_download->fail_reason;
    }
    EXPECT_FALSE(fs::exists("escaped.bin"));
    EXPECT_FALSE(fs::exists("resource/TAVRIX_TX.bin")) << "an unsafe archive is refused whole";
    EXPECT_FALSE(fs::exists("resource/FW.zip")) << "the refused reply's archive was cleared first";

    EXPECT_EQ(request(DOWNLOAD_VTX_FW, "/good.zip"), DOWNLOAD_VTX_FW_DONE);
    EXPECT_EQ(read_file("resource/FW"), image);
}

TEST_F(ThreadedDownloadWorker, AnImageLeftByAnEarlierArchiveDoesNotPassForTheNewOnes)
{
    write_zip("no_image.zip", {{"readme.txt", "x"}});
    server_.serve("/no_image.zip", read_file("no_image.zip"));
    start();
    EXPECT_TRUE(eventually([] { return my_download->status.load() == FILE_PARSE; }));
    my_download->status.store(download_status::IDLE);
    write_file("resource/TAVRIX_TX.bin", "image of an earlier archive");
    write_file("resource/FW", "older image");
    EXPECT_EQ(request(DOWNLOAD_VTX_FW, "/no_image.zip"), DOWNLOAD_VTX_FW_FAILED);
    EXPECT_EQ(read_file("resource/FW"), "older image");
    EXPECT_FALSE(fs::exists("resource/TAVRIX_TX.bin"));
}

TEST_F(ThreadedDownloadWorker, OtherFirmwareIsSavedUnchanged)
{
    struct kind {
        int request, done, failed;
    } kinds[] = {
        {DOWNLOAD_MONITOR_FW, DOWNLOAD_MONITOR_FW_DONE, DOWNLOAD_MONITOR_FW_FAILED},
        {DOWNLOAD_EVENT_VRX_FW, DOWNLOAD_EVENT_VRX_FW_DONE, DOWNLOAD_EVENT_VRX_FW_FAILED},
        {DOWNLOAD_RADIO_FW, DOWNLOAD_RADIO_FW_DONE, DOWNLOAD_RADIO_FW_FAILED},
    };
    write_zip("radio.zip", {{"TAVRIX_TX.bin", "not unpacked"}});
    const std::string body = read_file("radio.zip");
    server_.serve("/fw", body);
    server_.serve_status("/refused", 403);
    start();
    EXPECT_TRUE(eventually([] { return my_download->status.load() == FILE_PARSE; }));
    my_download->status.store(download_status::IDLE);
    for (const auto& k : kinds) {
        EXPECT_EQ(request(k.request, "/fw"), k.done);
        EXPECT_EQ(read_file("resource/FW"), body) << k.request;
        EXPECT_FALSE(fs::exists("resource/TAVRIX_TX.bin"));
        EXPECT_EQ(request(k.request, "/refused"), k.failed);
        EXPECT_FALSE(fs::exists("resource/FW")) << "cleared before the request";
    }
}

// The digest travels from the listing through the catalogue into the request: a file that does
// not match is refused and deleted before anything is unpacked; no usable digest (none, or one
// that is malformed) leaves the download unchecked, as it says.
TEST_F(ThreadedDownloadWorker, DownloadsAreCheckedAgainstTheListingsPublishedDigest)
{
    const std::string image = random_bytes(5000, 7);
    write_zip("vtx.zip", {{"TAVRIX_TX.bin", image}});
    const std::string archive = read_file("vtx.zip");
    server_.serve("/vtx.zip", archive);
    const std::string archive_sha = file_sha256("vtx.zip").value();
    const std::string other_sha(64, '0');
    const auto release = [&](const std::string& tag, const std::string& digest_member) {
        return R"({"tag_name":")" + tag + R"(","assets":[{)" + digest_member + R"("browser_download_url":")" +
               url("/vtx.zip") + R"("}]})";
    };
    write_file("resource/monitor_releases",
               "[" + release("matching", R"("digest":"sha256:)" + archive_sha + R"(",)") + "," +
                   release("mismatching", R"("digest":"sha256:)" + other_sha + R"(",)") + "," +
                   release("missing", "") + "," +
                   release("malformed", R"("digest":"sha256:)" + archive_sha.substr(8) + R"(",)") + "]");
    parse catalogue;
    ASSERT_EQ(catalogue.parse_monitor_releases(), 1);
    start();
    EXPECT_TRUE(eventually([] { return my_download->status.load() == FILE_PARSE; }));
    my_download->status.store(download_status::IDLE);

    struct digest_case {
        const char* version;
        bool accepted;
        std::string printed;  // after the "Downloading" line
    } cases[] = {
        {"matching", true, "Downloaded file matches its published digest sha256:" + archive_sha + "\n"},
        {"mismatching", false,
         "Downloaded file does not match its published digest: published sha256:" + other_sha +
             ", downloaded sha256:" + archive_sha + "\n"},
        {"missing", true, "No published digest for this file: not verified\n"},
        {"malformed", true, "No published digest for this file: not verified\n"},
    };
    const struct {
        int request, done, failed;
        const char* saved;
    } kinds[] = {
        {DOWNLOAD_VTX_FW, DOWNLOAD_VTX_FW_DONE, DOWNLOAD_VTX_FW_FAILED, "resource/FW.zip"},
        {DOWNLOAD_RADIO_FW, DOWNLOAD_RADIO_FW_DONE, DOWNLOAD_RADIO_FW_FAILED, "resource/FW"},
    };
    for (const auto& k : kinds) {
        for (const auto& c : cases) {
            const std::string what = std::string(c.version) + " for request " + std::to_string(k.request);
            fs::remove_all("resource/FW");
            fs::remove_all("resource/FW.zip");
            my_download->sha256 = catalogue.monitor_info[c.version].sha256;
            ::testing::internal::CaptureStdout();
            const int outcome = request(k.request, "/vtx.zip");
            EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Downloading " + url("/vtx.zip") + "\n" + c.printed)
                << what;
            EXPECT_EQ(outcome, c.accepted ? k.done : k.failed) << what;
            if (c.accepted) {
                EXPECT_EQ(read_file(k.saved), archive) << what;
                EXPECT_EQ(my_download->fail_reason, "") << what;
            } else {
                EXPECT_FALSE(fs::exists(k.saved)) << what << ": the refused file is deleted";
                EXPECT_FALSE(fs::exists("resource/FW")) << what << ": nothing unpacked or handed over";
                EXPECT_FALSE(fs::exists("resource/TAVRIX_TX.bin")) << what;
                EXPECT_EQ(my_download->fail_reason + "\n", c.printed) << what << ": the same words for the tool tip";
            }
        }
    }
    EXPECT_EQ(request(DOWNLOAD_VTX_FW, "/vtx.zip"), DOWNLOAD_VTX_FW_DONE) << "the worker goes on serving";
    EXPECT_EQ(read_file("resource/FW"), image);
}

// A cancel ends the request stored before it, under way or not yet taken, and no request after
// it: the worker then serves the next one whole.
TEST_F(ThreadedDownloadWorker, ACancelEndsItsRequestButNoLaterOne)
{
    server_.serve_stall("/stalled");
    const std::string body = random_bytes(3000, 42);
    server_.serve("/fw", body);
    start();
    EXPECT_TRUE(eventually([] { return my_download->status.load() == FILE_PARSE; }));
    my_download->status.store(download_status::IDLE);

    // Under way: the server holds the reply (its stall limit is far away).
    my_download->url = url("/stalled");
    my_download->save_path = "resource/FW";
    my_download->cancels_at_request = my_download->cancels.load();
    my_download->status.store(DOWNLOAD_MONITOR_FW);
    ASSERT_TRUE(eventually([&] { return server_.hits("/stalled") == 1; }));
    my_download->cancel();
    EXPECT_TRUE(eventually([] { return my_download->status.load() == download_status::IDLE; }));
    EXPECT_FALSE(fs::exists("resource/FW"));

    // Cancelled before the worker took it: not fetched at all.
    my_download->cancels_at_request = my_download->cancels.load();
    my_download->cancel();
    my_download->status.store(DOWNLOAD_MONITOR_FW);
    EXPECT_TRUE(eventually([] { return my_download->status.load() == download_status::IDLE; }));
    EXPECT_EQ(server_.hits("/stalled"), 1);

    // Stored after both cancels: served whole.
    EXPECT_EQ(request(DOWNLOAD_MONITOR_FW, "/fw"), DOWNLOAD_MONITOR_FW_DONE);
    EXPECT_EQ(read_file("resource/FW"), body);
}

TEST_F(ThreadedDownloadWorker, ExitDuringATransferEndsItAndIsNotOverwritten)
{
    server_.serve_stall("/fw");
    start();
    EXPECT_TRUE(eventually([] { return my_download->status.load() == FILE_PARSE; }));
    my_download->url = url("/fw");
    my_download->save_path = "resource/FW";
    my_download->status.store(DOWNLOAD_MONITOR_FW);
    ASSERT_TRUE(eventually([&] { return server_.hits("/fw") == 1; }));
    my_download->status.store(DOWNLOAD_EXIT);
    EXPECT_TRUE(eventually([&] { return ended_.load(); })) << "ends without waiting for the server";
    EXPECT_EQ(my_download->status.load(), DOWNLOAD_EXIT);
    EXPECT_FALSE(fs::exists("resource/FW"));
}

// --- the pre-fetch ----------------------------------------------------------------------------

namespace {

struct catalogue_file {
    std::string path, saved_as;
};
const catalogue_file catalogue_files[] = {
    {"/repos/tav-rix/tavrix-vtx/releases", "resource/vtx_releases"},
    {"/tav-rix/tavrix-vtx/main/src/common.h", "resource/vtx_common"},
    {"/tav-rix/tavrix-vtx/main/vtx_targets.png", "resource/vtx_targets.png"},
    {"/repos/tav-rix/event-vrx/releases", "resource/event_vrx_releases"},
    {"/repos/tav-rix/monitor/releases", "resource/monitor_releases"},
    {"/repos/tav-rix/tavrix-radio/releases", "resource/radio_releases"},
};

void run_prefetch()
{
    std::vector<std::thread> threads;
    for (auto proc : {download_vtx_releases, download_vtx_common, download_vtx_targets_image,
                      download_event_vrx_releases, download_monitor_releases, download_radio_releases})
        threads.emplace_back(proc);
    for (auto& t : threads)
        t.join();
}

}  // namespace

TEST_F(ThreadedDownloadWorker, PrefetchSavesEachCatalogueFileFromItsHost)
{
    // The raw-file host sits under its own prefix here, so a file asked of the wrong host is 404.
    my_download = std::make_unique<download>(server_.base_url(), server_.base_url() + "/raw",
                                             pki().ca_cert.string(), PATIENT);
    for (const auto& f : catalogue_files) {
        write_file(f.saved_as, "old");
        const bool listing = f.path.rfind("/repos/", 0) == 0;
        server_.serve((listing ? "" : "/raw") + f.path, "fresh " + f.path);
    }
    start(false);
    run_prefetch();
    EXPECT_TRUE(eventually([] { return my_download->status.load() == FILE_PARSE; }));
    EXPECT_EQ(my_download->pre_download.load(), 63u);
    for (const auto& f : catalogue_files)
        EXPECT_EQ(read_file(f.saved_as), "fresh " + f.path);
}

// However a fetch fails (refused, a server that stalls, a reply cut short, no server at all),
// every catalogue file keeps its last good copy byte for byte, its failure is recorded, and the
// catalogue is still handed over.
TEST_F(ThreadedDownloadWorker, FailedPrefetchesKeepEveryLastGoodCopyAndStillSetTheirBits)
{
    struct failure {
        const char* what;
        std::function<void(const std::string& path)> serve;  // none: no server answers at all
        size_t refusals;  // "Failed to download file." lines
    } failures[] = {
        {"refused", [&](const std::string& p) { server_.serve_status(p, 403); }, 6},
        {"cut short", [&](const std::string& p) { server_.serve_cut_short(p, random_bytes(200000, 3)); }, 0},
        {"no server", nullptr, 0},
        // Last: each stalled request holds one of the server's threads until the test ends.
        {"stall", [&](const std::string& p) { server_.serve_stall(p); }, 0},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.what);
        const std::string base = f.serve ? server_.base_url() : "https://127.0.0.1:1";
        my_download = std::make_unique<download>(base, base, pki().ca_cert.string(), 1s);
        std::map<std::string, std::string> previous;
        for (const auto& c : catalogue_files) {
            if (f.serve)
                f.serve(c.path);
            previous[c.saved_as] = random_bytes(3000, 11) + c.saved_as;
            write_file(c.saved_as, previous[c.saved_as]);
        }
        start(false);
        ::testing::internal::CaptureStdout();
        run_prefetch();
        const std::string printed = ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(eventually([] { return my_download->status.load() == FILE_PARSE; }));
        EXPECT_EQ(my_download->pre_download.load(), 63u);
        EXPECT_EQ(my_download->prefetch_failed.load(), 63u);
        for (const auto& c : catalogue_files) {
            EXPECT_EQ(read_file(c.saved_as), previous[c.saved_as]) << c.saved_as;
            EXPECT_FALSE(fs::exists(c.saved_as + ".part")) << c.saved_as;
        }
        size_t refusals = 0;
        for (size_t at = 0; (at = printed.find("Failed to download file.", at)) != std::string::npos; ++at)
            ++refusals;
        EXPECT_EQ(refusals, f.refusals);
        TearDown();
    }
}

// A listing kept from a failed fetch is read (the command line lists it offline), yet the step
// fails as a missing one did, so the window still reports a network error; a fresh fetch reads
// as before. The VTX listing is read from its copy as ever.
// The catalogue step reports a listing not fetched as failed (tests/flow): its bit says so.
TEST_F(ThreadedDownloadWorker, ListingsKeptFromAFailedFetchAreReadAndMarkedNotFetched)
{
    const std::string kept_listing = R"([{"tag_name":"v1","assets":[{"browser_download_url":"https://x/fw.bin"}]}])";
    for (bool fetched : {true, false}) {
        SCOPED_TRACE(fetched ? "fetched" : "kept");
        for (const auto& c : catalogue_files) {
            write_file(c.saved_as, kept_listing);
            if (fetched)
                server_.serve(c.path, kept_listing);
            else
                server_.serve_status(c.path, 403);
        }
        my_download->prefetch_failed.store(0);
        ::testing::internal::CaptureStdout();
        run_prefetch();
        ::testing::internal::GetCapturedStdout();
        parse p;
        using step = int (parse::*)();
        const std::pair<step, version_map parse::*> listings[] = {
            {&parse::parse_monitor_releases, &parse::monitor_info},
            {&parse::parse_event_vrx_releases, &parse::event_vrx_info},
            {&parse::parse_radio_releases, &parse::radio_info},
        };
        for (const auto& [read, versions] : listings) {
            EXPECT_EQ((p.*read)(), 1);
            EXPECT_EQ((p.*versions)["v1"].url, "https://x/fw.bin");
        }
        const unsigned listing_bits = monitor_releases_bit | event_vrx_releases_bit | radio_releases_bit;
        EXPECT_EQ(my_download->prefetch_failed.load() & listing_bits, fetched ? 0u : listing_bits);
    }
}

TEST_F(ThreadedDownloadWorker, PrefetchFetchesNoMoreThanTheCatalogueReads)
{
    server_.serve("/tav-rix/tavrix-vtx/main/src/common.h", std::string(max_header_bytes + 1, ' '));
    write_file("resource/vtx_common", "previous copy");
    ::testing::internal::CaptureStdout();
    download_vtx_common();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(read_file("resource/vtx_common"), "previous copy");
    EXPECT_EQ(my_download->pre_download.load(), 2u);
}

TEST_F(ThreadedDownloadWorker, ExitDuringThePrefetchEndsTheWorkerWithoutFileParse)
{
    for (const auto& f : catalogue_files)
        server_.serve(f.path, "x");
    start(false);
    my_download->status.store(DOWNLOAD_EXIT);
    run_prefetch();
    EXPECT_TRUE(eventually([&] { return ended_.load(); }));
    EXPECT_EQ(my_download->pre_download.load(), 63u);
    EXPECT_EQ(my_download->status.load(), DOWNLOAD_EXIT);
}

// The whole start-up path: the service's files arrive (listings gzip-compressed, as the service
// sends them), the worker hands over, and the catalogue read from the fetched copies is complete.
TEST_F(ThreadedDownloadWorker, FetchedCatalogueParsesWhole)
{
    const fs::path data = fs::path(std::getenv("TAVRIX_SOURCE_DIR")) / "data_folder";
    for (const auto& f : catalogue_files) {
        const std::string content = read_file(data / fs::path(f.saved_as).filename());
        ASSERT_FALSE(content.empty()) << f.saved_as;
        if (f.path.rfind("/repos/", 0) == 0)
            server_.serve_gzip(f.path, content);
        else
            server_.serve(f.path, content);
    }
    start(false);
    run_prefetch();
    ASSERT_TRUE(eventually([] { return my_download->status.load() == FILE_PARSE; }));

    parse p;
    p.parse_vtx_common();
    EXPECT_EQ(p.parse_vtx_tragets_image(static_cast<int>(p.vtx_info.size())), 1);
    EXPECT_EQ(p.parse_vtx_releases(), 1);
    EXPECT_EQ(p.parse_monitor_releases(), 1);
    EXPECT_EQ(p.parse_event_vrx_releases(), 1);
    EXPECT_EQ(p.parse_radio_releases(), 1);
    EXPECT_EQ(p.vtx_info.size(), 6u);
    EXPECT_EQ(p.vtx_target_strip.tiles, 6);
    EXPECT_EQ(p.vtx_info.begin()->second.versions.size(), 4u);
    EXPECT_EQ(p.monitor_info.size(), 3u);
    EXPECT_EQ(p.event_vrx_info.size(), 2u);
    EXPECT_EQ(p.radio_info.size(), 2u);
}

// A VTX archive whose two links each look inside but together lead out ("deep/l" is the
// resource folder, so "deep/l/../victim.txt" lies beside it): the archive is refused whole, and
// the next start's pre-fetch replaces any link it finds (one left by an older version, say)
// instead of writing through it.
TEST_F(ThreadedDownloadWorker, ArchiveLinksNeverLeadAWriteOutOfTheResourceFolder)
{
    write_file("victim.txt", "precious");
    write_file("shared.txt", "precious too");
    write_zip("chain.zip", {{"TAVRIX_TX.bin", random_bytes(1000, 42)},
                            {"deep/l", "..", true},
                            {"vtx_common", "deep/l/../victim.txt", true},
                            {"vtx_releases", "deep\\l\\..\\victim.txt", true}});
    server_.serve("/chain.zip", read_file("chain.zip"));
    for (const auto& f : catalogue_files)
        server_.serve(f.path, "fresh " + f.path);
    start(false);
    my_download->pre_download.store(63);
    my_download->pre_download.notify_all();
    ASSERT_TRUE(eventually([] { return my_download->status.load() == FILE_PARSE; }));
    my_download->status.store(download_status::IDLE);

    write_file("resource/FW", "older image");
    EXPECT_EQ(request(DOWNLOAD_VTX_FW, "/chain.zip"), DOWNLOAD_VTX_FW_FAILED);
    EXPECT_EQ(read_file("resource/FW"), "older image");
    for (const char* p : {"resource/deep", "resource/vtx_common", "resource/vtx_releases", "resource/TAVRIX_TX.bin"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
    TearDown();

    // The next start, with links already in place: symbolic ones and a hard link.
    fs::create_symlink("../victim.txt", "resource/vtx_common");
    fs::create_symlink(fs::absolute("victim.txt"), "resource/monitor_releases");
    fs::create_hard_link("shared.txt", "resource/vtx_releases");
    my_download->status.store(download_status::IDLE);
    my_download->pre_download.store(0);
    start(false);
    run_prefetch();
    ASSERT_TRUE(eventually([] { return my_download->status.load() == FILE_PARSE; }));
    EXPECT_EQ(read_file("victim.txt"), "precious");
    EXPECT_EQ(read_file("shared.txt"), "precious too");
    for (const auto& f : catalogue_files) {
        EXPECT_FALSE(fs::is_symlink(f.saved_as)) << f.saved_as;
        EXPECT_EQ(fs::hard_link_count(f.saved_as), 1u) << f.saved_as;
        EXPECT_EQ(read_file(f.saved_as), "fresh " + f.path);
    }
}

// --- saved firmware ---------------------------------------------------------------------------

namespace {

std::string sha256_of(const std::string& bytes)
{
    write_file("digest_input", bytes);
    return file_sha256("digest_input").value();
}

bool cache_empty() { return !fs::exists("cache") || fs::is_empty("cache"); }

// The worker with saved firmware in "cache/", whose uses are stamped a second apart. Firmware
// comes from a server of the test's own, which it can stop and start again.
class SavedFirmware : public ThreadedDownloadWorker {
protected:
    void use_cache(std::uintmax_t max_bytes = firmware_cache::default_max_bytes)
    {
        my_download->cache = std::make_unique<firmware_cache>("cache", max_bytes, [this] {
            return std::chrono::system_clock::time_point{} + std::chrono::seconds(++ticks_);
        });
        start();
        ASSERT_TRUE(eventually([] { return my_download->status.load() == FILE_PARSE; }));
        my_download->status.store(download_status::IDLE);
    }

    // Serves `body` at `path` on the firmware server (started when there is none); its URL.
    std::string publish(const std::string& path, const std::string& body)
    {
        if (!firmware_)
            firmware_ = std::make_unique<sim::https_server>(pki());
        firmware_->serve(path, body);
        return firmware_->base_url() + path;
    }

    // A request as the window makes it for a release whose asset has digest `sha`; what the
    // worker printed goes to `printed`.
    int fetch(int what, const std::string& from, const std::string& sha, const std::string& version = "v1")
    {
        my_download->sha256 = sha;
        my_download->version = version;
        ::testing::internal::CaptureStdout();
        const int outcome = request_url(what, from);
        printed = ::testing::internal::GetCapturedStdout();
        return outcome;
    }

    std::unique_ptr<sim::https_server> firmware_;
    std::string printed;
    std::atomic<int> ticks_{0};
};

bool says(const std::string& printed, const std::string& words) { return printed.find(words) != std::string::npos; }

}  // namespace

// A release fetched once is taken from the saved files from then on: after the server was
// stopped and started again nothing is requested, and with no server at all it still serves.
TEST_F(SavedFirmware, ASavedReleaseIsUsedWithNothingRequested)
{
    use_cache();
    const std::string image = random_bytes(6000, 5);
    write_zip("vtx.zip", {{"TAVRIX_TX.bin", image}});
    const std::string archive = read_file("vtx.zip");
    const std::string radio = random_bytes(7000, 6);
    const struct {
        int request, done;
        const char* device;
        std::string body, handed_over;
    } kinds[] = {
        {DOWNLOAD_VTX_FW, DOWNLOAD_VTX_FW_DONE, saved_device::vtx, archive, image},
        {DOWNLOAD_RADIO_FW, DOWNLOAD_RADIO_FW_DONE, saved_device::radio, radio, radio},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.device);
        const std::string path = std::string("/dl/v1/") + k.device + ".bin";
        const std::string sha = sha256_of(k.body);
        const fs::path saved = fs::path("cache") / sha;
        const std::string first_url = publish(path, k.body);
        EXPECT_EQ(fetch(k.request, first_url, sha), k.done);
        EXPECT_EQ(firmware_->hits(path), 1);
        EXPECT_EQ(read_file(saved), k.body);
        EXPECT_TRUE(says(printed, "Firmware saved for offline use: " + saved.string())) << printed;
        EXPECT_EQ(read_file(saved.string() + ".info"),
                  std::string("device=") + k.device + "\nversion=v1\nurl=" + first_url + "\nsize=" +
                      std::to_string(k.body.size()) + "\nsaved=1970-01-01T00:00:0" + std::to_string(ticks_.load()) +
                      ".000Z\nused=1970-01-01T00:00:0" + std::to_string(ticks_.load()) + ".000Z\n");

        firmware_.reset();  // stopped, and started again
        const std::string again_url = publish(path, k.body);
        const std::string offline_url = "https://127.0.0.1:1" + path;
        for (const auto& from : {again_url, offline_url}) {
            fs::remove("resource/FW");
            fs::remove("resource/FW.zip");
            EXPECT_EQ(fetch(k.request, from, sha), k.done) << from;
            EXPECT_EQ(read_file("resource/FW"), k.handed_over) << from;
            EXPECT_TRUE(says(printed, "Using saved firmware sha256:" + sha + " for " + from + ", nothing downloaded"))
                << printed;
            EXPECT_FALSE(says(printed, "Downloading")) << printed;
        }
        EXPECT_EQ(firmware_->hits(path), 0);
        firmware_.reset();

        // What a tab can offer without network, as last used.
        const auto offered = my_download->cache->saved_versions(k.device);
        ASSERT_EQ(offered.size(), 1u);
        EXPECT_EQ(offered[0].version, "v1");
        EXPECT_EQ(offered[0].url, offline_url);
        EXPECT_EQ(offered[0].sha256, sha);
        EXPECT_EQ(read_file(offered[0].path), k.body);
    }
}

// A saved file whose bytes changed on disk is refused by its digest before use and removed: with
// the server there the release is downloaded and saved again; without it the download fails and
// the changed bytes are handed over nowhere.
TEST_F(SavedFirmware, AnAlteredSavedFileIsRefusedByItsDigestAndRemoved)
{
    use_cache();
    const std::string body = random_bytes(5000, 8);
    const std::string sha = sha256_of(body);
    const fs::path saved = fs::path("cache") / sha;
    const struct {
        const char* what;
        std::string bytes;
    } alterations[] = {
        {"one byte changed", std::string(body).replace(100, 1, 1, static_cast<char>(body[100] ^ 1))},
        {"cut short", body.substr(0, 2500)},
        {"grown", body + "x"},
    };
    for (const auto& a : alterations) {
        SCOPED_TRACE(a.what);
        const std::string from = publish("/fw.bin", body);
        const int hits = firmware_->hits("/fw.bin");
        ASSERT_EQ(fetch(DOWNLOAD_MONITOR_FW, from, sha), DOWNLOAD_MONITOR_FW_DONE);
        ASSERT_EQ(read_file(saved), body);

        write_file(saved, a.bytes);
        EXPECT_EQ(fetch(DOWNLOAD_MONITOR_FW, from, sha), DOWNLOAD_MONITOR_FW_DONE);
        EXPECT_TRUE(says(printed, "Saved firmware " + saved.string() + " removed: its bytes no longer have the digest"))
            << printed;
        EXPECT_EQ(firmware_->hits("/fw.bin"), hits + 2) << "downloaded again";
        EXPECT_EQ(read_file("resource/FW"), body);
        EXPECT_EQ(read_file(saved), body) << "saved again";

        write_file(saved, a.bytes);
        firmware_.reset();
        EXPECT_EQ(fetch(DOWNLOAD_MONITOR_FW, from, sha), DOWNLOAD_MONITOR_FW_FAILED);
        // The reason the user sees names the refused file before the failed download.
        const std::string refused =
            "Saved firmware " + saved.string() + " removed: its bytes no longer have the digest sha256:" + sha + ". ";
        EXPECT_EQ(my_download->fail_reason.rfind(refused + "The download of " + from + " failed", 0), 0u)
            << my_download->fail_reason;
        EXPECT_FALSE(fs::exists(saved));
        EXPECT_FALSE(fs::exists(saved.string() + ".info"));
        EXPECT_FALSE(fs::exists("resource/FW"));
    }
}

// Past its bound the folder loses its least recently used file, a use counting as recent as a save.
TEST_F(SavedFirmware, TheBoundEvictsTheLeastRecentlyUsed)
{
    use_cache(10000);  // two files of 4000 bytes fit, three do not
    std::map<std::string, std::string> sha, from;
    for (const std::string name : {"a", "b", "c"}) {
        const std::string body = random_bytes(4000, name[0]);
        sha[name] = sha256_of(body);
        from[name] = publish("/" + name, body);
    }
    const auto saved = [&](const std::string& name) { return fs::exists(fs::path("cache") / sha[name]); };
    for (const std::string name : {"a", "b", "a", "c"})
        ASSERT_EQ(fetch(DOWNLOAD_RADIO_FW, from[name], sha[name]), DOWNLOAD_RADIO_FW_DONE) << name;
    EXPECT_EQ(firmware_->hits("/a"), 1) << "the second time from the saved file";
    EXPECT_TRUE(saved("a"));
    EXPECT_FALSE(saved("b"));
    EXPECT_FALSE(fs::exists(fs::path("cache") / (sha["b"] + ".info")));
    EXPECT_TRUE(saved("c"));
    EXPECT_TRUE(says(printed, "removed: the least recently used, over the bound of 10000 bytes")) << printed;

    ASSERT_EQ(fetch(DOWNLOAD_RADIO_FW, from["b"], sha["b"]), DOWNLOAD_RADIO_FW_DONE);
    EXPECT_EQ(firmware_->hits("/b"), 2);
    EXPECT_FALSE(saved("a"));
    EXPECT_TRUE(saved("b"));
    EXPECT_TRUE(saved("c"));
}

// Only a file whose bytes matched the digest its release publishes is saved, and only once it
// served: without a digest, with one that does not match, or as an archive that cannot be
// unpacked, nothing is.
TEST_F(SavedFirmware, OnlyFilesThatMatchedAPublishedDigestAreSaved)
{
    use_cache();
    const std::string body = random_bytes(3000, 9);
    write_zip("no_image.zip", {{"readme.txt", "x"}});
    const std::string no_image = read_file("no_image.zip");
    const struct {
        const char* what;
        int request, outcome;
        std::string body, sha;
    } cases[] = {
        {"no published digest", DOWNLOAD_EVENT_VRX_FW, DOWNLOAD_EVENT_VRX_FW_DONE, body, ""},
        {"digest does not match", DOWNLOAD_EVENT_VRX_FW, DOWNLOAD_EVENT_VRX_FW_FAILED, body, std::string(64, 'a')},
        {"archive without an image", DOWNLOAD_VTX_FW, DOWNLOAD_VTX_FW_FAILED, no_image, sha256_of(no_image)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(fetch(c.request, publish("/fw", c.body), c.sha), c.outcome);
        EXPECT_TRUE(cache_empty());
        EXPECT_FALSE(says(printed, "saved for offline use")) << printed;
        // Asked again, it is downloaded again.
        const int hits = firmware_->hits("/fw");
        EXPECT_EQ(fetch(c.request, publish("/fw", c.body), c.sha), c.outcome);
        EXPECT_EQ(firmware_->hits("/fw"), hits + 1);
    }
}

// A link planted where a saved file or its description goes is replaced, never written through;
// a saved file that is a link is not read, even when it leads to the right bytes.
TEST_F(SavedFirmware, ALinkPlantedAtTheCachePathIsNotFollowed)
{
    use_cache();
    const std::string body = random_bytes(4000, 10);
    const std::string sha = sha256_of(body);
    const fs::path saved = fs::path("cache") / sha;
    const fs::path description = saved.string() + ".info";
    write_file("victim.bin", "precious");
    write_file("victim.info", "precious too");
    fs::create_directories("cache");
    fs::create_symlink(fs::absolute("victim.bin"), saved);
    fs::create_symlink(fs::absolute("victim.info"), description);
    const std::string from = publish("/fw", body);
    ASSERT_EQ(fetch(DOWNLOAD_MONITOR_FW, from, sha), DOWNLOAD_MONITOR_FW_DONE);
    EXPECT_EQ(read_file("victim.bin"), "precious");
    EXPECT_EQ(read_file("victim.info"), "precious too");
    EXPECT_FALSE(fs::is_symlink(saved));
    EXPECT_FALSE(fs::is_symlink(description));
    EXPECT_EQ(read_file(saved), body);

    write_file("elsewhere.bin", body);
    fs::remove(saved);
    fs::create_symlink(fs::absolute("elsewhere.bin"), saved);
    EXPECT_EQ(fetch(DOWNLOAD_MONITOR_FW, from, sha), DOWNLOAD_MONITOR_FW_DONE);
    EXPECT_TRUE(says(printed, "Saved firmware " + saved.string() + " removed: it is not a file of its own")) << printed;
    EXPECT_EQ(firmware_->hits("/fw"), 2) << "downloaded, not read through the link";
    EXPECT_FALSE(fs::is_symlink(saved));
    EXPECT_EQ(read_file(saved), body);
    EXPECT_EQ(read_file("elsewhere.bin"), body);
}
