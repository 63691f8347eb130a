#pragma once

#include "common/json/json_value.h"
#include "common/usage_counter.h"
#include "items/block_cmd.h"
#include "items/media_elem.h"
#include "items/media_elem_block_type.h"
#include "items/rmt_elem.h"
#include "media/library_init.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace media {

// Keys of the filler identifiers in a block's value storage.
inline constexpr std::wstring_view StrId_FillerOwnerId = L"FillerOwnerId";
inline constexpr std::wstring_view StrId_FillerBlockId = L"FillerBlockId";
// What the filler getters give when there is no such identifier.
extern const std::wstring EmptyStringW;

// Stores value as a string member under key, creating the storage (an object) when there is none; an empty
// value deletes the member from an existing storage instead. Throws JSON::Exception when the storage is
// neither undefined nor an object.
void SetValStorageVal(std::shared_ptr<JSON::Value>& storage, std::wstring_view key, std::wstring_view value);

class MediaElemsBlock;

// What FindMediaElemByInBlockId found: the item (empty when none matched) and its position (the item count
// when none matched).
struct MediaElemInBlock
{
    const MediaElemsBlock* Block = nullptr;
    MediaElemPtr Elem;
    std::uint64_t Position = 0;
};

// A playlist block: the media items of one scheduled unit in play order, with its scheduling data, block
// commands, remote-control elements and a free-form value storage. Each added or inserted item gets the
// next in-block id (1, 2, 3, ... whatever its position; never reused), and the JSON form carries the counter.
// A copy shares the items, commands, remote-control elements and value storage; Clone shares nothing.
// After a failed JSON read an item position may be empty: every operation here copes with that, and
// GetMediaElem gives the empty pointer for it. Used by one thread at a time.
class MediaElemsBlock : private impl::LibraryInitTerm
{
public:
    MediaElemsBlock() = default;
    MediaElemsBlock(const MediaElemsBlock&) = default;
    MediaElemsBlock& operator=(const MediaElemsBlock&) = delete;
    virtual ~MediaElemsBlock() = default;

    // Every member back to its default; the lists are emptied and the value storage is dropped.
    void Clear();
    // A new block owned by the caller.
    MediaElemsBlock* Clone() const;

    std::uint32_t GetDbId() const { return _dbId; }
    void SetDbId(std::uint32_t id) { _dbId = id; }
    const std::wstring& GetName() const { return _name; }
    void SetName(std::wstring_view name) { _name = name; }
    const std::wstring& GetFileName() const { return _fileName; }
    void SetFileName(std::wstring_view name) { _fileName = name; }
    MediaElemBlockType GetBlockType() const { return _blockType; }
    void SetBlockType(MediaElemBlockType type) { _blockType = type; }
    MediaElemBlockFlags GetBlockFlags() const { return _blockFlags; }
    void SetBlockFlags(MediaElemBlockFlags flags) { _blockFlags = flags; }
    // Every bit of the mask set; true for a mask of 0.
    bool BlockFlagIsSet(MediaElemBlockFlags mask) const { return (_blockFlags & mask) == mask; }
    // No bit of the mask set; true for a mask of 0.
    bool BlockFlagIsClr(MediaElemBlockFlags mask) const { return (_blockFlags & mask) == 0; }
    // Shared with the caller, not copied.
    std::shared_ptr<JSON::Value> GetValStorage() const { return _valStorage; }
    void SetValStorage(std::shared_ptr<JSON::Value> storage) { _valStorage = std::move(storage); }
    // The member of the value storage, or EmptyStringW without storage or member. Throws JSON::Exception
    // when the storage is not an object or the member is not a string.
    const std::wstring& GetFillerOwnerId() const;
    const std::wstring& GetFillerBlockId() const;
    // As SetValStorageVal on the block's value storage.
    void SetFillerOwnerId(std::wstring_view id);
    void SetFillerBlockId(std::wstring_view id);

    // Seconds.
    double GetPlannedBlockBeginSec() const { return _plannedBegin; }
    void SetPlannedBlockBeginSec(double seconds) { _plannedBegin = seconds; }
    double GetPlannedBlockDurationSec() const { return _plannedDuration; }
    void SetPlannedBlockDurationSec(double seconds) { _plannedDuration = seconds; }
    double GetRealBlockSizeSec() const { return _realSize; }
    void SetRealBlockSizeSec(double seconds) { _realSize = seconds; }
    double GetDeltaTimeMinSec() const { return _deltaTimeMin; }
    void SetDeltaTimeMinSec(double seconds) { _deltaTimeMin = seconds; }
    double GetDeltaTimeMaxSec() const { return _deltaTimeMax; }
    void SetDeltaTimeMaxSec(double seconds) { _deltaTimeMax = seconds; }

    std::uint64_t GetDateTime() const { return _dateTime; }
    void SetDateTime(std::uint64_t dateTime) { _dateTime = dateTime; }
    std::uint32_t GetRetrChanNum() const { return _retrChanNum; }
    void SetRetrChanNum(std::uint32_t channel) { _retrChanNum = channel; }
    BlockRetrFlags GetBlockRetrFlags() const { return _retrFlags; }
    void SetBlockRetrFlags(BlockRetrFlags flags) { _retrFlags = flags; }
    std::uint64_t GetDbTimestamp() const { return _dbTimestamp; }
    void SetDbTimestamp(std::uint64_t timestamp) { _dbTimestamp = timestamp; }
    std::uint32_t GetScheduleID() const { return _scheduleId; }
    void SetScheduleID(std::uint32_t id) { _scheduleId = id; }
    MediaElemBlockBehaviour GetBlockBehaviour() const { return _behaviour; }
    void SetBlockBehaviour(MediaElemBlockBehaviour behaviour) { _behaviour = behaviour; }

    // Gives the item the next in-block id and appends it. An empty pointer is refused: nothing is added
    // and no id is used.
    void AddMediaElem(const MediaElemPtr& elem);
    // As AddMediaElem, inserting before the item at position; a position at or past the count appends.
    void InsertMediaElem(std::uint32_t position, const MediaElemPtr& elem);
    // Empty for a position at or past the count.
    MediaElemPtr GetMediaElem(std::uint64_t position) const;
    std::uint64_t GetMediaElemsSize() const { return _elems.size(); }
    // The first item with the id, passing over empty positions.
    MediaElemInBlock FindMediaElemByInBlockId(std::uint32_t inBlockId) const;
    // A position at or past the count does nothing.
    void RemoveMediaElem(std::uint32_t position);
    // Calls the predicate once per position in order (an empty position passes an empty pointer) and
    // removes every item it accepts; the others keep their order.
    void RemoveAll(const std::function<bool(const MediaElemPtr&)>& predicate);
    // The next in-block id stays.
    void ClearMediaElems() { _elems.clear(); }

    // Replaces v by the block's object. Empty positions of the lists leave no element.
    void GetToJson(JSON::Value& v) const;
    // Clears, then reads a block object. False for a value that is no object, an "ELEM" that is neither an
    // object nor an array, an item that does not read (its position stays empty; the other members are
    // still read), a "BlkCmd" element that is neither an object nor undefined (reading stops there) and a
    // block type of 0. Throws JSON::Exception when "CmdArr" or "RMT" is no object, and passes on the
    // exceptions of the item reader; the block keeps what was read before.
    bool SetFromJson(const JSON::Value& v);

private:
    // Replaces the shared entries of a fresh copy by copies of their own.
    void _DeepCloneMembers();
    std::uint32_t _TakeInBlockId() { return _nextInBlockId++; }

    cmn::UsageCounter<MediaElemsBlock> _usageCounter{"MediaElemsBlock"};

    std::uint32_t _dbId = 0;
    std::wstring _name;
    std::wstring _fileName;
    MediaElemBlockType _blockType = MediaElemBlockType::Invalid;
    std::vector<MediaElemPtr> _elems;
    std::vector<BlockCmdPtr> _commands;
    RmtList _rmtList;
    MediaElemBlockFlags _blockFlags = 0;
    std::shared_ptr<JSON::Value> _valStorage;
    double _plannedBegin = 0;
    double _plannedDuration = 0;
    double _realSize = 0;
    double _deltaTimeMin = 0;
    double _deltaTimeMax = 0;
    std::uint64_t _dateTime = 0;
    std::uint32_t _retrChanNum = 0;
    BlockRetrFlags _retrFlags = 0;
    std::uint64_t _dbTimestamp = 0;
    std::uint32_t _scheduleId = 0;
    std::uint32_t _blockVersion = 0;
    std::uint32_t _nextInBlockId = 1;
    std::wstring _lastOperId;
    std::uint32_t _playlistType = 1;
    MediaElemBlockBehaviour _behaviour = MediaElemBlockBehaviour::Unknown;
    std::uint32_t _jnglBtn = 0;
    std::uint64_t _lastSendTime = 0;
    std::uint32_t _kfbFileId = 0;
    std::uint32_t _kfbId = 0;
    std::wstring _kfbOwner;
    std::uint64_t _casseteLengthFps = 0;
    std::uint64_t _casseteStartFps = 0;
    std::wstring _media;
    std::wstring _template;
    std::wstring _comment;
    std::wstring _description;
    std::wstring _repeatScheduleName;
    std::int32_t _repeatIntervalBegin = 0;
};

using MediaElemsBlockPtr = std::shared_ptr<MediaElemsBlock>;

}  // namespace media
