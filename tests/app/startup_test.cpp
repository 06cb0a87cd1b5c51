/*
 * Checks that start_threads launches nine threads, each running its startup_procs entry under the
 * system thread name expected for it. It also checks that every thread except ui and ch341 begins
 * at least one second after the call, as measured on a virtual clock. os_thread_name reads each
 * name back through the platform's own call, so the test sees what system tools show.
 */
#include <gtest/gtest.h>

#include <mutex>
#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

#include "clock.h"
#include "tavrix_programmer.h"

namespace {

// The calling thread's name as the system's tools show it; POSIX keeps 15 characters of it.
std::string os_thread_name()
{
#ifdef _WIN32
    using get_fn = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    // Looked up at run time: a kernel32 without GetThreadDescription gives a null pointer and an
    // empty name.
    const auto get = reinterpret_cast<get_fn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    PWSTR wide = nullptr;
    if (!get || FAILED(get(GetCurrentThread(), &wide)))
        return {};
    std::string name;
    // Each UTF-16 unit is narrowed to one char, which holds only for plain ASCII names.
    for (PWSTR c = wide; *c; ++c)
        name += static_cast<char>(*c);
    LocalFree(wide);
    return name;
#else
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
#endif
}

#ifdef _WIN32
constexpr size_t name_kept = std::string::npos;
#else
constexpr size_t name_kept = 15;
#endif

}  // namespace

TEST(Startup, ThreadsStartInOrderWithOneSecondBeforeThePreFetches)
{
    scoped_virtual_clock clock;
    std::mutex m;
    std::vector<std::pair<std::string, clock_source::time_point>> started;
    auto record = [&](const std::string& expected_name) {
        // expected_name is copied because this lambda outlives the call to record.
        return [&, expected_name] {
            const std::string os_name = os_thread_name();
            std::lock_guard lock(m);
            started.emplace_back(os_name, clock->now());
            EXPECT_EQ(os_name, expected_name.substr(0, name_kept));
        };
    };
    startup_procs procs;
    procs.ui = record("ui");
    procs.ch341 = record("ch341");
    for (size_t i = 0; i < 6; ++i)
        procs.prefetch[i] = record(prefetch_thread_names[i]);
    procs.download = record("download");

    // Taken before start_threads, so each thread's delay counts from the call itself.
    const auto t0 = clock->now();
    auto threads = start_threads(procs);
    for (auto& t : threads)
        t.join();
    ASSERT_EQ(threads.size(), 9u);
    ASSERT_EQ(started.size(), 9u);
    for (const auto& [name, when] : started) {
        // The prefetch and download threads must have waited at least one virtual second before
        // starting.
        const bool early = name == "ui" || name == "ch341";
        if (!early) {
            EXPECT_GE(when - t0, std::chrono::seconds(1)) << name;
        }
    }
}
