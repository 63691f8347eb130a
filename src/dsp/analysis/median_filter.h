// src/dsp/analysis/median_filter.h
#pragma once

#include <boost/intrusive/set.hpp>

#include <cstdint>
#include <functional>
#include <memory>

namespace dsp {

// A running median over the last W values. The values live in a fixed array of slots linked into two
// ordered trees, the lower and the upper half, so adding a value allocates nothing and costs a removal
// and one or two insertions. Empty (W = 0) until Resize; Fill also serves as its reset.
template <typename T> class MedianFilter
{
public:
    MedianFilter() = default;
    MedianFilter(const MedianFilter&) = delete;
    MedianFilter& operator=(const MedianFilter&) = delete;
    virtual ~MedianFilter() { _Unlink(); }

    // Sets the window and forgets every value; Fill makes it usable.
    void Resize(std::uint64_t window)
    {
        _Unlink();
        _slots = window ? std::make_unique<Item[]>(window) : nullptr;
        _window = window;
        _oldest = 0;
        _count = 0;
    }

    // Makes the window full of one value.
    void Fill(T value)
    {
        _Unlink();
        for (std::uint64_t i = 0; i < _window; ++i) {
            Item& item = _slots[i];
            item.value = value;
            _Insert(item, i % 2 == 0 ? _low : _high);
        }
        _oldest = 0;
        _count = _window;
    }

    // Adds a value, dropping the oldest when the window is full.
    void AddValue(T value)
    {
        if (_window == 0) {
            return;
        }
        if (_count == _window) {
            Item& oldest = _slots[_oldest];
            oldest.half->erase(oldest.half->iterator_to(oldest));
            --_count;
            _oldest = (_oldest + 1) % _window;
        }
        Item& item = _slots[(_oldest + _count) % _window];
        item.value = value;
        const std::size_t low = _low.size();
        const std::size_t high = _high.size();
        Tree* half = &_low;
        if (low == 0) {
            half = &_low;
        } else if (value < _low.rbegin()->value) {
            half = &_low;
        } else if (high == 0) {
            half = &_high;
        } else if (value > _high.begin()->value || high < low) {
            half = &_high;
        }
        _Insert(item, *half);
        ++_count;
        if (_low.size() < _high.size()) {
            Item& moved = *_high.begin();
            _high.erase(_high.begin());
            _Insert(moved, _low);
        } else if (_high.size() + 1 < _low.size()) {
            Item& moved = *_low.rbegin();
            _low.erase(_low.iterator_to(moved));
            _Insert(moved, _high);
        }
    }

    // 0 while the filter holds nothing.
    T GetMedian() const
    {
        if (_count == 0 || _low.empty()) {
            return T();
        }
        const T lowMax = _low.rbegin()->value;
        if (_low.size() > _high.size()) {
            return lowMax;
        }
        return (lowMax + _high.begin()->value) / 2;
    }

    std::uint64_t GetCount() const { return _count; }
    std::uint64_t GetWindow() const { return _window; }

private:
    struct Item;
    struct ByValue
    {
        bool operator()(const Item& a, const Item& b) const { return a.value < b.value; }
    };
    using Hook = boost::intrusive::set_base_hook<boost::intrusive::link_mode<boost::intrusive::normal_link>>;
    using Tree = boost::intrusive::multiset<Item, boost::intrusive::compare<ByValue>>;
    struct Item : Hook
    {
        T value = T();
        Tree* half = nullptr;
    };

    // Equal values go after the ones already there.
    static void _Insert(Item& item, Tree& half)
    {
        half.insert(item);
        item.half = &half;
    }

    void _Unlink()
    {
        _low.clear();
        _high.clear();
    }

    std::unique_ptr<Item[]> _slots;
    Tree _low;
    Tree _high;
    std::uint64_t _window = 0;
    std::uint64_t _oldest = 0;
    std::uint64_t _count = 0;
};

}  // namespace dsp
