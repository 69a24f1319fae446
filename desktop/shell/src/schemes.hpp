// The two URL schemes of the web view: "app" serves the embedded page, "asset" the preview files.
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <span>
#include <string>

#include "tavelin/shell/shell.hpp"

namespace tavelin::shell {

struct SchemeConfig {
    std::span<const EmbeddedFile> files;
    std::string content_security_policy;
    std::filesystem::path asset_root;
};

// Registers both schemes on `context`; `config` must outlive it.
void register_schemes(WebKitWebContext* context, const SchemeConfig& config);

}  // namespace tavelin::shell
