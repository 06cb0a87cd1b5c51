#include "download.h"

#include <chrono>

#include "clock.h"

std::unique_ptr<download> my_download;

// Until the HTTPS downloader lands, each pre-fetch only reports itself finished.
void download_vtx_releases() { my_download->pre_download.fetch_or(1); }
void download_vtx_common() { my_download->pre_download.fetch_or(2); }
void download_vtx_targets_image() { my_download->pre_download.fetch_or(4); }
void download_event_vrx_releases() { my_download->pre_download.fetch_or(8); }
void download_monitor_releases() { my_download->pre_download.fetch_or(16); }
void download_radio_releases() { my_download->pre_download.fetch_or(32); }

void download_thread_proc()
{
    while (my_download->status.load() != DOWNLOAD_EXIT)
        sleep_for(std::chrono::milliseconds(10));
}
