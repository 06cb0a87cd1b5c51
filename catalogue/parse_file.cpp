#include "parse_file.h"

std::unique_ptr<parse> my_parse;
