// src/dsp/resample/direct_resampler.cpp
#include "dsp/resample/direct_resampler.h"

#include "dsp/resample/direct_resampler_t.h"
#include "dsp/resample/soxr_resampler.h"

namespace dsp {

// These seven match the engine cases of the factory below; explicit instantiation compiles every
// member of the template for each engine, including members nothing here calls.
template class AudioResamplerT<AudioResamplerEngineLin>;
template class AudioResamplerT<AudioResamplerEngineBez2>;
template class AudioResamplerT<AudioResamplerEngineBez3>;
// The engine asserts that both arguments are 4, so other values do not compile.
template class AudioResamplerT<AudioResamplerEngineChb<4u, 4u>>;
template class AudioResamplerT<AudioResamplerEngineBez3f>;
template class AudioResamplerT<AudioResamplerEngineBez6>;
template class AudioResamplerT<AudioResamplerEngineLg6>;

// The switch has no default, which lets compilers that check enum coverage report a forgotten
// enumerator. Values outside the enum drop through to the empty result, as None does.
std::unique_ptr<IAudioResamplerDirect> CreateAudioResamplerDirect(AudioResamplerType type)
{
    switch (type) {
    case AudioResamplerType::Lin:
        return std::make_unique<AudioResamplerT<AudioResamplerEngineLin>>();
    case AudioResamplerType::Bez2:
        return std::make_unique<AudioResamplerT<AudioResamplerEngineBez2>>();
    case AudioResamplerType::Bez3:
        return std::make_unique<AudioResamplerT<AudioResamplerEngineBez3>>();
    case AudioResamplerType::Chb44:
        return std::make_unique<AudioResamplerT<AudioResamplerEngineChb<4u, 4u>>>();
    case AudioResamplerType::Bez3f:
        return std::make_unique<AudioResamplerT<AudioResamplerEngineBez3f>>();
    case AudioResamplerType::Bez6:
        return std::make_unique<AudioResamplerT<AudioResamplerEngineBez6>>();
    case AudioResamplerType::Lg6:
        return std::make_unique<AudioResamplerT<AudioResamplerEngineLg6>>();
    case AudioResamplerType::Soxr:
        return std::make_unique<AudioResamplerSoxr>();
    case AudioResamplerType::None:
        break;
    }
    return nullptr;
}

// These numbers are not the enum's values: 3 means Bez3f here, while the enumerator with value 3
// is Chb44. A plain integer argument selects this overload, because a scoped enum does not convert
// implicitly.
std::unique_ptr<IAudioResamplerDirect> CreateAudioResamplerDirect(unsigned long legacyType)
{
    switch (legacyType) {
    case 1:
        return CreateAudioResamplerDirect(AudioResamplerType::Bez3);
    case 3:
        return CreateAudioResamplerDirect(AudioResamplerType::Bez3f);
    case 10:
        return CreateAudioResamplerDirect(AudioResamplerType::Soxr);
    // Takes in 0, 2 and 7 too, although the enum has enumerators with those values.
    default:
        return CreateAudioResamplerDirect(AudioResamplerType::Bez6);
    }
}

}  // namespace dsp
