#include "program_radio.h"

std::unique_ptr<radio_class> my_radio;
