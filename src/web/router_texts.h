// src/web/router_texts.h
#pragma once

// The titles of the router's own error replies.
namespace Web::Restinio {

inline constexpr const char* kBadJsonTitle = "Can't parse request string to JSON::Value";
inline constexpr const char* kUnexpectedTitle = "Unexpected exception during request processing";
inline constexpr const char* kBadTargetTitle = "Bad request target";
inline constexpr const char* kBadRequestLineTitle = "Bad request line";
// A request the listener's parser refuses, answered without the router.
inline constexpr const char* kBadRequestTitle = "Bad request";

}  // namespace Web::Restinio
