/*
 * Encodes layer III audio by driving a LAME handle. InitStream clamps the settings and turns the
 * flags into one of three rate modes: variable, average or constant. The Encode and Encode2
 * overloads then go through Run, Flush drains the library, and GetInfoTagFrame fetches the
 * finished tag while the handle is still open. Unlike the layer II code, this one keeps no count
 * of held samples and learns of lack of room from LAME's negative results.
 */
#include "codecs/mpeg/mpeg_encoder_impl.h"
#include "codecs/mpeg/mpeg_lame_entry.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>

namespace MPEG {

namespace {

// These are LAME's codes, where -2 means a failed allocation; in the layer II mapping -2 stands
// for lack of output room, so the two functions are not interchangeable. Other negative codes,
// such as -3 for parameters not initialised, become EncodeFailed.
int MpegEncoderLayer3MapResult(int result)
{
    if (result >= 0) {
        return EncodeOk;
    }
    switch (result) {
    case -1:
        return EncodeOutputTooSmall;
    case -2:
        return EncodeOutOfMemory;
    default:
        return EncodeFailed;
    }
}

// LAME's notes and debug texts would go to the console; its errors still do.
void Quiet(const char*, va_list) {}

}  // namespace

implEncoderLayer3::implEncoderLayer3(const EncoderSettings& settings) : _settings(settings)
{
    init_encoder3();
}

// The handle is closed while the reference on LAME's tables is still held.
implEncoderLayer3::~implEncoderLayer3()
{
    CloseStream();
    term_encoder3();
}

// Has to come after GetInfoTagFrame when the tag is wanted, because the tag is read from this
// handle.
void implEncoderLayer3::CloseStream()
{
    if (_flags != nullptr) {
        lame_close(_flags);
        _flags = nullptr;
    }
}

// Opens from _settings each time, so calling it again starts a fresh stream with the same, already
// clamped values. Checks that can refuse the settings come before lame_init and need no cleanup.
int implEncoderLayer3::InitStream()
{
    CloseStream();
    EncoderSettings& s = _settings;
    const bool vbr = (s.Flags & EncoderSettings::FlagVbr) != 0;
    // A maximum bit rate is accepted only with VBR. Average bit rate, refused for layer II, is
    // allowed here; if both flags are set, VBR wins further down.
    if (s.Channels > 2 || (!vbr && s.MaxBitRate != 0) || s.Scale < 0) {
        return EncodeFailed;
    }
    s.BitRate = std::clamp(s.BitRate, 8, 320);
    // A maximum of 0 means none and stays so.
    if (vbr && s.MaxBitRate != 0 && s.MaxBitRate < s.BitRate) {
        s.MaxBitRate = s.BitRate;
    }
    // On both LAME scales 0 is the best quality and 9 the worst, so too large a value ends at the
    // coarse end: 12 becomes 9.
    s.Quality = std::min(s.Quality, 9);
    s.VbrQuality = std::min(s.VbrQuality, 9);

    _flags = lame_init();
    if (_flags == nullptr) {
        return EncodeFailed;
    }
    lame_set_msgf(_flags, Quiet);
    lame_set_debugf(_flags, Quiet);
    lame_set_in_samplerate(_flags, s.SampleRate);
    // Given 0, LAME would pick an output rate itself; passing the input rate keeps the stream at
    // that rate.
    lame_set_out_samplerate(_flags, s.OutSampleRate != 0 ? s.OutSampleRate : s.SampleRate);
    switch (s.Mode) {
    case 2:
        lame_set_force_ms(_flags, 1);
        lame_set_num_channels(_flags, 2);
        lame_set_mode(_flags, STEREO);
        break;
    case 3:
        lame_set_num_channels(_flags, 1);
        lame_set_mode(_flags, MONO);
        break;
    case 1:
        lame_set_num_channels(_flags, 2);
        lame_set_mode(_flags, JOINT_STEREO);
        break;
    default:
        lame_set_num_channels(_flags, 2);
        lame_set_mode(_flags, STEREO);
        break;
    }
    // Follows the switch so that an explicit count wins over the one the mode implied. Mode 3 with
    // Channels 2 takes two-channel input for a mono stream.
    if (s.Channels != 0) {
        lame_set_num_channels(_flags, s.Channels);
    }
    lame_set_brate(_flags, s.BitRate);
    lame_set_quality(_flags, s.Quality);
    if (vbr) {
        lame_set_VBR_q(_flags, s.VbrQuality);
        lame_set_VBR(_flags, (s.Flags & EncoderSettings::FlagVbrRh) != 0 ? vbr_rh : vbr_mtrh);
        if (s.MaxBitRate != 0) {
            lame_set_VBR_max_bitrate_kbps(_flags, s.MaxBitRate);
        }
        // In VBR, BitRate is the floor and not the target. LAME may still go below it for silence
        // unless the hard minimum is set.
        lame_set_VBR_min_bitrate_kbps(_flags, s.BitRate);
        lame_set_disable_reservoir(_flags, (s.Flags & EncoderSettings::FlagNoReservoir) != 0);
        lame_set_VBR_hard_min(_flags, (s.Flags & EncoderSettings::FlagVbrHardMin) != 0);
    } else if ((s.Flags & EncoderSettings::FlagAbr) != 0) {
        lame_set_VBR(_flags, vbr_abr);
        // Here the same BitRate field is the average that LAME aims at.
        lame_set_VBR_mean_bitrate_kbps(_flags, s.BitRate);
    } else {
        lame_set_VBR(_flags, vbr_off);
    }
    lame_set_strict_ISO(_flags, (s.Flags & EncoderSettings::FlagStrictIso) != 0);
    lame_set_copyright(_flags, (s.Flags & EncoderSettings::FlagCopyright) != 0);
    lame_set_original(_flags, (s.Flags & EncoderSettings::FlagOriginal) != 0);
    lame_set_extension(_flags, (s.Flags & EncoderSettings::FlagExtension) != 0);
    lame_set_error_protection(_flags, (s.Flags & EncoderSettings::FlagErrorProtection) != 0);
    // LAME writes this tag by default, and ID3 tags as well, so both are set explicitly to turn
    // them off when the flag is missing.
    lame_set_bWriteVbrTag(_flags, (s.Flags & EncoderSettings::FlagInfoTag) != 0);
    lame_set_write_id3tag_automatic(_flags, (s.Flags & EncoderSettings::FlagId3Automatic) != 0);
    // LAME would silence its output for a scale of 0.
    lame_set_scale(_flags, static_cast<float>(EffectiveScale(s.Scale)));
    lame_set_emphasis(_flags, 0);
    // A refused handle is closed at once, so a non-null _flags means that coding can start.
    if (lame_init_params(_flags) < 0) {
        CloseStream();
        return EncodeFailed;
    }
    return EncodeOk;
}

// Estimates the bytes from bit rate and duration, then adds a fixed reserve, since a call can also
// complete frames from samples held earlier. At a constant 128 kbit/s and 44100 Hz, 1152 samples
// give 1152 * 128000 / 44100 / 8 = 417 bytes, and 7617 with the reserve.
unsigned implEncoderLayer3::GetOutputBufferSize(unsigned samples) const
{
    constexpr std::uint64_t kReserve = 7200;
    if (samples == 0) {
        return kReserve;
    }
    const EncoderSettings& s = _settings;
    std::int64_t kbps = s.BitRate;
    // VBR counts with its maximum, which may be 0 for none, and average bit rate with twice the
    // mean, as single frames can exceed it: 128 counts as 256.
    if ((s.Flags & EncoderSettings::FlagVbr) != 0) {
        kbps = s.MaxBitRate;
    } else if ((s.Flags & EncoderSettings::FlagAbr) != 0) {
        kbps = 2 * static_cast<std::int64_t>(s.BitRate);
    }
    std::int64_t rate = s.OutSampleRate > 0 ? s.OutSampleRate : s.SampleRate;
    if (rate <= 0) {
        // The lowest MPEG audio rate gives the longest duration per sample, and so the largest
        // estimate.
        rate = 8000;
    }
    // With no usable bit rate, the layer III ceiling is taken: 160 kbit/s for rates up to 24000
    // Hz, 320 above.
    const std::uint64_t bitsPerSecond =
        kbps > 0 ? static_cast<std::uint64_t>(kbps) * 1000 : (rate <= 24000 ? 160000 : 320000);
    const std::uint64_t bytes = samples * bitsPerSecond / static_cast<std::uint64_t>(rate) / 8 + kReserve;
    return static_cast<unsigned>(std::min<std::uint64_t>(bytes, UINT_MAX));
}

// Sets written to 0 first, so each failure path reports no output; a result of 0 is a success in
// which LAME only stored the samples.
template <typename Call>
int implEncoderLayer3::Run(const void* input, unsigned samples, unsigned char* out, unsigned size,
                           std::uint32_t& written, Call call)
{
    written = 0;
    if (_flags == nullptr || samples > INT_MAX || (samples > 0 && input == nullptr)) {
        return EncodeFailed;
    }
    const int result = call(static_cast<int>(samples), ClampOutputSize(out, size));
    if (result < 0) {
        return MpegEncoderLayer3MapResult(result);
    }
    written = static_cast<std::uint32_t>(result);
    return EncodeOk;
}

int implEncoderLayer3::Encode(const short* pcm, unsigned samples, unsigned char* out, unsigned size,
                              std::uint32_t& written)
{
    return Run(pcm, samples, out, size, written,
               [&](int n, int room) { return lm_encode_buffer_short(_flags, pcm, n, out, room); });
}

int implEncoderLayer3::Encode(const int* pcm, unsigned samples, unsigned char* out, unsigned size,
                              std::uint32_t& written)
{
    return Run(pcm, samples, out, size, written,
               [&](int n, int room) { return lm_encode_buffer_long(_flags, pcm, n, out, room); });
}

int implEncoderLayer3::Encode(const float* pcm, unsigned samples, unsigned char* out, unsigned size,
                              std::uint32_t& written)
{
    return Run(pcm, samples, out, size, written,
               [&](int n, int room) { return lm_encode_buffer_float(_flags, pcm, n, out, room); });
}

int implEncoderLayer3::Encode(const double* pcm, unsigned samples, unsigned char* out, unsigned size,
                              std::uint32_t& written)
{
    return Run(pcm, samples, out, size, written,
               [&](int n, int room) { return lm_encode_buffer_double(_flags, pcm, n, out, room); });
}

// Run checks only left for null and right goes on as given, so a two-channel stream needs both
// planes.
int implEncoderLayer3::Encode2(const short* left, const short* right, unsigned samples, unsigned char* out,
                               unsigned size, std::uint32_t& written)
{
    return Run(left, samples, out, size, written,
               [&](int n, int room) { return lm2_encode_buffer_short(_flags, left, right, n, out, room); });
}

int implEncoderLayer3::Encode2(const int* left, const int* right, unsigned samples, unsigned char* out,
                               unsigned size, std::uint32_t& written)
{
    return Run(left, samples, out, size, written,
               [&](int n, int room) { return lm2_encode_buffer_long(_flags, left, right, n, out, room); });
}

int implEncoderLayer3::Encode2(const float* left, const float* right, unsigned samples, unsigned char* out,
                               unsigned size, std::uint32_t& written)
{
    return Run(left, samples, out, size, written,
               [&](int n, int room) { return lm2_encode_buffer_float(_flags, left, right, n, out, room); });
}

int implEncoderLayer3::Encode2(const double* left, const double* right, unsigned samples, unsigned char* out,
                               unsigned size, std::uint32_t& written)
{
    return Run(left, samples, out, size, written,
               [&](int n, int room) { return lm2_encode_buffer_double(_flags, left, right, n, out, room); });
}

int implEncoderLayer3::Flush(unsigned char* out, unsigned size, unsigned& written)
{
    written = 0;
    if (_flags == nullptr) {
        return EncodeFailed;
    }
    int room = ClampOutputSize(out, size);
    // LAME reads a size of 0 as "no limit"; a byte of scratch makes it report that nothing fits.
    unsigned char scratch = 0;
    int result = room > 0 ? lame_encode_flush(_flags, out, room) : lame_encode_flush(_flags, &scratch, 1);
    // Bytes put into scratch never reach the caller, so a positive result is turned into -1 and
    // reported as EncodeOutputTooSmall. A result of 0 stays a success, as there was nothing to
    // write.
    if (room == 0 && result > 0) {
        result = -1;
    }
    if (result < 0) {
        return MpegEncoderLayer3MapResult(result);
    }
    written = static_cast<unsigned>(result);
    return EncodeOk;
}

// A stream opened without the flag succeeds with 0 bytes, so callers can ask after any Flush and
// write only when written is not 0.
int implEncoderLayer3::GetInfoTagFrame(unsigned char* out, unsigned size, unsigned& written)
{
    written = 0;
    if (_flags == nullptr) {
        return EncodeFailed;
    }
    if ((_settings.Flags & EncoderSettings::FlagInfoTag) == 0) {
        return EncodeOk;
    }
    const std::size_t bytes = lame_get_lametag_frame(_flags, out, out != nullptr ? size : 0);
    // For too small a buffer LAME returns the size it needs and copies nothing. A null out counts
    // as size 0, so any existing tag then gives EncodeOutputTooSmall with written still 0.
    if (bytes > (out != nullptr ? size : 0)) {
        return EncodeOutputTooSmall;
    }
    written = static_cast<unsigned>(bytes);
    return EncodeOk;
}

}  // namespace MPEG
