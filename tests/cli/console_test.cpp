// The command line's console: where its progress line is redrawn, and Ctrl-C and its kin
// counted. Natively on a pseudo-terminal and a pipe, and cross-built under Wine.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "process.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pty.h>
#include <unistd.h>

#include <csignal>
#endif

namespace {

std::atomic<int> count{0};
extern "C" void counted(int) { count.fetch_add(1); }

// Standard error pointed elsewhere for one check, then put back.
class error_stream_on {
public:
#ifdef _WIN32
    explicit error_stream_on(HANDLE h) : saved_(GetStdHandle(STD_ERROR_HANDLE)) { SetStdHandle(STD_ERROR_HANDLE, h); }
    ~error_stream_on() { SetStdHandle(STD_ERROR_HANDLE, saved_); }

private:
    HANDLE saved_;
#else
    explicit error_stream_on(int fd) : saved_(dup(STDERR_FILENO)) { dup2(fd, STDERR_FILENO); }
    ~error_stream_on()
    {
        dup2(saved_, STDERR_FILENO);
        close(saved_);
    }

private:
    int saved_;
#endif
};

bool counted_up_to(int n)
{
    for (int i = 0; i < 500 && count.load() < n; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return count.load() == n;
}

}  // namespace

#ifdef _WIN32

TEST(Console, ProgressIsDrawnInPlaceOnlyInAConsole)
{
    HANDLE file = CreateFileW(L"console_test_stderr.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    {
        error_stream_on redirected(file);
        EXPECT_FALSE(cli::error_stream_redraws()) << "a file gets plain lines";
    }
    CloseHandle(file);
    // A console of its own (Wine gives one without a window); the escape sequences are turned on
    // where the console takes them, and then the line is redrawn.
    FreeConsole();
    if (!AllocConsole())
        GTEST_SKIP() << "no console can be made here (error " << GetLastError() << ")";
    HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(console, INVALID_HANDLE_VALUE);
    error_stream_on in_console(console);
    DWORD before = 0;
    ASSERT_TRUE(GetConsoleMode(console, &before));
    const bool redraws = cli::error_stream_redraws();
    DWORD after = 0;
    GetConsoleMode(console, &after);
    EXPECT_EQ(redraws, (after & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0)
        << "redrawn in place exactly where the console takes escape sequences";
    CloseHandle(console);
}

TEST(Console, CtrlCAndCtrlBreakAreCounted)
{
    FreeConsole();
    if (!AllocConsole())
        GTEST_SKIP() << "no console can be made here (error " << GetLastError() << ")";
    count = 0;
    cli::catch_interrupts(counted);
    // Ctrl-C reaches a process only where it has not been turned off for its console group.
    SetConsoleCtrlHandler(nullptr, FALSE);
    ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << GetLastError();
    EXPECT_TRUE(counted_up_to(1)) << count.load();
    ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0)) << GetLastError();
    EXPECT_TRUE(counted_up_to(2)) << count.load() << " (and the program goes on: it was not ended)";
}

#else

TEST(Console, ProgressIsDrawnInPlaceOnlyOnATerminal)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
        error_stream_on redirected(fds[1]);
        EXPECT_FALSE(cli::error_stream_redraws()) << "a pipe gets plain lines";
    }
    close(fds[0]);
    close(fds[1]);
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    {
        error_stream_on redirected(slave);
        EXPECT_TRUE(cli::error_stream_redraws()) << "a terminal redraws the line";
    }
    close(master);
    close(slave);
}

TEST(Console, CtrlCTerminationAndHangUpAreCounted)
{
    count = 0;
    cli::catch_interrupts(counted);
    std::raise(SIGINT);
    std::raise(SIGTERM);
    std::raise(SIGHUP);
    EXPECT_TRUE(counted_up_to(3)) << count.load() << " (and the program goes on: it was not ended)";
}

#endif
