#pragma once
// How the command line's process meets what it was started in (platform files): standard
// streams that may be closed, pipes that close, a terminal that goes away. A device write is
// never cut by any of them.

namespace cli {

// Called first, before anything is opened or written. Descriptors 0 to 2 are made valid (the
// null device where one is closed): otherwise a file of the program's own (the lock, the log)
// takes a standard stream's number and the output is written into it. A closed pipe fails the
// write that meets it instead of ending the program (the output then stops, the work goes on).
void prepare_standard_streams();

// Ctrl-C, a termination request and a hang-up (a dropped terminal or SSH session) call
// `on_interrupt` from now on.
void catch_interrupts(void (*on_interrupt)(int));

}  // namespace cli
