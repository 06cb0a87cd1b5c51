#!/usr/bin/env python3
"""Writes the default catalogue files of data_folder/: the four release listings, shaped like the
code-hosting service's list-releases replies (with the many fields the programmer ignores), and
the VTX target header. The picture strip comes from the make_vtx_targets tool, which reads the
header written here. Run from the repository root; the outputs are committed."""
import json
import os

ORG = "tav-rix"
OUT = "data_folder"
API = "https://api.github.com"
WEB = "https://github.com"

# (macro name in the header, VTX ID, asset name in the releases)
VTX_TARGETS = [
    ("TAVRIX_FREESTYLE_V1", 0x10, "tavrix_freestyle"),  # archives kept the name from before V2
    ("TAVRIX_FREESTYLE_V2", 0x11, "tavrix_freestyle_v2"),
    ("TAVRIX_RACE", 0x20, "tavrix_race"),
    ("TAVRIX_RACE_PRO", 0x21, "tavrix_race_pro"),
    ("TAVRIX_LONG_RANGE", 0x30, "tavrix_long_range"),
    ("TAVRIX_NANO", 0x40, "tavrix_nano"),
]


def account(login, number):
    base = f"{API}/users/{login}"
    return {
        "login": login, "id": number, "node_id": f"MDQ6VXNlcj{number}",
        "avatar_url": f"https://avatars.githubusercontent.com/u/{number}?v=4", "gravatar_id": "",
        "url": base, "html_url": f"{WEB}/{login}", "followers_url": f"{base}/followers",
        "following_url": f"{base}/following{{/other_user}}", "gists_url": f"{base}/gists{{/gist_id}}",
        "starred_url": f"{base}/starred{{/owner}}{{/repo}}", "subscriptions_url": f"{base}/subscriptions",
        "organizations_url": f"{base}/orgs", "repos_url": f"{base}/repos",
        "events_url": f"{base}/events{{/privacy}}", "received_events_url": f"{base}/received_events",
        "type": "Bot" if login.endswith("[bot]") else "User", "site_admin": False,
    }


def listing(repo, releases, first_id):
    """releases: list of (tag, date, notes, [asset names])."""
    out = []
    number = first_id
    for tag, date, notes, names in releases:
        number += 7
        rel_api = f"{API}/repos/{ORG}/{repo}/releases/{number}"
        assets = []
        for k, name in enumerate(names):
            aid = number * 100 + k
            assets.append({
                "url": f"{API}/repos/{ORG}/{repo}/releases/assets/{aid}", "id": aid,
                "node_id": f"RA_kwDOJ{aid}", "name": name, "label": "",
                "uploader": account("tav-rix-release[bot]", 70010),
                "content_type": "application/zip" if name.endswith(".zip") else "application/octet-stream",
                "state": "uploaded", "size": 180000 + 1111 * k, "download_count": 40 + 3 * k,
                "created_at": f"{date}T10:{k:02d}:00Z", "updated_at": f"{date}T10:{k:02d}:05Z",
                "browser_download_url": f"{WEB}/{ORG}/{repo}/releases/download/{tag}/{name}",
            })
        out.append({
            "url": rel_api, "assets_url": f"{rel_api}/assets",
            "upload_url": f"https://uploads.github.com/repos/{ORG}/{repo}/releases/{number}/assets{{?name,label}}",
            "html_url": f"{WEB}/{ORG}/{repo}/releases/tag/{tag}", "id": number,
            "author": account("tav-rix-ci", 90210), "node_id": f"RE_kwDOJ{number}",
            "tag_name": tag, "target_commitish": "main", "name": f"{repo} {tag}",
            "draft": False, "prerelease": False,
            "created_at": f"{date}T09:00:00Z", "published_at": f"{date}T11:00:00Z",
            "assets": assets,
            "tarball_url": f"{API}/repos/{ORG}/{repo}/tarball/{tag}",
            "zipball_url": f"{API}/repos/{ORG}/{repo}/zipball/{tag}",
            "body": notes,
            "reactions": {"url": f"{rel_api}/reactions", "total_count": 3, "+1": 2, "-1": 0,
                          "laugh": 0, "hooray": 1, "confused": 0, "heart": 0, "rocket": 0, "eyes": 0},
        })
    return out


def write_json(name, data):
    with open(os.path.join(OUT, name), "w", encoding="utf-8") as f:
        json.dump(data, f, indent=2, ensure_ascii=False)
        f.write("\n")


def vtx_header():
    lines = [
        "#ifndef __COMMON_H_", "#define __COMMON_H_", "", "#include <stdint.h>", "",
        "/* define VTX ID start */",
    ]
    for k, (macro, vtx_id, _) in enumerate(VTX_TARGETS):
        lines += [f"{'#if' if k == 0 else '#elif'} defined {macro}", f"#define VTX_ID 0x{vtx_id:02X}"]
    lines += ["#else", "#define VTX_ID 0x00", "#endif", "/* define VTX ID end */", "",
              "#define POWER_LEVELS 4", "#define CHANNELS     48", "",
              "uint8_t vtx_id_get(void);", "", "#endif /* __COMMON_H_ */", ""]
    with open(os.path.join(OUT, "vtx_common"), "w", encoding="ascii", newline="\n") as f:
        f.write("\n".join(lines))


def main():
    vtx = [a for _, _, a in VTX_TARGETS]
    write_json("vtx_releases", listing("tavrix-vtx", [
        ("v1.3.0", "2026-09-14", "## Änderungen / Changes\n- Neues Ziel: Nano ✓\n- 修正: 功率表\n", [f"{a}.zip" for a in vtx]),
        ("v1.2.1", "2026-06-02", "Fixes the 25 mW table — thanks to everyone who reported it.", [f"{a}.zip" for a in vtx[:5]]),
        ("v1.2.0", "2026-03-20", "Long range target.", [f"{a}.zip" for a in vtx[:5]]),
        ("v1.1.0", "2025-12-01", "First public release 🎉", [f"{a}.zip" for a in vtx[:4]]),
    ], 160000000))
    write_json("monitor_releases", listing("monitor", [
        ("v2.0.1", "2026-08-11", "Brightness curve fixed.", ["monitor_v2.0.1.bin"]),
        ("v2.0.0", "2026-05-30", "OSD redesign. Ünïcödé notes.", ["monitor_v2.0.0.bin"]),
        ("v1.9.0", "2026-01-15", "Battery warning levels.", ["monitor_v1.9.0.bin"]),
    ], 161000000))
    write_json("event_vrx_releases", listing("event-vrx", [
        ("v1.1.0", "2026-07-07", "Band X added.", ["event_vrx_v1.1.0.bin"]),
        ("v1.0.0", "2026-02-02", "First release.", ["event_vrx_v1.0.0.bin"]),
    ], 162000000))
    write_json("radio_releases", listing("tavrix-radio", [
        ("v1.0.3", "2026-10-01", "ELRS 3.5 modules, backpack update.", ["tavrix_radio_v1.0.3.zip"]),
        ("v1.0.2", "2026-06-21", "Gimbal calibration.", ["tavrix_radio_v1.0.2.zip"]),
    ], 163000000))
    vtx_header()


if __name__ == "__main__":
    main()
