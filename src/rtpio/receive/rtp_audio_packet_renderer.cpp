/*
 * Checks shared by the renderers' Init methods, run before they keep the callback. The format is
 * tested first, so a call reports one problem at most, and an ErrInfo without an error text tells
 * the caller to go on.
 */
#include "rtpio/receive/rtp_audio_packet_renderer.h"

#include "common/text/string_format.h"

namespace Network {

ErrInfo CheckPacketRendererInit(const wchar_t* renderer, const media::AudioFormat& format,
                                const IRtpAudioPacketRenderer::Output& callback)
{
    ErrInfo err("Init", "src/rtpio/receive/rtp_audio_packet_renderer.cpp", __LINE__);
    if (!format.IsValidAudioFormat() || !format.IsCompressedAudioFormat()) {
        err.StrError(wstring_format(L"%ls: Can't initialize - invalid audio format (%ls)", renderer,
                                    format.GetCodecDecriptionString().c_str()));
    } else if (!callback) {
        err.StrError(wstring_format(L"%ls: Can't initialize - callback is not set", renderer));
    }
    return err;
}

}  // namespace Network
