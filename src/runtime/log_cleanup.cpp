/*
 * Finds the segment files of one log in a folder and deletes old ones by total size, then by age.
 * A pass lists the folder, uses the name check to pick the candidates, and removes them from the
 * oldest end of a sorted map that both limits share. The age limit compares day numbers read from
 * the file names with the caller's current day, so file timestamps play no part.
 */
#include "runtime/log_cleanup.h"

#include "common/fs/dir_list.h"
#include "common/fs/file_system.h"
#include "common/threads/thread.h"
#include "common/time/date_time.h"
#include "common/time/time_value.h"

#include <cwctype>
#include <filesystem>
#include <map>
#include <system_error>

namespace runtime_impl {

namespace {

bool IsDigit(wchar_t c)
{
    return c >= L'0' && c <= L'9';
}

bool SameIgnoringCase(std::wstring_view a, std::wstring_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i])))
            return false;
    }
    return true;
}

// Reads exactly count digits at pos.
bool Digits(std::wstring_view s, size_t& pos, size_t count)
{
    // On failure pos stays at the offending character, so callers must give up or set it again.
    for (size_t i = 0; i < count; ++i, ++pos) {
        if (pos >= s.size() || !IsDigit(s[pos]))
            return false;
    }
    return true;
}

}  // namespace

// With logName "app", the name "app-2024-05-01 10_20_30.123.log" passes: three dash groups, a
// space, "10" with two "_" pairs, ".123", then ".log" and nothing after it.
bool IsLogSegmentName(std::wstring_view fileName, std::wstring_view logName)
{
    if (fileName.size() <= logName.size() || !SameIgnoringCase(fileName.substr(0, logName.size()), logName))
        return false;
    const std::wstring_view s = fileName.substr(logName.size());
    size_t pos = 0;
    // (-[0-9]+)+
    int groups = 0;
    while (pos < s.size() && s[pos] == L'-') {
        ++pos;
        const size_t start = pos;
        while (pos < s.size() && IsDigit(s[pos]))
            ++pos;
        // A dash must be followed by at least one digit, so "app--1" fails here.
        if (pos == start)
            return false;
        ++groups;
    }
    if (groups == 0 || pos >= s.size() || s[pos] != L' ')
        return false;
    ++pos;
    // ([0-9]{2}_)+[0-9]{2}
    if (!Digits(s, pos, 2))
        return false;
    int pairs = 0;
    while (pos < s.size() && s[pos] == L'_') {
        ++pos;
        if (!Digits(s, pos, 2))
            return false;
        ++pairs;
    }
    if (pairs == 0 || pos >= s.size() || s[pos] != L'.')
        return false;
    ++pos;
    if (!Digits(s, pos, 3))
        return false;
    return SameIgnoringCase(s.substr(pos), L".log");
}

int64_t SegmentDayNumber(std::wstring_view path)
{
    if (path.size() < 27)
        return -1;
    // The tail "2024-05-01 10_20_30.123.log" has 10 + 1 + 8 + 4 + 4 = 27 characters, and the date
    // is its first 10. Counting from the end makes the lengths of the folder and log name
    // irrelevant.
    const std::wstring_view date = path.substr(path.size() - 27, 10);
    size_t pos = 0;
    // The comma expressions move pos past each dash before the next digits are read.
    if (!Digits(date, pos, 4) || date[4] != L'-' || (pos = 5, !Digits(date, pos, 2)) || date[7] != L'-' ||
        (pos = 8, !Digits(date, pos, 2)))
        return -1;
    DateTime::UnpackedValue value;
    if (!value.SetDateFromString(date, L'-'))
        return -1;
    if (value.year < 1970 || value.month < 1 || value.month > 12 || value.day < 1 || value.day > 31)
        return -1;
    return static_cast<int64_t>(value.GetDateAsInteger());
}

int64_t TodayLocalDayNumber()
{
    const DateTime::Time now{DateTime::Now()};
    const int64_t local = now.LocalTimeT();
    // Division drops the time of day: 172,800 to 259,199 seconds all give day 2. A negative local
    // time becomes day 0.
    return local >= 0 ? local / 86400 : 0;
}

std::vector<std::wstring> LogCleanupPass(const LogCleanupSettings& settings, const std::atomic<bool>& stop,
                                         int64_t today)
{
    std::vector<std::wstring> deleted;
    // The folder's regular files by path; an entry that cannot be read is passed over.
    std::map<std::wstring, fs::FileDescription, Dir::wstring_lessy> files;
    // The error code overloads keep a missing or unreadable folder from throwing; the loop then
    // ends and the pass works with what was listed so far.
    std::error_code error;
    for (std::filesystem::directory_iterator it(fs::ToFsPath(settings.folder), error), end;
         !error && it != end; it.increment(error)) {
        std::error_code entryError;
        if (!it->is_regular_file(entryError) || entryError)
            continue;
        const uint64_t size = it->file_size(entryError);
        if (entryError)
            continue;
        fs::FileDescription description;
        description.size = size;
        files.emplace(settings.folder + L"/" + it->path().filename().wstring(), description);
    }

    // Deletion candidates: this log's segments, oldest first (their names sort by opening time).
    std::map<std::wstring, uint64_t, Dir::wstring_lessy> segments;
    uint64_t total = 0;
    bool currentListed = false;
    for (const auto& [path, description] : files) {
        const bool segment = IsLogSegmentName(fs::GetLastName(path), settings.logName);
        if (!segment && settings.useFilesFilter)
            continue;
        // The open segment counts toward the total although it can't be deleted, so the total may
        // stay above the limit once the candidates run out.
        total += description.size;
        // The comparison is exact, so currentFile must be spelled as the listing builds it: the
        // folder, "/" and the file name.
        if (path == settings.currentFile)
            currentListed = true;
        else if (segment)
            segments.emplace(path, description.size);
    }

    fs::FsPointer fileSystem;
    // The erase comes last because the steps before it still read the path and size through the
    // iterator.
    auto remove = [&](auto it) {
        fileSystem->DelFile(it->first.c_str());
        deleted.push_back(it->first);
        total -= it->second;
        if (settings.pauseMs != 0)
            os::MyThread::Sleep(settings.pauseMs);
        segments.erase(it);
    };
    // The open segment is kept by leaving it out of the candidates; otherwise the newest one stays.
    const size_t keep = currentListed ? 0 : 1;

    if (settings.totalBytesLimit != 0) {
        // With candidates of 40, 40 and 40 bytes, an open segment of 10 and a limit of 100, the
        // total falls from 130 to 90 after one deletion and the loop ends.
        while (!stop.load() && segments.size() > keep && total > settings.totalBytesLimit)
            remove(segments.begin());
    }
    if (settings.maxDaysKeepAlive != 0) {
        // For day 20,000 and a limit of 7 the threshold is 19,993: a segment of day 19,992 is
        // deleted and one of day 19,993 stays.
        const int64_t threshold = today - static_cast<int64_t>(settings.maxDaysKeepAlive);
        while (!stop.load() && segments.size() > keep) {
            const int64_t day = SegmentDayNumber(segments.begin()->first);
            // The first segment that is recent enough ends the loop, since those after it sort as
            // newer. A name without a readable date ends it too, so nothing is deleted on a
            // guessed age.
            if (day < 0 || day >= threshold)
                break;
            remove(segments.begin());
        }
    }
    return deleted;
}

}  // namespace runtime_impl
