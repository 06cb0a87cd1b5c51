#pragma once
// Every text the flow shows the user, in one place, exactly as users and their scripts know them
// (the odd spelling and punctuation of some are theirs and stay).
#include <array>
#include <string>

#include "face.h"
#include "firmware_file.h"

namespace flow::texts {

// The device's word, as in "Flash VTX" and "Connecting VTX ...", in device_kind order.
inline constexpr std::array<const char*, 4> device_words = {"VTX", "Monitor", "Event VRX", "Radio"};

// A run's first text is "Connecting " + the device word + " ...".
inline constexpr const char* connecting_prefix = "Connecting ";
inline constexpr const char* connecting_suffix = " ...";
inline constexpr const char* downloading_firmware = "Downloading Firmware ...";
inline constexpr const char* catalogue_failed = "Download firmware list failed";
// After a network error the online choice lists saved firmware only, each version so marked.
inline constexpr const char* saved_suffix = " (saved)";

// Firmware the device cannot take (a refused file, a rejected image or container), per device.
inline constexpr std::array<const char*, 4> firmware_error = {
    "Firmware update failed. Firmware error",
    "Firmware udpate failed. Firmware error.",
    "Firmware update failed. Firmware error",
    "Firmware update failed, Firmware error.",
};
// A failed firmware download, per device.
inline constexpr std::array<const char*, 4> network_error = {
    "Firmware update failed. Network error.",
    "Firmware update failed. Network error.",
    "Firmware update failed. Network error",
    "Firmware update failed. Network error",
};

inline constexpr const char* vtx_updated =
    "Firmware updated. Connect another VTX(the same type) to update, or click cancel to finish.";
inline constexpr const char* vtx_update_failed =
    "Firmware updated failed. Disconnect/reconnect the vtx to try again, or click cancel to finish.";
inline constexpr const char* updated = "Firmware updated.";
// Never the green success: the device could not be read back.
inline constexpr const char* written_unverified = "Firmware written, but not verified.";
inline constexpr const char* radio_updated = "Firmware updated, repower Radio now";
inline constexpr const char* radio_stm32_failed = "Update firmware failed, repower and try again.";
inline constexpr const char* radio_elrs_failed = "Update ELRS failed, repower and try again.";

// The Radio tab's notice when ModemManager may take the radio's ports (the whole warning follows).
inline constexpr const char* modem_manager_notice = "Warning: ModemManager may disturb a radio flash";

// The stage of the device work (a work_stage_kind), as the progress names it.
inline constexpr std::array<const char*, 6> stage_words = {
    "", "Connecting", "Erasing", "Erasing (this takes about a minute)", "Writing", "Verifying",
};
// The radio's three parts, in the order they are flashed.
inline constexpr std::array<const char*, 3> radio_parts = {"ELRS transmitter", "ELRS backpack", "STM32"};
// The progress's words: "Writing"; the radio's part first, "ELRS backpack (2 of 3): Writing";
// empty when nothing is known.
inline std::string stage_text(int stage, int part)
{
    const std::string words = stage > 0 && stage < static_cast<int>(stage_words.size()) ? stage_words[stage] : "";
    if (part < 0 || part >= static_cast<int>(radio_parts.size()))
        return words;
    return std::string(radio_parts[static_cast<size_t>(part)]) + " (" + std::to_string(part + 1) + " of 3)" +
           (words.empty() ? "" : ": " + words);
}

// A VTX of the row left unwritten (skipped after the target question, or removed while asked); the
// reason follows. The row goes on.
inline constexpr const char* vtx_not_written =
    "Nothing was written to this VTX. Connect another VTX(the same type) to update, or click cancel to finish.";

// The question asked before a VTX that holds another target is erased. A name the catalogue does
// not know is the ID itself.
inline std::string target_question(const std::string& found_name, const std::string& found_id,
                                   const std::string& chosen_name, const std::string& chosen_id)
{
    return "This VTX holds " + found_name + " (ID " + found_id + "). You chose " + chosen_name + " (ID " + chosen_id +
           "). Flash it anyway?";
}

// The counts of a VTX row, as its end says them ("4 VTXs updated, 1 failed").
inline std::string row_summary(int updated, int failed)
{
    return std::to_string(updated) + (updated == 1 ? " VTX" : " VTXs") + " updated, " + std::to_string(failed) +
           " failed";
}

// A radio archive that lacks some of the nine images: the rest are flashed from the resource
// folder, as an earlier archive (or the program's own first copies) left them. Empty when it
// brings all nine.
inline std::string radio_images_from_earlier(int brought)
{
    if (brought >= 9)
        return {};
    const int rest = 9 - brought;
    return "This archive brings " + std::to_string(brought) + " of the radio's 9 images; the other " +
           std::to_string(rest) + (rest == 1 ? " comes" : " come") +
           " from an earlier archive (the copies in the resource folder).";
}

// A stop asked for while a device is written waits for the write to end.
inline constexpr const char* stop_after_write =
    "Closing when the firmware update has ended. Keep the device connected.";
// The reason of a VTX run without a target (a catalogue without VTX targets and a local file).
inline constexpr const char* no_vtx_target =
    "No VTX target is selected (the catalogue holds none): there is no target ID to write.";
// The session log's outcome of a cancelled run.
inline constexpr const char* cancelled = "cancelled";
// The session log's end of a run cut short by closing the program.
inline constexpr const char* closed = "cut short: the program was closed";

// The session log's end of a VTX row that has all the units its command line asked for.
inline constexpr const char* row_done = "done: the row has all its units";

inline const char* device_word(device_kind d) { return device_words[static_cast<int>(d)]; }

// The text of an outcome on a device: the one table of them.
inline const char* outcome_text(outcome_kind k, device_kind d)
{
    const auto i = static_cast<size_t>(d);
    const bool vtx = d == device_kind::vtx, radio = d == device_kind::radio;
    switch (k) {
    case outcome_kind::written: return vtx ? vtx_updated : radio ? radio_updated : updated;
    case outcome_kind::unverified: return written_unverified;
    case outcome_kind::file_refused: return firmware_error[i];
    // A download that gives no usable firmware reads as the download's failure, whatever its cause.
    case outcome_kind::archive_refused:
    case outcome_kind::digest_mismatch:
    case outcome_kind::network: return network_error[i];
    // The monitor and the Event VRX say a failed write as a firmware error.
    case outcome_kind::write_failed: return vtx ? vtx_update_failed : radio ? radio_stm32_failed : firmware_error[i];
    case outcome_kind::partly_written: return radio_elrs_failed;
    case outcome_kind::not_written: return vtx_not_written;
    case outcome_kind::cancelled: return cancelled;
    case outcome_kind::closed: break;
    }
    return closed;
}

// How an outcome reads: nothing harmed is no failure.
inline tone outcome_tone(outcome_kind k)
{
    switch (k) {
    case outcome_kind::written: return tone::ok;
    case outcome_kind::not_written:
    case outcome_kind::cancelled:
    case outcome_kind::closed: return tone::neutral;
    default: return tone::fail;
    }
}

}  // namespace flow::texts
