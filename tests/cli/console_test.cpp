// The command line's console: where its progress line is redrawn, and Ctrl-C and its kin
// counted. Natively on a pseudo-terminal and a pipe, and cross-built under Wine.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "process.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pty.h>
#include <unistd.h>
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

// A console of its own, where one can be made; null otherwise (Wine without a display).
HANDLE made_console()
{
    FreeConsole();
    if (!AllocConsole())
        return nullptr;
    HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD mode = 0;
    if (console != INVALID_HANDLE_VALUE && GetConsoleMode(console, &mode))
        return console;
    if (console != INVALID_HANDLE_VALUE)
        CloseHandle(console);
    return nullptr;
}

TEST(Console, ProgressIsDrawnAsPlainLinesIntoAFile)
{
    HANDLE file = CreateFileW(L"console_test_stderr.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    {
        error_stream_on redirected(file);
        EXPECT_FALSE(cli::error_stream_redraws());
    }
    CloseHandle(file);
}

// The escape sequences are turned on where the console takes them, and then the line is redrawn.
TEST(Console, ProgressIsRedrawnInAConsoleThatTakesEscapeSequences)
{
    HANDLE console = made_console();
    if (!console)
        GTEST_SKIP() << "no console with a mode can be made here (Wine without a display)";
    error_stream_on in_console(console);
    const bool redraws = cli::error_stream_redraws();
    DWORD mode = 0;
    GetConsoleMode(console, &mode);
    EXPECT_EQ(redraws, (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0);
    CloseHandle(console);
}

// Each one counted, a second one too: none ends the program.
TEST(Console, CtrlCAndCtrlBreakAreCountedEachTime)
{
    count = 0;
    cli::catch_interrupts(counted);
    for (int sig : {SIGINT, SIGBREAK, SIGINT, SIGBREAK})
        std::raise(sig);
    EXPECT_TRUE(counted_up_to(4)) << count.load();
}

TEST(Console, CtrlCAndCtrlBreakFromTheConsoleAreCounted)
{
    HANDLE console = made_console();
    if (!console)
        GTEST_SKIP() << "no console with a mode can be made here (Wine without a display)";
    CloseHandle(console);
    count = 0;
    cli::catch_interrupts(counted);
    // Ctrl-C reaches a process only where it has not been turned off for its console group.
    SetConsoleCtrlHandler(nullptr, FALSE);
    ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << GetLastError();
    EXPECT_TRUE(counted_up_to(1)) << count.load();
    ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0)) << GetLastError();
    EXPECT_TRUE(counted_up_to(2)) << count.load();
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
