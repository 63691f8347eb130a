/*
 * Turns white samples pink by summing six parallel one-pole sections, a direct path and a path
 * delayed by one sample.
 */
#include "dsp/generators/pink_filter.h"

namespace dsp {

PinkFilter::PinkFilter(double scale)
{
    if (scale != 1.0) {
        for (double& k : _k)
            k *= scale;
        _d *= scale;
        _e *= scale;
    }
}

double PinkFilter::NextSample(double x)
{
    for (int i = 0; i < 6; ++i)
        _s[i] = _p[i] * _s[i] + _k[i] * x;
    const double y = ((((((_s[0] + _s[1]) + _s[2]) + _s[3]) + _s[4]) + _s[5]) + _s[6]) + _d * x;
    // Stored after the sum, so this input counts in the next output.
    _s[6] = _e * x;
    return y;
}

void PinkFilter::ClearFilterState()
{
    for (double& s : _s)
        s = 0.0;
}

}  // namespace dsp
