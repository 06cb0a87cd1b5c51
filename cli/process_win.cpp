#include <csignal>
#include <initializer_list>
#include <cstdio>

#include "process.h"

namespace cli {

namespace {

void (*interrupt_handler)(int) = nullptr;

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
}

}  // namespace cli
