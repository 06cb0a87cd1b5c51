#pragma once
// Named threads. The name is given to the OS (so it shows in ps, top and debuggers); where the
// OS caps names (Linux: 15 bytes) the OS sees the name cut to that length.
#include <functional>
#include <string>
#include <thread>

std::thread start_named_thread(const std::string& name, std::function<void()> proc);

// Sets the calling thread's OS-visible name.
void set_current_thread_name(const std::string& name);

// Makes each thread's thread_local objects be destroyed while their storage still exists; to be
// called first thing in main, before any thread_local is touched. Needed with MinGW-w64 only.
#ifdef _WIN32
void order_thread_exit_cleanup();
#else
inline void order_thread_exit_cleanup() {}
#endif
