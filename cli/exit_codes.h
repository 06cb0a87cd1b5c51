#pragma once
// The command line's exit codes: a script tells every way a run ends from them alone. The same
// table is in the help text and the README.
#include "face.h"

namespace cli {

enum exit_code : int {
    exit_ok = 0,              // every unit written and verified (the radio: repower it now)
    exit_not_started = 1,     // another programmer is running, or the working folder or record is unusable
    exit_usage = 2,           // the command line is wrong
    exit_firmware = 3,        // firmware refused: the file, the archive or the published digest
    exit_catalogue = 4,       // the catalogue or the firmware download failed
    exit_no_device = 5,       // no device came within --wait
    exit_write_failed = 6,    // writing or verifying a device failed
    exit_target_refused = 7,  // a VTX holds another target and --force was not given
    exit_record_failed = 8,   // every unit written, but a line of the record could not be written
    exit_output_failed = 9,   // the run succeeded, but standard output could not be written
    exit_unverified = 10,     // written, but the device cannot be read back to verify it
    exit_interrupted = 130,   // Ctrl-C before the run was done
};

// The exit code of a unit's outcome: the one table of them.
inline exit_code exit_code_of(flow::outcome_kind k)
{
    switch (k) {
    case flow::outcome_kind::written: return exit_ok;
    case flow::outcome_kind::unverified: return exit_unverified;
    case flow::outcome_kind::file_refused:
    case flow::outcome_kind::archive_refused:
    case flow::outcome_kind::digest_mismatch: return exit_firmware;
    case flow::outcome_kind::network: return exit_catalogue;
    case flow::outcome_kind::write_failed:
    case flow::outcome_kind::partly_written: return exit_write_failed;
    case flow::outcome_kind::not_written: return exit_target_refused;
    case flow::outcome_kind::cancelled:
    case flow::outcome_kind::closed: break;
    }
    return exit_interrupted;
}

}  // namespace cli
