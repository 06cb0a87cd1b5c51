#include <windows.h>

#include <csignal>
#include <initializer_list>
#include <cstdio>

#include "process.h"

namespace cli {

namespace {

void (*interrupt_handler)(int) = nullptr;
// Set once the work has ended: the console's close waits for it.
HANDLE ended = CreateEventW(nullptr, TRUE, FALSE, nullptr);

// On a thread Windows starts for the event. Ctrl-C and Ctrl-Break go on to the C runtime's
// handler (the signals below); the close button ends the program as this returns, so a write
// under way is let end first, as for a Ctrl-C (Windows itself may end the program earlier, after
// its own time-out).
BOOL WINAPI on_console_event(DWORD event)
{
    if (event != CTRL_CLOSE_EVENT)
        return FALSE;
    interrupt_handler(SIGTERM);
    WaitForSingleObject(ended, INFINITE);
    return TRUE;
}

// The C runtime puts a signal back to its default before calling the handler: armed again at
// once, so that a second Ctrl-C during a write is counted too instead of ending the program.
extern "C" void armed_again(int sig)
{
    std::signal(sig, armed_again);
    interrupt_handler(sig);
}

}  // namespace

void prepare_standard_streams()
{
    // A program started without a console stream has none of the three: "NUL" takes its place.
    // Windows has no SIGPIPE: a write to a closed pipe fails by itself.
    if (_fileno(stdin) < 0)
        std::freopen("NUL", "r", stdin);
    for (FILE* stream : {stdout, stderr})
        if (_fileno(stream) < 0)
            std::freopen("NUL", "w", stream);
}

void catch_interrupts(void (*on_interrupt)(int))
{
    // Windows has no hang-up signal; Ctrl-Break counts as Ctrl-C.
    interrupt_handler = on_interrupt;
    for (const int sig : {SIGINT, SIGTERM, SIGBREAK})
        std::signal(sig, armed_again);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

void work_ended() { SetEvent(ended); }

bool error_stream_redraws()
{
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    // A file or a pipe has no console mode; a console before Windows 10 takes no escape sequences.
    if (!GetConsoleMode(err, &mode))
        return false;
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) ||
           SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

}  // namespace cli
