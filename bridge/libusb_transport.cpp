/*
 * Implements usb::transport on libusb-1.0 for the CH341 bridge. The factory gives each transport
 * its own libusb context, which the transport exits in its destructor. open scans the device list
 * for the bridge's vendor and product ids, optionally filtered by a sysfs-style place string, then
 * opens the device, detaches any kernel driver and claims interface 0. control_in makes a
 * synchronous vendor request. round_trip builds one batch of asynchronous bulk transfers and
 * handles libusb events until every submitted one has completed.
 */
#include "libusb_transport.h"

#include <libusb.h>

#include <vector>

namespace {

constexpr uint8_t VENDOR_IN = 0xC0;  // bmRequestType: device to host, vendor, device

// Completion bookkeeping of one round trip's transfers.
struct batch {
    // Counts submitted transfers whose callback has not run yet; round_trip keeps handling events
    // until it reaches zero.
    int pending = 0;
    bool failed = false;
};

// Runs from the event handling that round_trip drives. Any status other than completed, including
// a time-out or a cancel, marks the whole batch failed.
void LIBUSB_CALL on_done(libusb_transfer* t)
{
    auto* b = static_cast<batch*>(t->user_data);
    --b->pending;
    if (t->status != LIBUSB_TRANSFER_COMPLETED)
        b->failed = true;
}

bool is_bridge(libusb_device* device)
{
    libusb_device_descriptor d{};
    return libusb_get_device_descriptor(device, &d) == 0 && d.idVendor == usb::CH341_VENDOR &&
           d.idProduct == usb::CH341_PRODUCT;
}

// "bus-port.port...", as the kernel names the device's place (sysfs).
std::string place_of(libusb_device* device)
{
    uint8_t ports[8];
    // A negative n (an error) skips the loop and leaves just "bus-". Bus 1 with ports {1,4} gives
    // "1-1.4".
    const int n = libusb_get_port_numbers(device, ports, sizeof ports);
    std::string place = std::to_string(libusb_get_bus_number(device)) + "-";
    for (int i = 0; i < n; ++i)
        place += (i ? "." : "") + std::to_string(ports[i]);
    return place;
}

class libusb_transport : public usb::transport {
public:
    libusb_transport(libusb_context* ctx, std::string place) : ctx_(ctx), place_(std::move(place)) {}
    ~libusb_transport() override
    {
        close();
        libusb_exit(ctx_);
    }

    usb::open_result open() override
    {
        // Reopening starts from scratch, so a handle held from before is released first.
        close();
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(ctx_, &list);
        if (n < 0)
            return usb::open_result::failed;
        usb::open_result result = usb::open_result::no_device;
        // The search stops at the first matching bridge that gives any result other than
        // no_device, so a denied first bridge ends it even if another follows.
        for (ssize_t i = 0; i < n && result == usb::open_result::no_device; ++i) {
            if (!is_bridge(list[i]) || (!place_.empty() && place_of(list[i]) != place_))
                continue;
            const int rc = libusb_open(list[i], &handle_);
            if (rc == LIBUSB_ERROR_ACCESS)
                result = usb::open_result::access_denied;
            else if (rc != 0)
                result = usb::open_result::failed;
            else
                result = claim() ? usb::open_result::ok : usb::open_result::failed;
        }
        libusb_free_device_list(list, 1);
        return result;
    }

    void close() override
    {
        if (!handle_)
            return;
        libusb_release_interface(handle_, 0);
        libusb_close(handle_);
        handle_ = nullptr;
    }

    long control_in(uint8_t request, std::span<uint8_t> data, milliseconds timeout) override
    {
        if (!handle_)
            return -1;
        const int rc = libusb_control_transfer(handle_, VENDOR_IN, request, 0, 0,
                                               data.data(), static_cast<uint16_t>(data.size()),
                                               static_cast<unsigned>(timeout.count()));
        // On success rc is the number of bytes actually received, which can be fewer than
        // data.size().
        return rc < 0 ? -1 : rc;
    }

    long round_trip(std::span<const std::span<const uint8_t>> outs, std::span<const size_t> in_lengths,
                    std::span<uint8_t> in, milliseconds timeout) override
    {
        if (!handle_)
            return -1;
        batch b;
        std::vector<libusb_transfer*> transfers;
        // The IN transfers go first so that they are waiting when the replies come.
        size_t at = 0;
        for (size_t n : in_lengths) {
            transfers.push_back(make(usb::BULK_IN, in.data() + at, n, timeout, b));
            at += n;
        }
        for (const auto& out : outs)
            transfers.push_back(
                make(usb::BULK_OUT, const_cast<uint8_t*>(out.data()), out.size(), timeout, b));

        for (auto* t : transfers) {
            // After a failed allocation or submit, the later transfers are never submitted, so
            // pending counts only those in flight. The cancel below brings those back early.
            if (!t || libusb_submit_transfer(t) != 0) {
                b.failed = true;
                break;
            }
            ++b.pending;
        }
        // Every transfer ends by its own time-out at the latest, so this loop ends too; it must
        // not leave before, as the transfers point into the caller's buffers.
        bool cancelled = false;
        while (b.pending > 0) {
            if (b.failed && !cancelled) {
                for (auto* t : transfers)
                    if (t)
                        libusb_cancel_transfer(t);  // harmless on finished or unsubmitted ones
                cancelled = true;
            }
            // With no completion flag this returns after one round of event handling, and the loop
            // re-checks pending.
            libusb_handle_events_completed(ctx_, nullptr);
        }

        long received = 0;
        // The first in_lengths.size() entries are the IN transfers, because they were pushed
        // first.
        for (size_t i = 0; i < in_lengths.size(); ++i)
            if (transfers[i])
                received += transfers[i]->actual_length;
        for (auto* t : transfers)
            libusb_free_transfer(t);
        return b.failed ? -1 : received;
    }

private:
    // On failure the interface was never claimed, so the handle is closed without a release.
    bool claim()
    {
        // Some kernels bind their serial driver to this product id.
        if (libusb_kernel_driver_active(handle_, 0) == 1 && libusb_detach_kernel_driver(handle_, 0) != 0) {
            close_unclaimed();
            return false;
        }
        if (libusb_claim_interface(handle_, 0) != 0) {
            close_unclaimed();
            return false;
        }
        return true;
    }

    void close_unclaimed()
    {
        libusb_close(handle_);
        handle_ = nullptr;
    }

    libusb_transfer* make(uint8_t endpoint, uint8_t* data, size_t length, milliseconds timeout, batch& b)
    {
        libusb_transfer* t = libusb_alloc_transfer(0);
        // &b points at round_trip's local batch, which stays valid because round_trip does not
        // return while any transfer is pending.
        if (t)
            libusb_fill_bulk_transfer(t, handle_, endpoint, data, static_cast<int>(length), on_done, &b,
                                      static_cast<unsigned>(timeout.count()));
        return t;
    }

    libusb_context* ctx_;
    const std::string place_;  // empty: the first bridge found
    libusb_device_handle* handle_ = nullptr;
};

}  // namespace

std::unique_ptr<usb::transport> make_libusb_transport(std::string place)
{
    libusb_context* ctx = nullptr;
    // On success, ownership of ctx passes to the transport, whose destructor exits it.
    if (libusb_init(&ctx) != 0)
        return nullptr;
    return std::make_unique<libusb_transport>(ctx, std::move(place));
}

std::vector<std::string> libusb_bridge_places()
{
    std::vector<std::string> places;
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0)
        return places;
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    for (ssize_t i = 0; i < n; ++i)
        if (is_bridge(list[i]))
            places.push_back(place_of(list[i]));
    // A negative n means no list was returned, so there is nothing to free.
    if (n >= 0)
        libusb_free_device_list(list, 1);
    libusb_exit(ctx);
    return places;
}
