/*
 * Provides an in-process serial line. memory_line is the device end, and line_port, from
 * make_line_port, is the host end that opens a line by its SIM name. Both ends share a line_state:
 * two byte queues and a condition variable, guarded by its mutex. The device writes to to_port and
 * reads to_device; the port does the reverse. Names stay in a weak-pointer registry until hang_up,
 * after which opening the name falls through to the platform serial port.
 */
#include "memory_line.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

namespace sim {

struct line_state {
    std::mutex m;
    std::condition_variable changed;
    std::deque<uint8_t> to_device, to_port;
    bool hung_up = false;
    // The rate the port end last asked for, read by the device end through port_baud().
    int baud = 0;
};

namespace {

// The lines by name, while they are not hung up.
std::mutex registry_mutex;
// Weak pointers keep the registry from holding a line alive; lock() yields null once it is gone.
std::map<std::string, std::weak_ptr<line_state>> registry;
// Only incremented, so a new line never reuses an earlier line's name.
unsigned last_number = 0;

std::shared_ptr<line_state> line_named(const std::string& name)
{
    std::lock_guard lock(registry_mutex);
    const auto it = registry.find(name);
    return it == registry.end() ? nullptr : it->second.lock();
}

// Takes up to `len` bytes from the front of `from`.
int take(std::deque<uint8_t>& from, uint8_t* buf, size_t len)
{
    // Example: with 3 bytes queued and len 8, it copies 3 and returns 3. With none queued it
    // returns 0.
    const size_t n = std::min(len, from.size());
    std::copy_n(from.begin(), n, buf);
    from.erase(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(n));
    return static_cast<int>(n);
}

class line_port : public serial_port {
public:
    ~line_port() override { close(); }

    bool open(const std::string& name, int baud) override
    {
        close();
        open_failure_ = port_open_failure::none;
        // A registered name takes precedence; any other name goes to the platform port, so one
        // line_port can open real devices too.
        if (auto line = line_named(name)) {
            std::lock_guard lock(line->m);
            line->baud = baud;
            line_ = std::move(line);
            return true;
        }
        platform_ = make_serial_port();
        if (platform_->open(name, baud))
            return true;
        // The failure reason is saved before the platform port is released.
        open_failure_ = platform_->open_failure();
        platform_.reset();
        return false;
    }
    void close() override
    {
        line_.reset();
        platform_.reset();
    }
    bool is_open() const override { return line_ || platform_; }
    bool set_baud(int baud) override
    {
        if (platform_)
            return platform_->set_baud(baud);
        if (!line_)
            return false;
        std::lock_guard lock(line_->m);
        line_->baud = baud;
        return true;
    }
    int read(uint8_t* buf, size_t len, unsigned timeout_ms) override
    {
        if (platform_)
            return platform_->read(buf, len, timeout_ms);
        if (!line_)
            return -1;
        std::unique_lock lock(line_->m);
        // Waits for a full len bytes, a hang-up or the time-out. On time-out it returns whatever
        // is queued, possibly 0 bytes.
        line_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                [&] { return line_->to_port.size() >= len || line_->hung_up; });
        // Bytes queued before the hang-up are still delivered; -1 comes only once they are
        // drained.
        if (line_->to_port.empty() && line_->hung_up)
            return -1;
        return take(line_->to_port, buf, len);
    }
    int bytes_waiting() override
    {
        if (platform_)
            return platform_->bytes_waiting();
        if (!line_)
            return -1;
        std::lock_guard lock(line_->m);
        return line_->to_port.empty() && line_->hung_up ? -1 : static_cast<int>(line_->to_port.size());
    }
    int write(const uint8_t* buf, size_t len) override
    {
        if (platform_)
            return platform_->write(buf, len);
        if (!line_)
            return -1;
        std::lock_guard lock(line_->m);
        if (line_->hung_up)
            return -1;
        // Wakes a device-side read waiting in memory_line::read.
        line_->to_device.insert(line_->to_device.end(), buf, buf + len);
        line_->changed.notify_all();
        return static_cast<int>(len);
    }
    void flush_input() override
    {
        if (platform_)
            return platform_->flush_input();
        if (!line_)
            return;
        std::lock_guard lock(line_->m);
        // Drops only bytes headed for the port; bytes already sent to the device stay queued.
        line_->to_port.clear();
    }
    // No modem lines, as on a pseudo-terminal.
    bool set_dtr(bool on) override { return platform_ && platform_->set_dtr(on); }
    // With no platform port, both modem-line calls return false.
    bool set_rts(bool on) override { return platform_ && platform_->set_rts(on); }

private:
    // Shared ownership keeps the state alive after the memory_line is destroyed, so this end then
    // sees hung_up rather than a dangling line.
    std::shared_ptr<line_state> line_;
    std::unique_ptr<serial_port> platform_;
};

}  // namespace

memory_line::memory_line() : state_(std::make_shared<line_state>())
{
    std::lock_guard lock(registry_mutex);
    // Lines are named SIM1, SIM2 and so on, in order of creation.
    name_ = "SIM" + std::to_string(++last_number);
    registry[name_] = state_;
}

memory_line::~memory_line() { hang_up(); }

int memory_line::read(uint8_t* buf, size_t len, int timeout_ms)
{
    std::unique_lock lock(state_->m);
    // Unlike the port's read, this returns once any byte arrives, and after a hang-up it returns
    // -1 even if bytes are still queued.
    state_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return !state_->to_device.empty() || state_->hung_up; });
    if (state_->hung_up)
        return -1;
    return take(state_->to_device, buf, len);
}

bool memory_line::write(const uint8_t* buf, size_t len)
{
    std::lock_guard lock(state_->m);
    if (state_->hung_up)
        return false;
    state_->to_port.insert(state_->to_port.end(), buf, buf + len);
    state_->changed.notify_all();
    return true;
}

int memory_line::port_baud() const
{
    std::lock_guard lock(state_->m);
    return state_->baud;
}

void memory_line::hang_up()
{
    {
        // Leaving the registry first means no later open finds the line. Setting hung_up then
        // wakes every reader waiting at either end.
        std::lock_guard lock(registry_mutex);
        registry.erase(name_);
    }
    std::lock_guard lock(state_->m);
    state_->hung_up = true;
    state_->changed.notify_all();
}

std::unique_ptr<serial_port> make_line_port() { return std::make_unique<line_port>(); }

}  // namespace sim
