#pragma once

#include <memory>
#include <string>

class IDebugLog;

namespace media {

class AudioBuffer;
class VideoBuffer;
class MediaBuffer;

// Checks that the presentation time of a buffer handed out lies after that of the one before, and writes
// one plain line to the process log when it does not. Buffers of one kind must rise strictly; across
// kinds equal times pass; a NaN time never passes. It never touches the buffers and keeps no history.
class BufferPtsChecker
{
public:
    // first names who checks (printed after "PTS checker: "), second a detail printed at the line's end.
    BufferPtsChecker(const char* first, const char* second);
    BufferPtsChecker(const wchar_t* first, const wchar_t* second);
    BufferPtsChecker(const std::string& first, const std::string& second);
    BufferPtsChecker(const std::wstring& first, const std::wstring& second);
    virtual ~BufferPtsChecker();

    BufferPtsChecker(const BufferPtsChecker&) = delete;
    BufferPtsChecker& operator=(const BufferPtsChecker&) = delete;

    bool CheckThatPts1LessThanPts2(const VideoBuffer& first, const AudioBuffer& second);
    bool CheckThatPts1LessThanPts2(const AudioBuffer& first, const VideoBuffer& second);
    bool CheckThatPts1LessThanPts2(const VideoBuffer& first, const VideoBuffer& second);
    bool CheckThatPts1LessThanPts2(const AudioBuffer& first, const AudioBuffer& second);
    // Audio against audio when both carry audio, else video against video, else across kinds; true
    // without a check when nothing is comparable.
    bool CheckThatPts1LessThanPts2(const MediaBuffer& first, const MediaBuffer& second);

protected:
    // The general check: strict asks PTS2 > PTS1, else PTS2 >= PTS1.
    bool _MakeMonoCheckAndLogViolation(double pts1, double pts2, const char* kind1, const char* kind2,
                                       bool strict, bool sameBuffer);

private:
    std::string _first;
    std::string _second;
    std::shared_ptr<IDebugLog> _log;
};

}  // namespace media
