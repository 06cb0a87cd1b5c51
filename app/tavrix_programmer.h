#pragma once
// Start-up: the resource folder and the nine threads.
#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// Full path of the data folder installed with the program; also printed as a diagnostic line.
std::string get_resource_folder();

// Creates "resource" in the working directory from the data folder when nothing of that name
// exists there; an existing "resource" (folder or file, complete or not) is left as it is.
// Then makes sure the program can write there; what went wrong is in resource_problem.
void check_and_release_resource();

// Why the resource folder cannot serve as it should (not created, not filled, not writable), in
// words for the user with the cause; empty when all is well. Written by
// check_and_release_resource before any thread starts, afterwards only read (the window shows it).
extern std::string resource_problem;

// The thread procedures in start order. Names of the pre-fetch threads follow their procedures.
struct startup_procs {
    std::function<void()> ui;
    std::function<void()> ch341;
    std::array<std::function<void()>, 6> prefetch;
    std::function<void()> download;
};
extern const std::array<const char*, 6> prefetch_thread_names;

// Starts "ui", then "ch341", pauses 1 s, then the six pre-fetch threads and "download".
std::vector<std::thread> start_threads(const startup_procs& procs);
