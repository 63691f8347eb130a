#pragma once

#include "common/err_info.h"

#include <cstddef>
#include <memory>
#include <string>

// The archive writer that storage backups go through. It is supplied from outside; the service installs
// none, and then no backup is written.
class IArchive
{
public:
    virtual ~IArchive() = default;

    // Creates the archive file at the path.
    virtual ErrInfo Open(const std::wstring& path) = 0;
    // Adds one entry holding exactly these bytes.
    virtual ErrInfo AddFile(const void* data, std::size_t size, const std::wstring& entryName) = 0;
    // Completes the archive file.
    virtual ErrInfo Close() = 0;
};

class IArchiver
{
public:
    virtual ~IArchiver() = default;

    // A fresh archive object, owned by the caller.
    virtual std::unique_ptr<IArchive> CreateArchive() = 0;
};
