#pragma once

// Base of classes whose objects own something that must not be duplicated.
class NoCopyable
{
public:
    NoCopyable(const NoCopyable&) = delete;
    NoCopyable& operator=(const NoCopyable&) = delete;

protected:
    NoCopyable() = default;
    ~NoCopyable() = default;
};
