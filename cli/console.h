#pragma once
// The terminal or console the command line runs in (platform files).
namespace cli {

// Whether standard error redraws a line in place ("\r\033[K"): a terminal; on Windows a console
// whose escape sequences could be turned on (elsewhere the progress is drawn as plain lines).
bool error_stream_redraws();

// From now on `on_interrupt` is called for each Ctrl-C and its kin: SIGINT and SIGTERM on POSIX;
// Ctrl-C, Ctrl-Break and the console window's close button on Windows. It must only count.
void take_interrupts(void (*on_interrupt)());

// The program's work has ended and its outcome is recorded: a console window being closed may
// end the program now (Windows ends it when the close's handler returns).
void work_ended();

}  // namespace cli
