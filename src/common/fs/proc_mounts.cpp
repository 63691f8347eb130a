#include "common/fs/proc_mounts.h"

#include "common/fs/paths.h"
#include "common/text/text_convert.h"
#include "common/threads/singleton_mutex_allocator.h"

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>

namespace fs {

ProcMounts::ProcMounts()
{
    ReadMountsFile("/proc/mounts");
}

ProcMounts::ProcMounts(const std::string& mountsFile)
{
    ReadMountsFile(mountsFile);
}

std::vector<std::string> ProcMounts::GetSplitPath(const std::string& line)
{
    size_t first = line.find(' ');
    if (first == std::string::npos) {
        return {};
    }
    size_t second = line.find(' ', first + 1);
    if (second == std::string::npos) {
        return {};
    }
    return {line.substr(0, first), line.substr(first + 1, second - first - 1)};
}

void ProcMounts::ReadMountsFile(const std::string& mountsFile)
{
    std::ifstream in(mountsFile);
    if (!in) {
        return;
    }
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() < 2 || line[0] != '/' || line[1] != '/') {
            continue;
        }
        auto fields = GetSplitPath(line);
        if (fields.size() != 2) {
            continue;
        }
        std::string device = fields[0];
        EnsureNormalizedFilePath(device);
        // Paths are compared in lower case, so the devices are stored that way too.
        _mounts[text::ToLowerUtf8(device)] = fields[1];
    }
}

std::string& ProcMounts::GetLocalPath(std::string& path) const
{
    EnsureNormalizedFilePath(path);
    if (_mounts.empty()) {
        return path;
    }
    const std::string lowered = text::ToLowerUtf8(path);
    // Lower-casing may change the byte length of some characters; then each prefix is lowered on its own
    // so that the rest of the path still starts at the "/" that ended the match.
    const bool sameLayout = lowered.size() == path.size();
    for (size_t i = path.size(); i-- > 1;) {
        if (path[i] != '/') {
            continue;
        }
        auto found = sameLayout ? _mounts.find(std::string_view(lowered).substr(0, i))
                                : _mounts.find(text::ToLowerUtf8(std::string_view(path).substr(0, i)));
        if (found != _mounts.end()) {
            path = found->second + path.substr(i);
            break;
        }
    }
    return path;
}

// The table's handles count on obj_mutex; the object itself lives in obj_ptr.
SingletonMutexAllocator obj_mutex;
std::atomic<IProcMounts*> obj_ptr{nullptr};

template <class T> IProcMountsPtrBase<T>::IProcMountsPtrBase() : _holding(true)
{
    obj_mutex.EnsureAllocatedMutex(false);
}

template <class T> IProcMountsPtrBase<T>::IProcMountsPtrBase(const IProcMountsPtrBase&) : IProcMountsPtrBase()
{}

template <class T> void IProcMountsPtrBase<T>::Finalize()
{
    if (!_holding) {
        return;
    }
    _holding = false;
    std::unique_ptr<IProcMounts> doomed;
    obj_mutex.ReleaseMutex(
        [](void* context) {
            static_cast<std::unique_ptr<IProcMounts>*>(context)->reset(obj_ptr.exchange(nullptr));
        },
        &doomed);
}

template <class T> T* IProcMountsPtrBase<T>::operator->() const
{
    if (IProcMounts* existing = obj_ptr.load(std::memory_order_acquire)) {
        return existing;
    }
    std::lock_guard<std::mutex> lock(*obj_mutex.GetMutex());
    if (!obj_ptr.load(std::memory_order_relaxed)) {
        obj_ptr.store(std::make_unique<ProcMounts>().release(), std::memory_order_release);
    }
    return obj_ptr.load(std::memory_order_relaxed);
}

template class IProcMountsPtrBase<IProcMounts>;

// Keeps the table alive for the whole run, so that it is read only once.
static IProcMountsPtrBase<IProcMounts> static_ptr_to_my_singleton_IProcMounts;

}  // namespace fs
