/*
 * POSIX console: standard error redraws only when it is a terminal, and SIGINT or SIGTERM calls
 * the handler given to take_interrupts.
 */
#include <unistd.h>

#include <csignal>

#include "console.h"

namespace cli {

namespace {

void (*interrupt_handler)() = nullptr;

extern "C" void on_signal(int) { interrupt_handler(); }

}  // namespace

bool error_stream_redraws() { return isatty(STDERR_FILENO) != 0; }

void take_interrupts(void (*on_interrupt)())
{
    // Stored before the signals are installed, so on_signal never finds it null.
    interrupt_handler = on_interrupt;
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
}

// Nothing waits for the work's end here.
void work_ended() {}

}  // namespace cli
