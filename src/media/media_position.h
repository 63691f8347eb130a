#pragma once

#include "common/numbers/rational.h"

#include <cstdint>

namespace JSON {
class Value;
}

namespace media {

// Count or index of sample frames (one sample per channel).
using SampleCounter = int64_t;
// Count or index of video frames.
using FrameCounter = int64_t;

class VideoPosition;

// A count of sample frames with the rate it is counted at, so that positions of streams at different
// rates add and compare exactly. Rate 0 makes it invalid: setters then fail and getters give 0.
// Conversions between rates and time units are exact integer arithmetic with a fixed rounding direction.
class AudioPosition
{
public:
    AudioPosition() = default;
    AudioPosition(SampleCounter counter, unsigned int sampleRate) : _counter(counter), _sampleRate(sampleRate)
    {}

    bool IsValid() const { return _sampleRate != 0; }
    void SetInvalid() { *this = AudioPosition(); }
    SampleCounter GetCounter() const { return _counter; }
    void SetCounter(SampleCounter counter) { _counter = counter; }
    unsigned int GetSampleRate() const { return _sampleRate; }
    void SetSampleRate(unsigned int sampleRate) { _sampleRate = sampleRate; }

    double GetSeconds() const;
    // Rounded up; 0 when invalid or beyond the 64-bit range.
    int64_t GetMillisecs() const;
    int64_t GetMicrosecs() const;
    // Truncated toward zero; false (no change) when invalid or when the time is not a finite number of
    // frames within the counter's range.
    bool SetSeconds(double seconds);
    // Rounded down; false (no change) when invalid or on overflow.
    bool SetMillisecs(long milliseconds);
    bool SetMicrosecs(long microseconds);
    // The other position at this rate, rounded down.
    bool Set(const AudioPosition& other);
    bool Set(const VideoPosition& other);
    // Moves the counter toward zero to a multiple of step.
    bool Quantify(unsigned int step);

    AudioPosition& operator+=(const AudioPosition& other);
    AudioPosition& operator-=(const AudioPosition& other);
    AudioPosition& operator+=(const VideoPosition& other);
    AudioPosition& operator-=(const VideoPosition& other);
    AudioPosition operator+(SampleCounter frames) const { return {_counter + frames, _sampleRate}; }
    AudioPosition operator-(SampleCounter frames) const { return {_counter - frames, _sampleRate}; }
    AudioPosition operator+(const AudioPosition& other) const;
    AudioPosition operator-(const AudioPosition& other) const;
    AudioPosition operator+(const VideoPosition& other) const;
    AudioPosition operator-(const VideoPosition& other) const;
    AudioPosition& AddSeconds(double seconds);
    AudioPosition& SubtractSeconds(double seconds);

    // Compare the times exactly; an invalid position equals only an invalid one and is never less or greater.
    bool operator==(const AudioPosition& other) const;
    bool operator<(const AudioPosition& other) const;
    bool operator>(const AudioPosition& other) const { return other < *this; }
    bool operator==(const VideoPosition& other) const;
    bool operator<(const VideoPosition& other) const;
    bool operator>(const VideoPosition& other) const;

    // {"pos": counter, "Fs": rate}
    void GetToJson(JSON::Value& value) const;
    // True when a rate was read; never throws.
    bool SetFromJson(const JSON::Value& value);

    static AudioPosition FromSeconds(unsigned int sampleRate, double seconds);
    static AudioPosition FromMillisecs(unsigned int sampleRate, long milliseconds);
    static AudioPosition FromMicrosecs(unsigned int sampleRate, long microseconds);

private:
    ratio::NaturalRatio32 Unit() const { return {1, _sampleRate}; }

    SampleCounter _counter = 0;
    unsigned int _sampleRate = 0;
};

// A count of video frames with the frame period (seconds per frame, 1/25 for 25 pictures a second). A
// period with a zero part makes it invalid.
class VideoPosition
{
public:
    VideoPosition() = default;
    explicit VideoPosition(const ratio::NaturalRatio32& period) : _period(period) {}
    VideoPosition(FrameCounter counter, const ratio::NaturalRatio32& period)
        : _counter(counter), _period(period)
    {}

    bool IsValid() const { return _period.numerator != 0 && _period.denominator != 0; }
    void SetInvalid() { *this = VideoPosition(); }
    FrameCounter GetCounter() const { return _counter; }
    void SetCounter(FrameCounter counter) { _counter = counter; }
    const ratio::NaturalRatio32& GetFramePeriod() const { return _period; }
    void SetFramePeriod(const ratio::NaturalRatio32& period) { _period = period; }

    double GetSeconds() const;
    int64_t GetMillisecs() const;
    int64_t GetMicrosecs() const;
    bool SetSeconds(double seconds);
    bool SetMillisecs(long milliseconds);
    bool SetMicrosecs(long microseconds);
    bool Set(const AudioPosition& other);
    bool Set(const VideoPosition& other);
    bool Quantify(unsigned int step);

    VideoPosition& operator+=(const VideoPosition& other);
    VideoPosition& operator-=(const VideoPosition& other);
    VideoPosition& operator+=(const AudioPosition& other);
    VideoPosition& operator-=(const AudioPosition& other);
    VideoPosition operator+(FrameCounter frames) const { return {_counter + frames, _period}; }
    VideoPosition operator-(FrameCounter frames) const { return {_counter - frames, _period}; }
    VideoPosition operator+(const VideoPosition& other) const;
    VideoPosition operator-(const VideoPosition& other) const;
    VideoPosition operator+(const AudioPosition& other) const;
    VideoPosition operator-(const AudioPosition& other) const;
    VideoPosition& AddSeconds(double seconds);
    VideoPosition& SubtractSeconds(double seconds);

    bool operator==(const VideoPosition& other) const;
    bool operator<(const VideoPosition& other) const;
    bool operator>(const VideoPosition& other) const { return other < *this; }
    bool operator==(const AudioPosition& other) const { return other == *this; }
    bool operator<(const AudioPosition& other) const { return other > *this; }
    bool operator>(const AudioPosition& other) const { return other < *this; }

    // {"pos": counter, "FP": [numerator, denominator]}
    void GetToJson(JSON::Value& value) const;
    // True when a period was read; never throws.
    bool SetFromJson(const JSON::Value& value);

private:
    FrameCounter _counter = 0;
    ratio::NaturalRatio32 _period;
};

}  // namespace media
