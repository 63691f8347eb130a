#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

// Network shares ("//server/share") are reachable on Linux only where they are mounted: this maps such
// paths onto their mount points, from the mount table read once per process.
namespace fs {

class IProcMounts
{
public:
    virtual ~IProcMounts() = default;

    // Normalizes the path in place and, when it starts with a mounted share, rewrites that prefix to the
    // share's mount point. Returns the path.
    virtual std::string& GetLocalPath(std::string& path) const = 0;
    // True when at least one network share is mounted.
    virtual bool MountsExists() const = 0;
};

class ProcMounts : public IProcMounts
{
public:
    // Reads "/proc/mounts".
    ProcMounts();
    // Reads the given mount table instead.
    explicit ProcMounts(const std::string& mountsFile);

    std::string& GetLocalPath(std::string& path) const override;
    bool MountsExists() const override { return !_mounts.empty(); }

    // The first two space-separated fields of a mount-table line, or nothing.
    static std::vector<std::string> GetSplitPath(const std::string& line);

private:
    void ReadMountsFile(const std::string& mountsFile);

    // Device (normalized, lower case) to mount point.
    std::map<std::string, std::string, std::less<>> _mounts;
};

// Counted handle to the process-wide ProcMounts, built (reading the table) on first use.
template <class T> class IProcMountsPtrBase
{
public:
    IProcMountsPtrBase();
    IProcMountsPtrBase(const IProcMountsPtrBase&);
    IProcMountsPtrBase& operator=(const IProcMountsPtrBase&) { return *this; }
    ~IProcMountsPtrBase() { Finalize(); }

    void Finalize();
    T* operator->() const;

private:
    bool _holding = false;
};

extern template class IProcMountsPtrBase<IProcMounts>;

}  // namespace fs
