#include "ch341.h"

#include <chrono>
#include <utility>

#include "clock.h"

std::unique_ptr<ch341_class> my_ch341;

ch341_class::ch341_class(std::shared_ptr<ch341_library> library) : library_(std::move(library)) {}
