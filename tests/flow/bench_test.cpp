// A bench in one process: several bridges, each with its worker thread, its simulated devices'
// director and its own flow, all flows passed on this thread as a front end does.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "ch341.h"
#include "demo.h"
#include "download.h"
#include "parse_file.h"
#include "supervisor.h"
#include "../support/release_server.h"
#include "../support/scratch_dir.h"
#include "recording_face.h"

namespace {

using namespace std::chrono_literals;

// The bridges of a simulated bench, their workers and directors running until the end.
class bench_rig {
public:
    explicit bench_rig(size_t bridges) : demo("simulated", bridges)
    {
        my_download = std::make_unique<download>();
        my_parse = std::make_unique<parse>();
        for (const auto& place : demo.bridge_places()) {
            auto bridge = std::make_unique<ch341_class>(demo.bridge_library(place), place);
            (my_ch341 ? more_bridges.emplace_back() : my_ch341) = std::move(bridge);
        }
        for (ch341_class* b : all_bridges()) {
            threads.emplace_back([b] { ch341_thread_proc_on(*b); });
            threads.push_back(demo.start(b->status, b->device_change, my_download->status, b->place()));
        }
    }
    ~bench_rig()
    {
        flow::stop_workers();
        for (auto& t : threads)
            t.join();
        more_bridges.clear();
        my_ch341.reset();
        my_download.reset();
        my_parse.reset();
    }

    sim::demo_mode demo;
    std::vector<std::thread> threads;
};

}  // namespace

// Three bridges' flows write their VTXs side by side from one choice; every flow sees its own
// bridge's unit only, and each bridge's flash holds the image with the chosen target.
TEST(ThreadedBench, EachBridgeWritesItsOwnVtxThroughItsOwnFlow)
{
    scratch_dir dir{"tavrix_bench"};
    std::filesystem::create_directory("resource");
    const auto image = image_pattern(5000, 4);
    write_file("vtx.bin", bytes_of(image));
    std::vector<std::string> places;
    {
        bench_rig rig(3);
        places = rig.demo.bridge_places();
        std::vector<std::unique_ptr<recording_face>> faces;
        std::vector<std::unique_ptr<flow::supervisor>> flows;
        flow::choice c;
        c.local = true;
        c.local_path = "vtx.bin";
        c.vtx_target_id = 0x21;
        c.other_target = flow::target_policy::write;
        for (ch341_class* b : all_bridges()) {
            faces.push_back(std::make_unique<recording_face>());
            flows.push_back(std::make_unique<flow::supervisor>(*faces.back(), b));
            flows.back()->enter(device_kind::vtx);
            ASSERT_TRUE(flows.back()->start(c));
        }
        const auto all_ended = [&] {
            return std::all_of(faces.begin(), faces.end(), [](const auto& f) { return !f->units.empty(); });
        };
        const auto give_up = std::chrono::steady_clock::now() + 120s;
        while (!all_ended() && std::chrono::steady_clock::now() < give_up) {
            for (const auto& f : flows)
                f->supervise();
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_TRUE(all_ended()) << "every bridge's VTX was written within the bound";
        for (size_t i = 0; i < faces.size(); ++i) {
            SCOPED_TRACE(places[i]);
            ASSERT_EQ(faces[i]->units.size(), 1u);
            EXPECT_TRUE(faces[i]->units[0].written) << faces[i]->units[0].reason;
            flows[i]->end_row();
            EXPECT_TRUE(flows[i]->stop());
        }
        EXPECT_EQ(my_download->status.load(), DOWNLOAD_EXIT) << "the last bridge's stop ended the download worker";
    }
    // Each director saved its bridge's VTX as it ended.
    for (const auto& place : places) {
        SCOPED_TRACE(place);
        const std::string flash = read_file(std::filesystem::path("simulated") / place / "vtx_flash.bin");
        ASSERT_GT(flash.size(), 0x10000u);
        EXPECT_EQ(flash.substr(0, image.size()), bytes_of(image));
        EXPECT_EQ(uint8_t(flash[0x10000]), 0x21);
    }
}
