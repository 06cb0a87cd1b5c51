/*
 * Wraps proc so that the new thread sets its name before running it.
 */
#include "threads.h"

std::thread start_named_thread(const std::string& name, std::function<void()> proc)
{
    return std::thread([name, proc = std::move(proc)] {
        set_current_thread_name(name);
        proc();
    });
}
