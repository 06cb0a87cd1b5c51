#pragma once

// Thread "ui": builds the window and runs the toolkit's event loop until the window closes.
void ui_thread_proc();
