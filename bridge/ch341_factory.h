#pragma once
#include <memory>
#include <string>
#include <vector>

#include "ch341_library.h"

// The bridge library of this platform for the bridge at `place` (as attached_bridge_places
// names it; empty: the first bridge found), serialised for use by two threads; null when none
// could be loaded. Every call for a place returns the same object once one is loaded, so the
// device worker and the monitor tab share its lock; after a failure the next call tries again.
std::shared_ptr<ch341_library> load_ch341_library(const std::string& place = {});

// Where each CH341A bridge attached sits: on Linux its USB path ("1-1.4"), on Windows the bridge
// library's device index ("0", "1", ...).
std::vector<std::string> attached_bridge_places();
