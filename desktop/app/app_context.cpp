/*
 * Builds the shell options for the desktop window: its identity strings, a 1120×780 starting size
 * with an 820×580 minimum, the page background, the content security policy and the embedded page
 * files. It fails only when check_files rejects the embedded files.
 */
#include "app_context.hpp"

#include <cstddef>

#include "tavelin/user_dirs.hpp"

extern const tavelin::shell::EmbeddedFile tavelin_page_files[];
extern const std::size_t tavelin_page_files_count;

namespace tavelin::desktop {

Result<shell::Options> build_app_context() {
    shell::Options o;
    o.app_id = kAppIdentifier;
    o.program_name = kProgramName;
    o.title = kProductName;
    o.version = kAppVersion;
    o.width = 1120;
    o.height = 780;
    o.min_width = 820;
    o.min_height = 580;
    o.background = kPageBackground;
    o.content_security_policy = kContentSecurityPolicy;
    o.files = {tavelin_page_files, tavelin_page_files_count};
    if (auto check = shell::check_files(o.files); !check) return std::move(check).error();
    // When the cache directory cannot be resolved, asset_root is left as it was; otherwise it is
    // the cache directory's view subfolder.
    if (auto cache = tavelin::app_cache_dir()) o.asset_root = *cache / "view";
    o.url_patterns = {TAVELIN_MAKER_SITE_URL, TAVELIN_MAKER_SITE_URL "/*", TAVELIN_FFMPEG_SITE_URL};
    return o;
}

}  // namespace tavelin::desktop
