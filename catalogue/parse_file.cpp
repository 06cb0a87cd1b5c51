#include "parse_file.h"

#include <simdjson.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "diag.h"
#include "download.h"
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

// A VTX ID is written into the VTX as one byte: a value above 0xFF is no valid ID. Leading zeros
// are only zeros, however many there are.
std::optional<unsigned> parse_hex(std::string word)
{
    if (word.size() >= 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X'))
        word.erase(0, 2);
    if (word.empty() ||
        !std::all_of(word.begin(), word.end(), [](unsigned char c) { return std::isxdigit(c); }))
        return std::nullopt;
    word.erase(0, std::min(word.find_first_not_of('0'), word.size() - 1));
    if (word.size() > 2)
        return std::nullopt;
    return static_cast<unsigned>(std::stoul(word, nullptr, 16));
}

std::string to_lower(std::string s)
{
    for (auto& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The text with each ill-formed UTF-8 sequence (each maximal part of one that could still have
// begun a character) replaced by U+FFFD, as lossy UTF-8 decoders do.
std::string repaired_utf8(std::string_view s)
{
    static const std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    size_t good = 0;  // where the bytes not yet copied begin; all of them are well formed
    size_t i = 0;
    while (i < s.size()) {
        const auto lead = static_cast<unsigned char>(s[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // The bytes that follow the lead, and the range of the first of them (which rules out
        // overlong forms, surrogates and code points past U+10FFFF).
        int follow = -1;
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF)
            follow = 1;
        else if (lead >= 0xE0 && lead <= 0xEF)
            follow = 2, low = lead == 0xE0 ? 0xA0 : 0x80, high = lead == 0xED ? 0x9F : 0xBF;
        else if (lead >= 0xF0 && lead <= 0xF4)
            follow = 3, low = lead == 0xF0 ? 0x90 : 0x80, high = lead == 0xF4 ? 0x8F : 0xBF;
        size_t end = i + 1;
        for (int k = 0; k < follow && end < s.size(); ++k, ++end) {
            const auto c = static_cast<unsigned char>(s[end]);
            if (c < (k == 0 ? low : 0x80) || c > (k == 0 ? high : 0xBF))
                break;
        }
        if (follow < 0 || end - i != static_cast<size_t>(follow) + 1) {
            out.append(s.substr(good, i - good));
            out.append(replacement);
            good = end;
        }
        i = end;
    }
    out.append(s.substr(good));
    return out;
}

// simdjson reads only UTF-8 documents; a bad byte anywhere, even in a field nobody reads, would
// fail the whole listing. Each bad sequence becomes U+FFFD instead.
simdjson::padded_string as_utf8(const std::string& text)
{
    if (simdjson::validate_utf8(text.data(), text.size()))
        return simdjson::padded_string(text);
    return simdjson::padded_string(repaired_utf8(text));
}

uint32_t big_endian32(std::string_view bytes, size_t at)
{
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i)
        v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

// Whether the text is one well-formed JSON value. simdjson's on-demand parser checks only what
// it visits, and this version may touch an iterator it has already given up when it meets a
// broken document, so the whole text is checked first: one pass, without recursion, since the
// nesting of fields nobody reads may be of any depth. `complete` is where the last whole element
// of a root array ends (just past the "[" when there is none; 0 when the root is no array), so
// the releases before a break can still be read.
bool well_formed(std::string_view s, size_t& complete)
{
    complete = 0;
    size_t i = 0;
    std::string open;  // the containers entered, '[' or '{'
    const auto at = [&](char c) { return i < s.size() && s[i] == c; };
    const auto blanks = [&] {
        while (at(' ') || at('\t') || at('\n') || at('\r'))
            ++i;
    };
    const auto digits = [&] {
        const size_t first = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9')
            ++i;
        return i > first;
    };
    // A bad escape or a control byte inside a string leaves the structure whole: only a field
    // that is read decides whether its text is usable.
    const auto string = [&] {  // at its opening quote
        for (++i; i < s.size(); ++i) {
            if (s[i] == '\\')
                ++i;
            else if (s[i] == '"')
                return ++i, true;
        }
        return false;
    };
    const auto number = [&] {
        if (at('-'))
            ++i;
        if (at('0'))
            ++i;
        else if (!digits())
            return false;
        if (at('.') && (++i, !digits()))
            return false;
        if (at('e') || at('E')) {
            ++i;
            if (at('+') || at('-'))
                ++i;
            if (!digits())
                return false;
        }
        return true;
    };
    const auto word = [&](std::string_view w) {
        if (s.substr(i, w.size()) != w)
            return false;
        i += w.size();
        return true;
    };
    const auto key = [&] {  // an object member's name and its colon
        blanks();
        if (!at('"') || !string())
            return false;
        blanks();
        return at(':') && (++i, true);
    };
    bool value_next = true;
    for (;;) {
        blanks();
        if (value_next) {
            if (at('[') || at('{')) {
                const char close = s[i] == '[' ? ']' : '}';
                open += s[i++];
                if (open == "[")
                    complete = i;
                blanks();
                if (at(close)) {
                    ++i;
                    open.pop_back();
                    value_next = false;
                } else if (close == '}' && !key()) {
                    return false;
                }
                continue;
            }
            const bool ok = at('"') ? string() : at('t') ? word("true") : at('f') ? word("false")
                                                 : at('n') ? word("null") : number();
            if (!ok)
                return false;
            value_next = false;
            continue;
        }
        if (open == "[")
            complete = i;
        if (open.empty())
            return i == s.size();
        if (at(',')) {
            ++i;
            value_next = true;
            if (open.back() == '{' && !key())
                return false;
        } else if (at(open.back() == '[' ? ']' : '}')) {
            ++i;
            open.pop_back();
        } else {
            return false;
        }
    }
}

// A field that is missing, of another kind or not readable as text is only absent; any other
// error means the document's structure broke, after which the parser cannot be used any further.
bool structure_broken(simdjson::error_code error)
{
    return error && error != simdjson::NO_SUCH_FIELD && error != simdjson::INCORRECT_TYPE &&
           error != simdjson::STRING_ERROR;
}

// A listing whose fetch failed at this start is read all the same, from its last good copy (the
// catalogue step reports it failed: its versions cannot be downloaded now).
int read_version_listing(const std::string& path, version_map& versions)
{
    auto text = read_whole_file(path, max_listing_bytes);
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

std::optional<png_size> png_structure(std::string_view bytes)
{
    static const std::string_view signature = "\x89PNG\r\n\x1a\n";
    if (bytes.substr(0, signature.size()) != signature)
        return std::nullopt;
    std::optional<png_size> size;
    bool image_data = false;
    for (size_t at = signature.size();;) {
        // Each chunk: length, type, data, then the CRC of type and data.
        if (bytes.size() - at < 12)
            return std::nullopt;
        const uint32_t length = big_endian32(bytes, at);
        if (length > bytes.size() - at - 12)
            return std::nullopt;
        const std::string_view type = bytes.substr(at + 4, 4);
        const std::string_view typed_data = bytes.substr(at + 4, 4 + length);
        const uLong crc = crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(typed_data.data()),
                                static_cast<uInt>(typed_data.size()));
        if (crc != big_endian32(bytes, at + 8 + length))
            return std::nullopt;
        if (!size) {
            if (type != "IHDR" || length != 13)
                return std::nullopt;
            const uint32_t w = big_endian32(bytes, at + 8), h = big_endian32(bytes, at + 12);
            if (w == 0 || h == 0 || w > 0x7FFFFFFF || h > 0x7FFFFFFF)
                return std::nullopt;
            size = png_size{static_cast<int>(w), static_cast<int>(h)};
        } else if (type == "IDAT") {
            image_data = true;
        } else if (type == "IEND") {
            return image_data ? size : std::nullopt;
        }
        at += 12 + length;
    }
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
    // The on-demand parser looks only at the fields asked for: what the others hold (numbers
    // beyond any range, nesting of any depth) is skipped, never parsed, so it cannot fail the
    // listing. Any error of a field that is used is a failure of the step.
    simdjson::padded_string json = as_utf8(text);
    size_t complete = 0;
    const bool whole = well_formed(json, complete);
    if (complete == 0)
        return false;
    if (!whole)  // the releases before the break, as a document of their own
        json = simdjson::padded_string(std::string(std::string_view(json).substr(0, complete)) + "]");
    simdjson::ondemand::parser parser;
    simdjson::ondemand::document doc;
    simdjson::ondemand::array releases;
    if (parser.iterate(json).get(doc) || doc.get_array().get(releases))
        return false;
    for (auto item : releases) {
        simdjson::ondemand::object release;
        if (item.get_object().get(release))
            return false;
        // Optional fields: a missing, null or unusable one reads as empty; a release without
        // assets needs no tag.
        std::string_view tag, notes;
        const auto tag_error = release.find_field_unordered("tag_name").get_string().get(tag);
        const auto notes_error = release.find_field_unordered("body").get_string().get(notes);
        if (structure_broken(tag_error) || structure_broken(notes_error))
            return false;
        if (notes_error)
            notes = {};
        simdjson::ondemand::array assets;
        if (release.find_field_unordered("assets").get_array().get(assets))
            return false;
        for (auto entry : assets) {
            simdjson::ondemand::object asset;
            std::string_view url, digest;
            if (entry.get_object().get(asset) || asset.find_field_unordered("browser_download_url").get_string().get(url) ||
                tag_error)
                return false;
            const auto digest_error = asset.find_field_unordered("digest").get_string().get(digest);
            if (structure_broken(digest_error))
                return false;
            release_asset found{std::string(url)};
            found.notes = notes;
            found.sha256 = digest_error ? std::string() : sha256_of_digest(digest);
            if (!store(std::string(tag), found))
                return false;
        }
    }
    return whole;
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
    auto text = read_whole_file(vtx_common_path, max_header_bytes);
    if (text && read_vtx_header(*text, vtx_info))
        return 1;
    diag() << "something error";
    return 0;
}

int parse::parse_vtx_tragets_image(int num)
{
    // The size is known from the picture's header: one too large to be a strip is refused before
    // anything decodes it.
    auto bytes = read_whole_file(vtx_tragets_image_path, max_strip_bytes);
    if (!bytes)
        return 0;
    const auto size = png_structure(*bytes);
    if (!size || static_cast<long long>(size->width) * size->height > max_strip_pixels)
        return 0;
    // A target whose band the strip lacks gets no tile (its button shows its name), so the tiles
    // are bounded by the strip, not by the header.
    const int bands = (size->height + 99) / 100;
    vtx_target_strip = {std::move(*bytes), size->width, size->height, std::clamp(num, 0, bands)};
    return 1;
}

int parse::parse_vtx_releases()
{
    auto text = read_whole_file(vtx_releases_path, max_listing_bytes);
    return text && read_release_listing(*text, [&](const std::string& tag, const release_asset& asset) {
               auto target = vtx_info.find(vtx_asset_target(asset.url));
               if (target == vtx_info.end())
                   return false;  // no ".zip" (empty name) or a target the header lacks
               target.value().versions[tag] = asset;
               return true;
           });
}

int parse::parse_monitor_releases()
{
    return read_version_listing(monitor_releases_path, monitor_info);
}
int parse::parse_event_vrx_releases()
{
    return read_version_listing(event_vrx_releases_path, event_vrx_info);
}
int parse::parse_radio_releases() { return read_version_listing(radio_releases_path, radio_info); }
