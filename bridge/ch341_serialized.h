#pragma once
// Every bridge call of both threads (the device worker and the monitor tab) goes through one of
// these: a USB command stream must never interleave with another.
#include <memory>
#include <mutex>

#include "ch341_library.h"

// It also places the bridge: the callers' device index 0 is the bridge at `index` of `inner`
// (one library serving several bridges by index, as the vendor's does).
class ch341_serialized : public ch341_library {
public:
    explicit ch341_serialized(std::shared_ptr<ch341_library> inner, uint32_t index = 0)
        : inner_(std::move(inner)), index_(index)
    {
    }

    long CH341OpenDevice(uint32_t index) override
    {
        std::lock_guard lock(mutex_);
        return inner_->CH341OpenDevice(index_ + index);
    }
    void CH341CloseDevice(uint32_t index) override
    {
        std::lock_guard lock(mutex_);
        inner_->CH341CloseDevice(index_ + index);
    }
    bool CH341SetStream(uint32_t index, uint32_t mode) override
    {
        std::lock_guard lock(mutex_);
        return inner_->CH341SetStream(index_ + index, mode);
    }
    bool CH341StreamSPI4(uint32_t index, uint32_t chip_select, uint32_t length, uint8_t* buffer) override
    {
        std::lock_guard lock(mutex_);
        return inner_->CH341StreamSPI4(index_ + index, chip_select, length, buffer);
    }
    bool CH341SetOutput(uint32_t index, uint32_t enable, uint32_t direction, uint32_t data) override
    {
        std::lock_guard lock(mutex_);
        return inner_->CH341SetOutput(index_ + index, enable, direction, data);
    }
    bool CH341ReadI2C(uint32_t index, uint8_t device, uint8_t reg, uint8_t* value) override
    {
        std::lock_guard lock(mutex_);
        return inner_->CH341ReadI2C(index_ + index, device, reg, value);
    }
    bool CH341WriteI2C(uint32_t index, uint8_t device, uint8_t reg, uint8_t value) override
    {
        std::lock_guard lock(mutex_);
        return inner_->CH341WriteI2C(index_ + index, device, reg, value);
    }
    bool CH341SetDelaymS(uint32_t index, uint32_t ms) override
    {
        std::lock_guard lock(mutex_);
        return inner_->CH341SetDelaymS(index_ + index, ms);
    }
    bool stream_spi4_posted(uint32_t index, uint32_t chip_select, uint32_t length, const uint8_t* data,
                            uint8_t* reply) override
    {
        std::lock_guard lock(mutex_);
        return inner_->stream_spi4_posted(index_ + index, chip_select, length, data, reply);
    }

private:
    std::shared_ptr<ch341_library> inner_;
    const uint32_t index_;
    std::mutex mutex_;
};
