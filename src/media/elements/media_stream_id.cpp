/*
 * Stores a stream's id text with a hash of it, shares that pair between holders, and decides
 * whether an offered stream matches an element's own. Each change of the text is followed at once
 * by a rehash, because equality and ordering read the hash and not the text. Replacing setters
 * swap this holder's pointer, while in-place ones write through it to the shared object.
 */
#include "media/elements/media_stream_id.h"

#include "common/numbers/random.h"

#include <functional>

namespace media {

namespace {

std::wstring NewRandomId()
{
    return Random::UUIDdata::MakeNewUuid(nullptr);
}

}  // namespace

MediaStreamDesc::MediaStreamDesc() : _id(NewRandomId())
{
    _UpdateHash();
}

MediaStreamDesc::MediaStreamDesc(const std::wstring_view& id)
    : _id(id.empty() ? NewRandomId() : std::wstring(id))
{
    _UpdateHash();
}

void MediaStreamDesc::ClearStreamId()
{
    _id.clear();
    _UpdateHash();
}

const std::wstring& MediaStreamDesc::SetRandomStreamId()
{
    _id = NewRandomId();
    _UpdateHash();
    return _id;
}

const std::wstring& MediaStreamDesc::SetStreamId(const std::wstring& id)
{
    _id = id;
    _UpdateHash();
    return _id;
}

void MediaStreamDesc::_UpdateHash()
{
    _hash = std::hash<std::wstring>{}(_id);
}

MediaStreamID::MediaStreamID(const std::wstring_view& id) : _desc(std::make_shared<MediaStreamDesc>(id)) {}

// The reference points into the descriptor, so it dangles once the last holder drops or replaces
// that descriptor.
const std::wstring& MediaStreamID::GetStreamId() const
{
    static const std::wstring empty;
    return _desc ? _desc->GetStreamId() : empty;
}

void MediaStreamID::ClearStreamIdUnsafe()
{
    if (_desc) {
        _desc->ClearStreamId();
    }
}

const std::wstring& MediaStreamID::SetRandomStreamId()
{
    _desc = std::make_shared<MediaStreamDesc>();
    return _desc->GetStreamId();
}

const std::wstring& MediaStreamID::SetRandomStreamIdUnsafe()
{
    if (_desc) {
        return _desc->SetRandomStreamId();
    }
    // Without a descriptor there is nothing shared to change, so a new one is installed in this
    // holder alone.
    return SetRandomStreamId();
}

const std::wstring& MediaStreamID::SetStreamId(const std::wstring& id)
{
    if (!id.empty()) {
        _desc = std::make_shared<MediaStreamDesc>(id);
        return _desc->GetStreamId();
    }
    // The descriptor's constructor would make an empty text random.
    auto desc = std::make_shared<MediaStreamDesc>(std::wstring_view(L"-"));
    // Removes the placeholder and rehashes before the descriptor is installed, so no holder sees
    // "-".
    desc->ClearStreamId();
    _desc = std::move(desc);
    return _desc->GetStreamId();
}

const std::wstring& MediaStreamID::SetStreamIdUnsafe(const std::wstring& id)
{
    if (_desc) {
        return _desc->SetStreamId(id);
    }
    return SetStreamId(id);
}

MediaStreamID MediaStreamID::Clone() const
{
    MediaStreamID copy;
    if (_desc) {
        copy._desc = std::make_shared<MediaStreamDesc>(*_desc);
    }
    return copy;
}

bool MediaStreamID::operator==(const MediaStreamID& other) const
{
    if (this == &other || (!_desc && !other._desc)) {
        return true;
    }
    // No descriptor and a descriptor with empty text are unequal, though IsCleared holds for both.
    if (!_desc || !other._desc) {
        return false;
    }
    return _desc->GetHash() == other._desc->GetHash();
}

// Holders without a descriptor sort first; the rest follow hash order, which is not alphabetical.
bool MediaStreamID::operator<(const MediaStreamID& other) const
{
    if (this == &other || !other._desc) {
        return false;
    }
    if (!_desc) {
        return true;
    }
    return _desc->GetHash() < other._desc->GetHash();
}

bool AcceptStream(MediaStreamID& own, const MediaStreamID& offered)
{
    // Must come first: two ids without descriptors compare equal and would otherwise be accepted.
    if (offered.IsCleared()) {
        return false;
    }
    if (own.IsCleared()) {
        own = offered.Clone();
        return true;
    }
    return offered == own;
}

}  // namespace media
