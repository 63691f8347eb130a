/*
 * Both constructors set the format of the soxr settings to 32-bit float PCM; the converting one
 * copies the general settings first, then replaces their format.
 */
#include "rtp/stretch_buffer_context.h"

namespace Network {

StretchBufferSoxrContext::StretchBufferSoxrContext()
{
    format.SetCodecType(media::AudioCodecType::PCM32Float);
}

StretchBufferSoxrContext::StretchBufferSoxrContext(const StretchBufferContext& context)
    : StretchBufferContext(context)
{
    format.Setup(media::AudioCodecType::PCM32Float, context.format.GetSampleFrequency(),
                 context.format.GetNumberOfChannels());
}

}  // namespace Network
