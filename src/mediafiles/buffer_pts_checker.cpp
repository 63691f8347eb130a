/*
 * Compares the times of two successive media buffers and logs one line when the second does not
 * come late enough. The four constructors meet in the UTF-8 string one, which also fetches the
 * process log. The overloads for bare audio and video buffers pick the two times and the
 * strictness and pass them to _MakeMonoCheckAndLogViolation; the MediaBuffer overload first
 * decides which pair to compare. The strings and the log pointer are set at construction and only
 * read afterwards.
 */
#include "mediafiles/buffer_pts_checker.h"

#include "common/debug_log.h"
#include "common/environment.h"
#include "common/fs/file_system.h"
#include "common/text/string_format.h"
#include "common/text/text_convert.h"
#include "media/buffers/audio_buffer.h"
#include "media/buffers/media_buffer.h"
#include "media/buffers/video_buffer.h"

namespace media {

static fs::FsPointer bufferPtsCheckerFs;

// A null pointer becomes an empty string, since building a std::string from null is undefined.
BufferPtsChecker::BufferPtsChecker(const char* first, const char* second)
    : BufferPtsChecker(std::string(first ? first : ""), std::string(second ? second : ""))
{}

BufferPtsChecker::BufferPtsChecker(const wchar_t* first, const wchar_t* second)
    : BufferPtsChecker(std::wstring(first ? first : L""), std::wstring(second ? second : L""))
{}

// Wide texts are converted once here, so that the log line is put together from UTF-8 alone.
BufferPtsChecker::BufferPtsChecker(const std::wstring& first, const std::wstring& second)
    : BufferPtsChecker(text::UTF16_UTF8(first), text::UTF16_UTF8(second))
{}

BufferPtsChecker::BufferPtsChecker(const std::string& first, const std::string& second)
    : _first(first), _second(second), _log(Environment()->DebugLog())
{}

BufferPtsChecker::~BufferPtsChecker() = default;

bool BufferPtsChecker::CheckThatPts1LessThanPts2(const VideoBuffer& first, const AudioBuffer& second)
{
    // Equal times pass across kinds: audio at 1.0 after video at 1.0 is fine, audio at 0.99 is
    // not.
    return _MakeMonoCheckAndLogViolation(first.GetVideoPositionSeconds(), second.GetAudioPositionSeconds(),
                                         "video", "audio", false, false);
}

bool BufferPtsChecker::CheckThatPts1LessThanPts2(const AudioBuffer& first, const VideoBuffer& second)
{
    return _MakeMonoCheckAndLogViolation(first.GetAudioPositionSeconds(), second.GetVideoPositionSeconds(),
                                         "audio", "video", false, false);
}

bool BufferPtsChecker::CheckThatPts1LessThanPts2(const VideoBuffer& first, const VideoBuffer& second)
{
    // Two video buffers at the same time are a violation. Passing one buffer twice therefore fails
    // as well, and the address comparison lets the log line say so.
    return _MakeMonoCheckAndLogViolation(first.GetVideoPositionSeconds(), second.GetVideoPositionSeconds(),
                                         "video", "video", true, &first == &second);
}

bool BufferPtsChecker::CheckThatPts1LessThanPts2(const AudioBuffer& first, const AudioBuffer& second)
{
    return _MakeMonoCheckAndLogViolation(first.GetAudioPositionSeconds(), second.GetAudioPositionSeconds(),
                                         "audio", "audio", true, &first == &second);
}

bool BufferPtsChecker::CheckThatPts1LessThanPts2(const MediaBuffer& first, const MediaBuffer& second)
{
    if (first.audioBuffer && second.audioBuffer) {
        return CheckThatPts1LessThanPts2(*first.audioBuffer, *second.audioBuffer);
    }
    if (first.videoBuffer && second.videoBuffer) {
        return CheckThatPts1LessThanPts2(*first.videoBuffer, *second.videoBuffer);
    }
    // From here on the two buffers share no kind, so the audio of one side meets the video of the
    // other.
    if (first.audioBuffer && !first.videoBuffer && second.videoBuffer) {
        return CheckThatPts1LessThanPts2(*first.audioBuffer, *second.videoBuffer);
    }
    if (first.videoBuffer && !first.audioBuffer && second.audioBuffer) {
        return CheckThatPts1LessThanPts2(*first.videoBuffer, *second.audioBuffer);
    }
    // Reached when one of the two carries neither audio nor video.
    return true;
}

bool BufferPtsChecker::_MakeMonoCheckAndLogViolation(double pts1, double pts2, const char* kind1,
                                                     const char* kind2, bool strict, bool sameBuffer)
{
    // Written so that a NaN on either side fails.
    const bool right = strict ? pts2 > pts1 : pts2 >= pts1;
    if (right) {
        return true;
    }
    // Without a log the violation is still reported through the result.
    if (_log) {
        _log->LogRecord(string_format("PTS checker: %s: Non-monotonic successive PTS detected: %s.PTS1=%.6f, "
                                      "%s.PTS2=%.6f; %s%s",
                                      _first.c_str(), kind1, pts1, kind2, pts2,
                                      sameBuffer ? "same buffer; " : "", _second.c_str()));
    }
    return false;
}

}  // namespace media
