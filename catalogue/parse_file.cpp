#include "parse_file.h"

#include <simdjson.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include "read_whole_file.h"

std::unique_ptr<parse> my_parse;

namespace {

const std::string block_start = "/* define VTX ID start */\n";
const std::string block_end = "/* define VTX ID end */\n";

// "\r\n" and a lone "\r" both end a line, as "\n" does.
std::string normalise_line_ends(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r')
            out += text[i];
        else if (i + 1 >= text.size() || text[i + 1] != '\n')
            out += '\n';
    }
    return out;
}

std::vector<std::string> split_words(const std::string& line)
{
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string w; in >> w;)
        words.push_back(std::move(w));
    return words;
}

std::optional<unsigned> parse_hex(std::string word)
{
    if (word.size() >= 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X'))
        word.erase(0, 2);
    if (word.empty() || word.size() > 8 ||
        !std::all_of(word.begin(), word.end(), [](unsigned char c) { return std::isxdigit(c); }))
        return std::nullopt;
    return static_cast<unsigned>(std::stoul(word, nullptr, 16));
}

std::string to_lower(std::string s)
{
    for (auto& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

int read_version_listing(const std::string& path, version_map& versions)
{
    auto text = read_whole_file(path);
    return text && read_release_listing(*text, [&](const std::string& tag, const release_asset& asset) {
               versions[tag] = asset;
               return true;
           });
}

}  // namespace

bool read_vtx_header(const std::string& text, ordered_map<vtx_target>& targets)
{
    const std::string normal = normalise_line_ends(text);
    bool in_block = false;
    std::optional<std::string> current;  // the target named by the last "defined"
    size_t pos = 0;
    while (pos < normal.size()) {
        // Each line keeps its "\n", so a last line without one never equals a marker.
        size_t nl = normal.find('\n', pos);
        size_t next = nl == std::string::npos ? normal.size() : nl + 1;
        const std::string line = normal.substr(pos, next - pos);
        pos = next;
        if (in_block) {
            const auto words = split_words(line);
            for (size_t i = 0; i < words.size(); ++i) {
                if (words[i] != "defined" && words[i] != "VTX_ID")
                    continue;
                if (i + 1 >= words.size())
                    return false;
                const std::string& value = words[i + 1];
                if (words[i] == "defined") {
                    current = to_lower(value);
                } else if (value != "0x00") {  // the #else branch: no target of its own
                    auto id = parse_hex(value);
                    if (!current || !id)
                        return false;
                    targets[*current] = vtx_target{*id, {}};
                }
            }
        }
        if (line == block_start)
            in_block = true;
        else if (line == block_end)
            in_block = false;
    }
    return true;
}

std::string sha256_of_digest(std::string_view digest)
{
    const std::string_view prefix = "sha256:";
    if (digest.size() != prefix.size() + 64 || digest.substr(0, prefix.size()) != prefix)
        return {};
    std::string hex = to_lower(std::string(digest.substr(prefix.size())));
    if (!std::all_of(hex.begin(), hex.end(), [](unsigned char c) { return std::isxdigit(c); }))
        return {};
    return hex;
}

bool read_release_listing(const std::string& text,
                          const std::function<bool(const std::string& tag, const release_asset& asset)>& store)
{
    // The listing is a few MB with a handful of fields used: a validating SIMD parser keeps the
    // start-up parse well inside a frame or two. Any error code is a failure of the step.
    simdjson::dom::parser parser;
    simdjson::dom::array releases;
    if (parser.parse(text).get_array().get(releases))
        return false;
    for (simdjson::dom::element release : releases) {
        simdjson::dom::array assets;
        if (release["assets"].get_array().get(assets))
            return false;
        // Optional fields: a missing or null one reads as empty.
        std::string_view notes;
        if (release["body"].get_string().get(notes))
            notes = {};
        for (simdjson::dom::element asset : assets) {
            std::string_view url, tag, digest;
            if (asset["browser_download_url"].get_string().get(url) || release["tag_name"].get_string().get(tag))
                return false;
            release_asset found{std::string(url)};
            found.notes = notes;
            found.sha256 = asset["digest"].get_string().get(digest) ? std::string() : sha256_of_digest(digest);
            if (!store(std::string(tag), found))
                return false;
        }
    }
    return true;
}

std::string vtx_asset_target(const std::string& url)
{
    const size_t slash = url.rfind('/');
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    const size_t zip = url.find(".zip", start);
    if (zip == std::string::npos)
        return {};
    std::string name = url.substr(start, zip - start);
    // The first freestyle target's archives kept their old name when a second one came.
    if (name == "tavrix_freestyle")
        name = "tavrix_freestyle_v1";
    return name;
}

int parse::parse_vtx_common()
{
    auto text = read_whole_file(vtx_common_path);
    if (text && read_vtx_header(*text, vtx_info))
        return 1;
    std::cout << "something error" << std::endl;
    return 0;
}

int parse::parse_vtx_tragets_image(int num)
{
    QImage strip(QString::fromStdString(vtx_tragets_image_path));
    if (strip.isNull())
        return 0;
    // With alpha, the area a box takes from beyond the strip is transparent: an empty tile.
    if (strip.format() != QImage::Format_ARGB32)
        strip.convertTo(QImage::Format_ARGB32);
    if (strip.isNull())
        return 0;
    // Bands are 100 rows high; a tile leaves out a band's last row and its 300th column.
    for (int i = 0; i < num; ++i) {
        QImage tile = strip.copy(0, 100 * i, 299, 99);
        if (tile.isNull())
            return 0;
        vtx_target_image.push_back(std::move(tile));
    }
    return 1;
}

int parse::parse_vtx_releases()
{
    auto text = read_whole_file(vtx_releases_path);
    return text && read_release_listing(*text, [&](const std::string& tag, const release_asset& asset) {
               auto target = vtx_info.find(vtx_asset_target(asset.url));
               if (target == vtx_info.end())
                   return false;  // no ".zip" (empty name) or a target the header lacks
               target.value().versions[tag] = asset;
               return true;
           });
}

int parse::parse_monitor_releases() { return read_version_listing(monitor_releases_path, monitor_info); }
int parse::parse_event_vrx_releases() { return read_version_listing(event_vrx_releases_path, event_vrx_info); }
int parse::parse_radio_releases() { return read_version_listing(radio_releases_path, radio_info); }
