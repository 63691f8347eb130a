#pragma once

namespace dsp {

// Paul Kellet's refined pink-noise filter: white noise in, noise falling about 3 dB per octave out.
// The output is not normalised.
class PinkFilter
{
public:
    // Scales the input-side coefficients (not the poles) unless scale is exactly 1.0.
    explicit PinkFilter(double scale = 1.0);

    double NextSample(double white);
    // Zeroes the state; the coefficients stay.
    void ClearFilterState();

private:
    double _s[7] = {};
    double _p[6] = {0.99886, 0.99332, 0.969, 0.8665, 0.55, -0.7616};
    double _k[6] = {0.0555179, 0.0750759, 0.153852, 0.3104856, 0.5329522, -0.016898};
    double _d = 0.5362;
    double _e = 0.115926;
};

}  // namespace dsp
