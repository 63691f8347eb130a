#pragma once

#include "config/driver_info.h"
#include "media/formats/audio_codec_type.h"

#include <string>

namespace quillon {

// The folder a recording subscriber's files go into: "ParentPath" with "WriteToRootFolder", else
// "ParentPath" joined with "AbonentDir" (or "ConsumerId" when that is empty).
std::wstring LoggingRecordFolder(const LoggingDriverInfo& info);

// A settings value that cannot be one plain part of the record folder or of a file name.
struct LoggingPathFault
{
    // "ConsumerId", "AbonentDir" or "FilePrefix"; empty when there is no fault.
    std::wstring member;
    // What is wrong with its value, the value shown without control characters ("\"../x\" holds \"/\"
    // and cannot name a file or folder").
    std::wstring text;

    explicit operator bool() const { return !member.empty(); }
};

// The first value among those the settings use as path parts ("ConsumerId" naming the folder,
// "AbonentDir", "FilePrefix" with "WriteToRootFolder") that is "." or "..", or holds "/", "\", NUL or a
// control character: such a value would lead a subscriber's files out of its place. Then the first that
// makes a name the file system cannot hold: a folder name over 255 bytes (UTF-8), a file name (the
// prefix with the date, time, a suffix and the extension) over 255, or a path to a file over 4095
// (named "ParentPath" when the folder member is not at fault). Empty values pass.
LoggingPathFault FindLoggingPathFault(const LoggingDriverInfo& info);

// Whether the recorder writes files of this codec: WAV of an interleaved, least-significant-byte-first
// PCM layout, or MP3.
bool RecorderWritesCodec(media::AudioCodecType type);
// The names of the codecs the recorder writes, as a message lists them ("PCM8FixedU, ... and MP3").
std::wstring RecorderCodecNamesText();

// The value as a message may show it: control characters as "?", at most 64 characters.
std::wstring ShownPathValue(const std::wstring& value);

}  // namespace quillon
