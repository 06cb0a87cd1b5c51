// The binding of the vendor's CH341DLL.DLL, run under Wine: loaded by its file name from the
// working folder, against a stand-in library that records the calls it receives, and the driver
// installer's fallback against a stand-in SETUP.EXE.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ch341_dll_win.h"
#include "ch341_factory.h"
#include "clock.h"
#include "program_folder.h"
#include "threads.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char* const FULL = "standin_ch341dll.dll";
const char* const PARTIAL = "standin_ch341dll_partial.dll";  // lacks CH341SetDelaymS

// A function of the library loaded under the vendor's file name, if one is loaded.
template <class F>
F loaded(const char* name)
{
    HMODULE module = GetModuleHandleA("CH341DLL.DLL");
    return module ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name))) : nullptr;
}

// The calls the stand-in received since the last look.
std::string calls()
{
    auto take = loaded<const char* (*)()>("StandinTakeCalls");
    return take ? take() : "<no library loaded>";
}

void set_plugged(bool on) { loaded<void (*)(BOOL)>("StandinSetPlugged")(on); }
void set_refusing(bool on) { loaded<void (*)(BOOL)>("StandinSetRefusing")(on); }

class Ch341DllWin : public testing::Test {
protected:
    void SetUp() override
    {
        old_ = fs::current_path();
        fresh_folder("");
    }
    void TearDown() override
    {
        fs::current_path(old_);
        // Best effort: Wine may still hold a folder that an ended child process worked in.
        std::error_code ignored;
        for (const auto& dir : dirs_)
            fs::remove_all(dir, ignored);
    }

    // An empty working folder of its own, as the program's, with the resource folder in it.
    void fresh_folder(const std::string& name)
    {
        fs::current_path(old_);
        dir_ = program_folder() /
               ("scratch_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + name);
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "resource" / "driver");
        fs::current_path(dir_);
        dirs_.push_back(dir_);
    }
    // One of the stand-in libraries in the working folder under the vendor's file name.
    static void put_library(const char* standin) { fs::copy_file(program_folder() / standin, "CH341DLL.DLL"); }
    // The stand-in installer, which installs `installs` when it is given.
    static void put_installer(const char* installs)
    {
        fs::copy_file(program_folder() / "standin_setup.exe", "resource/driver/SETUP.EXE");
        if (installs)
            fs::copy_file(program_folder() / installs, "resource/driver/library.dll");
    }
    // How the installer was started, one "command line|arguments" line per run.
    static std::vector<std::string> installer_runs()
    {
        std::vector<std::string> runs;
        std::ifstream in("setup_runs.txt");
        for (std::string line; std::getline(in, line);)
            runs.push_back(line);
        return runs;
    }

    // Loads through the binding, keeping what it printed and how long it paused.
    std::shared_ptr<ch341_library> load()
    {
        const auto before = clock->now();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        auto library = load_ch341_dll();
        printed = testing::internal::GetCapturedStdout();
        printed_on_errors = testing::internal::GetCapturedStderr();
        paused = clock->now() - before;
        return library;
    }

    scoped_virtual_clock clock;
    std::string printed, printed_on_errors;
    clock_source::duration paused{};
    fs::path dir_, old_;
    std::vector<fs::path> dirs_;
};

}  // namespace

TEST_F(Ch341DllWin, LoadsTheLibraryByItsFileNameAndPassesEachOperationThrough)
{
    put_library(FULL);
    put_installer(FULL);
    auto lib = load();
    ASSERT_TRUE(lib);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(paused, 0s);
    EXPECT_TRUE(installer_runs().empty());
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(GetModuleHandleA("CH341DLL.DLL"), path, MAX_PATH);
    EXPECT_TRUE(fs::equivalent(fs::path(std::wstring(path, n)), dir_ / "CH341DLL.DLL"));

    EXPECT_GE(lib->CH341OpenDevice(0), 0);
    lib->CH341CloseDevice(0);
    EXPECT_TRUE(lib->CH341SetStream(0, 0x81));
    uint8_t exchange[5] = {0x9F, 0x00, 0x00, 0x00, 0x5A};
    EXPECT_TRUE(lib->CH341StreamSPI4(0, 0x80, 4, exchange));
    EXPECT_EQ(std::vector<uint8_t>(exchange, exchange + 5), (std::vector<uint8_t>{0xFF, 0xEF, 0x40, 0x18, 0x5A}))
        << "the bytes received replace those sent, and only `length` of them";
    EXPECT_TRUE(lib->CH341SetOutput(0, 3, 0x3F, 0x15));
    EXPECT_TRUE(lib->CH341WriteI2C(0, 0x65, 19, 0xA7));
    uint8_t value = 0;
    EXPECT_TRUE(lib->CH341ReadI2C(0, 0x65, 19, &value));
    EXPECT_EQ(value, 0xA7);
    EXPECT_TRUE(lib->CH341SetDelaymS(0, 2));
    // The vendor's library has no posted exchange: it runs at once, leaving the bytes sent as
    // they were.
    const uint8_t sent[4] = {0x9F, 0x01, 0x02, 0x03};
    uint8_t reply[4] = {};
    EXPECT_TRUE(lib->stream_spi4_posted(0, 0x80, 4, sent, reply));
    EXPECT_EQ(std::vector<uint8_t>(reply, reply + 4), (std::vector<uint8_t>{0xFF, 0xEF, 0x40, 0x18}));
    EXPECT_EQ(sent[1], 0x01);
    EXPECT_EQ(calls(),
              "CH341OpenDevice 0\n"
              "CH341CloseDevice 0\n"
              "CH341SetStream 0 129\n"
              "CH341StreamSPI4 0 128 4: 9F 00 00 00\n"
              "CH341SetOutput 0 3 63 21\n"
              "CH341WriteI2C 0 101 19 167\n"
              "CH341ReadI2C 0 101 19\n"
              "CH341SetDelaymS 0 2\n"
              "CH341StreamSPI4 0 128 4: 9F 01 02 03\n");
}

TEST_F(Ch341DllWin, TheLibrarysAnswersReachTheCaller)
{
    put_library(FULL);
    auto lib = load();
    ASSERT_TRUE(lib);
    set_plugged(false);
    EXPECT_LT(lib->CH341OpenDevice(0), 0) << "no bridge";
    set_plugged(true);
    uint8_t value = 0x11;
    EXPECT_FALSE(lib->CH341ReadI2C(0, 0x20, 19, &value)) << "no device at that address";
    EXPECT_EQ(value, 0x11);
    set_refusing(true);
    uint8_t byte = 0x05;
    EXPECT_FALSE(lib->CH341SetStream(0, 0x80));
    EXPECT_FALSE(lib->CH341StreamSPI4(0, 0x80, 1, &byte));
    EXPECT_FALSE(lib->CH341SetOutput(0, 3, 0, 0));
    EXPECT_FALSE(lib->CH341WriteI2C(0, 0x65, 1, 1));
    EXPECT_FALSE(lib->CH341ReadI2C(0, 0x65, 1, &value));
    EXPECT_FALSE(lib->CH341SetDelaymS(0, 2));
}

TEST_F(Ch341DllWin, WithoutAUsableLibraryTheDriverInstallerRunsOnceAndTheLoadIsTriedAgain)
{
    struct {
        const char* what;
        const char* library;    // in the working folder at the start
        bool installer;         // resource\driver\SETUP.EXE is there
        const char* installs;   // what the installer puts in place
        bool loaded;
    } cases[] = {
        {"no library: the installer provides it", nullptr, true, FULL, true},
        {"no library, and the installer does not provide one", nullptr, true, nullptr, false},
        {"a library lacking a function, replaced by the installer", PARTIAL, true, FULL, true},
        {"a library lacking a function, left as it is", PARTIAL, true, nullptr, false},
        {"no library and no installer", nullptr, false, nullptr, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_folder("_" + std::to_string(++n));
        if (c.library)
            put_library(c.library);
        if (c.installer)
            put_installer(c.installs);
        auto lib = load();
        // The installer's own output, and the shell's complaint when there is none, are dropped.
        EXPECT_EQ(printed, "Need to install ch341 driver\nInstalling ...\ndone\n");
        EXPECT_EQ(printed_on_errors, "");
        EXPECT_EQ(paused, 1s);
        if (c.installer) {
            // Through the shell, with the command line exactly as given.
            const auto runs = installer_runs();
            ASSERT_EQ(runs.size(), 1u);
            EXPECT_EQ(runs[0], "resource\\driver\\SETUP.EXE \\S|\\S");
        }
        ASSERT_EQ(lib != nullptr, c.loaded);
        if (lib) {
            EXPECT_GE(lib->CH341OpenDevice(0), 0);
            EXPECT_EQ(calls(), "CH341OpenDevice 0\n");
        }
    }
}

TEST(ThreadNameWin, TheNameIsGivenToTheSystem)
{
    // Looked up at run time: the MinGW headers do not declare it.
    using get_fn = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    auto get = reinterpret_cast<get_fn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    ASSERT_TRUE(get);
    std::wstring name;
    std::thread([&] {
        set_current_thread_name("download");
        PWSTR text = nullptr;
        if (SUCCEEDED(get(GetCurrentThread(), &text))) {
            name = text;
            LocalFree(text);
        }
    }).join();
    EXPECT_EQ(name, L"download");
}

TEST(Ch341FactoryWin, BothThreadsShareOneSerialisedLibraryLoadedOnce)
{
    const fs::path old = fs::current_path();
    const fs::path dir = program_folder() / "scratch_factory";
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::current_path(dir);
    fs::copy_file(program_folder() / FULL, "CH341DLL.DLL");
    auto worker = load_ch341_library();
    auto tab = load_ch341_library();
    fs::current_path(old);
    ASSERT_TRUE(worker);
    EXPECT_EQ(worker, tab);
    EXPECT_GE(worker->CH341OpenDevice(0), 0);
    EXPECT_TRUE(tab->CH341WriteI2C(0, 0x65, 19, 1));
    EXPECT_EQ(calls(), "CH341OpenDevice 0\nCH341WriteI2C 0 101 19 1\n");
}
