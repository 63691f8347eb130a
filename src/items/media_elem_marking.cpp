/*
 * Holds the cue marks, fades and gains of one audio item, applies the gains to buffers, and loads
 * and saves them as JSON or from a database row. The fields are lengths in seconds relative to the
 * roll-in or roll-out. To edit or check them, BuildMarks turns them into positions in an array,
 * CheckMarks clamps those to the source, and WriteBack turns them into lengths again. Reading with
 * checks on goes through the same cycle, so it can change the stored fields. Samples appear only
 * in storage and when a buffer is processed.
 */
#include "items/media_elem_marking.h"

#include "common/fs/file_system.h"
#include "dsp/analysis/decibel.h"
#include "items/marking_numbers.h"
#include "media/buffers/audio_buffer.h"
#include "media/buffers/media_buffer.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace fs {

static FsPointer mediaElemMarkingFs;

}  // namespace fs

namespace media {

namespace {

using Id = MediaElemMarkingId;

// Both loaders set the fade floor from this constant, and GetToJson does not write the floor, so a
// value set by a caller does not survive saving and loading.
constexpr double fadesLeastGainDb = -30.0;

constexpr std::size_t Index(Id id)
{
    return static_cast<std::size_t>(id);
}

// Guards each use of an id from outside as an array index. A negative id would turn into a huge
// index and fail as well.
bool IsKnown(Id id)
{
    return Index(id) < MediaElemMarking::markCount;
}

// These marks are measured backwards from the end of the source, the others forwards from its
// start.
bool IsEndSide(Id id)
{
    return id == Id::RollOut || id == Id::FadeOut || id == Id::Outro || id == Id::StartNext;
}

// Mind the order: the upper bound comes before the lower. When the bounds cross, the lower one
// wins: Clamp(5, 2, 3) gives 3.
double Clamp(double value, double high, double low)
{
    return std::max(std::min(value, high), low);
}

// A mix point follows a roll move that starts on it or crosses it.
bool FollowsMove(double mark, double from, double to)
{
    // For a move from 2 to 5, marks at 2 and 4 follow and one at 6 stays. One at 5 fails the test,
    // but it already sits on the target.
    return mark == from || (mark > std::min(from, to) && mark < std::max(from, to));
}

std::int64_t ReadSamples(const JSON::Value& obj, std::wstring_view key)
{
    return obj.TryGet<long>(key, 0);
}

}  // namespace

MediaElemMarking::MediaElemMarking(const MediaElemMarking& other)
    : IMediaElemMarking(), impl::LibraryInitTerm(other)
{
    *this = other;
}

// Copies field by field, and the copy constructor relies on it too. A new field has to be added
// here and in ResetMarking.
MediaElemMarking& MediaElemMarking::operator=(const MediaElemMarking& other)
{
    if (this == &other) {
        return *this;
    }
    _freq = other._freq;
    _sourceDuration = other._sourceDuration;
    _rollIn = other._rollIn;
    _rollOut = other._rollOut;
    _fadeIn = other._fadeIn;
    _fadeOut = other._fadeOut;
    _startThis = other._startThis;
    _startNext = other._startNext;
    _intro1 = other._intro1;
    _intro2 = other._intro2;
    _intro3 = other._intro3;
    _outro = other._outro;
    _loudness = other._loudness;
    _maxLvl = other._maxLvl;
    _maxLvlOk = other._maxLvlOk;
    _commonGain = other._commonGain;
    _fadesLeastGain = other._fadesLeastGain;
    _fadeInType = other._fadeInType;
    _fadeOutType = other._fadeOutType;
    // Cloned so that the two markings do not share a list: editing the points of one must not
    // change the other.
    _gainList = other._gainList ? std::shared_ptr<RubberGainList>(other._gainList->Clone()) : nullptr;
    return *this;
}

// Both loaders begin with this, so a load that stops early leaves a blank marking and not a mix of
// old and new values. Gains reset to 1.0, which leaves the sound unchanged.
void MediaElemMarking::ResetMarking()
{
    // Assigning a fresh marking would take and drop a library reference for nothing.
    _freq = 0;
    _sourceDuration = 0;
    _rollIn = 0;
    _rollOut = 0;
    _fadeIn = 0;
    _fadeOut = 0;
    _startThis = 0;
    _startNext = 0;
    _intro1 = 0;
    _intro2 = 0;
    _intro3 = 0;
    _outro = 0;
    _loudness = 0;
    _maxLvl = 0;
    _maxLvlOk = false;
    _commonGain = 1.0;
    _fadesLeastGain = 1.0;
    _fadeInType = FadeType::None;
    _fadeOutType = FadeType::None;
    _gainList.reset();
}

double MediaElemMarking::GetDuration() const
{
    // Rolls can overlap in unchecked fields: 10 s with rolls of 4 and 7 gives -1, reported as 0.
    const double duration = _sourceDuration - _rollIn - _rollOut;
    return duration > 0 ? duration : 0;
}

double MediaElemMarking::GetCommonGainDB() const
{
    return dsp::ValueToDb(_commonGain);
}

double MediaElemMarking::GetFadesLeastGainDB() const
{
    return dsp::ValueToDb(_fadesLeastGain);
}

void MediaElemMarking::SetCommonGainDB(double dB)
{
    _commonGain = dsp::DbToValue(dB);
}

void MediaElemMarking::SetFadesLeastGainDB(double dB)
{
    _fadesLeastGain = dsp::DbToValue(dB);
}

void MediaElemMarking::ApplyFadesRubberGain(MediaBuffer& buffer) const
{
    if (buffer.audioBuffer) {
        ApplyFadesRubberGain(*buffer.audioBuffer);
    }
}

// Works in three stages on the same frames: common gain, the two fades, then the gain list. Marks
// and points are file positions, so they are converted to sample counters and compared with the
// buffer's own position in the file.
void MediaElemMarking::ApplyFadesRubberGain(AudioBuffer& buffer) const
{
    const unsigned int rate = buffer.GetSampleFrequency();
    const SampleCounter frames = buffer.GetBufferDuration().GetCounter();
    if (rate == 0 || frames <= 0) {
        return;
    }
    const SampleCounter first = buffer.GetAudioPositionCounter();
    const SampleCounter end = first + frames;
    const auto sample = [rate](double seconds) {
        return AudioPosition::FromSeconds(rate, seconds).GetCounter();
    };
    // Frames from..to-1 of the file, as a linear ramp from g0 at from to g1 at to; it may start before the
    // buffer or end after it. ApplyGainFade reads a count of 0 as the whole buffer, so empty ranges stop
    // here.
    const auto ramp = [&](SampleCounter from, SampleCounter to, double g0, double g1) {
        if (to > from) {
            // The offset is relative to the buffer and may be negative: a ramp over 47000..49000
            // in a buffer starting at 48000 is passed as offset -1000, count 2000, which keeps its
            // slope intact.
            buffer.ApplyGainFade(g0, g1, from - first, to - from);
        }
    };
    const auto hold = [&](SampleCounter from, SampleCounter to, double gain) { ramp(from, to, gain, gain); };

    if (_commonGain != 1.0) {
        hold(first, end, _commonGain);
    }
    // The fade-in starts at the roll-in, not at the start of the file: a roll-in of 1 s and a fade
    // of 0.5 s at 48000 Hz cover frames 48000 to 72000. A zero fade gives an empty range, which
    // ramp drops.
    SampleCounter s = sample(_rollIn);
    SampleCounter e = sample(_rollIn + _fadeIn);
    if (s <= end && e > first) {
        ramp(s, e, _fadesLeastGain, 1.0);
    }
    // The fade-out ends where the roll-out begins: a 10 s source with a roll-out of 1 and a fade
    // of 2 fades from 7 s to 9 s.
    s = sample(_sourceDuration - _rollOut - _fadeOut);
    e = sample(_sourceDuration - _rollOut);
    if (s <= end && e > first) {
        ramp(s, e, 1.0, _fadesLeastGain);
    }

    if (!_gainList || _gainList->GetNumPoints() == 0) {
        return;
    }
    // Between points the gain moves linearly; before the first and after the last it is held.
    const std::vector<GainPoint>& points = _gainList->GetPoints();
    const double t0 = static_cast<double>(first) / rate;
    const double t1 = static_cast<double>(end) / rate;
    // The whole buffer lies before the first point, so its gain is held throughout.
    if (points.front().Position > t1) {
        hold(first, end, points.front().Gain);
        return;
    }
    std::size_t p = 0;
    // Finds the first point strictly after the buffer's start. This, like the loop below, relies
    // on the points being in ascending order.
    while (p < points.size() && !(points[p].Position > t0)) {
        ++p;
    }
    if (p == points.size()) {
        hold(first, end, points.back().Gain);
        return;
    }
    SampleCounter u = sample(points[p].Position);
    // The buffer starts inside a segment, so the ramp begins at the point before it. With points
    // at 1 s (gain 1) and 3 s (gain 0.5) and a buffer starting at 2 s, p is 1 and the ramp runs
    // over the full 1 s to 3 s, reaching this buffer at its midpoint.
    if (p > 0) {
        const SampleCounter v = sample(points[p - 1].Position);
        if (u != v) {
            ramp(v, u, points[p - 1].Gain, points[p].Gain);
        }
    } else if (u != 0) {
        hold(first, u, points[p].Gain);
    }
    for (std::size_t q = p + 1; q < points.size(); ++q) {
        const SampleCounter w = sample(points[q].Position);
        // Two points on one sample make a step: the empty segment is skipped, and the next ramp
        // starts from the gain of the second point.
        if (w != u) {
            ramp(u, w, points[q - 1].Gain, points[q].Gain);
        }
        // This segment already reaches past the buffer, so later points cannot affect it.
        if (w > end) {
            return;
        }
        u = w;
    }
    if (u < end && u != 0) {
        hold(u, end, points.back().Gain);
    }
}

// The caller owns the returned object.
MediaElemMarking* MediaElemMarking::Clone() const
{
    return new MediaElemMarking(*this);
}

// Turns stored lengths into positions, from the source start or, for end-side marks, from its end.
// Intros are chained: with roll-in 2, fade-in 1, intro 3 and intro2 4, the marks are FadeIn 3,
// Intro 5, Intro2 9. A negative length counts as none, so the mark falls back on the one it is
// measured from.
void MediaElemMarking::BuildMarks(Marks& m) const
{
    m[Index(Id::RollIn)] = std::max(_rollIn, 0.0);
    m[Index(Id::RollOut)] = std::max(_rollOut, 0.0);
    m[Index(Id::FadeIn)] = std::max(_rollIn + _fadeIn, _rollIn);
    m[Index(Id::FadeOut)] = std::max(_rollOut + _fadeOut, _rollOut);
    const double intro = _rollIn + _intro1;
    const double intro2 = intro + _intro2;
    m[Index(Id::Intro)] = std::max(intro, _rollIn);
    m[Index(Id::Intro2)] = std::max(intro2, intro);
    m[Index(Id::Intro3)] = std::max(intro2 + _intro3, intro2);
    m[Index(Id::Outro)] = std::max(_rollOut + _outro, _rollOut);
    // The start marks have no lower limit, since they may lie before the roll point: roll-in 2
    // with a start of -0.5 gives 1.5.
    m[Index(Id::StartThis)] = _rollIn + _startThis;
    m[Index(Id::StartNext)] = _rollOut + _startNext;
}

// The inverse of BuildMarks. The rolls must be written before the marks of their side, and the
// intros in order, because each line subtracts fields written just above: Intro 5 and Intro2 9
// with roll-in 2 give lengths 3 and 4. A mark lying before its predecessor gets length 0.
void MediaElemMarking::WriteBack(const Marks& m)
{
    _rollIn = std::max(m[Index(Id::RollIn)], 0.0);
    _fadeIn = std::max(m[Index(Id::FadeIn)] - _rollIn, 0.0);
    _startThis = m[Index(Id::StartThis)] - _rollIn;
    _intro1 = std::max(m[Index(Id::Intro)] - _rollIn, 0.0);
    _intro2 = std::max(m[Index(Id::Intro2)] - _rollIn - _intro1, 0.0);
    _intro3 = std::max(m[Index(Id::Intro3)] - _rollIn - _intro1 - _intro2, 0.0);
    _rollOut = std::max(m[Index(Id::RollOut)], 0.0);
    _fadeOut = std::max(m[Index(Id::FadeOut)] - _rollOut, 0.0);
    _startNext = m[Index(Id::StartNext)] - _rollOut;
    _outro = std::max(m[Index(Id::Outro)] - _rollOut, 0.0);
}

// Clamps the array in a fixed order, each limit using marks already clamped, so the roll-in takes
// precedence: in a 10 s source, roll-in 4 and roll-out 8 become 4 and 6. StartThis and StartNext
// are left alone.
void MediaElemMarking::CheckMarks(Marks& m)
{
    const double d = _sourceDuration;
    // Without a source length there is no upper limit to check against; clamping to 0 would wipe
    // the marks.
    if (d == 0) {
        return;
    }
    double& rollIn = m[Index(Id::RollIn)];
    double& rollOut = m[Index(Id::RollOut)];
    double& fadeIn = m[Index(Id::FadeIn)];
    double& outro = m[Index(Id::Outro)];
    rollIn = Clamp(rollIn, d, 0);
    rollOut = Clamp(rollOut, d - rollIn, 0);
    fadeIn = Clamp(fadeIn, d - rollOut, rollIn);
    m[Index(Id::FadeOut)] = Clamp(m[Index(Id::FadeOut)], d - fadeIn, rollOut);
    outro = Clamp(outro, d - rollIn, rollOut);
    // The intros are kept between the roll-in and the outro, but not in order among themselves;
    // WriteBack does that by flooring their lengths at 0.
    for (Id id : {Id::Intro, Id::Intro2, Id::Intro3}) {
        m[Index(id)] = Clamp(m[Index(id)], d - outro, rollIn);
    }
}

void MediaElemMarking::NormaliseStored()
{
    Marks m;
    BuildMarks(m);
    CheckMarks(m);
    WriteBack(m);
}

// The flag adds a normalising of the stored fields and a second pass; clamping and writing back
// happen without it too.
void MediaElemMarking::CheckMarks(bool check)
{
    Marks m;
    GetMarksArr(m, check);
    CheckMarks(m);
    if (check) {
        CheckMarks(m);
    }
    WriteBack(m);
}

// With the check on, the stored fields are corrected as well, not just the array.
void MediaElemMarking::GetMarksArr(Marks& marks, bool check)
{
    if (check) {
        NormaliseStored();
    }
    BuildMarks(marks);
}

// With the check on, the caller's array is clamped in place, so the caller sees the values that
// were written.
void MediaElemMarking::SetMarksArr(Marks& marks, bool check)
{
    if (check) {
        CheckMarks(marks);
    }
    WriteBack(marks);
}

double MediaElemMarking::GetMark(Id id, bool check)
{
    if (!IsKnown(id)) {
        return 0;
    }
    Marks m;
    GetMarksArr(m, check);
    return m[Index(id)];
}

// Moves one mark, given from the end for end-side ids, and takes along the marks that sat exactly
// on it. With a roll-in of 2 moved to 3, a FadeIn mark at 2 (no fade) goes to 3 and still has
// length 0, while one at 4 stays and its fade shrinks from 2 to 1. The result is clamped even with
// the check off.
void MediaElemMarking::SetMark(Id id, double value, bool check)
{
    if (!IsKnown(id)) {
        return;
    }
    Marks m;
    GetMarksArr(m, check);
    // Exact comparison with the old position works because BuildMarks adds a zero length to the
    // mark before, which gives the same number.
    const double old = m[Index(id)];
    const auto follow = [&](Id follower) {
        if (m[Index(follower)] == old) {
            m[Index(follower)] = value;
        }
    };
    switch (id) {
    case Id::RollIn:
        follow(Id::FadeIn);
        follow(Id::Intro);
        follow(Id::Intro2);
        follow(Id::Intro3);
        if (FollowsMove(m[Index(Id::StartThis)], old, value)) {
            m[Index(Id::StartThis)] = value;
        }
        break;
    case Id::Intro:
        follow(Id::Intro2);
        follow(Id::Intro3);
        break;
    case Id::Intro2:
        follow(Id::Intro3);
        break;
    case Id::RollOut:
        follow(Id::FadeOut);
        follow(Id::Outro);
        if (FollowsMove(m[Index(Id::StartNext)], old, value)) {
            m[Index(Id::StartNext)] = value;
        }
        break;
    default:
        break;
    }
    m[Index(id)] = value;
    CheckMarks(m);
    WriteBack(m);
}

double MediaElemMarking::GetMarkFromStart(Id id)
{
    if (!IsKnown(id)) {
        return 0;
    }
    Marks m;
    GetMarksArr(m, true);
    // Rebuilding the array from the written-back fields can land an ulp outside the source; once more
    // through the rules keeps every position read from the start inside it.
    CheckMarks(m);
    const double mark = m[Index(id)];
    // End-side marks are flipped: in a 10 s source, an Outro mark of 3 is reported as 7.
    return IsEndSide(id) ? _sourceDuration - mark : mark;
}

double MediaElemMarking::GetMarkFromRollIn(Id id)
{
    if (!IsKnown(id)) {
        return 0;
    }
    // A separate statement because this call may correct _rollIn, which the next line must read
    // afterwards.
    const double fromStart = GetMarkFromStart(id);
    return fromStart - _rollIn;
}

void MediaElemMarking::SetMarkFromStart(Id id, double seconds)
{
    SetMark(id, IsEndSide(id) ? _sourceDuration - seconds : seconds, true);
}

void MediaElemMarking::SetMarkFromRollIn(Id id, double seconds)
{
    if (!IsKnown(id)) {
        return;
    }
    // The same roll-in that GetMarkFromRollIn measures from.
    NormaliseStored();
    SetMarkFromStart(id, seconds + _rollIn);
}

// Intro lengths are cumulative from the roll-in: intro 3 and intro2 4 report 7 for Intro2. An
// intro2 or intro3 whose own length is 0 counts as unset and reports 0. The start marks keep their
// sign.
double MediaElemMarking::MarkDuration(Id id) const
{
    switch (id) {
    case Id::RollIn:
        return std::max(_rollIn, 0.0);
    case Id::RollOut:
        return std::max(_rollOut, 0.0);
    case Id::FadeIn:
        return std::max(_fadeIn, 0.0);
    case Id::FadeOut:
        return std::max(_fadeOut, 0.0);
    case Id::Intro:
        return std::max(_intro1, 0.0);
    case Id::Intro2:
        return _intro2 != 0 ? std::max(_intro1 + _intro2, 0.0) : 0;
    case Id::Intro3:
        return _intro3 != 0 ? std::max(_intro1 + _intro2 + _intro3, 0.0) : 0;
    case Id::Outro:
        return std::max(_outro, 0.0);
    case Id::StartThis:
        return _startThis;
    case Id::StartNext:
        return _startNext;
    }
    return 0;
}

double MediaElemMarking::GetMarkDuration(Id id)
{
    if (!IsKnown(id)) {
        return 0;
    }
    // Skipped for an unknown source length, because even without clamping the write-back would
    // floor negative stored lengths at 0.
    if (_sourceDuration != 0) {
        NormaliseStored();
    }
    return MarkDuration(id);
}

void MediaElemMarking::GetMarksDurationArr(Marks& durations)
{
    if (_sourceDuration != 0) {
        NormaliseStored();
    }
    for (std::size_t i = 0; i < markCount; ++i) {
        durations[i] = MarkDuration(static_cast<Id>(i));
    }
}

void MediaElemMarking::SetMarkDuration(Id id, double seconds)
{
    if (!IsKnown(id)) {
        return;
    }
    // Called before BuildMarks because it may normalise the fields; mark and length must come from
    // the same state.
    const double length = GetMarkDuration(id);
    Marks m;
    BuildMarks(m);
    // Shifts the mark by the change in length: with roll-in 2 and intro 3 the Intro mark is 5, and
    // a new length of 4 moves it to 5 + 4 - 3 = 6.
    SetMark(id, m[Index(id)] + seconds - length, true);
}

// Writes lengths as sample counts at the marking's rate and gain in decibels. The members are the
// stored lengths, not the positions from BuildMarks.
void MediaElemMarking::GetToJson(JSON::Value& out) const
{
    const auto samples = [this](double seconds) { return impl::SecondsToSamples(seconds, _freq); };
    out[L"Freq"] = _freq;
    // An unsigned count, held by a signed 64-bit integer: a longer source saturates there.
    out[L"SmplRealSize"] = std::max<std::int64_t>(samples(_sourceDuration), 0);
    if (_gainList) {
        _gainList->GetToJson(out[L"GAIN_LIST"], _freq);
    }
    // An item writes its own members into "FONO_INFO" first: add to an object already there.
    JSON::Value& info = out[L"FONO_INFO"];
    if (info.Type() != JSON::ObjectType_t::Object) {
        info.Clear();
        info.SetTypeObject();
    }
    info[L"FadeIn"] = samples(_fadeIn);
    info[L"FadeOut"] = samples(_fadeOut);
    info[L"FadeInType"] = impl::FadeTypeToNumber(_fadeInType);
    info[L"FadeOutType"] = impl::FadeTypeToNumber(_fadeOutType);
    info[L"Gain"] = dsp::ValueToDb(_commonGain);
    info[L"Intro"] = samples(_intro1);
    info[L"Intro2"] = samples(_intro2);
    info[L"Intro3"] = samples(_intro3);
    info[L"Outro"] = samples(_outro);
    info[L"Loudness"] = _loudness;
    info[L"MaxLvl"] = _maxLvl;
    // Written as a number, not a boolean: MediaElem::GetValuesMap takes over only integers and
    // doubles from this object.
    info[L"MaxLvlOk"] = _maxLvlOk ? 1 : 0;
    info[L"RollIn"] = samples(_rollIn);
    info[L"RollOut"] = samples(_rollOut);
    info[L"StartThis"] = samples(_startThis);
    info[L"StartNext"] = samples(_startNext);
}

// Returns true with a blank marking when "FONO_INFO" is absent, and false when it is no object or
// the rate is 0. A rejected gain list also returns false, but the other fields are loaded by then.
bool MediaElemMarking::SetFromJson(const JSON::Value& in)
{
    ResetMarking();
    const JSON::Value* info = in.Find(L"FONO_INFO");
    if (info == nullptr) {
        return true;
    }
    if (info->Type() != JSON::ObjectType_t::Object) {
        return false;
    }
    const std::uint32_t freq = in.TryGet<unsigned int>(L"Freq", 0);
    const std::int64_t sourceSamples = in.TryGet<long>(L"SmplRealSize", 0);
    const std::int64_t rollIn = ReadSamples(*info, L"RollIn");
    const std::int64_t rollOut = ReadSamples(*info, L"RollOut");
    const std::int64_t intro1 = ReadSamples(*info, L"Intro");
    const std::int64_t intro2 = ReadSamples(*info, L"Intro2");
    const std::int64_t intro3 = ReadSamples(*info, L"Intro3");
    const std::int64_t outro = ReadSamples(*info, L"Outro");
    // Every count below is divided by the rate; at 48000 a "RollIn" of 96000 becomes 2 s.
    if (freq == 0) {
        return false;
    }
    const double rate = freq;
    _freq = freq;
    // The unsigned count: a negative one is out of range.
    _sourceDuration = static_cast<double>(std::max<std::int64_t>(sourceSamples, 0)) / rate;
    _rollIn = std::max(static_cast<double>(rollIn) / rate, 0.0);
    _rollOut = std::max(static_cast<double>(rollOut) / rate, 0.0);
    _intro1 = static_cast<double>(intro1) / rate;
    _intro2 = static_cast<double>(intro2) / rate;
    _intro3 = static_cast<double>(intro3) / rate;
    _outro = static_cast<double>(outro) / rate;
    _fadeIn = static_cast<double>(ReadSamples(*info, L"FadeIn")) / rate;
    _fadeOut = static_cast<double>(ReadSamples(*info, L"FadeOut")) / rate;
    _startThis = static_cast<double>(ReadSamples(*info, L"StartThis")) / rate;
    _startNext = static_cast<double>(ReadSamples(*info, L"StartNext")) / rate;
    _fadeInType = impl::ReadFadeType(*info, L"FadeInType");
    _fadeOutType = impl::ReadFadeType(*info, L"FadeOutType");
    _commonGain = dsp::DbToValue(info->TryGet<double>(L"Gain", 0.0));
    _fadesLeastGain = dsp::DbToValue(fadesLeastGainDb);
    _loudness = info->TryGet<double>(L"Loudness", 0.0);
    _maxLvl = info->TryGet<double>(L"MaxLvl", 0.0);
    _maxLvlOk = info->TryGet<unsigned int>(L"MaxLvlOk", 0) != 0;
    const auto [name, gainList] = in.FindEx(L"GAIN_LIST");
    if (gainList == nullptr) {
        return true;
    }
    _gainList = std::make_shared<RubberGainList>();
    return _gainList->SetFromJson(*gainList, _freq);
}

// Reports no failure: a null loader or a rate of 0 leaves the marking blank. It reads no gain
// list; MediaElem::SetFromDb attaches that afterwards from "nc_root".
void MediaElemMarking::SetFromDb(std::shared_ptr<IDbMediaElemLoader> loader)
{
    ResetMarking();
    if (!loader) {
        return;
    }
    const auto column = [&loader](const char* name) { return loader->GetInt(name, 0); };
    const std::int32_t freq = column("Freq");
    const std::int32_t sourceSamples = column("SmplSize");
    const std::int32_t rollIn = column("Ph_Start");
    const std::int32_t rollOut = column("Ph_Stop");
    const std::int32_t intro1 = column("Intro");
    const std::int32_t intro2 = column("Intro2");
    const std::int32_t intro3 = column("Intro3");
    const std::int32_t outro = column("Outro");
    const std::int32_t fadeIn = column("FadeIn");
    const std::int32_t fadeOut = column("FadeOut");
    // Named after the columns, since the fields are assigned crosswise below. SetFromJson reads
    // the members of the same names straight.
    const std::int32_t startNextColumn = column("StartNext");
    const std::int32_t startThisColumn = column("StartThis");
    if (freq == 0) {
        return;
    }
    _freq = static_cast<std::uint32_t>(freq);
    // A double, so that the integer counts below divide without truncation: 72000 / 48000 gives
    // 1.5.
    const double rate = _freq;
    // The column holds an unsigned 32-bit count in a signed cell.
    _sourceDuration = static_cast<double>(static_cast<std::uint32_t>(sourceSamples)) / rate;
    _rollIn = std::max(rollIn / rate, 0.0);
    _rollOut = std::max(rollOut / rate, 0.0);
    _intro1 = intro1 / rate;
    _intro2 = intro2 / rate;
    _intro3 = intro3 / rate;
    _outro = outro / rate;
    _fadeIn = fadeIn / rate;
    _fadeOut = fadeOut / rate;
    // Stored rows have these two columns crossed.
    _startThis = startNextColumn / rate;
    _startNext = startThisColumn / rate;
    _fadeInType = impl::FadeTypeFromNumber(column("FadeInType"));
    _fadeOutType = impl::FadeTypeFromNumber(column("FadeOutType"));
    _commonGain = dsp::DbToValue(loader->GetDouble("Gain", 0.0));
    _fadesLeastGain = dsp::DbToValue(fadesLeastGainDb);
    _loudness = loader->GetDouble("loudness", 0.0);
    _maxLvl = loader->GetDouble("MaxLvl", 0.0);
    _maxLvlOk = column("MaxLvlOk") != 0;
}

std::shared_ptr<IMediaElemMarking> CreateMediaElemMarkingObject()
{
    return std::make_shared<MediaElemMarking>();
}

// Gives null when SetFromJson fails, which also drops a half-loaded marking. JSON without
// "FONO_INFO" gives a blank marking, not null.
std::shared_ptr<IMediaElemMarking> CreateMediaElemMarkingObject(const JSON::Value& v)
{
    auto marking = std::make_shared<MediaElemMarking>();
    if (!marking->SetFromJson(v)) {
        return nullptr;
    }
    return marking;
}

}  // namespace media
