#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace media {

// A stream id text with its hash; the hash always follows the text.
class MediaStreamDesc
{
public:
    // A new random id.
    MediaStreamDesc();
    // The given id, or a new random id when it is empty.
    explicit MediaStreamDesc(const std::wstring_view& id);
    virtual ~MediaStreamDesc() = default;

    bool IsCleared() const { return _id.empty(); }
    std::size_t GetHash() const { return _hash; }
    const std::wstring& GetStreamId() const { return _id; }

    void ClearStreamId();
    const std::wstring& SetRandomStreamId();
    const std::wstring& SetStreamId(const std::wstring& id);

protected:
    void _UpdateHash();

private:
    std::wstring _id;
    std::size_t _hash = 0;
};

// The identifier of the stream a piece of media belongs to: a shared descriptor, cheap to copy.
// Identifiers compare by hash only. The plain setters install a new descriptor in this holder; the Unsafe
// setters change the shared descriptor in place, which every holder sees, and are only for ids no other
// thread reads at the same time.
class MediaStreamID
{
public:
    MediaStreamID() = default;
    // An empty text gives a random id.
    explicit MediaStreamID(const std::wstring_view& id);

    bool IsCleared() const { return !_desc || _desc->IsCleared(); }
    std::size_t GetHash() const { return _desc ? _desc->GetHash() : 0; }
    const std::wstring& GetStreamId() const;

    void ClearStreamId() { _desc.reset(); }
    void ClearStreamIdUnsafe();
    const std::wstring& SetRandomStreamId();
    const std::wstring& SetRandomStreamIdUnsafe();
    // Exactly the given text, also when it is empty.
    const std::wstring& SetStreamId(const std::wstring& id);
    const std::wstring& SetStreamIdUnsafe(const std::wstring& id);
    // The same id in a descriptor of its own.
    MediaStreamID Clone() const;

    bool operator==(const MediaStreamID& other) const;
    bool operator!=(const MediaStreamID& other) const { return !(*this == other); }
    bool operator<(const MediaStreamID& other) const;

private:
    std::shared_ptr<MediaStreamDesc> _desc;
};

// Whether an offered stream is an element's own: a cleared id never is; while the element has none selected
// it adopts the offered id (in a descriptor of its own, so later changes of the offerer's descriptor do not
// reach it); otherwise only an equal id is.
bool AcceptStream(MediaStreamID& own, const MediaStreamID& offered);

}  // namespace media
