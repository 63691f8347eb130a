#pragma once

#include <cstdint>
#include <string>

namespace media {

// One row of the media item database, read by column name. Supplied by the application that owns the
// database; every database reader of items takes it positioned on a row and never moves it. A column the
// row does not have gives the caller's default; exceptions of the loader pass through the readers.
class IDbMediaElemLoader
{
public:
    virtual ~IDbMediaElemLoader() = default;

    virtual std::int32_t GetInt(const std::string& column, const std::int32_t& defaultValue) = 0;
    virtual std::uint64_t GetUInt64(const std::string& column, const std::uint64_t& defaultValue) = 0;
    virtual double GetDouble(const std::string& column, const double& defaultValue) = 0;
    // UTF-8 text.
    virtual std::string GetString(const std::string& column, const std::string& defaultValue) = 0;
};

}  // namespace media
