/*
 * Opens an ALSA PCM, negotiates its hardware parameters and closes it again. InitPcm uses the
 * context as request and answer in one: the calls that look for the nearest value overwrite the
 * rate, buffer and period, and the getters then replace them with what was installed. DeinitPcm
 * works on the handle InitPcm stored there, including one left by a failed configuration. Errors
 * travel as ErrInfo with ALSA's text appended, and a successful setup writes its record to the
 * debug log when there is one.
 */
#include "devices/alsa/alsa_pcm.h"

#include "common/debug_log.h"
#include "common/environment.h"

#include <cerrno>

namespace media {

namespace {

const char* const kAlsaPcmSource = "src/devices/alsa/alsa_pcm.cpp";

// Opens once more at once when the first try fails; the first failure is logged all the same.
int OpenWithRetry(snd_pcm_t** handle, const std::string& name, int stream, int mode, const char* method)
{
    int result = alsa::PcmOpen(handle, name, stream, mode);
    if (result < 0) {
        ErrInfo(method, kAlsaPcmSource, __LINE__)
            .StrError("First chance FAIL. alsa.snd_pcm_open. DeviceName=" + name);
        // The second result replaces the first, so the caller learns only the later error code.
        result = alsa::PcmOpen(handle, name, stream, mode);
    }
    return result;
}

std::string Pair(unsigned long asked, unsigned long granted)
{
    return std::to_string(asked) + "->" + std::to_string(granted);
}

}  // namespace

std::int32_t GetAlsaPcmFormatFromAudioSampleType(AudioCodecType type)
{
    switch (type) {
    case AudioCodecType::PCM8FixedU:
    case AudioCodecType::PCM8FixedUP:
        return alsa::kFormatU8;
    case AudioCodecType::PCM16Fixed:
    case AudioCodecType::PCM16FixedP:
        return alsa::kFormatS16Le;
    // The library packs 24-bit samples in three bytes, as this format does.
    case AudioCodecType::PCM24Fixed:
    case AudioCodecType::PCM24FixedP:
        return alsa::kFormatS24Le3;
    case AudioCodecType::PCM32Fixed:
    case AudioCodecType::PCM32FixedP:
        return alsa::kFormatS32Le;
    case AudioCodecType::PCM32Float:
    case AudioCodecType::PCM32FloatP:
        return alsa::kFormatFloatLe;
    case AudioCodecType::PCM64Float:
    case AudioCodecType::PCM64FloatP:
        return alsa::kFormatFloat64Le;
    default:
        // Negative, which InitPcm refuses before it calls SetFormat.
        return alsa::kFormatUnknown;
    }
}

ErrInfo InitPcm(const std::string& name, PcmContext& context)
{
    ErrInfo err("InitPcm", kAlsaPcmSource, __LINE__);
    // Kept aside because the calls below write the granted values over the request.
    const unsigned long askedPeriod = context.periodSize;
    const unsigned long askedBuffer = context.bufferSize;
    const unsigned long askedRate = context.rate;
    std::string text = "Alsa.OpenDevice: DeviceName=" + name + " period=" + std::to_string(askedPeriod) +
                       " buffer=" + std::to_string(askedBuffer) + " freq=" + std::to_string(askedRate) + " :";
    // Captures text by reference, so each message starts with the request and ends with ALSA's
    // wording for the code. The reference returned is to the local err, which the return
    // statements copy out.
    auto fail = [&](const char* phrase, int code) -> ErrInfo& {
        return err.StrError(text + phrase + alsa::StrError(code));
    };

    const int opened = OpenWithRetry(&context.handle, name, context.stream, context.mode, "InitPcm");
    if (opened < 0) {
        // Marks that there is nothing to close, so DeinitPcm returns at once.
        context.handle = nullptr;
        return fail(" Fail: unable to open audio device: ", opened);
    }

    alsa::HwParams params(context.handle);
    int dir = 0;
    // Each step from here narrows one set of configurations, so the order decides which value
    // yields: the period is fitted to the buffer size already chosen, not the other way round.
    int result = params.Any();
    if (result < 0) {
        return fail(" Fail: unable to initialize hardware parameter structure: ", result);
    }
    if ((result = params.SetAccessInterleaved()) < 0) {
        return fail(" Fail: unable to set access type: ", result);
    }
    // libasound asserts on a format outside its list rather than refusing it.
    if (context.format < 0) {
        return fail(" Fail: unable to set sample format: ", -EINVAL);
    }
    if ((result = params.SetFormat(context.format)) < 0) {
        return fail(" Fail: unable to set sample format: ", result);
    }
    if ((result = params.SetChannels(context.channels)) < 0) {
        return fail(" Fail: unable to set channel count: ", result);
    }
    dir = 0;
    if ((result = params.SetRateNear(&context.rate, &dir)) < 0) {
        return fail(" Fail: unable to set sample rate: ", result);
    }
    if ((result = params.SetBufferSizeNear(&context.bufferSize)) < 0) {
        return fail(" Fail: unable to set buffer size: ", result);
    }
    if ((result = params.SetPeriodSizeNear(&context.periodSize, &dir)) < 0) {
        return fail(" Fail: unable to set period size: ", result);
    }
    if ((result = params.Install()) < 0) {
        return fail(" Fail: unable to set hw parameters: ", result);
    }
    // What counts is the installed configuration, not the values the near calls proposed.
    if ((result = params.GetRate(&context.rate, &dir)) < 0) {
        return fail(" Fail: unable to get sample rate: ", result);
    }
    if ((result = params.GetBufferSize(&context.bufferSize)) < 0) {
        return fail(" Fail: unable to get buffer size: ", result);
    }
    if ((result = params.GetPeriodSize(&context.periodSize, &dir)) < 0) {
        return fail(" Fail: unable to get period size: ", result);
    }

    // A different rate, buffer or period is not an error, only a warning in the record. A caller
    // that needs the exact values must compare them itself.
    if (context.periodSize == askedPeriod && context.bufferSize == askedBuffer && context.rate == askedRate) {
        text += " OK";
    } else {
        text +=
            " OK: Warn: Can not set required parameters: period=" + Pair(askedPeriod, context.periodSize) +
            " buffer=" + Pair(askedBuffer, context.bufferSize) + " freq=" + Pair(askedRate, context.rate);
    }
    if (const auto log = Environment()->DebugLog()) {
        log->LogRecord(std::string_view(text));
    }
    return err;
}

ErrInfo DeinitPcm(PcmContext& context)
{
    ErrInfo err("DeinitPcm", kAlsaPcmSource, __LINE__);
    if (!context.handle) {
        return err;
    }
    std::string text = "Deinit error(s):";
    bool failed = false;
    if (const int result = alsa::PcmDrop(context.handle); result < 0) {
        text += " " + alsa::StrError(result);
        failed = true;
    }
    // Tried even after a failed drop, so the text can carry both reasons.
    if (const int result = alsa::PcmClose(context.handle); result < 0) {
        text += " " + alsa::StrError(result);
        failed = true;
    }
    if (failed) {
        return err.StrError(text);
    }
    // The cached configuration goes only after a complete close, and the null handle then makes a
    // second DeinitPcm do nothing.
    alsa::ConfigUpdateFreeGlobal();
    context.handle = nullptr;
    return err;
}

}  // namespace media
