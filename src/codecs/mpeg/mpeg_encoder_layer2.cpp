/*
 * Encodes layer II audio by driving a TwoLAME handle. InitStream checks and clamps the settings,
 * then copies them into a new handle; after that the Encode and Encode2 overloads pass through
 * Run, and Flush ends the audio. The code keeps its own count of samples waiting in the library,
 * because whether a call will complete a frame, and so need output room, depends on it. That count
 * must change in step with each successful call and return to 0 with a flush or a close.
 */
#include "codecs/mpeg/mpeg_encoder_impl.h"
#include "codecs/mpeg/mpeg_twolame_entry.h"

#include <algorithm>
#include <cstdint>

namespace MPEG {

namespace {

// Zero is a success too: the call only stored samples and completed no frame. Of the failures,
// only -2 is told apart, as lack of output room.
int MapResult(int result)
{
    if (result >= 0) {
        return EncodeOk;
    }
    return result == -2 ? EncodeOutputTooSmall : EncodeFailed;
}

}  // namespace

// Takes only the library reference; the stream stays closed until InitStream.
implEncoderLayer2::implEncoderLayer2(const EncoderSettings& settings) : _settings(settings)
{
    init_encoder2();
}

// The handle is closed first, while this object still holds its reference on the library's tables.
implEncoderLayer2::~implEncoderLayer2()
{
    CloseStream();
    term_encoder2();
}

// Does nothing harmful when repeated: InitStream calls it on entry and again when the library
// refuses the parameters. The count is cleared with the handle because a new handle holds no
// samples.
void implEncoderLayer2::CloseStream()
{
    if (_options != nullptr) {
        twolame_close(&_options);
        _options = nullptr;
    }
    _buffered = 0;
}

// Settings are checked before twolame_init, so those refusals have no handle to clean up. The
// setters then fill the handle, and twolame_init_params comes last because it works from all of
// them.
int implEncoderLayer2::InitStream()
{
    CloseStream();
    EncoderSettings& s = _settings;
    // The MPEG-1 rates and the lower ones of MPEG-2; TwoLAME has no MPEG-2.5.
    const bool layer2Rate = s.CheckSampleFrequency() && s.SampleRate >= 16000;
    // The output rate may only be 0 or repeat the input rate, so a layer II stream is never
    // resampled.
    if ((s.OutSampleRate != 0 && s.OutSampleRate != s.SampleRate) || !layer2Rate || s.Scale < 0) {
        return EncodeFailed;
    }
    // The MPEG-1 rates, from 32000 Hz up, allow 32 to 384 kbit/s and the lower ones 8 to 160. At
    // 24000 Hz a BitRate of 192 becomes 160; a value inside the range, such as 100, passes
    // unchanged.
    s.BitRate = s.SampleRate >= 32000 ? std::clamp(s.BitRate, 32, 384) : std::clamp(s.BitRate, 8, 160);
    if ((s.Flags & EncoderSettings::FlagVbr) != 0) {
        // A maximum of 0 means none and stays so.
        if (s.MaxBitRate != 0 && s.MaxBitRate < s.BitRate) {
            s.MaxBitRate = s.BitRate;
        }
        // Average bit rate is refused for layer II, here together with VBR and in the branch below
        // on its own. That branch also refuses a maximum bit rate without VBR.
        if ((s.Flags & EncoderSettings::FlagAbr) != 0) {
            return EncodeFailed;
        }
    } else if ((s.Flags & EncoderSettings::FlagAbr) != 0 || s.MaxBitRate != 0) {
        return EncodeFailed;
    }
    if (s.Channels > 2) {
        return EncodeFailed;
    }
    s.Quality = std::min(s.Quality, 100);
    s.VbrQuality = std::min(s.VbrQuality, 20);

    _options = twolame_init();
    if (_options == nullptr) {
        return EncodeFailed;
    }
    // Its messages would go to the console.
    twolame_set_verbosity(_options, 0);
    twolame_set_in_samplerate(_options, s.SampleRate);
    twolame_set_out_samplerate(_options, s.OutSampleRate != 0 ? s.OutSampleRate : s.SampleRate);
    switch (s.Mode) {
    case 2:
        twolame_set_num_channels(_options, 2);
        twolame_set_mode(_options, TWOLAME_DUAL_CHANNEL);
        break;
    case 3:
        twolame_set_num_channels(_options, 1);
        twolame_set_mode(_options, TWOLAME_MONO);
        break;
    case 1:
        twolame_set_num_channels(_options, 2);
        twolame_set_mode(_options, TWOLAME_JOINT_STEREO);
        break;
    default:
        twolame_set_num_channels(_options, 2);
        twolame_set_mode(_options, TWOLAME_STEREO);
        break;
    }
    // Has to follow the switch, which would overwrite it. The count describes the input and leaves
    // the mode alone: Mode 3 with Channels 2 feeds two-channel input into a mono stream.
    if (s.Channels != 0) {
        twolame_set_num_channels(_options, s.Channels);
    }
    twolame_set_bitrate(_options, s.BitRate);
    twolame_set_psymodel(_options, 3);
    // In quick mode the psychoacoustic model is worked out only once in so many frames, so a
    // higher Quality here is faster and coarser. Quality 1 gives a count of 2, and the cap of 100
    // gives 101.
    if (s.Quality != 0) {
        twolame_set_quick_mode(_options, 1);
        twolame_set_quick_count(_options, s.Quality + 1);
    } else {
        twolame_set_quick_mode(_options, 0);
    }
    twolame_set_padding(_options, TWOLAME_PAD_NO);
    if ((s.Flags & EncoderSettings::FlagVbr) != 0) {
        twolame_set_VBR(_options, 1);
        if (s.MaxBitRate != 0) {
            twolame_set_VBR_max_bitrate_kbps(_options, s.MaxBitRate);
        }
        twolame_set_VBR_level(_options, static_cast<float>(s.VbrQuality));
    } else {
        twolame_set_VBR(_options, 0);
    }
    twolame_set_copyright(_options, (s.Flags & EncoderSettings::FlagCopyright) != 0);
    twolame_set_original(_options, (s.Flags & EncoderSettings::FlagOriginal) != 0);
    twolame_set_error_protection(_options, (s.Flags & EncoderSettings::FlagErrorProtection) != 0);
    twolame_set_scale(_options, static_cast<float>(EffectiveScale(s.Scale)));
    twolame_set_emphasis(_options, TWOLAME_EMPHASIS_N);
    // Closing the refused handle keeps the rule that a non-null _options is ready for coding.
    if (twolame_init_params(_options) != 0) {
        CloseStream();
        return EncodeFailed;
    }
    return EncodeOk;
}

// Rounds the samples up to whole frames and adds four spare ones, which also cover a frame
// completed by samples already held. With 1152 samples a frame, 2304 samples reserve 2 + 4 = 6
// frames, or 12288 bytes at the 2048 assumed while no stream is open. The 64-bit product is capped
// at UINT_MAX.
unsigned implEncoderLayer2::GetOutputBufferSize(unsigned samples) const
{
    const std::uint64_t frame =
        _options != nullptr ? static_cast<std::uint64_t>(Layer2MaxFrameBytes(_options)) : 2048;
    const std::uint64_t frames =
        samples == 0
            ? 5
            : (static_cast<std::uint64_t>(samples) + kLayer2FrameSamples - 1) / kLayer2FrameSamples + 4;
    return static_cast<unsigned>(std::min<std::uint64_t>(frame * frames, UINT_MAX));
}

// The room check comes before the library takes any input, so after EncodeOutputTooSmall from that
// check the held samples and their count are unchanged and the caller can repeat the call with a
// larger buffer.
template <typename Call>
int implEncoderLayer2::Run(const void* input, unsigned samples, unsigned char* out, unsigned size,
                           std::uint32_t& written, Call call)
{
    written = 0;
    // A null input is accepted only with 0 samples, and the INT_MAX limit keeps the cast below
    // from changing the count.
    if (_options == nullptr || samples > INT_MAX || (samples > 0 && input == nullptr)) {
        return EncodeFailed;
    }
    const int n = static_cast<int>(samples);
    const int room = ClampOutputSize(out, size);
    // TwoLAME's own entries report bytes that did not fit as written.
    if (Layer2OutputTooSmall(_options, n, _buffered, room)) {
        return EncodeOutputTooSmall;
    }
    const int result = call(n, room);
    if (result < 0) {
        return MapResult(result);
    }
    // Both terms are below one frame, so the sum cannot overflow. At 1152 samples a frame, 1000
    // held and 3000 new give (1000 + 696) % 1152 = 544 left over.
    _buffered = static_cast<int>((static_cast<unsigned>(_buffered) + samples % kLayer2FrameSamples) %
                                 kLayer2FrameSamples);
    written = static_cast<std::uint32_t>(result);
    return EncodeOk;
}

int implEncoderLayer2::Encode(const short* pcm, unsigned samples, unsigned char* out, unsigned size,
                              std::uint32_t& written)
{
    return Run(pcm, samples, out, size, written, [&](int n, int room) {
        return twolame_encode_buffer_interleaved(_options, pcm, n, out, room);
    });
}

int implEncoderLayer2::Encode(const int* pcm, unsigned samples, unsigned char* out, unsigned size,
                              std::uint32_t& written)
{
    return Run(pcm, samples, out, size, written, [&](int n, int room) {
        // Run updates _buffered only after this lambda returns, so the entry gets the count from
        // before the call.
        return twolame_encode_buffer_long248_interleaved(_options, pcm, n, out, room, _buffered);
    });
}

int implEncoderLayer2::Encode(const float* pcm, unsigned samples, unsigned char* out, unsigned size,
                              std::uint32_t& written)
{
    return Run(pcm, samples, out, size, written, [&](int n, int room) {
        return twolame_encode_buffer_float32_interleaved(_options, pcm, n, out, room);
    });
}

int implEncoderLayer2::Encode(const double* pcm, unsigned samples, unsigned char* out, unsigned size,
                              std::uint32_t& written)
{
    return Run(pcm, samples, out, size, written, [&](int n, int room) {
        return twolame_encode_buffer_float64_interleaved(_options, pcm, n, out, room, _buffered);
    });
}

int implEncoderLayer2::Encode2(const short* left, const short* right, unsigned samples, unsigned char* out,
                               unsigned size, std::uint32_t& written)
{
    return Run(left, samples, out, size, written, [&](int n, int room) {
        // A null right plane is replaced by left, so one-channel callers need only one plane.
        return twolame_encode_buffer(_options, left, right != nullptr ? right : left, n, out, room);
    });
}

int implEncoderLayer2::Encode2(const int* left, const int* right, unsigned samples, unsigned char* out,
                               unsigned size, std::uint32_t& written)
{
    return Run(left, samples, out, size, written, [&](int n, int room) {
        return twolame_encode_buffer_long248(_options, left, right, n, out, room, _buffered);
    });
}

int implEncoderLayer2::Encode2(const float* left, const float* right, unsigned samples, unsigned char* out,
                               unsigned size, std::uint32_t& written)
{
    return Run(left, samples, out, size, written, [&](int n, int room) {
        return twolame_encode_buffer_float32(_options, left, right != nullptr ? right : left, n, out, room);
    });
}

int implEncoderLayer2::Encode2(const double* left, const double* right, unsigned samples, unsigned char* out,
                               unsigned size, std::uint32_t& written)
{
    return Run(left, samples, out, size, written, [&](int n, int room) {
        return twolame_encode_buffer_float64(_options, left, right, n, out, room, _buffered);
    });
}

int implEncoderLayer2::Flush(unsigned char* out, unsigned size, unsigned& written)
{
    written = 0;
    if (_options == nullptr) {
        return EncodeFailed;
    }
    const int room = ClampOutputSize(out, size);
    // With samples held, a flush writes a padded frame, so room for the largest one is required
    // beforehand. With none held, even an empty buffer passes.
    if (_buffered > 0 && room < Layer2MaxFrameBytes(_options)) {
        return EncodeOutputTooSmall;
    }
    const int result = twolame_encode_flush(_options, out, room);
    if (result < 0) {
        return MapResult(result);
    }
    // The flush has used up the held samples, so the next call counts from a new frame.
    _buffered = 0;
    written = static_cast<unsigned>(result);
    return EncodeOk;
}

// Layer II has no such tag, so an open stream reports success with 0 bytes.
int implEncoderLayer2::GetInfoTagFrame(unsigned char*, unsigned, unsigned& written)
{
    written = 0;
    return _options != nullptr ? EncodeOk : EncodeFailed;
}

}  // namespace MPEG
