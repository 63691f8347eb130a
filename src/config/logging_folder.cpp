#include "config/logging_folder.h"

#include "common/fs/paths.h"
#include "common/text/text_convert.h"

#include <iterator>

namespace quillon {

namespace {

constexpr size_t kShownPathValueLength = 64;

// What the file systems take (NAME_MAX, and PATH_MAX without its NUL), in bytes.
constexpr size_t kNameBytes = 255;
constexpr size_t kPathBytes = 4095;
// What the recorder adds to a prefix: "_YYYY-MM-DD_hh-mm-ss", a suffix up to "_999" for a name taken,
// and ".wav" or ".mp3". Below a folder it adds as much: "/YYYY-MM-DD" and "/hh-mm-ss_999.wav".
constexpr size_t kPrefixedNameTail = 20 + 4 + 4;
constexpr size_t kFolderPathTail = 11 + 13 + 4;

constexpr media::AudioCodecType kRecorderCodecs[] = {
    media::AudioCodecType::PCM8FixedU, media::AudioCodecType::PCM16Fixed, media::AudioCodecType::PCM24Fixed,
    media::AudioCodecType::PCM32Fixed, media::AudioCodecType::PCM32Float, media::AudioCodecType::PCM64Float,
    media::AudioCodecType::MP3,
};

bool IsControlCharacter(wchar_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// Why the value cannot be one component of a path, or null when it can.
const wchar_t* PathPartFault(const std::wstring& value)
{
    if (value == L"." || value == L"..") {
        return L"is a relative folder";
    }
    for (const wchar_t c : value) {
        if (c == L'/') {
            return L"holds \"/\"";
        }
        if (c == L'\\') {
            return L"holds \"\\\"";
        }
        if (c == 0) {
            return L"holds a NUL character";
        }
        if (IsControlCharacter(c)) {
            return L"holds a control character";
        }
    }
    return nullptr;
}

}  // namespace

std::wstring LoggingRecordFolder(const LoggingDriverInfo& info)
{
    if (info.WriteToRootFolder) {
        return info.ParentPath;
    }
    return fs::JoinPaths(info.ParentPath, info.AbonentDir.empty() ? info.ConsumerId : info.AbonentDir);
}

std::wstring ShownPathValue(const std::wstring& value)
{
    std::wstring out;
    for (const wchar_t c : value) {
        if (out.size() == kShownPathValueLength) {
            out += L"...";
            break;
        }
        out += IsControlCharacter(c) ? L'?' : c;
    }
    return out;
}

namespace {

size_t Utf8Bytes(const std::wstring& value)
{
    return text::UTF16_UTF8(value).size();
}

// A name or a path the file system cannot hold, as the fault of the member that makes it.
LoggingPathFault PathLengthFault(const LoggingDriverInfo& info)
{
    const auto fault = [](const wchar_t* member, const std::wstring& value, const std::wstring& what) {
        return LoggingPathFault{member, L"\"" + ShownPathValue(value) + L"\" " + what};
    };
    // The one value of the settings that names a file or folder of its own: the prefix of the files, or
    // the subscriber's folder.
    const bool prefixed = info.WriteToRootFolder && !info.FilePrefix.empty();
    const wchar_t* member = prefixed                  ? L"FilePrefix"
                            : info.WriteToRootFolder  ? nullptr
                            : info.AbonentDir.empty() ? L"ConsumerId"
                                                      : L"AbonentDir";
    const std::wstring& part = prefixed                  ? info.FilePrefix
                               : info.AbonentDir.empty() ? info.ConsumerId
                                                         : info.AbonentDir;
    if (member != nullptr) {
        const size_t bytes = Utf8Bytes(part);
        const size_t most = prefixed ? kNameBytes - kPrefixedNameTail : kNameBytes;
        if (bytes > most) {
            return fault(member, part,
                         L"is " + std::to_wstring(bytes) + L" bytes long: " +
                             (prefixed ? L"with the date and time it names files, so it holds at most "
                                       : L"a folder name holds at most ") +
                             std::to_wstring(most) + L" bytes");
        }
    }
    const size_t pathBytes =
        prefixed ? Utf8Bytes(fs::JoinPaths(info.ParentPath, info.FilePrefix)) + kPrefixedNameTail
                 : Utf8Bytes(LoggingRecordFolder(info)) + kFolderPathTail;
    if (pathBytes <= kPathBytes) {
        return {};
    }
    // The parent's own length is at fault when it leaves no room for any name below it.
    const std::wstring tooLong = L"makes paths of " + std::to_wstring(pathBytes) +
                                 L" bytes to its files: a path holds at most " + std::to_wstring(kPathBytes) +
                                 L" bytes";
    if (member == nullptr || Utf8Bytes(info.ParentPath) + kFolderPathTail > kPathBytes) {
        return fault(L"ParentPath", info.ParentPath, tooLong);
    }
    return fault(member, part, tooLong);
}

}  // namespace

LoggingPathFault FindLoggingPathFault(const LoggingDriverInfo& info)
{
    struct Part
    {
        const wchar_t* name;
        const std::wstring& value;
        bool used;
    };
    const Part parts[] = {
        {L"ConsumerId", info.ConsumerId, !info.WriteToRootFolder && info.AbonentDir.empty()},
        {L"AbonentDir", info.AbonentDir, !info.WriteToRootFolder},
        {L"FilePrefix", info.FilePrefix, info.WriteToRootFolder},
    };
    for (const Part& part : parts) {
        if (!part.used || part.value.empty()) {
            continue;
        }
        if (const wchar_t* fault = PathPartFault(part.value)) {
            return {part.name, L"\"" + ShownPathValue(part.value) + L"\" " + fault +
                                   L" and cannot name a file or folder"};
        }
    }
    return PathLengthFault(info);
}

bool RecorderWritesCodec(media::AudioCodecType type)
{
    for (const media::AudioCodecType written : kRecorderCodecs) {
        if (type == written) {
            return true;
        }
    }
    return false;
}

std::wstring RecorderCodecNamesText()
{
    std::wstring names;
    const size_t count = std::size(kRecorderCodecs);
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) {
            names += i + 1 == count ? L" and " : L", ";
        }
        names += media::AudioCodecTypeToName(kRecorderCodecs[i]);
    }
    return names;
}

}  // namespace quillon
