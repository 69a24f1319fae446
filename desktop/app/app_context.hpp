// The application context: identity, window, page policy and embedded page of tavelin-desktop-app.
#pragma once

#include "tavelin/error.hpp"
#include "tavelin/shell/shell.hpp"

namespace tavelin::desktop {

inline constexpr const char* kProductName = "Hollowick Tavelin";
inline constexpr const char* kAppVersion = TAVELIN_VERSION;  // a build setting
// The executable's name, also the window's class that the desktop entry's StartupWMClass names.
inline constexpr const char* kProgramName = "tavelin-desktop-app";
// The page's background colour (--bg of the web UI's stylesheet), shown before the page paints.
inline constexpr const char* kPageBackground = "#101418";
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' asset: http://asset.localhost data:; "
    "media-src 'self' asset: http://asset.localhost; style-src 'self' 'unsafe-inline'";

// Everything but the callbacks; fails when the embedded page is unusable.
Result<shell::Options> build_app_context();

}  // namespace tavelin::desktop
