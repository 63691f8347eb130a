#pragma once

#include "media/library_init.h"

#include <memory>
#include <string>
#include <typeinfo>

namespace JSON {
class Value;
}

namespace media {

class AudioFormat;
class Mp2AudioCodecParameters;
class Mp3AudioCodecParameters;
class LavxAudioCodecParameters;
class AacAudioCodecParameters;
class AC3AudioCodecParameters;
class OpusAudioCodecParameters;
class CompressedPcmAudioCodecParameters;
class G726AudioCodecParameters;
class LavxVideoCodecParameters;
class Mpeg2VideoCodecParameters;
class Mpeg4VideoCodecParameters;
class H264VideoCodecParameters;
class H265VideoCodecParameters;

// Settings of a compressed coding beyond its format: bit rate, frame layout, bandwidth. A format holds
// them through a shared pointer. Each concrete class answers the down-cast to itself; every other cast
// gives null.
class CodecParameters
{
public:
    virtual ~CodecParameters() = default;

    // The base compares classes only; field values take no part.
    virtual bool IsEqualTo(const CodecParameters& other) const { return typeid(*this) == typeid(other); }
    virtual bool IsValid(const AudioFormat&) const { return true; }
    virtual std::shared_ptr<CodecParameters> Clone() const = 0;
    virtual void GetToJson(JSON::Value&) const {}
    virtual bool SetFromJson(const JSON::Value&) { return true; }
    virtual std::wstring GetCodecParamsDecriptionString() const { return {}; }

    virtual operator Mp2AudioCodecParameters*() { return nullptr; }
    virtual operator Mp3AudioCodecParameters*() { return nullptr; }
    virtual operator LavxAudioCodecParameters*() { return nullptr; }
    virtual operator AacAudioCodecParameters*() { return nullptr; }
    virtual operator AC3AudioCodecParameters*() { return nullptr; }
    virtual operator OpusAudioCodecParameters*() { return nullptr; }
    virtual operator CompressedPcmAudioCodecParameters*() { return nullptr; }
    virtual operator G726AudioCodecParameters*() { return nullptr; }
    virtual operator LavxVideoCodecParameters*() { return nullptr; }
    virtual operator Mpeg2VideoCodecParameters*() { return nullptr; }
    virtual operator Mpeg4VideoCodecParameters*() { return nullptr; }
    virtual operator H264VideoCodecParameters*() { return nullptr; }
    virtual operator H265VideoCodecParameters*() { return nullptr; }

protected:
    CodecParameters() = default;
    CodecParameters(const CodecParameters&) = default;
    CodecParameters& operator=(const CodecParameters&) = default;
};

}  // namespace media
