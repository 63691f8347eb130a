#pragma once

#include <string>

// Identity of a component made through a factory: its name becomes the log name of the object.
struct ComponentInfo
{
    std::wstring name;
};
