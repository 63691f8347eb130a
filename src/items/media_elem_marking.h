#pragma once

#include "common/json/json_value.h"
#include "items/db_media_elem_loader.h"
#include "items/rubber_gain_list.h"
#include "media/formats/fade_type.h"
#include "media/library_init.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace media {

class AudioBuffer;
class MediaBuffer;

// The marks of an item. Start-side marks count from the start of the source, end-side marks (RollOut,
// FadeOut, Outro, StartNext) back from its end.
enum class MediaElemMarkingId : std::uint32_t
{
    RollIn = 0,
    RollOut = 1,
    FadeIn = 2,
    FadeOut = 3,
    Intro = 4,
    Intro2 = 5,
    Intro3 = 6,
    Outro = 7,
    StartThis = 8,
    StartNext = 9,
};

// Which part of an item's file plays and how: roll-in and roll-out, fades, intro and outro marks, mix points,
// gains and an optional gain envelope. Marks are held in seconds; the stored forms count them in samples at
// the marking's own rate. The setters store any value; the mark operations and the readers correct marks.
// An id outside the table is ignored by the mark operations, whose getters give 0 for it.
class IMediaElemMarking
{
public:
    virtual ~IMediaElemMarking() = default;

    virtual void ResetMarking() = 0;
    virtual std::uint32_t GetFreq() const = 0;
    virtual double GetSourceDuration() const = 0;
    // Length of the marked range; 0 when negative or not a number.
    virtual double GetDuration() const = 0;
    virtual double GetRollIn() const = 0;
    virtual double GetRollOut() const = 0;
    virtual double GetFadeIn() const = 0;
    virtual double GetFadeOut() const = 0;
    virtual double GetStartThis() const = 0;
    virtual double GetStartNext() const = 0;
    virtual double GetOutro() const = 0;
    virtual FadeType GetFadeInType() const = 0;
    virtual FadeType GetFadeOutType() const = 0;
    virtual double GetCommonGain() const = 0;
    virtual double GetCommonGainDB() const = 0;
    virtual double GetFadesLeastGain() const = 0;
    virtual double GetFadesLeastGainDB() const = 0;
    // May be empty.
    virtual std::shared_ptr<RubberGainList> GetRubberGainList() const = 0;
    virtual void SetFreq(std::uint32_t freq) = 0;
    virtual void SetSourceDuration(double seconds) = 0;
    virtual void SetRollIn(double seconds) = 0;
    virtual void SetRollOut(double seconds) = 0;
    virtual void SetFadeIn(double seconds) = 0;
    virtual void SetFadeOut(double seconds) = 0;
    virtual void SetStartThis(double seconds) = 0;
    virtual void SetStartNext(double seconds) = 0;
    virtual void SetFadeInType(FadeType type) = 0;
    virtual void SetFadeOutType(FadeType type) = 0;
    virtual void SetCommonGain(double gain) = 0;
    virtual void SetCommonGainDB(double dB) = 0;
    virtual void SetFadesLeastGain(double gain) = 0;
    virtual void SetFadesLeastGainDB(double dB) = 0;
    // An empty pointer removes the list.
    virtual void SetRubberGainList(std::shared_ptr<RubberGainList> list) = 0;
    // Multiply audio whose position counts from the start of the source by the gains, fades and envelope.
    virtual void ApplyFadesRubberGain(MediaBuffer& buffer) const = 0;
    virtual void ApplyFadesRubberGain(AudioBuffer& buffer) const = 0;
    // Adds "Freq", "SmplRealSize", "FONO_INFO" (its keys join an object already there) and, with a gain list,
    // "GAIN_LIST" to out.
    virtual void GetToJson(JSON::Value& out) const = 0;
    // True also without "FONO_INFO" (the marking stays reset); false for a "FONO_INFO" that is not an object,
    // a rate of 0 or a "GAIN_LIST" its reader refuses. Throws JSON::Exception when in is not an object or a
    // "GAIN_LIST" is malformed.
    virtual bool SetFromJson(const JSON::Value& in) = 0;
    // Reads the marking's columns of an item row; the gain list is attached by the item's reader.
    virtual void SetFromDb(std::shared_ptr<IDbMediaElemLoader> loader) = 0;
    // Moves a mark by the change of its length.
    virtual void SetMarkDuration(MediaElemMarkingId id, double seconds) = 0;
    virtual double GetMarkDuration(MediaElemMarkingId id) = 0;
    virtual void SetMarkFromStart(MediaElemMarkingId id, double seconds) = 0;
    virtual void SetMarkFromRollIn(MediaElemMarkingId id, double seconds) = 0;
    virtual double GetMarkFromStart(MediaElemMarkingId id) = 0;
    virtual double GetMarkFromRollIn(MediaElemMarkingId id) = 0;
    // A deep copy, gain list included, owned by the caller.
    virtual IMediaElemMarking* Clone() const = 0;
};

// The marking. Besides the interface it works on the marks array: ten positions indexed by
// MediaElemMarkingId, start-side ones from the start of the source, end-side ones from its end. Normalising
// the marks keeps every one but the two mix points inside the source and the intro marks after the roll-in
// point; with a source duration of 0 it changes nothing.
class MediaElemMarking : public IMediaElemMarking, private impl::LibraryInitTerm
{
public:
    static constexpr std::size_t markCount = 10;
    using Marks = double[markCount];

    MediaElemMarking() = default;
    // Copies never share the gain list.
    MediaElemMarking(const MediaElemMarking& other);
    MediaElemMarking& operator=(const MediaElemMarking& other);
    ~MediaElemMarking() override = default;

    void ResetMarking() override;
    std::uint32_t GetFreq() const override { return _freq; }
    double GetSourceDuration() const override { return _sourceDuration; }
    double GetDuration() const override;
    double GetRollIn() const override { return _rollIn; }
    double GetRollOut() const override { return _rollOut; }
    double GetFadeIn() const override { return _fadeIn; }
    double GetFadeOut() const override { return _fadeOut; }
    double GetStartThis() const override { return _startThis; }
    double GetStartNext() const override { return _startNext; }
    double GetOutro() const override { return _outro; }
    FadeType GetFadeInType() const override { return _fadeInType; }
    FadeType GetFadeOutType() const override { return _fadeOutType; }
    double GetCommonGain() const override { return _commonGain; }
    double GetCommonGainDB() const override;
    double GetFadesLeastGain() const override { return _fadesLeastGain; }
    double GetFadesLeastGainDB() const override;
    std::shared_ptr<RubberGainList> GetRubberGainList() const override { return _gainList; }
    void SetFreq(std::uint32_t freq) override { _freq = freq; }
    void SetSourceDuration(double seconds) override { _sourceDuration = seconds; }
    void SetRollIn(double seconds) override { _rollIn = seconds; }
    void SetRollOut(double seconds) override { _rollOut = seconds; }
    void SetFadeIn(double seconds) override { _fadeIn = seconds; }
    void SetFadeOut(double seconds) override { _fadeOut = seconds; }
    void SetStartThis(double seconds) override { _startThis = seconds; }
    void SetStartNext(double seconds) override { _startNext = seconds; }
    void SetFadeInType(FadeType type) override { _fadeInType = type; }
    void SetFadeOutType(FadeType type) override { _fadeOutType = type; }
    void SetCommonGain(double gain) override { _commonGain = gain; }
    void SetCommonGainDB(double dB) override;
    void SetFadesLeastGain(double gain) override { _fadesLeastGain = gain; }
    void SetFadesLeastGainDB(double dB) override;
    void SetRubberGainList(std::shared_ptr<RubberGainList> list) override { _gainList = std::move(list); }
    void ApplyFadesRubberGain(MediaBuffer& buffer) const override;
    void ApplyFadesRubberGain(AudioBuffer& buffer) const override;
    void GetToJson(JSON::Value& out) const override;
    bool SetFromJson(const JSON::Value& in) override;
    void SetFromDb(std::shared_ptr<IDbMediaElemLoader> loader) override;
    void SetMarkDuration(MediaElemMarkingId id, double seconds) override;
    double GetMarkDuration(MediaElemMarkingId id) override;
    void SetMarkFromStart(MediaElemMarkingId id, double seconds) override;
    void SetMarkFromRollIn(MediaElemMarkingId id, double seconds) override;
    double GetMarkFromStart(MediaElemMarkingId id) override;
    double GetMarkFromRollIn(MediaElemMarkingId id) override;
    MediaElemMarking* Clone() const override;

    // The marks array from the fields; with check the stored marks are normalised first.
    void GetMarksArr(Marks& marks, bool check);
    // The fields from a marks array; with check the array is normalised first, in place.
    void SetMarksArr(Marks& marks, bool check);
    // Normalises a marks array against the source duration.
    void CheckMarks(Marks& marks);
    // Normalises the stored marks; with check twice, after normalising them once more beforehand.
    void CheckMarks(bool check);
    // A pointer would otherwise become the flag above.
    template <typename T> void CheckMarks(T) = delete;
    // The lengths of every mark, indexed like the marks array.
    void GetMarksDurationArr(Marks& durations);
    double GetMark(MediaElemMarkingId id, bool check);
    // Sets one marks-array value. Marks at the old place of the roll-in, the roll-out or an intro mark move
    // with it, and a mix point follows a roll-in or roll-out move that crosses it.
    void SetMark(MediaElemMarkingId id, double value, bool check);

private:
    void BuildMarks(Marks& marks) const;
    void WriteBack(const Marks& marks);
    void NormaliseStored();
    double MarkDuration(MediaElemMarkingId id) const;

    std::uint32_t _freq = 0;
    double _sourceDuration = 0;
    double _rollIn = 0;
    double _rollOut = 0;
    double _fadeIn = 0;
    double _fadeOut = 0;
    double _startThis = 0;
    double _startNext = 0;
    double _intro1 = 0;
    double _intro2 = 0;
    double _intro3 = 0;
    double _outro = 0;
    double _loudness = 0;
    double _maxLvl = 0;
    bool _maxLvlOk = false;
    double _commonGain = 1.0;
    double _fadesLeastGain = 1.0;
    FadeType _fadeInType = FadeType::None;
    FadeType _fadeOutType = FadeType::None;
    std::shared_ptr<RubberGainList> _gainList;
};

// A new marking in the reset state.
std::shared_ptr<IMediaElemMarking> CreateMediaElemMarkingObject();
// A marking filled from JSON; empty when the reader returns false. Exceptions of the reader pass on.
std::shared_ptr<IMediaElemMarking> CreateMediaElemMarkingObject(const JSON::Value& v);

}  // namespace media
