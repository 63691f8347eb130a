/*
 * Keeps a JSON tree of nodes and turns it into text on demand. AddNode and DelNode edit the tree
 * and raise the changed flag; Get renders only while that flag is up, then stores the text with
 * its stamp and lowers the flag. The stamp therefore tells when the text was rendered, not when it
 * was asked for.
 */
#include "runtime/statistics/statistic_collector.h"

#include "runtime/statistics/local_time.h"

#include <vector>

namespace {

// A copy of the tree in which every undefined value is an empty object, so that it can be written.
JSON::Value Writable(const JSON::Value& tree)
{
    JSON::Value copy = tree;
    // These pointers into the copy stay valid because the walk changes only undefined values,
    // which have no children, and adds or removes no members.
    std::vector<JSON::Value*> pending{&copy};
    while (!pending.empty()) {
        JSON::Value* value = pending.back();
        pending.pop_back();
        switch (value->Type()) {
        case JSON::ObjectType_t::Undefined:
            value->SetTypeObject();
            break;
        case JSON::ObjectType_t::Object: {
            std::vector<std::wstring> keys;
            // The callback sees the members as const, so their keys are collected first and looked
            // up again for pointers that can be written through.
            value->EnumSubObjects([&](const std::wstring& key, const JSON::Value&) { keys.push_back(key); });
            for (const auto& key : keys) {
                pending.push_back(value->Find(key));
            }
            break;
        }
        case JSON::ObjectType_t::Array:
            for (std::size_t i = 0; i < value->ArraySize(); ++i) {
                pending.push_back(&(*value)[i]);
            }
            break;
        default:
            break;
        }
    }
    return copy;
}

}  // namespace

bool StatisticCollector::AddNode(const std::wstring& path, const std::optional<std::wstring>& name)
{
    if (path.empty()) {
        return false;
    }
    try {
        JSON::Value& node = tree.At(path, L'/');
        if (node.Type() == JSON::ObjectType_t::Undefined) {
            node.SetTypeObject();
        }
        if (name) {
            node[L"name"] = *name;
        }
    } catch (const JSON::Exception&) {
        // A segment on the way holds a figure, not a node.
        return false;
    }
    changed = true;
    return true;
}

bool StatisticCollector::DelNode(const std::wstring& path)
{
    if (path.empty() || tree.Type() != JSON::ObjectType_t::Object) {
        return false;
    }
    bool removed = false;
    try {
        removed = tree.DeleteMultiKey(path, L'/');
    } catch (const JSON::Exception&) {
        removed = false;
    }
    // A deletion that found nothing keeps the cached text and its old stamp.
    if (removed) {
        changed = true;
    }
    return removed;
}

std::wstring StatisticCollector::Get()
{
    if (changed) {
        std::wstring rendered;
        try {
            rendered = tree.Type() == JSON::ObjectType_t::Undefined ? L"{}" : tree.GetString();
        } catch (const JSON::Exception&) {
            // The copy is repaired, not the tree, whose undefined values stay undefined. Should
            // this throw too, changed is still true and the next call renders again.
            rendered = Writable(tree).GetString();
        }
        wchar_t stamp[DateTime::UnpackedValue::kFormatBufferSize];
        statistics::LocalNow().FormatDateTime(stamp, L'/', L':', L' ');
        text = rendered + stamp;
        changed = false;
    }
    return text;
}

std::shared_ptr<StatisticCollector> CreateStatisticCollector()
{
    return std::make_shared<StatisticCollector>();
}
