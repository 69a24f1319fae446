// The back end's view of the window shell.
#pragma once

#include "tavelin/desktop/shell_host.hpp"
#include "tavelin/shell/shell.hpp"

namespace tavelin::desktop {

// Adapts a shell::Shell to the ShellHost interface that the back end sees. It holds only a
// reference, so the shell must outlive the adapter. main creates it inside on_setup from the shell
// passed to that hook.
class ShellHostAdapter final : public ShellHost {
public:
    explicit ShellHostAdapter(shell::Shell& shell) : shell_(shell) {}

    void emit(std::string_view event, std::string payload_json) override;
    std::optional<std::filesystem::path> app_config_dir() const override;
    std::optional<std::filesystem::path> app_cache_dir() const override;
    Result<void> reveal_item(const std::filesystem::path& path) override;
    Result<void> open_url(const std::string& url) override;

private:
    shell::Shell& shell_;
};

}  // namespace tavelin::desktop
