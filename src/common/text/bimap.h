#pragma once

#include <map>
#include <stdexcept>
#include <utility>

namespace cmn {

// A constant two-way table built from a map of key to value. A lookup that fails in either direction gives
// that direction's default. Of two keys with the same value, the later one (in key order) wins in the
// reverse direction.
template <typename K, typename V> class Bimap
{
public:
    Bimap(std::map<K, V> forward, K defaultKey, V defaultValue)
        : _forward(std::move(forward)), _defaultKey(std::move(defaultKey)),
          _defaultValue(std::move(defaultValue))
    {
        for (const auto& [key, value] : _forward) {
            _reverse[value] = key;
        }
    }

    const V& GetValue(const K& key) const
    {
        auto found = _forward.find(key);
        return found == _forward.end() ? _defaultValue : found->second;
    }

    const K& GetKey(const V& value) const
    {
        auto found = _reverse.find(value);
        return found == _reverse.end() ? _defaultKey : found->second;
    }

    bool HasKey(const K& key) const { return _forward.count(key) != 0; }
    bool HasValue(const V& value) const { return _reverse.count(value) != 0; }
    const std::map<K, V>& Forward() const { return _forward; }
    const std::map<V, K>& Reverse() const { return _reverse; }

protected:
    std::map<K, V> _forward;
    std::map<V, K> _reverse;
    K _defaultKey;
    V _defaultValue;
};

// A Bimap whose values must be unique: a table with two keys for one value is a programming error and is
// refused when it is built (std::invalid_argument).
template <typename K, typename V> class StrictBimap : public Bimap<K, V>
{
public:
    StrictBimap(std::map<K, V> forward, K defaultKey, V defaultValue)
        : Bimap<K, V>(std::move(forward), std::move(defaultKey), std::move(defaultValue))
    {
        if (this->_reverse.size() != this->_forward.size()) {
            throw std::invalid_argument("StrictBimap: a value occurs under two keys");
        }
    }
};

}  // namespace cmn
