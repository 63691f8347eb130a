// src/dsp/analysis/io_rate_meter.cpp
#include "dsp/analysis/io_rate_meter.h"

#include <limits>

namespace dsp {

namespace {

// A chunk that never closes must not wrap its count into a small, plausible-looking figure.
std::uint32_t AddSaturated(std::uint32_t a, unsigned int b)
{
    constexpr auto max = std::numeric_limits<std::uint32_t>::max();
    return b > max - a ? max : a + b;
}

}  // namespace

void IoRateMeter::Init(unsigned long sampleRate, unsigned long windowFrames, unsigned long chunkFrames)
{
    Clear();
    _sampleRate = sampleRate;
    _windowFrames = windowFrames;
    // Rates below 10 Hz give a chunk of 0 frames from rate / 10.
    _chunkFrames = (windowFrames != 0 && chunkFrames == 0) ? 1 : chunkFrames;
    _ringSize = windowFrames != 0 ? windowFrames / _chunkFrames + 10 : 0;
    _ring.assign(_ringSize, Item{});
}

void IoRateMeter::Clear()
{
    _head = 0;
    _count = 0;
    _totalIn = 0;
    _totalOut = 0;
    _open = Item{};
}

bool IoRateMeter::OnIn(unsigned int frames)
{
    if (frames != 0 && _open.out != 0) {
        _open.in = AddSaturated(_open.in, frames);
    }
    return false;
}

bool IoRateMeter::OnOut(unsigned int frames)
{
    if (frames == 0) {
        return false;
    }
    if (_open.out == 0) {
        _open.out = frames;
        return false;
    }
    if (_open.in == 0 || _open.out < _chunkFrames) {
        _open.out = AddSaturated(_open.out, frames);
        return false;
    }
    if (_ringSize != 0) {
        if (_count == _ringSize) {
            // Cannot happen while every chunk holds at least a chunk of output; kept as a guard.
            _DropOldest();
        }
        _ring[(_head + _count) % _ringSize] = _open;
        ++_count;
    }
    _totalIn += _open.in;
    _totalOut += _open.out;
    _open = Item{0, frames};
    if (_ringSize != 0) {
        while (_count > 0 && _totalOut > _windowFrames && _totalOut - _ring[_head].out >= _windowFrames) {
            _DropOldest();
        }
    }
    return true;
}

double IoRateMeter::GetRate() const
{
    if (_totalOut == 0) {
        return 1.0;
    }
    return static_cast<double>(_totalIn) / static_cast<double>(_totalOut);
}

void IoRateMeter::_DropOldest()
{
    const Item& oldest = _ring[_head];
    _totalIn -= oldest.in;
    _totalOut -= oldest.out;
    _head = (_head + 1) % _ringSize;
    --_count;
}

}  // namespace dsp
