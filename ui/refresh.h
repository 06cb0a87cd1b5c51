#pragma once
// What the refresh supervisor computes apart from the widgets.

// The progress bar's value for `written` of `total`: the percentage modulo 101, so a count that
// overshoots its total wraps round instead of pinning the bar. 0 for a zero total (an empty
// image has no sound ratio).
double progress_value(long long written, long long total);

// Where downloaded firmware is saved.
inline constexpr const char* firmware_save_path = "resource/FW";
