/*
 * Translates seeks and position queries between seconds, audio positions and video positions on
 * one side and the reader's sample frames on the other. Both seek hooks convert to the origin rate
 * and meet in _ImplSetMediaPosition, which moves the reader before it touches the channel. Queries
 * start from the reader's counter and derive the other units from that audio position.
 */
#include "mediafiles/single_stream_audio_file.h"

#include "mediafiles/file_kind_positions.h"

#include <algorithm>

namespace media {

bool SingleStreamAudioFile::_GetEffectiveFileMediaPosition(AudioPosition& position) const
{
    const unsigned rate = _GetReaderSampleRate();
    if (rate == 0) {
        return false;
    }
    position = AudioPosition(_GetReaderPosition(), rate);
    return true;
}

bool SingleStreamAudioFile::_GetEffectiveFileMediaPosition(double& seconds) const
{
    AudioPosition position;
    if (!_GetEffectiveFileMediaPosition(position)) {
        return false;
    }
    seconds = position.GetSeconds();
    return true;
}

bool SingleStreamAudioFile::_GetEffectiveFileMediaPosition(VideoPosition& position) const
{
    AudioPosition audio;
    if (!_GetEffectiveFileMediaPosition(audio)) {
        return false;
    }
    // The frame period has to be in place before Set converts into it: one second of audio becomes
    // frame 25.
    position = VideoPosition(0, {1, 25});
    return position.Set(audio);
}

bool SingleStreamAudioFile::_SetMediaPosition(const AudioPosition& position)
{
    const unsigned rate = _GetOriginalAudioSampleFrequency();
    if (rate == 0) {
        return false;
    }
    // Giving p the origin rate first makes Set convert to it: 24000 at 48000 Hz becomes 22050 at
    // 44100 Hz.
    AudioPosition p(0, rate);
    // A position without a rate cannot be converted and leaves p at the start.
    p.Set(position);
    return _ImplSetMediaPosition(p);
}

bool SingleStreamAudioFile::_SetMediaPositionInternal(double seconds)
{
    AudioPosition p;
    return filekind::PositionFromSeconds(_GetOriginalAudioSampleFrequency(), seconds, p) &&
           _ImplSetMediaPosition(p);
}

bool SingleStreamAudioFile::_ImplSetMediaPosition(const AudioPosition& position)
{
    // Checked here, not left to the reader: a reader that kept its position after the close would let a
    // seek on a closed file report success.
    if (!IsMediaFileOpened()) {
        return false;
    }
    auto* channel = _GetStreamChannel();
    // The clamp below compares bare counters, which is meaningful only when both count at the same
    // rate.
    if (!channel || channel->originDuration.GetSampleRate() != position.GetSampleRate()) {
        return false;
    }
    if (!_SeekReader(std::min(position.GetCounter(), channel->originDuration.GetCounter()))) {
        return false;
    }
    // Reached only once the reader has accepted the seek, so a refused one leaves the channel's
    // positions as they were.
    channel->originPosition = position;
    channel->streamPosition = position;
    return true;
}

double SingleStreamAudioFile::_AlignMediaPosition(double seconds)
{
    return filekind::AlignSeconds(_GetOriginalAudioSampleFrequency(), seconds);
}

AudioPosition SingleStreamAudioFile::_AlignMediaPosition(const AudioPosition& position)
{
    return filekind::AlignAudioPosition(_GetOriginalAudioSampleFrequency(), position);
}

VideoPosition SingleStreamAudioFile::_AlignMediaPosition(const VideoPosition& position)
{
    return filekind::AlignVideoPosition(_GetReaderSampleRate(), position);
}

}  // namespace media
