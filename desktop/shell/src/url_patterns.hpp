// The URLs the page may open in the browser.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavelin::shell {

// True when `url` equals one pattern, or starts with the text before a pattern's trailing "*".
bool url_allowed(const std::vector<std::string>& patterns, std::string_view url);

}  // namespace tavelin::shell
