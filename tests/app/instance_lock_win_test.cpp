// The instance lock on Windows, run under Wine: one holder at a time, in this process or in
// another, and released when its holder is terminated; each thing it names has its own.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "instance_lock.h"

namespace fs = std::filesystem;
using outcome = instance_lock::outcome;

namespace {

// A folder of its own beside the test, removed afterwards.
class InstanceLockWin : public testing::Test {
protected:
    InstanceLockWin() : folder_(fs::temp_directory_path() / ("tavrix_lock_" + std::to_string(GetCurrentProcessId())))
    {
        fs::remove_all(folder_);
    }
    ~InstanceLockWin() override
    {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    fs::path folder_;
};

}  // namespace

TEST_F(InstanceLockWin, OneHolderAtATimeInTheSameProcessToo)
{
    {
        const instance_lock first(folder_ / "state");
        EXPECT_EQ(first.result(), outcome::taken) << first.problem();
        EXPECT_EQ(instance_lock(folder_ / "state").result(), outcome::already_running);
    }
    EXPECT_EQ(instance_lock(folder_ / "state").result(), outcome::taken) << "released with its holder";
}

// The file's lock and the named mutex of each thing: the same thing once, different ones (and the
// whole program beside a thing) side by side.
TEST_F(InstanceLockWin, EachThingHasALockOfItsOwn)
{
    const struct {
        std::string held, asked;
        outcome expected;
    } cases[] = {
        {"bridge 0", "bridge 0", outcome::already_running},
        {"bridge 0", "bridge 1", outcome::taken},
        {"radio COM7 COM8", "radio COM7 COM8", outcome::already_running},
        {"radio COM7 COM8", "radio COM9 COM10", outcome::taken},
        {"radio C:\\x/..\\COM7 \"*?<>|", "radio C:\\x/..\\COM7 \"*?<>|", outcome::already_running},
        {"", "bridge 0", outcome::taken},
        {"bridge 0", "", outcome::taken},
        {"", "", outcome::already_running},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("held: \"" + c.held + "\", asked: \"" + c.asked + "\"");
        const instance_lock held(folder_ / "state", c.held);
        ASSERT_EQ(held.result(), outcome::taken) << held.problem();
        const instance_lock asked(folder_ / "state", c.asked);
        EXPECT_EQ(asked.result(), c.expected) << asked.problem();
    }
}

TEST_F(InstanceLockWin, AnotherProcessHoldsItUntilItIsTerminated)
{
    // hold_instance_lock.exe, beside the test: says "held" on its output once it has the lock.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE out_read = nullptr, out_write = nullptr, in_read = nullptr, in_write = nullptr;
    ASSERT_TRUE(CreatePipe(&out_read, &out_write, &inherit, 0));
    ASSERT_TRUE(CreatePipe(&in_read, &in_write, &inherit, 0));
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = in_read;
    start.hStdOutput = out_write;
    start.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    std::wstring command = L"hold_instance_lock.exe \"" + (folder_ / "state").wstring() + L"\"";
    PROCESS_INFORMATION child{};
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start, &child));
    CloseHandle(out_write);
    CloseHandle(in_read);
    std::string said;
    char c;
    DWORD got = 0;
    while (ReadFile(out_read, &c, 1, &got, nullptr) && got == 1 && c != '\n')
        if (c != '\r')
            said += c;
    EXPECT_EQ(said, "held");

    EXPECT_EQ(instance_lock(folder_ / "state").result(), outcome::already_running);
    // A crash: the holder ends without a word, its lock still taken.
    TerminateProcess(child.hProcess, 3);
    WaitForSingleObject(child.hProcess, INFINITE);
    EXPECT_EQ(instance_lock(folder_ / "state").result(), outcome::taken);

    CloseHandle(child.hProcess);
    CloseHandle(child.hThread);
    CloseHandle(out_read);
    CloseHandle(in_write);
}
