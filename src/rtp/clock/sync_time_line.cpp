#include "rtp/clock/sync_time_line.h"

#include "common/numbers/rational.h"
#include "common/sys_error.h"
#include "runtime/statistics/number_cast.h"

#include <cmath>
#include <limits>

namespace Network {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

__extension__ typedef __int128 Int128;

std::int64_t Clamp(Int128 value)
{
    if (value > kMax) {
        return kMax;
    }
    return value < kMin ? kMin : static_cast<std::int64_t>(value);
}

// ceil(a / b) for b > 0.
Int128 CeilDiv(Int128 a, Int128 b)
{
    const Int128 q = a / b;
    return (a % b > 0) ? q + 1 : q;
}

}  // namespace

std::int64_t SyncTimeLine::ApplySpeed(std::int64_t reading, double speed)
{
    // A NaN is not 1.0 either; the truncation saturates instead of overflowing.
    if (!(speed == 1.0)) {
        return statistics::TruncateToInt<std::int64_t>(static_cast<double>(reading) * speed);
    }
    return reading;
}

std::int64_t SyncTimeLine::ScaledToPositions(std::int64_t scaledReading) const
{
    // A clock without a frequency reads as 0 (the division would trap).
    if (clockFreq == 0) {
        return 0;
    }
    return MulDiv6432(scaledReading, syncFreq, clockFreq);
}

std::int64_t SyncTimeLine::Elapsed(std::int64_t positions) const
{
    std::int64_t elapsed = positions - base;
    if (IsStretched()) {
        elapsed = MulDiv64(elapsed, ratioNum, ratioDen);
    }
    return elapsed;
}

std::int64_t SyncTimeLine::FirstReadingReaching(std::int64_t target) const
{
    if (syncFreq == 0 || clockFreq == 0 || !(speed > 0)) {
        return kMax;
    }
    const auto reaches = [&](std::int64_t reading) { return Elapsed(Positions(reading)) >= target; };
    const auto twice = [](std::int64_t step) { return step < kMax / 2 ? step * 2 : step; };

    // An estimate from the inverse of each step, then an exact search around it: the mapping from
    // reading to elapsed time is monotonic, and rounding leaves the estimate a few units off at most.
    Int128 raw = target;
    if (IsStretched()) {
        raw = static_cast<Int128>(std::ceil(static_cast<double>(target) * static_cast<double>(ratioDen) /
                                            static_cast<double>(ratioNum)));
    }
    const Int128 positions = static_cast<Int128>(base) + raw;
    std::int64_t estimate = Clamp(CeilDiv(positions * clockFreq, syncFreq));
    if (!(speed == 1.0)) {
        estimate = statistics::TruncateToInt<std::int64_t>(std::ceil(static_cast<double>(estimate) / speed));
    }

    // Gallop to a reading that reaches the target and one that does not, then halve the gap.
    std::int64_t high = estimate;
    for (std::int64_t step = 1; !reaches(high); step = twice(step)) {
        if (high == kMax) {
            return kMax;
        }
        high = (high > kMax - step) ? kMax : high + step;
    }
    std::int64_t low = high;
    for (std::int64_t step = 1;; step = twice(step)) {
        if (low == kMin) {
            return kMin;
        }
        low = (low < kMin + step) ? kMin : low - step;
        if (!reaches(low)) {
            break;
        }
        high = low;
    }
    while (high - low > 1) {
        const std::int64_t middle = low + (high - low) / 2;
        (reaches(middle) ? high : low) = middle;
    }
    return high;
}

}  // namespace Network
