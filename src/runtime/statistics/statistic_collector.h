#pragma once

#include "common/json/json_value.h"

#include <memory>
#include <optional>
#include <string>

// A tree of named statistic nodes addressed by "/"-separated paths, rendered as compact JSON text
// followed by a local time stamp. The rendering is cached until the tree changes; owners that write
// into the tree directly set changed themselves. No lock: one owner thread.
class StatisticCollector
{
public:
    // Finds or creates the node and sets its "name" member when a name is given; false for an empty
    // path or a path through a value that is not an object.
    bool AddNode(const std::wstring& path, const std::optional<std::wstring>& name);
    // False when a segment on the way or the node itself is missing.
    bool DelNode(const std::wstring& path);
    // An empty tree or a node without members renders as {}.
    std::wstring Get();
    JSON::Value GetValue() const { return tree; }

    JSON::Value tree;  // undefined until the first node is added
    std::wstring text;
    bool changed = true;
};

std::shared_ptr<StatisticCollector> CreateStatisticCollector();
