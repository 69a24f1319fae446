/*
 * Implements ShellHost by passing each call on to the held shell. The two directory lookups are
 * the exception: they call tavelin's user_dirs functions and do not touch the shell.
 */
#include "shell_host_adapter.hpp"

#include "tavelin/user_dirs.hpp"

namespace tavelin::desktop {

void ShellHostAdapter::emit(std::string_view event, std::string payload_json) {
    shell_.emit(event, std::move(payload_json));
}

std::optional<std::filesystem::path> ShellHostAdapter::app_config_dir() const { return tavelin::app_config_dir(); }
std::optional<std::filesystem::path> ShellHostAdapter::app_cache_dir() const { return tavelin::app_cache_dir(); }

Result<void> ShellHostAdapter::reveal_item(const std::filesystem::path& path) { return shell_.reveal_item(path); }
Result<void> ShellHostAdapter::open_url(const std::string& url) { return shell_.open_url(url); }

}  // namespace tavelin::desktop
