// src/dsp/analysis/average_filter.h
#pragma once

#include <cstdint>
#include <vector>

namespace dsp {

// A running average over the newest items whose weights add up to at most the window, kept in a ring of
// fixed capacity. Allocates only in Init.
template <typename T> class AverageFilter
{
public:
    struct Item
    {
        std::int64_t value = 0;
        std::uint64_t weight = 0;
    };

    // Empties the filter; a capacity of 0 makes Add do nothing.
    void Init(std::uint64_t capacity, std::uint64_t window)
    {
        _ring.assign(capacity, Item());
        _window = window;
        Clear();
    }

    // Empties the filter, keeping capacity and window.
    void Clear()
    {
        _sum = 0;
        _head = 0;
        _count = 0;
        _totalWeight = 0;
    }

    void Add(T value, std::uint64_t weight = 1)
    {
        const std::uint64_t capacity = _ring.size();
        if (capacity == 0) {
            return;
        }
        _sum += static_cast<std::int64_t>(value);
        _totalWeight += weight;
        while (_count == capacity || (_count > 0 && _totalWeight >= _window + _ring[_head].weight)) {
            const Item& oldest = _ring[_head];
            _totalWeight -= oldest.weight;
            _sum -= oldest.value;
            _head = (_head + 1) % capacity;
            --_count;
        }
        _ring[(_head + _count) % capacity] = Item{static_cast<std::int64_t>(value), weight};
        ++_count;
    }

    // 0 while empty.
    double GetAverage() const
    {
        return _count ? static_cast<double>(_sum) / static_cast<double>(_count) : 0.0;
    }
    std::uint64_t GetCount() const { return _count; }
    std::uint64_t GetCapacity() const { return _ring.size(); }

private:
    std::vector<Item> _ring;
    std::int64_t _sum = 0;
    std::uint64_t _head = 0;
    std::uint64_t _count = 0;
    std::uint64_t _window = 0;
    std::uint64_t _totalWeight = 0;
};

}  // namespace dsp
