#pragma once
// The firmware catalogue, filled once on the UI thread from the resource folder's files.
#include <memory>

class parse {
public:
};

extern std::unique_ptr<parse> my_parse;
