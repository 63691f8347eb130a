// src/storage/key_storage_notify.cpp
// Subscriptions of the in-memory storage and the dispatch of a batch of changes to them.
#include "storage/key_storage_impl.h"

#include <algorithm>

namespace Storage {

namespace {

// An empty callback would make a slot that looks free while its id is in use; it becomes one that does
// nothing, so that its id stays valid and unsubscribes normally.
KeyStorage::CallbackPtr Held(IKeyStorage::ValueChangedCallback callback)
{
    if (!callback) {
        callback = [](const std::vector<NotifyStruct>&) {};
    }
    return std::make_shared<const IKeyStorage::ValueChangedCallback>(std::move(callback));
}

// The first free slot, or a new one at the end.
template <typename Slot> uint64_t FreeSlot(std::vector<Slot>& slots, bool (*isFree)(const Slot&))
{
    // Low slots are refilled first: with slots 0 and 2 taken, the next subscription gets 1. An id
    // is therefore unique only while its subscription lives, and a caller should forget it after
    // unsubscribing.
    for (uint64_t s = 0; s < slots.size(); ++s) {
        if (isFree(slots[s])) {
            return s;
        }
    }
    // Growing can move the slots in memory, so a dispatch must not keep a reference to one across
    // a callback.
    slots.emplace_back();
    return slots.size() - 1;
}

// Subscribes by a name (key or type id): fills a free slot and lists it under the name.
template <typename Slot, std::wstring Slot::*Name>
uint64_t SubscribeNamed(std::vector<Slot>& slots,
                        std::map<std::wstring, std::vector<uint64_t>, std::less<>>& index,
                        const std::wstring& name, KeyStorage::CallbackPtr callback)
{
    // Slot is spelled out because a lambda does not convert to a function pointer during template
    // deduction.
    const uint64_t s = FreeSlot<Slot>(slots, [](const Slot& slot) { return slot.callback == nullptr; });
    slots[s].callback = std::move(callback);
    slots[s].*Name = name;
    // The same name may be subscribed many times; each subscription has its own slot, and a new
    // one joins the end of the call order.
    index[name].push_back(s);
    return s;
}

// Frees the slot and takes it off its name's list. A slot that is already free has an empty name
// and stands in no list, so unsubscribing it again gives false.
template <typename Slot, std::wstring Slot::*Name>
bool UnsubscribeNamed(std::vector<Slot>& slots,
                      std::map<std::wstring, std::vector<uint64_t>, std::less<>>& index, uint64_t s)
{
    if (s >= slots.size()) {
        return false;
    }
    // The callback may be running right now; the dispatch holds its own reference.
    slots[s].callback.reset();
    // The name is taken out before it is cleared, since it is the only way back to the list that
    // holds the slot.
    const std::wstring name = std::move(slots[s].*Name);
    (slots[s].*Name).clear();
    const auto found = index.find(name);
    if (found == index.end()) {
        return false;
    }
    std::vector<uint64_t>& list = found->second;
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i] != s) {
            continue;
        }
        // An empty list is never left behind, so an empty index means no subscribers and the
        // dispatch can return early.
        if (list.size() == 1) {
            index.erase(found);
        } else {
            // Constant-time removal that changes the call order: taking 4 out of {4, 7, 9} leaves
            // {9, 7}. Only the list entry moves; slot 9 and its id stay as they are.
            list[i] = list.back();
            list.pop_back();
        }
        return true;
    }
    return false;
}

// Calls, in list order, the slots that the list held when the walk began and that are still taken.
template <typename Slot>
void CallSlots(const std::vector<Slot>& slots, const std::vector<uint64_t>& list,
               const std::vector<NotifyStruct>& batch)
{
    // With one subscriber no copy of the list is needed, because the list is not touched after the
    // call. The callback may unsubscribe itself, which erases the list from the index.
    if (list.size() == 1) {
        const uint64_t s = list.front();
        if (s < slots.size() && slots[s].callback) {
            const KeyStorage::CallbackPtr callback = slots[s].callback;
            (*callback)(batch);
        }
        return;
    }
    // A copy, because a callback may subscribe or unsubscribe under the same name and so change,
    // or even erase, the list being walked.
    const std::vector<uint64_t> walk = list;
    for (uint64_t s : walk) {
        // Checked again before each call: an earlier callback in this walk may have freed the
        // slot.
        if (s >= slots.size() || !slots[s].callback) {
            continue;
        }
        const KeyStorage::CallbackPtr callback = slots[s].callback;
        (*callback)(batch);
    }
}

}  // namespace

uint64_t KeyStorage::SubscribeValueChangedByKey(const std::wstring& key, ValueChangedCallback callback)
{
    const uint64_t s = SubscribeNamed<KeySubscription, &KeySubscription::key>(
        _keySubscriptions, _keySubscriptionIndex, key, Held(std::move(callback)));
    // The slot goes above the two kind bits: key slot 2 gives 2 * 4 + 3 = 11, and
    // UnsubscribeValueChanged gets back 11 / 4 = 2 and 11 % 4 = 3.
    return s * 4 + kKindKey;
}

uint64_t KeyStorage::SubscribeValueChangedByType(const std::wstring& typeId, ValueChangedCallback callback)
{
    const uint64_t s = SubscribeNamed<TypeIdSubscription, &TypeIdSubscription::typeId>(
        _typeIdSubscriptions, _typeIdSubscriptionIndex, typeId, Held(std::move(callback)));
    return s * 4 + kKindType;
}

uint64_t KeyStorage::SubscribeAnyValueChanged(ValueChangedCallback callback)
{
    const uint64_t s =
        FreeSlot<CallbackPtr>(_anySubscriptions, [](const CallbackPtr& slot) { return slot == nullptr; });
    _anySubscriptions[s] = Held(std::move(callback));
    // The first subscription of this kind has id 0, so 0 is a valid id and cannot stand for "not
    // subscribed".
    return s * 4 + kKindAny;
}

bool KeyStorage::UnsubscribeValueChanged(uint64_t id)
{
    const uint64_t s = id / 4;
    switch (id % 4) {
    case kKindAny:
        return _UnsubscribeAny(s);
    case kKindType:
        return _UnsubscribeTyp(s);
    default:
        return _UnsubscribeKey(s);
    }
}

bool KeyStorage::_UnsubscribeAny(uint64_t slot)
{
    if (slot >= _anySubscriptions.size() || !_anySubscriptions[slot]) {
        return false;
    }
    _anySubscriptions[slot].reset();
    // Only free slots at the end are dropped, as removing one in the middle would shift the ids
    // after it. With slots 0 and 2 taken, freeing 2 shrinks the vector to one slot, while freeing
    // 0 leaves all three.
    while (!_anySubscriptions.empty() && !_anySubscriptions.back()) {
        _anySubscriptions.pop_back();
    }
    return true;
}

bool KeyStorage::_UnsubscribeTyp(uint64_t slot)
{
    return UnsubscribeNamed<TypeIdSubscription, &TypeIdSubscription::typeId>(_typeIdSubscriptions,
                                                                             _typeIdSubscriptionIndex, slot);
}

bool KeyStorage::_UnsubscribeKey(uint64_t slot)
{
    return UnsubscribeNamed<KeySubscription, &KeySubscription::key>(_keySubscriptions, _keySubscriptionIndex,
                                                                    slot);
}

// Builds the type id list that _Dispatch needs. The pointers lead into the batch, which must stay
// unchanged until the dispatch ends.
void KeyStorage::_DispatchCollected(const std::vector<NotifyStruct>& batch)
{
    std::vector<const std::wstring*> typeIds;
    for (const NotifyStruct& change : batch) {
        // Comparing with the last entry spares the sort runs of one type: A, A, B, A is collected
        // as A, B, A, then sorted and reduced to A, B. An empty type id adds no entry.
        if (!change.typeId.empty() && (typeIds.empty() || *typeIds.back() != change.typeId)) {
            typeIds.push_back(&change.typeId);
        }
    }
    std::sort(typeIds.begin(), typeIds.end(),
              [](const std::wstring* a, const std::wstring* b) { return *a < *b; });
    typeIds.erase(std::unique(typeIds.begin(), typeIds.end(),
                              [](const std::wstring* a, const std::wstring* b) { return *a == *b; }),
                  typeIds.end());
    _Dispatch(batch, typeIds);
}

// Runs on the caller's thread and returns after the last callback. Key subscribers come first,
// then type subscribers, then those for any change. For changes to keys x, y, x, a subscriber to x
// is called twice with one change each, and an any-change subscriber once with all three.
void KeyStorage::_Dispatch(const std::vector<NotifyStruct>& batch, TypeIdList typeIds)
{
    _InvokeKeyNotifiers(batch);
    _InvokeTypeNotifiers(batch, typeIds);
    _InvokeNotifiers(batch);
}

void KeyStorage::_InvokeKeyNotifiers(const std::vector<NotifyStruct>& batch)
{
    if (_keySubscriptionIndex.empty()) {
        return;
    }
    for (const NotifyStruct& change : batch) {
        // Looked up anew for each change, since callbacks run in between and may alter the index.
        const auto found = _keySubscriptionIndex.find(change.key);
        if (found == _keySubscriptionIndex.end()) {
            continue;
        }
        const std::vector<NotifyStruct> single{change};
        CallSlots(_keySubscriptions, found->second, single);
    }
}

void KeyStorage::_InvokeTypeNotifiers(const std::vector<NotifyStruct>& batch, TypeIdList typeIds)
{
    if (_typeIdSubscriptionIndex.empty()) {
        return;
    }
    for (const std::wstring* typeIdPtr : typeIds) {
        const std::wstring& typeId = *typeIdPtr;
        const auto found = _typeIdSubscriptionIndex.find(typeId);
        if (found == _typeIdSubscriptionIndex.end()) {
            continue;
        }
        // With a single type id in the list the batch goes out as it is, without a filtered copy.
        if (typeIds.size() == 1) {
            CallSlots(_typeIdSubscriptions, found->second, batch);
            continue;
        }
        std::vector<NotifyStruct> ofType;
        // Keeps the batch order, so a subscriber sees repeated changes of one key in the order
        // they were made.
        for (const NotifyStruct& change : batch) {
            if (change.typeId == typeId) {
                ofType.push_back(change);
            }
        }
        CallSlots(_typeIdSubscriptions, found->second, ofType);
    }
}

void KeyStorage::_InvokeNotifiers(const std::vector<NotifyStruct>& batch)
{
    // Fixed before the first call, so a subscription appended beyond it by a callback waits for
    // the next batch.
    const size_t count = _anySubscriptions.size();
    for (size_t s = 0; s < count; ++s) {
        // The vector can shrink during the walk: with three slots, if the first callback
        // unsubscribes the last one, only two are left and index 2 must not be read.
        if (s >= _anySubscriptions.size() || !_anySubscriptions[s]) {
            continue;
        }
        const CallbackPtr callback = _anySubscriptions[s];
        (*callback)(batch);
    }
}

}  // namespace Storage
