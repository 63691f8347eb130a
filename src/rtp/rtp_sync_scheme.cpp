/*
 * Turns sync schemes, resampler types and sync protocol versions into text and back, and picks the
 * stretch buffer for the client and the server side of a scheme. Both directions of a conversion
 * read one table, a function-local static, so a row added there serves ToStr and FromStr alike.
 * g_tablesBuilt calls all three table functions during static initialisation, so their
 * construction does not wait for the first conversion.
 */
#include "rtp/rtp_sync_scheme.h"

namespace Network {

namespace {

// Built on first use, so that callers during static initialisation find them too.
const cmn::EnumConvert<RtpSyncScheme>& SyncSchemeTable()
{
    static const cmn::EnumConvert<RtpSyncScheme> table({
        {RtpSyncScheme::NoSync, L"NoSync"},
        {RtpSyncScheme::Channels, L"Channels"},
        {RtpSyncScheme::PtpOff, L"PtpOff"},
        {RtpSyncScheme::PtpOn, L"PtpOn"},
        {RtpSyncScheme::PtpOff_QM4XX, L"PtpOff_QM4XX"},
    });
    return table;
}

const cmn::EnumConvert<dsp::AudioResamplerType>& ResamplerTable()
{
    using dsp::AudioResamplerType;
    static const cmn::EnumConvert<AudioResamplerType> table({
        {AudioResamplerType::None, L"None"},
        {AudioResamplerType::Lin, L"Lin"},
        {AudioResamplerType::Bez2, L"Bez2"},
        {AudioResamplerType::Bez3, L"Bez3"},
        {AudioResamplerType::Chb44, L"Chb44"},
        {AudioResamplerType::Bez3f, L"Bez3f"},
        {AudioResamplerType::Bez6, L"Bez6"},
        {AudioResamplerType::Lg6, L"Lg6"},
        {AudioResamplerType::Soxr, L"Soxr"},
    });
    return table;
}

const cmn::EnumConvert<RtpSyncProtocolVersion>& SyncProtocolTable()
{
    // MinVersion and MaxVersion are other names for the values of Legacy and Ver1, so they need no
    // rows: MaxVersion converts to "Ver1".
    static const cmn::EnumConvert<RtpSyncProtocolVersion> table({
        {RtpSyncProtocolVersion::Legacy, L"Legacy"},
        {RtpSyncProtocolVersion::Ver1, L"Ver1"},
    });
    return table;
}

// Made before main, as the stored settings are read from the first moment on.
[[maybe_unused]] const bool g_tablesBuilt = (SyncSchemeTable(), ResamplerTable(), SyncProtocolTable(), true);

}  // namespace

StretchBufferType RtpIoStreamSyncScheme::ResolveClientStretchBufferType(RtpSyncScheme scheme)
{
    switch (scheme) {
    case RtpSyncScheme::PtpOff:
    case RtpSyncScheme::PtpOn:
        return StretchBufferType::Soxr;
    case RtpSyncScheme::Channels:
        return StretchBufferType::Channels;
    // NoSync ends here, and so does PtpOff_QM4XX, which the server side maps to Soxr. The two
    // switches differ on purpose of the scheme, so neither can stand in for the other.
    default:
        return StretchBufferType::Bypass;
    }
}

StretchBufferType RtpIoStreamSyncScheme::ResolveServerStretchBufferType(RtpSyncScheme scheme)
{
    switch (scheme) {
    case RtpSyncScheme::PtpOff:
    case RtpSyncScheme::PtpOn:
    case RtpSyncScheme::PtpOff_QM4XX:
        return StretchBufferType::Soxr;
    // Channels lands here beside NoSync; only the client side has a buffer type of its own for it.
    default:
        return StretchBufferType::Bypass;
    }
}

const std::wstring& RtpIoStreamSyncScheme2Str(RtpSyncScheme scheme)
{
    return SyncSchemeTable().ToStr(scheme);
}

RtpSyncScheme Str2RtpIoStreamSyncScheme(std::wstring_view text)
{
    return SyncSchemeTable().FromStr(text);
}

const std::wstring& AudioResamplerType2Str(dsp::AudioResamplerType type)
{
    return ResamplerTable().ToStr(type);
}

dsp::AudioResamplerType Str2AudioResamplerType(std::wstring_view text)
{
    return ResamplerTable().FromStr(text);
}

const std::wstring& RtpSyncProtocolVersion2Str(RtpSyncProtocolVersion version)
{
    return SyncProtocolTable().ToStr(version);
}

RtpSyncProtocolVersion Str2RtpSyncProtocolVersion(std::wstring_view text)
{
    return SyncProtocolTable().FromStr(text);
}

}  // namespace Network
