// src/dsp/resample/oversampler.cpp
#include "dsp/resample/oversampler.h"

namespace dsp {

// Raises the sample rate fourfold: each input enters a 16-slot ring, and four dot products over
// the newest 12 samples give its outputs. Ring and position persist between calls, so a signal may
// be split across them; Reset separates unrelated signals. Phases 3 and 2 mirror phases 0 and 1, a
// symmetry any coefficient change must keep.
const std::array<double, 48> BS1770_Annex2_OversamplingLPF = {
    // phase 0
    0.0017089843750,
    0.0109863281250,
    -0.0196533203125,
    0.0332031250000,
    -0.0594482421875,
    0.1373291015625,
    0.9721679687500,
    -0.1022949218750,
    0.0476074218750,
    -0.0266113281250,
    0.0148925781250,
    -0.0083007812500,
    // phase 1
    -0.0291748046875,
    0.0292968750000,
    -0.0517578125000,
    0.0891113281250,
    -0.1665039062500,
    0.4650878906250,
    0.7797851562500,
    -0.2003173828125,
    0.1015625000000,
    -0.0582275390625,
    0.0330810546875,
    -0.0189208984375,
    // phase 2
    -0.0189208984375,
    0.0330810546875,
    -0.0582275390625,
    0.1015625000000,
    -0.2003173828125,
    0.7797851562500,
    0.4650878906250,
    -0.1665039062500,
    0.0891113281250,
    -0.0517578125000,
    0.0292968750000,
    -0.0291748046875,
    // phase 3
    -0.0083007812500,
    0.0148925781250,
    -0.0266113281250,
    0.0476074218750,
    -0.1022949218750,
    0.9721679687500,
    0.1373291015625,
    -0.0594482421875,
    0.0332031250000,
    -0.0196533203125,
    0.0109863281250,
    0.0017089843750,
};

void ResamplerX4::Reset()
{
    _history.fill(0.0);
    _position = 0;
}

void ResamplerX4::DoOneSampleStep(double* out, double x)
{
    const int p = _position;
    _history[p] = x;
    _position = (p + 1) & 15;
    for (int k = 0; k < 4; ++k) {
        const double* c = &BS1770_Annex2_OversamplingLPF[12 * k];
        double sum = 0.0;
        for (int m = 0; m < 12; ++m) {
            // c[0] meets the newest sample. The mask also wraps negative indices: p = 2, m = 5
            // gives slot 13.
            sum += c[m] * _history[(p - m) & 15];
        }
        out[k] = static_cast<float>(sum);
    }
}

// out needs room for 4 * count values and must not overlap in, whose unread samples would be
// overwritten.
void ResamplerX4::Process(double* in, double* out, unsigned long count)
{
    for (unsigned long i = 0; i < count; ++i) {
        DoOneSampleStep(out + 4 * i, in[i]);
    }
}

}  // namespace dsp
