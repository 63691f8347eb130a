/*
 * Does the arithmetic, comparison and JSON exchange for positions counted in audio or video
 * frames. A time is a counter multiplied by its unit in seconds, which is 1/rate for audio and the
 * frame period for video. Convert restates a count in another unit with a chosen rounding, and
 * TruncateToCounter does the same job for floating-point seconds. Operators that move one position
 * by another go through Moved, while comparisons across units go through CompareTimes, which
 * multiplies out and so never rounds.
 */
#include "media/media_position.h"

#include "common/json/json_value.h"

#include <cmath>
#include <limits>

namespace media {

namespace {

using ratio::NaturalRatio32;
using ratio::Rounding;

// Clock units as fractions of a second, the same form as a position's unit, so reading or setting
// clock time is an ordinary Convert: 1000 ms at 48000 Hz is 1000 × 1/1000 ÷ 1/48000 = 48000
// frames.
constexpr NaturalRatio32 millisecond{1, 1000};
constexpr NaturalRatio32 microsecond{1, 1000000};

// count × from ÷ to, exact; false for an invalid unit or a result beyond the signed 64-bit range.
bool Convert(int64_t count, const NaturalRatio32& from, const NaturalRatio32& to, Rounding rounding,
             int64_t& out)
{
    // The result goes to a local first, so out keeps its value on failure. The setters pass
    // _counter itself as out and rely on this for their promise of no change.
    long result = 0;
    if (!ratio::ResampleCounter(count, from, to, result, rounding)) {
        return false;
    }
    out = result;
    return true;
}

// A time converted through floating point becomes a counter only when it is a finite number within range.
bool TruncateToCounter(long double value, int64_t& out)
{
    // Tested before the cast below, since casting a NaN or an infinity to an integer is undefined.
    if (!std::isfinite(value)) {
        return false;
    }
    const long double truncated = std::trunc(value);
    constexpr long double limit = 9223372036854775808.0L;  // 2^63
    // The bounds differ because −2^63 fits a signed 64-bit counter while 2^63 is one too many.
    if (truncated < -limit || truncated >= limit) {
        return false;
    }
    out = static_cast<int64_t>(truncated);
    return true;
}

__extension__ typedef __int128 Int128;

// Exact sign of a − b for times given as cross-multiplied 128-bit products (each below 2^127).
int Compare(Int128 a, Int128 b)
{
    // Compared, not subtracted: two products of opposite sign could differ by more than 128 signed
    // bits hold.
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Sign of (c1 × n1 / d1) − (c2 × n2 / d2), exactly.
int CompareTimes(int64_t c1, uint64_t n1, uint64_t d1, int64_t c2, uint64_t n2, uint64_t d2)
{
    // Multiplying both sides by the positive denominators keeps their order. 1920 samples at 48000
    // Hz against frame 1 at 1/25 gives 1920 × 25 = 48000 and 1 × 48000, so they are equal. The
    // products stay below 2^127 only while the ratio terms are 32-bit values, as the callers' are.
    return Compare(Int128(c1) * Int128(n1) * Int128(d2), Int128(c2) * Int128(n2) * Int128(d1));
}

// Seconds per counted unit.
NaturalRatio32 UnitOf(const AudioPosition& position)
{
    // Overloaded for both position types, so that Moved can mix them freely.
    return {1, position.GetSampleRate()};
}

NaturalRatio32 UnitOf(const VideoPosition& position)
{
    return position.GetFramePeriod();
}

// self moved by other converted to self's unit; invalid when either is invalid or the conversion overflows.
template <class Self, class Other>
Self Moved(const Self& self, const Other& other, int sign, Rounding rounding)
{
    // The amount is rounded to self's unit before it is applied. Moving frame 10 at 1/25 back by
    // 3000 samples at 48000 Hz is 1.5625 frames: rounding down gives frame 9, rounding up gives
    // frame 8.
    int64_t amount = 0;
    if (!self.IsValid() || !other.IsValid() ||
        !Convert(other.GetCounter(), UnitOf(other), UnitOf(self), rounding, amount)) {
        return {};
    }
    // Copying self carries its rate or period into the result; just the counter changes.
    Self result = self;
    result.SetCounter(sign > 0 ? self.GetCounter() + amount : self.GetCounter() - amount);
    return result;
}

// Compound operators: no change for an invalid operand, a zero amount or an overflow.
template <class Self, class Other>
Self& MoveInPlace(Self& self, const Other& other, int sign, Rounding rounding)
{
    if (other.GetCounter() != 0) {
        // Moved reports failure by an invalid result, so self is replaced only after a conversion
        // that worked.
        if (Self moved = Moved(self, other, sign, rounding); moved.IsValid()) {
            self = moved;
        }
    }
    return self;
}

// Two-operand operators: invalid for an invalid operand; a zero amount gives self.
template <class Self, class Other>
Self MovedBy(const Self& self, const Other& other, int sign, Rounding rounding)
{
    // Handled before Moved, as zero needs no conversion. An invalid self comes back as a default
    // position, without its old counter.
    if (other.IsValid() && other.GetCounter() == 0) {
        return self.IsValid() ? self : Self();
    }
    return Moved(self, other, sign, rounding);
}

}  // namespace

// ---- AudioPosition

double AudioPosition::GetSeconds() const
{
    // Also keeps the division below from dividing by a zero rate.
    if (!IsValid()) {
        return 0.0;
    }
    return static_cast<double>(static_cast<long double>(_counter) / static_cast<long double>(_sampleRate));
}

int64_t AudioPosition::GetMillisecs() const
{
    int64_t out = 0;
    return IsValid() && Convert(_counter, Unit(), millisecond, Rounding::Up, out) ? out : 0;
}

int64_t AudioPosition::GetMicrosecs() const
{
    // Every delivered block is keyed by it: a count from 0 up to here rounds up in one division, exactly as
    // the general conversion does.
    constexpr int64_t kQuickLimit =
        (std::numeric_limits<int64_t>::max() - std::numeric_limits<unsigned int>::max()) / 1000000;
    // The limit leaves room for the product and the added rate − 1 within 64 bits. Negative counts
    // must take the general path, because division truncates toward zero: −8 frames at 4 Hz would
    // give −1999999 here instead of −2000000.
    if (_sampleRate != 0 && _counter >= 0 && _counter <= kQuickLimit) {
        // Adding rate − 1 makes the truncating division round up: one frame at 44100 Hz gives
        // 1044099 / 44100 = 23.
        return (_counter * 1000000 + (_sampleRate - 1)) / _sampleRate;
    }
    int64_t out = 0;
    return IsValid() && Convert(_counter, Unit(), microsecond, Rounding::Up, out) ? out : 0;
}

bool AudioPosition::SetSeconds(double seconds)
{
    // Validity has to be tested first: with rate 0 the product would be 0, and the call would
    // clear the counter and report success.
    return IsValid() &&
           TruncateToCounter(static_cast<long double>(_sampleRate) * static_cast<long double>(seconds),
                             _counter);
}

bool AudioPosition::SetMillisecs(long milliseconds)
{
    return IsValid() && Convert(milliseconds, millisecond, Unit(), Rounding::Down, _counter);
}

// Rounding down here undoes the rounding up in GetMicrosecs: frame 1 at 48000 Hz reads as 21 µs,
// which is 1.008 frames and becomes frame 1 again.
bool AudioPosition::SetMicrosecs(long microseconds)
{
    return IsValid() && Convert(microseconds, microsecond, Unit(), Rounding::Down, _counter);
}

bool AudioPosition::Set(const AudioPosition& other)
{
    // The same rate, as every block of a stream has it, needs no conversion.
    if (IsValid() && other._sampleRate == _sampleRate) {
        _counter = other._counter;
        return true;
    }
    return IsValid() && other.IsValid() &&
           Convert(other._counter, other.Unit(), Unit(), Rounding::Down, _counter);
}

bool AudioPosition::Set(const VideoPosition& other)
{
    // Frame 1 of a 1001/30000 period starts 1601.6 samples in at 48000 Hz, so the counter becomes
    // 1601.
    return IsValid() && other.IsValid() &&
           Convert(other.GetCounter(), other.GetFramePeriod(), Unit(), Rounding::Down, _counter);
}

bool AudioPosition::Quantify(unsigned int step)
{
    // A zero step would divide by zero below. With step 480, a counter of 1000 becomes 960 and
    // −1000 becomes −960. Validity is not asked for, as the rate plays no part.
    if (step == 0) {
        return false;
    }
    // C++ remainders take the dividend's sign, so negative counters move toward zero.
    _counter -= _counter % static_cast<int64_t>(step);
    return true;
}

AudioPosition& AudioPosition::operator+=(const AudioPosition& other)
{
    return MoveInPlace(*this, other, 1, Rounding::Down);
}

AudioPosition& AudioPosition::operator-=(const AudioPosition& other)
{
    // Rounds the amount up, so taking a positive time away never leaves the result later than the
    // exact one: 10 at 8000 Hz less one frame at 44100 Hz (0.18) becomes 9.
    return MoveInPlace(*this, other, -1, Rounding::Up);
}

AudioPosition& AudioPosition::operator+=(const VideoPosition& other)
{
    return MoveInPlace(*this, other, 1, Rounding::Down);
}

AudioPosition& AudioPosition::operator-=(const VideoPosition& other)
{
    return MoveInPlace(*this, other, -1, Rounding::Up);
}

AudioPosition AudioPosition::operator+(const AudioPosition& other) const
{
    return MovedBy(*this, other, 1, Rounding::Down);
}

AudioPosition AudioPosition::operator-(const AudioPosition& other) const
{
    // Rounds the amount down, unlike the compound form: 10 at 8000 Hz less one frame at 44100 Hz
    // stays 10. Replacing one form by the other can therefore shift a result by one count when the
    // rates differ.
    return MovedBy(*this, other, -1, Rounding::Down);
}

AudioPosition AudioPosition::operator+(const VideoPosition& other) const
{
    return MovedBy(*this, other, 1, Rounding::Down);
}

AudioPosition AudioPosition::operator-(const VideoPosition& other) const
{
    return MovedBy(*this, other, -1, Rounding::Down);
}

AudioPosition& AudioPosition::AddSeconds(double seconds)
{
    // Each call truncates its own amount and keeps no remainder. At 48000 Hz, 0.00001 s is 0.48
    // frames, so adding it leaves the counter unchanged however often it is repeated.
    int64_t amount = 0;
    if (IsValid() && TruncateToCounter(
                         static_cast<long double>(_sampleRate) * static_cast<long double>(seconds), amount)) {
        _counter += amount;
    }
    return *this;
}

AudioPosition& AudioPosition::SubtractSeconds(double seconds)
{
    int64_t amount = 0;
    if (IsValid() && TruncateToCounter(
                         static_cast<long double>(_sampleRate) * static_cast<long double>(seconds), amount)) {
        _counter -= amount;
    }
    return *this;
}

bool AudioPosition::operator==(const AudioPosition& other) const
{
    // Two invalid positions are equal whatever their counters hold.
    if (!IsValid() || !other.IsValid()) {
        return !IsValid() && !other.IsValid();
    }
    if (_sampleRate == other._sampleRate) {
        return _counter == other._counter;
    }
    return CompareTimes(_counter, 1, _sampleRate, other._counter, 1, other._sampleRate) == 0;
}

bool AudioPosition::operator<(const AudioPosition& other) const
{
    // An invalid position is neither less than, greater than nor equal to a valid one. Sorting or
    // ordered containers therefore need valid positions only, or the ordering rules they depend on
    // break.
    if (!IsValid() || !other.IsValid()) {
        return false;
    }
    if (_sampleRate == other._sampleRate) {
        return _counter < other._counter;
    }
    return CompareTimes(_counter, 1, _sampleRate, other._counter, 1, other._sampleRate) < 0;
}

bool AudioPosition::operator==(const VideoPosition& other) const
{
    if (!IsValid() || !other.IsValid()) {
        return !IsValid() && !other.IsValid();
    }
    const auto& period = other.GetFramePeriod();
    // The audio side enters as the ratio 1/rate and the video side as its period, so both are in
    // seconds.
    return CompareTimes(_counter, 1, _sampleRate, other.GetCounter(), period.numerator, period.denominator) ==
           0;
}

bool AudioPosition::operator<(const VideoPosition& other) const
{
    if (!IsValid() || !other.IsValid()) {
        return false;
    }
    const auto& period = other.GetFramePeriod();
    return CompareTimes(_counter, 1, _sampleRate, other.GetCounter(), period.numerator, period.denominator) <
           0;
}

// Written out in full because VideoPosition forwards its comparisons with audio to the operators
// of this class. Expressing this one as other < *this would come straight back here without end.
bool AudioPosition::operator>(const VideoPosition& other) const
{
    if (!IsValid() || !other.IsValid()) {
        return false;
    }
    const auto& period = other.GetFramePeriod();
    return CompareTimes(_counter, 1, _sampleRate, other.GetCounter(), period.numerator, period.denominator) >
           0;
}

void AudioPosition::GetToJson(JSON::Value& value) const
{
    // Drops whatever the value held, so no old members survive beside the two written here.
    value.Clear();
    value.SetTypeObject();
    value[L"pos"] = static_cast<long>(_counter);
    value[L"Fs"] = _sampleRate;
}

bool AudioPosition::SetFromJson(const JSON::Value& value)
{
    // Both fields are overwritten even when the answer is false, which leaves the position invalid
    // with rate 0 and not at its former value.
    _counter = value.TryGet<long>(L"pos", 0);
    _sampleRate = value.TryGet<unsigned int>(L"Fs", 0);
    return _sampleRate != 0;
}

AudioPosition AudioPosition::FromSeconds(unsigned int sampleRate, double seconds)
{
    AudioPosition position(0, sampleRate);
    // The setter's answer is not passed on: a time that can't be converted yields position 0 at
    // the given rate, and rate 0 yields an invalid position. The two factories below behave alike.
    position.SetSeconds(seconds);
    return position;
}

AudioPosition AudioPosition::FromMillisecs(unsigned int sampleRate, long milliseconds)
{
    AudioPosition position(0, sampleRate);
    position.SetMillisecs(milliseconds);
    return position;
}

AudioPosition AudioPosition::FromMicrosecs(unsigned int sampleRate, long microseconds)
{
    AudioPosition position(0, sampleRate);
    position.SetMicrosecs(microseconds);
    return position;
}

// ---- VideoPosition

double VideoPosition::GetSeconds() const
{
    if (!IsValid()) {
        return 0.0;
    }
    return static_cast<double>(static_cast<long double>(_counter) *
                               static_cast<long double>(_period.GetValue()));
}

// Rounds up like the audio getter: frame 1 at 1/30 starts at 33.3 ms and reads 34. Invalid
// positions and overflow give 0.
int64_t VideoPosition::GetMillisecs() const
{
    int64_t out = 0;
    return IsValid() && Convert(_counter, _period, millisecond, Rounding::Up, out) ? out : 0;
}

int64_t VideoPosition::GetMicrosecs() const
{
    int64_t out = 0;
    return IsValid() && Convert(_counter, _period, microsecond, Rounding::Up, out) ? out : 0;
}

bool VideoPosition::SetSeconds(double seconds)
{
    return IsValid() &&
           // Divided in long double: a period of 1/25 taken as a double would make 1.0 s 24.999... frames.
           TruncateToCounter(static_cast<long double>(seconds) * _period.denominator / _period.numerator,
                             _counter);
}

// Gives the frame being shown at that time: with a period of 1/25, 39 ms is 0.975 frames and gives
// 0, while 40 ms gives 1.
bool VideoPosition::SetMillisecs(long milliseconds)
{
    return IsValid() && Convert(milliseconds, millisecond, _period, Rounding::Down, _counter);
}

bool VideoPosition::SetMicrosecs(long microseconds)
{
    return IsValid() && Convert(microseconds, microsecond, _period, Rounding::Down, _counter);
}

bool VideoPosition::Set(const AudioPosition& other)
{
    // Spells out the audio unit because AudioPosition keeps its Unit() private.
    return IsValid() && other.IsValid() &&
           Convert(other.GetCounter(), {1, other.GetSampleRate()}, _period, Rounding::Down, _counter);
}

bool VideoPosition::Set(const VideoPosition& other)
{
    return IsValid() && other.IsValid() &&
           Convert(other._counter, other._period, _period, Rounding::Down, _counter);
}

bool VideoPosition::Quantify(unsigned int step)
{
    // Guards the remainder against a zero step. At 1/25, a step of 25 aligns to whole seconds:
    // frame 60 becomes 50.
    if (step == 0) {
        return false;
    }
    _counter -= _counter % static_cast<int64_t>(step);
    return true;
}

VideoPosition& VideoPosition::operator+=(const VideoPosition& other)
{
    return MoveInPlace(*this, other, 1, Rounding::Down);
}

VideoPosition& VideoPosition::operator-=(const VideoPosition& other)
{
    // Rounds up, as does the two-operand form for video: one frame of 1/50 is half a frame of 1/25
    // and moves the counter back by 1.
    return MoveInPlace(*this, other, -1, Rounding::Up);
}

VideoPosition& VideoPosition::operator+=(const AudioPosition& other)
{
    return MoveInPlace(*this, other, 1, Rounding::Down);
}

VideoPosition& VideoPosition::operator-=(const AudioPosition& other)
{
    // Rounds down, so an audio time shorter than one frame changes nothing: 1000 samples at 48000
    // Hz are 0.52 frames of 1/25.
    return MoveInPlace(*this, other, -1, Rounding::Down);
}

VideoPosition VideoPosition::operator+(const VideoPosition& other) const
{
    return MovedBy(*this, other, 1, Rounding::Down);
}

VideoPosition VideoPosition::operator-(const VideoPosition& other) const
{
    return MovedBy(*this, other, -1, Rounding::Up);
}

VideoPosition VideoPosition::operator+(const AudioPosition& other) const
{
    return MovedBy(*this, other, 1, Rounding::Down);
}

VideoPosition VideoPosition::operator-(const AudioPosition& other) const
{
    return MovedBy(*this, other, -1, Rounding::Down);
}

VideoPosition& VideoPosition::AddSeconds(double seconds)
{
    int64_t amount = 0;
    // Multiplies by frames per second, the inverse of the period. The validity test comes first
    // because that inverse needs a period without zero parts.
    if (IsValid() && TruncateToCounter(static_cast<long double>(seconds) *
                                           static_cast<long double>(_period.GetInversionValue()),
                                       amount)) {
        _counter += amount;
    }
    return *this;
}

VideoPosition& VideoPosition::SubtractSeconds(double seconds)
{
    int64_t amount = 0;
    if (IsValid() && TruncateToCounter(static_cast<long double>(seconds) *
                                           static_cast<long double>(_period.GetInversionValue()),
                                       amount)) {
        _counter -= amount;
    }
    return *this;
}

bool VideoPosition::operator==(const VideoPosition& other) const
{
    if (!IsValid() || !other.IsValid()) {
        return !IsValid() && !other.IsValid();
    }
    // Identical terms allow the counters to be compared directly. Periods such as 1/25 and 2/50
    // fall through and still match: for counter 3 on both sides the products are 3 × 1 × 50 and 3
    // × 2 × 25.
    if (_period.numerator == other._period.numerator && _period.denominator == other._period.denominator) {
        return _counter == other._counter;
    }
    return CompareTimes(_counter, _period.numerator, _period.denominator, other._counter,
                        other._period.numerator, other._period.denominator) == 0;
}

bool VideoPosition::operator<(const VideoPosition& other) const
{
    if (!IsValid() || !other.IsValid()) {
        return false;
    }
    if (_period == other._period) {
        return _counter < other._counter;
    }
    return CompareTimes(_counter, _period.numerator, _period.denominator, other._counter,
                        other._period.numerator, other._period.denominator) < 0;
}

void VideoPosition::GetToJson(JSON::Value& value) const
{
    value.Clear();
    value.SetTypeObject();
    value[L"pos"] = static_cast<long>(_counter);
    _period.GetToJson(value[L"FP"]);
}

bool VideoPosition::SetFromJson(const JSON::Value& value)
{
    if (value.Type() != JSON::ObjectType_t::Object) {
        // After a false return the counter has already changed, to 0 here or to the value read
        // below, while the former period stays. A caller who needs the old position must keep a
        // copy.
        _counter = 0;
        return false;
    }
    _counter = value.TryGet<long>(L"pos", 0);
    const auto [name, period] = value.FindEx(L"FP");
    // Type and size are settled before the two elements are indexed below.
    if (period == nullptr || period->Type() != JSON::ObjectType_t::Array || period->ArraySize() != 2) {
        return false;
    }
    // Checked here: the period's own reader throws for a term beyond 32 bits after storing the first.
    const auto term = [](const JSON::Value& v, uint32_t& out) {
        if (v.Type() != JSON::ObjectType_t::Integer) {
            return false;
        }
        const long n = static_cast<long>(v);
        // Checked while still a long, since narrowing first would wrap 4294967296 to 0 and let it
        // pass.
        if (n < 0 || n > long(std::numeric_limits<uint32_t>::max())) {
            return false;
        }
        out = static_cast<uint32_t>(n);
        return true;
    };
    uint32_t numerator = 0;
    uint32_t denominator = 0;
    // Both terms go to locals, so a bad second one can't leave a half-replaced period.
    if (!term((*period)[0UL], numerator) || !term((*period)[1UL], denominator)) {
        return false;
    }
    // Zero terms are accepted, so true means that a period was read, not that the position is
    // valid; IsValid tells that.
    _period = {numerator, denominator};
    return true;
}

}  // namespace media
