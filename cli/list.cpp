// `tavrix-flash list`: the catalogue as the flow read it at start.
#include <string>

#include "diag.h"
#include "download.h"
#include "exit_codes.h"
#include "parse_file.h"
#include "session.h"
#include "texts.h"

namespace cli {

namespace {

// A comma goes before each key except the first, because the size is 1 while only "[" is there. An
// empty map gives "[]".
std::string json_array(const version_map& versions)
{
    std::string out = "[";
    for (const auto& v : versions)
        out += (out.size() > 1 ? "," : "") + json_string(v.first);
    return out + "]";
}

// Keys are joined by single spaces in map order, for example "1.2 1.1". An empty map reads
// "(none)" rather than an empty line.
std::string words(const version_map& versions)
{
    std::string out;
    for (const auto& v : versions)
        out += (out.empty() ? "" : " ") + v.first;
    return out.empty() ? "(none)" : out;
}

// With no device word after `list`, every kind is listed; with one, only that kind is listed.
bool listed(const options& o, device_kind d) { return !o.device || *o.device == d; }

}  // namespace

int list_command(const options& o, output& out)
{
    // What was asked for is the output itself: --quiet leaves it.
    quiet_face face;
    flow::supervisor flow(face);
    // await_catalogue gives false on Ctrl-C. No start event has been written by then, so the JSON
    // output holds only the end event with the interrupted code.
    if (!await_catalogue(flow, face)) {
        out.say("Interrupted.", true);
        out.event(json_line("end").add("exit_code", exit_interrupted).add("reason", "Interrupted by Ctrl-C."));
        return exit_interrupted;
    }
    out.event(json_line("start").add("command", "list"));
    const flow::catalogue_report& c = *face.catalogue;
    // A fetch that failed keeps the last good copy of its file, which is read instead.
    const bool fresh = my_download->prefetch_failed.load() == 0 && !c.failed;
    const std::string source = fresh ? "Catalogue fetched now."
                                     : "The catalogue could not be fetched now: shown from the files of the last "
                                       "successful fetch." +
                                           (c.reason.empty() ? std::string() : " " + c.reason);
    out.say(source, true);
    // The reason is empty when fresh; otherwise it is the same sentence the reader sees, reason
    // included.
    out.event(json_line("catalogue").add("fresh", fresh).add("reason", fresh ? std::string() : source));

    const parse& p = *my_parse;
    if (listed(o, device_kind::vtx)) {
        out.say("VTX targets (name, ID, versions newest first):", true);
        for (const auto& [name, target] : p.vtx_info) {
            out.say("  " + name + "  " + hex_byte(static_cast<int>(target.id)) + "  " + words(target.versions), true);
            out.event(json_line("target")
                          .add("name", name)
                          .add("id", static_cast<int>(target.id))
                          .add_raw("versions", json_array(target.versions)));
        }
    }
    // References into the parse, used only within this call. Each row pairs a kind with its
    // version map, so the monitor, Event VRX and radio share one loop.
    const struct {
        device_kind device;
        const version_map& versions;
    } lists[] = {{device_kind::monitor, p.monitor_info},
                 {device_kind::event_vrx, p.event_vrx_info},
                 {device_kind::radio, p.radio_info}};
    for (const auto& l : lists) {
        if (!listed(o, l.device))
            continue;
        const char* word = flow::texts::device_word(l.device);
        out.say(std::string(word) + " versions (newest first): " + words(l.versions), true);
        out.event(json_line("versions").add("device", word).add_raw("versions", json_array(l.versions)));
    }
    // The run succeeds whether the catalogue was fresh or last fetched, and however many kinds
    // were listed.
    out.event(json_line("end").add("exit_code", exit_ok).add("reason", ""));
    return exit_ok;
}

}  // namespace cli
