#include <windows.h>

#include "console.h"

namespace cli {

namespace {

void (*interrupt_handler)() = nullptr;
// Set once the work has ended: the console's close waits for it.
HANDLE ended = CreateEventW(nullptr, TRUE, FALSE, nullptr);

// On a thread of its own, which Windows starts for the event.
BOOL WINAPI on_console_event(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: interrupt_handler(); return TRUE;
    case CTRL_CLOSE_EVENT:
        // Windows ends the program as this returns: a write under way is let end first, as for
        // a Ctrl-C (Windows itself may end the program earlier, after its own time-out).
        interrupt_handler();
        WaitForSingleObject(ended, INFINITE);
        return TRUE;
    default: return FALSE;
    }
}

}  // namespace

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

void take_interrupts(void (*on_interrupt)())
{
    interrupt_handler = on_interrupt;
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

void work_ended() { SetEvent(ended); }

}  // namespace cli
