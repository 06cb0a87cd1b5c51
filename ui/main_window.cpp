#include "main_window.h"

// The window is not built yet: the thread ends at once and the workers idle until ended.
void ui_thread_proc() {}
