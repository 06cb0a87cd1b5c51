#pragma once
// A thread of its own that runs the jobs given to it one after another, in the order given: for
// writes (log lines, records) whose file work, a digest above all, must not hold up the thread
// that asks for them.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

class job_thread {
public:
    // A job is told, through the token, when the owner is going: a long job (a digest) gives
    // up then; short ones just run.
    using job = std::function<void(const std::stop_token&)>;

    // `name` is the thread's name, as debuggers and the system show it.
    explicit job_thread(std::string name);
    // Jobs already given still run, told to stop; then the thread is joined.
    ~job_thread();
    job_thread(const job_thread&) = delete;
    job_thread& operator=(const job_thread&) = delete;

    void post(job work);
    // Returns once every job given so far has run.
    void flush();

private:
    void serve(const std::stop_token& stop);

    const std::string name_;
    std::mutex m_;
    std::condition_variable_any changed_;
    std::deque<job> jobs_;  // the front one stays until it has run, so flush waits for it
    std::jthread thread_;   // last: stopped and joined before the members it uses go
};
