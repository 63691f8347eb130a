#pragma once

#include "common/text/enum_convert.h"
#include "media/library_init.h"

#include <cstdint>
#include <string>

namespace JSON {
class Value;
}

namespace media {

enum class MediaType : uint32_t
{
    Undefined = 0,
    Audio = 1,
    Video = 2,
};

// Built by the media library's initialisation; null before it and after its termination.
extern cmn::EnumConvert<MediaType>* MediaTypeStringConvertor;

// "Undefined" while the library is not set up; the empty text for a value without a name.
const std::wstring& MediaTypeToName(MediaType type);
// Exact, case-sensitive; 0 for an unknown text and while the library is not set up.
MediaType MediaTypeByName(const std::wstring& name);

class AudioFormat;
class VideoFormat;

// Common base of the audio and video formats: the kind of media, fixed by the derived class. Every live
// format holds the media library.
class MediaFormat : private impl::LibraryInitTerm
{
public:
    virtual ~MediaFormat() = default;

    // Writes "MediaType" into the object the caller provides.
    virtual void GetToJson(JSON::Value& value) const;
    // True when the value names this format's media type; changes nothing.
    virtual bool SetFromJson(const JSON::Value& value);
    virtual operator AudioFormat*() { return nullptr; }
    virtual operator VideoFormat*() { return nullptr; }

    // "MediaType" of an object; 0 when it is missing, not a text, or the value is no object.
    static MediaType TypeFromJson(const JSON::Value& value);

    MediaType GetMediaType() const { return _mediaType; }
    // Compares the media types only.
    bool operator==(const MediaFormat& other) const { return _mediaType == other._mediaType; }

protected:
    explicit MediaFormat(MediaType type) : _mediaType(type) {}
    MediaFormat(const MediaFormat&) = default;
    MediaFormat& operator=(const MediaFormat&) = default;

    MediaType _mediaType;
};

}  // namespace media
