#pragma once

#include <cstdint>

namespace Network {

// The arithmetic of the audio clock's time line: a clock reading (ticks of clockFreq per second) scaled
// by a speed factor, converted into positions of syncFreq per second, counted from a base and stretched
// by a measured ratio while locked to an outside source. Deciding that a tick is due and working out
// when the next one will be use these same rules, so a wake-up at the computed reading always finds it due.
struct SyncTimeLine
{
    std::uint32_t syncFreq = 0;
    std::uint32_t clockFreq = 0;  // 0: no clock, every reading is position 0
    double speed = 1.0;
    std::int64_t base = -1;  // positions from which elapsed time counts
    std::int64_t ratioNum = 0;
    std::int64_t ratioDen = 0;

    // The reading multiplied by the speed (when it is not exactly 1), truncated toward zero.
    static std::int64_t ApplySpeed(std::int64_t reading, double speed);

    // Positions of a reading already scaled by the speed: exact, truncated toward zero.
    std::int64_t ScaledToPositions(std::int64_t scaledReading) const;
    std::int64_t Positions(std::int64_t reading) const
    {
        return ScaledToPositions(ApplySpeed(reading, speed));
    }
    bool IsStretched() const { return ratioNum > 0 && ratioDen > 0; }
    // Elapsed positions since base at a time already in positions; base must be set.
    std::int64_t Elapsed(std::int64_t positions) const;

    // The smallest reading whose elapsed time reaches target (base set, clockFreq and syncFreq above 0,
    // speed above 0); INT64_MAX when no reading does.
    std::int64_t FirstReadingReaching(std::int64_t target) const;
};

}  // namespace Network
