#pragma once
// What a device's online choice offers: the catalogue's releases while it was read whole, and
// after a network error only the versions whose firmware was saved (catalogue/firmware_cache.h).
// Shared by the window's version list and the command line's --version.
#include <string>
#include <vector>

#include "firmware_file.h"

namespace flow {

// One release the online choice offers, with what a choice of it needs.
struct offered_release {
    std::string version;  // the release's tag, as listed and as the choice names it
    std::string label;    // as the user sees it: a saved one is marked (texts::saved_label)
    std::string url;
    std::string sha256;   // empty when the listing publishes none (never for a saved one)
    std::string notes;    // the release notes the kept listing holds; empty when none
    bool saved = false;   // offered from saved firmware: the download worker takes it from there
};

struct online_offer {
    // Whether the online choice is open: always after a catalogue read whole (as before, even
    // with nothing listed), after a network error only when something was saved.
    bool available = false;
    std::vector<offered_release> releases;  // in the order the user sees them
};

// The online choice of `device` (for the VTX, of `vtx_target`; none without a target, since
// its ID is written with the image). `network_error`: the catalogue step could not read a
// catalogue file, and only saved firmware is offered: in the order of the listing kept from an
// earlier fetch, then what it lacks, the most recently saved first. A saved file's digest is
// checked again when a run takes it.
online_offer offer_online(device_kind device, const std::string& vtx_target, bool network_error);

// The versions saved for `device`, every VTX target together: what a tab has to offer offline.
int saved_version_count(device_kind device);

}  // namespace flow
