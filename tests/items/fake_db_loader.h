// A database row held in a map, for the tests of every database reader of items.
#pragma once

#include "items/db_media_elem_loader.h"

#include <map>
#include <string>
#include <variant>

namespace testitems {

// Getters convert between the two number kinds but not between numbers and text: a cell of the
// wrong kind gives the caller's default, just as a missing column does.
class FakeDbLoader : public media::IDbMediaElemLoader
{
public:
    using Cell = std::variant<std::int64_t, double, std::string>;
    // Tests fill this directly. The lookup is exact, so "Id" and "ID" are different columns.
    std::map<std::string, Cell> row;

    std::int32_t GetInt(const std::string& column, const std::int32_t& defaultValue) override
    {
        return static_cast<std::int32_t>(Number(column, defaultValue));
    }
    std::uint64_t GetUInt64(const std::string& column, const std::uint64_t& defaultValue) override
    {
        // The default passes through the signed type and back, so values above 2^63 - 1 survive.
        // In the same way a cell of -1 comes out as 2^64 - 1.
        return static_cast<std::uint64_t>(Number(column, static_cast<std::int64_t>(defaultValue)));
    }
    double GetDouble(const std::string& column, const double& defaultValue) override
    {
        auto it = row.find(column);
        if (it == row.end()) {
            return defaultValue;
        }
        if (auto* d = std::get_if<double>(&it->second)) {
            return *d;
        }
        if (auto* i = std::get_if<std::int64_t>(&it->second)) {
            return static_cast<double>(*i);
        }
        return defaultValue;
    }
    std::string GetString(const std::string& column, const std::string& defaultValue) override
    {
        auto it = row.find(column);
        if (it == row.end()) {
            return defaultValue;
        }
        if (auto* s = std::get_if<std::string>(&it->second)) {
            return *s;
        }
        return defaultValue;
    }

private:
    // Serves both integer getters. A double cell loses its fraction, so 2.9 gives 2 and -2.9 gives
    // -2.
    std::int64_t Number(const std::string& column, std::int64_t defaultValue) const
    {
        auto it = row.find(column);
        if (it == row.end()) {
            return defaultValue;
        }
        if (auto* i = std::get_if<std::int64_t>(&it->second)) {
            return *i;
        }
        if (auto* d = std::get_if<double>(&it->second)) {
            return static_cast<std::int64_t>(*d);
        }
        return defaultValue;
    }
};

}  // namespace testitems
