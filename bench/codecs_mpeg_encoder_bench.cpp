// MPEG layer II and III encoding through MPEG::Encoder beside the library entry called directly on the
// same data: 10 s of stereo per input type and layout, in calls of one frame, then flushed. Counters:
// ours_ns and ref_ns per 10 s, and their ratio (ours / reference).
#include "codecs/mpeg/mpeg_encoder.h"

#include "side_by_side.h"

#include <benchmark/benchmark.h>
#include <lame.h>
#include <twolame.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

constexpr int kRate = 48000;
// Sample pairs, not single values: 480000 for 10 s. In chunks of 1152 that makes 416 full calls
// and a last one of 768.
constexpr int kFrames = 10 * kRate;
constexpr int kChunk = 1152;

// The sample type handed to our encoder; the library side may be fed another form of the same
// signal.
enum class Type
{
    Short,
    Int,
    Float,
    Double
};

// The input in every form, made once: what the encoder takes and what the library's own entry takes.
struct Input
{
    std::vector<double> f64;
    std::vector<float> f32;
    std::vector<short> s16;
    std::vector<int> s24;      // layer III long input: 24-bit values
    std::vector<int> s24Full;  // the same at LAME's full 32-bit scale
    std::vector<int> s16In32;  // layer II long input: 16-bit values in 32 bits

    // Fills all forms from the same value, so they differ in type and scale alone. The two tones
    // peak at 0.8 at most, so nothing clips: the 24-bit value stays below 6710887, and times 256
    // it still fits in 32 bits.
    Input()
    {
        for (int i = 0; i < kFrames; ++i) {
            for (int c = 0; c < 2; ++c) {
                // The channel number shifts the second tone by one radian on the right, so the two
                // channels are not identical and joint stereo has a difference to code.
                const double v = 0.4 * std::sin(2 * 3.14159265358979 * 1000 * i / kRate) +
                                 0.4 * std::sin(2 * 3.14159265358979 * 440 * i / kRate + c);
                f64.push_back(v);
                f32.push_back(static_cast<float>(v));
                s16.push_back(static_cast<short>(std::lround(v * 32767)));
                s24.push_back(static_cast<int>(std::lround(v * 8388607)));
                s24Full.push_back(s24.back() * 256);
                s16In32.push_back(static_cast<int>(std::lround(v * 32767)));
            }
        }
    }
};

// Built on first use and shared by all cases. Run fetches it before timing.
const Input& TheInput()
{
    static const Input input;
    return input;
}

// Takes one channel out of interleaved stereo: for c = 1 the values at 1, 3, 5 and so on. The
// result has half the length.
template <typename T> std::vector<T> Plane(const std::vector<T>& interleaved, int c)
{
    std::vector<T> out(interleaved.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = interleaved[2 * i + static_cast<std::size_t>(c)];
    }
    return out;
}

// Everything but the sample rate stays at the encoder's defaults. DirectLame and DirectTwoLame
// spell those out by hand, so a changed default has to be followed there, or the ratio would
// compare different encodings.
MPEG::EncoderSettings Settings(unsigned layer)
{
    MPEG::EncoderSettings s;
    s.SetDefaults(layer);
    s.SampleRate = kRate;
    return s;
}

// LAME and TwoLAME set up as the encoder sets them up for the defaults.
lame_global_flags* DirectLame()
{
    lame_global_flags* g = lame_init();
    lame_set_in_samplerate(g, kRate);
    lame_set_out_samplerate(g, kRate);
    lame_set_num_channels(g, 2);
    lame_set_mode(g, JOINT_STEREO);
    lame_set_brate(g, 192);
    lame_set_quality(g, 3);
    // Constant bitrate. With the Xing/LAME tag and the ID3 tag also switched off below, the output
    // consists of audio frames alone.
    lame_set_VBR(g, vbr_off);
    lame_set_error_protection(g, 1);
    lame_set_bWriteVbrTag(g, 0);
    lame_set_write_id3tag_automatic(g, 0);
    // Has to come after the setters and before the first encode call: here LAME checks the
    // settings and derives its internal state from them.
    lame_init_params(g);
    return g;
}

twolame_options* DirectTwoLame()
{
    twolame_options* o = twolame_init();
    twolame_set_verbosity(o, 0);
    twolame_set_in_samplerate(o, kRate);
    twolame_set_out_samplerate(o, kRate);
    twolame_set_num_channels(o, 2);
    twolame_set_mode(o, TWOLAME_JOINT_STEREO);
    twolame_set_bitrate(o, 192);
    twolame_set_psymodel(o, 3);
    twolame_set_quick_mode(o, 0);
    twolame_set_padding(o, TWOLAME_PAD_NO);
    twolame_set_VBR(o, 0);
    twolame_set_error_protection(o, 1);
    // As with LAME, the settings take effect here, so the setters must come first.
    twolame_init_params(o);
    return o;
}

// Times one whole encode of the 10 s per call for one layer, sample type and layout. Both lambdas
// write to the same output buffer and overwrite it with each chunk, since the bytes themselves are
// not looked at.
void Run(benchmark::State& state, unsigned layer, Type type, bool planar)
{
    const Input& in = TheInput();
    // Ample for one chunk: LAME's worst-case rule of 1.25 * samples + 7200 gives 8640 bytes for
    // 1152 samples.
    std::vector<unsigned char> out(64 * 1024);
    // Planes are split before timing for both sides.
    const auto leftF64 = Plane(in.f64, 0), rightF64 = Plane(in.f64, 1);
    const auto leftF32 = Plane(in.f32, 0), rightF32 = Plane(in.f32, 1);
    const auto leftS16 = Plane(in.s16, 0), rightS16 = Plane(in.s16, 1);
    const auto leftS24 = Plane(in.s24, 0), rightS24 = Plane(in.s24, 1);
    const auto leftS24Full = Plane(in.s24Full, 0), rightS24Full = Plane(in.s24Full, 1);
    const auto leftS16In32 = Plane(in.s16In32, 0), rightS16In32 = Plane(in.s16In32, 1);
    // TwoLAME's own float entry on the data converted beforehand: the reference for double and long input.
    const auto& f32ForLong = in.f32;

    auto ours = [&] {
        // Created inside the timed part, as the reference also sets up and closes its library
        // state per pass. Both sides thus start from a fresh state and pay for their setup.
        auto encoder = MPEG::Encoder::Create(Settings(layer));
        std::uint32_t written = 0;
        for (int done = 0; done < kFrames; done += kChunk) {
            // Two offsets for the same moment: i counts interleaved values, p samples per channel.
            // After the first chunk they are 2304 and 1152.
            const std::size_t i = 2 * static_cast<std::size_t>(done), p = static_cast<std::size_t>(done);
            // Cuts the last chunk to the 768 samples that remain, so no read goes past the input.
            const int n = std::min(kChunk, kFrames - done);
            const auto size = static_cast<unsigned>(out.size());
            switch (type) {
            case Type::Short:
                planar ? encoder->Encode2(&leftS16[p], &rightS16[p], n, out.data(), size, written)
                       : encoder->Encode(&in.s16[i], n, out.data(), size, written);
                break;
            case Type::Int: {
                // The scale our encoder expects of 32-bit integers depends on the layer, so the
                // matching array is picked for both layouts.
                const auto& inter = layer == 3 ? in.s24 : in.s16In32;
                const auto& l = layer == 3 ? leftS24 : leftS16In32;
                const auto& r = layer == 3 ? rightS24 : rightS16In32;
                planar ? encoder->Encode2(&l[p], &r[p], n, out.data(), size, written)
                       : encoder->Encode(&inter[i], n, out.data(), size, written);
                break;
            }
            case Type::Float:
                planar ? encoder->Encode2(&leftF32[p], &rightF32[p], n, out.data(), size, written)
                       : encoder->Encode(&in.f32[i], n, out.data(), size, written);
                break;
            case Type::Double:
                planar ? encoder->Encode2(&leftF64[p], &rightF64[p], n, out.data(), size, written)
                       : encoder->Encode(&in.f64[i], n, out.data(), size, written);
                break;
            }
        }
        unsigned flushed = 0;
        // Drains the samples still held back, as the flush calls of the reference do, so both
        // sides finish the same work.
        encoder->Flush(out.data(), static_cast<unsigned>(out.size()), flushed);
    };
    auto reference = [&] {
        const int size = static_cast<int>(out.size());
        if (layer == 3) {
            lame_global_flags* g = DirectLame();
            for (int done = 0; done < kFrames; done += kChunk) {
                const std::size_t i = 2 * static_cast<std::size_t>(done), p = static_cast<std::size_t>(done);
                const int n = std::min(kChunk, kFrames - done);
                switch (type) {
                case Type::Short:
                    // LAME's interleaved 16-bit entry takes a non-const pointer, hence the cast on
                    // the shared input.
                    planar ? lame_encode_buffer(g, &leftS16[p], &rightS16[p], n, out.data(), size)
                           : lame_encode_buffer_interleaved(g, const_cast<short*>(&in.s16[i]), n, out.data(),
                                                            size);
                    break;
                case Type::Int:
                    // LAME reads int samples at full 32-bit scale, so it gets the values already
                    // multiplied by 256, while our side starts from the 24-bit ones.
                    planar ? lame_encode_buffer_int(g, &leftS24Full[p], &rightS24Full[p], n, out.data(), size)
                           : lame_encode_buffer_interleaved_int(g, &in.s24Full[i], n, out.data(), size);
                    break;
                case Type::Float:
                    // The ieee entries take samples in the range -1 to 1, the scale of the arrays
                    // here.
                    planar ? lame_encode_buffer_ieee_float(g, &leftF32[p], &rightF32[p], n, out.data(), size)
                           : lame_encode_buffer_interleaved_ieee_float(g, &in.f32[i], n, out.data(), size);
                    break;
                case Type::Double:
                    planar ? lame_encode_buffer_ieee_double(g, &leftF64[p], &rightF64[p], n, out.data(), size)
                           : lame_encode_buffer_interleaved_ieee_double(g, &in.f64[i], n, out.data(), size);
                    break;
                }
            }
            lame_encode_flush(g, out.data(), size);
            // Frees the state made by DirectLame; without it each pass would leak one.
            lame_close(g);
        } else {
            twolame_options* o = DirectTwoLame();
            for (int done = 0; done < kFrames; done += kChunk) {
                const std::size_t i = 2 * static_cast<std::size_t>(done), p = static_cast<std::size_t>(done);
                const int n = std::min(kChunk, kFrames - done);
                if (type == Type::Short) {
                    planar ? twolame_encode_buffer(o, &leftS16[p], &rightS16[p], n, out.data(), size)
                           : twolame_encode_buffer_interleaved(o, &in.s16[i], n, out.data(), size);
                } else {
                    // TwoLAME has entries for 16-bit and float samples, so int, float and double
                    // all land here with float data. For int and double the ratio therefore
                    // includes our conversion, which the reference does not pay for.
                    planar
                        ? twolame_encode_buffer_float32(o, &leftF32[p], &rightF32[p], n, out.data(), size)
                        : twolame_encode_buffer_float32_interleaved(o, &f32ForLong[i], n, out.data(), size);
                }
            }
            twolame_encode_flush(o, out.data(), size);
            // Takes the address of the pointer, as it frees the state and clears the pointer too.
            twolame_close(&o);
        }
    };

    // One item: 10 s of audio.
    RunSideBySide(state, 1, ours, reference);
}

// Registers 16 cases, two layers by four types by two layouts, under names such as
// "Layer3/float/planar", which a benchmark filter can select.
void Register()
{
    const struct
    {
        const char* name;
        Type type;
    } types[] = {
        {"short", Type::Short}, {"int", Type::Int}, {"float", Type::Float}, {"double", Type::Double}};
    for (unsigned layer : {2u, 3u}) {
        for (const auto& t : types) {
            for (bool planar : {false, true}) {
                const std::string name = std::string(layer == 2 ? "Layer2/" : "Layer3/") + t.name +
                                         (planar ? "/planar" : "/interleaved");
                // The lambda runs after Register has returned, so it captures by value; a
                // reference to t would point into the local array, gone by then. The iteration
                // count is fixed at 20, so the library does not search for one.
                benchmark::RegisterBenchmark(
                    name.c_str(),
                    [layer, t, planar](benchmark::State& state) { Run(state, layer, t.type, planar); })
                    ->Iterations(20)
                    ->Unit(benchmark::kMillisecond);
            }
        }
    }
}

}  // namespace

// Written out instead of BENCHMARK_MAIN because the cases are registered at run time, which has to
// happen before RunSpecifiedBenchmarks looks for them.
int main(int argc, char** argv)
{
    Register();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
