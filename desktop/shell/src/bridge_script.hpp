// The page-side bridge, installed before any page script runs.
#pragma once

namespace tavelin::shell {

// Defines the frozen window.__TAVELIN__ and the hidden event entry point the shell calls.
extern const char kBridgeScript[];
// Name of the script message handler the bridge posts to.
inline constexpr const char* kBridgeHandler = "tavelin";
// Body the shell runs to deliver one event: arguments `name` and `payload` (JSON text).
extern const char kDeliverEventCall[];

}  // namespace tavelin::shell
