/*
 * Runs posted jobs on its own thread, one at a time and in the order given. post and flush share
 * the queue under m_ and signal through changed_.
 */
#include "job_thread.h"

#include "threads.h"

job_thread::job_thread(std::string name)
    : name_(std::move(name)), thread_([this](std::stop_token stop) { serve(stop); })
{
}

job_thread::~job_thread() = default;

void job_thread::post(job work)
{
    {
        std::lock_guard lock(m_);
        jobs_.push_back(std::move(work));
    }
    changed_.notify_all();
}

void job_thread::flush()
{
    std::unique_lock lock(m_);
    changed_.wait(lock, [this] { return jobs_.empty(); });
}

void job_thread::serve(const std::stop_token& stop)
{
    set_current_thread_name(name_);
    std::unique_lock lock(m_);
    for (;;) {
        // After a stop request the jobs still waiting run; only long ones give up.
        changed_.wait(lock, stop, [this] { return !jobs_.empty(); });
        if (jobs_.empty())
            return;
        // The job is copied and left at the front while it runs without the lock, so post can
        // still add jobs and flush keeps waiting until the job is popped.
        const job work = jobs_.front();
        lock.unlock();
        work(stop);
        lock.lock();
        jobs_.pop_front();
        changed_.notify_all();
    }
}
