// src/storage/key_storage.cpp
#include "storage/key_storage.h"

#include "storage/key_rules.h"
#include "storage/key_storage_impl.h"

namespace Storage {

bool IKeyStorage::GetValuesByTypeId(std::vector<SetValuesArgItem>& out, const std::wstring& typeId) const
{
    ForEachWithType(typeId, [&out](const std::wstring& key, const std::shared_ptr<const ValueBase>& value) {
        if (value) {
            out.push_back({key, value});
        }
        return true;
    });
    return !out.empty();
}

std::shared_ptr<IKeyStorage> CreateKeyStorage()
{
    return std::make_shared<KeyStorage>();
}

ContextAutoRemover KeyStorage::SetScopedContext(std::shared_ptr<OperationInfo> info)
{
    // The guard gets the result of SetContext, so a nested call that found a context in force
    // leaves it for the outer guard to remove.
    const bool set = SetContext(std::move(info));
    return ContextAutoRemover(*this, set);
}

bool KeyStorage::SetContext(std::shared_ptr<OperationInfo> info)
{
    if (_context || !info) {
        return false;
    }
    _context = std::move(info);
    return true;
}

std::shared_ptr<const ValueBase> KeyStorage::GetAnyTypeValue(const std::wstring& key) const
{
    const auto found = _keyIndex.find(key);
    if (found == _keyIndex.end() || found->second >= _items.size()) {
        return {};
    }
    return _items[found->second].value;
}

bool KeyStorage::GetAnyTypeValuesByTypeId(std::vector<std::shared_ptr<const ValueBase>>& out,
                                          const std::wstring& typeId) const
{
    const auto found = _typeIdIndex.find(typeId);
    // A type id can keep an empty set after its last value changed type, so finding the entry is
    // not enough.
    if (found == _typeIdIndex.end() || found->second.empty()) {
        return false;
    }
    for (uint64_t p : found->second) {
        if (p < _items.size()) {
            out.push_back(_items[p].value);
        }
    }
    return true;
}

void KeyStorage::ForEach(EnumerateCallback callback) const
{
    // A callback may change the storage: each item is copied before its call and the bound re-read.
    for (size_t p = 0; p < _items.size(); ++p) {
        const MainStorageItem item = _items[p];
        if (!callback(item.key, item.value)) {
            return;
        }
    }
}

void KeyStorage::ForEachWithType(const std::wstring& typeId, EnumerateCallback callback) const
{
    const auto found = _typeIdIndex.find(typeId);
    if (found == _typeIdIndex.end()) {
        return;
    }
    // The positions are copied because a callback may change the storage, and with it the set
    // being walked. A position beyond the end after deletions is skipped below.
    const std::vector<uint64_t> positions(found->second.begin(), found->second.end());
    for (uint64_t p : positions) {
        if (p >= _items.size()) {
            continue;
        }
        const MainStorageItem item = _items[p];
        if (!callback(item.key, item.value)) {
            return;
        }
    }
}

void KeyStorage::_AddToTypeIndex(const std::wstring& typeId, uint64_t p)
{
    auto found = _typeIdIndex.find(typeId);
    if (found == _typeIdIndex.end()) {
        found = _typeIdIndex.emplace(typeId, std::set<uint64_t>()).first;
    }
    found->second.insert(p);
}

// With dropEmpty the type id's entry goes together with its last position. Callers pass false when
// a position is just being exchanged: the moved item in _RemoveMainELem gets its new position in
// the same set right afterwards.
void KeyStorage::_RemoveFromTypeIndex(const std::wstring& typeId, uint64_t p, bool dropEmpty)
{
    const auto found = _typeIdIndex.find(typeId);
    if (found == _typeIdIndex.end()) {
        return;
    }
    found->second.erase(p);
    if (dropEmpty && found->second.empty()) {
        _typeIdIndex.erase(found);
    }
}

// Sets, replaces or deletes one value and keeps both indices in step with _items. Returns the
// value that was replaced or deleted, or empty when there was none; the setters build their
// notification from that. It notifies nobody itself, and the key must have been checked before.
std::shared_ptr<const ValueBase>
KeyStorage::_UpdateValueEntry(const std::wstring& key, const std::shared_ptr<const ValueBase>& newValue)
{
    uint64_t n = _items.size();
    auto found = _keyIndex.find(key);
    // The index leads to an item of another key, so positions can no longer be relied on. Both
    // indices are rebuilt, and the size and the lookup are taken again because the rebuild may
    // drop and move items.
    if (found != _keyIndex.end() && found->second < n && _items[found->second].key != key) {
        _RebuildIndices();
        n = _items.size();
        found = _keyIndex.find(key);
    }
    if (found == _keyIndex.end()) {
        if (newValue) {
            // The new item takes position n, the size before the push: with three items stored it
            // becomes position 3 in both indices.
            _items.push_back({key, newValue});
            _keyIndex.emplace(key, n);
            _AddToTypeIndex(newValue->GetTypeId(), n);
        }
        return {};
    }
    uint64_t p = found->second;
    if (p >= n) {
        // An index left behind: drop it, or give the key a fresh item at the end.
        if (!newValue) {
            _keyIndex.erase(found);
            return {};
        }
        found->second = n;
        _items.push_back({key, nullptr});
        p = n;
    }
    MainStorageItem& item = _items[p];
    // Held by its own pointer, because removing or overwriting the item below would otherwise drop
    // the value that the caller needs for its notification.
    std::shared_ptr<const ValueBase> old = item.value;
    if (!newValue) {
        _RemoveMainELem(p);
        return old;
    }
    // An item without a value has no type index entry to remove. This is also the way a key goes
    // on that was just given a fresh item above.
    if (!old) {
        item.value = newValue;
        _AddToTypeIndex(newValue->GetTypeId(), p);
        return {};
    }
    if (old->GetTypeId() != newValue->GetTypeId()) {
        _RemoveFromTypeIndex(old->GetTypeId(), p, false);
        _AddToTypeIndex(newValue->GetTypeId(), p);
    }
    item.value = newValue;
    return old;
}

// Removes one item without shifting the rest: the last item moves into the gap and its index
// entries follow. With A, B, C, D and p = 1, D goes to position 1, its key and type id now lead to
// 1, and the list ends as A, D, C. Positions held across this call may therefore name another
// item.
void KeyStorage::_RemoveMainELem(uint64_t p)
{
    const uint64_t n = _items.size();
    if (p >= n) {
        return;
    }
    const uint64_t last = n - 1;
    MainStorageItem& item = _items[p];
    // The index entries go first, while the item still holds the key and value they were made
    // from; the move below overwrites both.
    _keyIndex.erase(item.key);
    if (item.value) {
        _RemoveFromTypeIndex(item.value->GetTypeId(), p, true);
    }
    if (p < last) {
        MainStorageItem& moved = _items[last];
        _keyIndex.erase(moved.key);
        if (moved.value) {
            _RemoveFromTypeIndex(moved.value->GetTypeId(), last, false);
        }
        item = std::move(moved);
        _keyIndex[item.key] = p;
        if (item.value) {
            _AddToTypeIndex(item.value->GetTypeId(), p);
        }
    }
    _items.pop_back();
}

// Drops items without a value by filling their places from the end, then builds both indices anew.
// With A, empty, C, empty: at p = 1 the trailing empty item is cut off, C moves to position 1, and
// the list shrinks to A, C. Order is not kept. Afterwards each item has a value, which the
// GetTypeId call in the second loop needs.
void KeyStorage::_RebuildIndices()
{
    _keyIndex.clear();
    _typeIdIndex.clear();
    size_t end = _items.size();
    for (size_t p = 0; p < end; ++p) {
        if (_items[p].value) {
            continue;
        }
        while (end > p + 1 && !_items[end - 1].value) {
            --end;
        }
        if (end > p + 1) {
            _items[p] = std::move(_items[end - 1]);
        }
        --end;
    }
    _items.resize(end);
    for (size_t p = 0; p < _items.size(); ++p) {
        _keyIndex[_items[p].key] = p;
        _AddToTypeIndex(_items[p].value->GetTypeId(), p);
    }
}

void KeyStorage::SetAnyTypeValue(const std::wstring& key, std::shared_ptr<const ValueBase> value,
                                 std::shared_ptr<OperationInfo> info)
{
    if (!IsValidKey(key)) {
        CheckKey(key, "SetAnyTypeValue", __FILE__, __LINE__);
        return;
    }
    std::shared_ptr<const ValueBase> old = _UpdateValueEntry(key, value);
    // Deleting a key that held no value changed nothing, so nobody is notified.
    if (!value && !old) {
        return;
    }
    std::vector<NotifyStruct> batch(1);
    NotifyStruct& change = batch.front();
    // Read before the moves below, which leave old and value empty.
    change.typeId = value ? value->GetTypeId() : old->GetTypeId();
    change.key = key;
    change.oldValue = std::move(old);
    change.newValue = std::move(value);
    const ContextAutoRemover guard = SetScopedContext(std::move(info));
    // Taken from the slot, not from info: when a subscriber sets a value during a change with a
    // context, its own change carries that outer context.
    change.operationInfo = GetContext();
    // The list points at the type id inside the batch, so the batch has to stay in place until the
    // dispatch returns.
    const std::wstring* const typeId = &change.typeId;
    _Dispatch(batch, TypeIdList(&typeId, 1));
}

void KeyStorage::SetValues(std::vector<SetValuesArgItem> items, std::shared_ptr<OperationInfo> info)
{
    const ContextAutoRemover guard = SetScopedContext(std::move(info));
    std::vector<NotifyStruct> batch;
    batch.reserve(items.size());
    // Items are applied in order, so a key given twice yields two changes: for v1 and then v2 on a
    // new key, empty to v1 and v1 to v2. A refused item does not stop the rest.
    for (SetValuesArgItem& item : items) {
        if (!IsValidKey(item.key)) {
            CheckKey(item.key, "SetValues", __FILE__, __LINE__);
            continue;
        }
        std::shared_ptr<const ValueBase> old = _UpdateValueEntry(item.key, item.value);
        if (!item.value && !old) {
            continue;
        }
        NotifyStruct change;
        change.typeId = item.value ? item.value->GetTypeId() : old->GetTypeId();
        change.key = std::move(item.key);
        change.oldValue = std::move(old);
        change.newValue = std::move(item.value);
        change.operationInfo = GetContext();
        batch.push_back(std::move(change));
    }
    if (batch.empty()) {
        return;
    }
    _DispatchCollected(batch);
}

void KeyStorage::SetAnyTypeValueWithoutNotification(const std::wstring& key,
                                                    std::shared_ptr<const ValueBase> value)
{
    if (!value) {
        return;
    }
    if (!IsValidKey(key)) {
        CheckKey(key, "SetAnyTypeValueWithoutNotification", __FILE__, __LINE__);
        return;
    }
    _UpdateValueEntry(key, value);
}

void KeyStorage::DeleteAllValues()
{
    if (_items.empty()) {
        return;
    }
    const auto info = OperationInfo::CreateSystem(L"KeyStorage::DeleteAllValues");
    std::vector<NotifyStruct> batch;
    batch.reserve(_items.size());
    for (const MainStorageItem& item : _items) {
        batch.push_back({item.value->GetTypeId(), item.key, item.value, nullptr, info});
    }
    _DispatchCollected(batch);
    _items.clear();
    _keyIndex.clear();
    _typeIdIndex.clear();
}

// The subscription lists and their indices are cleared together, so ids handed out earlier lead to
// nothing. A context in force stays set.
void KeyStorage::DeleteEverything()
{
    _items.clear();
    _keyIndex.clear();
    _typeIdIndex.clear();
    _keySubscriptions.clear();
    _keySubscriptionIndex.clear();
    _typeIdSubscriptions.clear();
    _typeIdSubscriptionIndex.clear();
    _anySubscriptions.clear();
}

}  // namespace Storage
