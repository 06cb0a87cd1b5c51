#pragma once

// The window icon: a 32 x 32 RGBA PNG as Base64 (the same picture as the desktop icon).
extern const char* const icon32;
