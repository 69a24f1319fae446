# The build settings of the product, in one place: the version the desktop program reports (window,
# usage statistics, update check, media plug-in) and every address it uses. The C++ targets read them
# through the tavelin_build_settings target (compile definitions), the web UI's build through
# environment variables handed to Vite (ui/CMakeLists.txt); ui/vite.config.js reads the defaults
# below when it runs on its own (the development server).
set(TAVELIN_VERSION "0.5.0")
set(TAVELIN_MCP_VERSION "0.1.0")
# The MCP server's file name beside the desktop program: the platform's name for the program.
set(TAVELIN_MCP_FILE_NAME "tavelin-mcp${CMAKE_EXECUTABLE_SUFFIX}")
# The engine folder of a development checkout, at the repository root (scripts/paths.sh names it too):
# the desktop program's development directory, and where a tavelin-mcp built in the checkout looks.
set(TAVELIN_DEV_ENGINE_FOLDER ".engine")

# The maker's site and FFmpeg's site: the page opens them, the shell allows opening exactly these.
set(TAVELIN_MAKER_SITE_URL "https://hollowick.com" CACHE STRING "The maker's web site (root, no trailing slash)")
set(TAVELIN_FFMPEG_SITE_URL "https://ffmpeg.org" CACHE STRING "The FFmpeg project's web site (root, no trailing slash)")
# The maker's online service (usage statistics, update check); $HOLLOWICK_API_BASE overrides it at run time.
set(TAVELIN_SERVICE_BASE_URL "https://hollowick.com" CACHE STRING "Built-in base URL of the maker's service")
# The engine files are fetched from "{download base}/{file name}".
set(TAVELIN_DOWNLOAD_BASE_URL "https://hollowick.com/models/tavelin" CACHE STRING "Base URL of the engine file download")
# Named by the Claude Desktop registration when Claude Desktop is not installed.
set(TAVELIN_CLAUDE_DOWNLOAD_URL "https://claude.ai/download" CACHE STRING "Claude Desktop's download page")

string(REGEX REPLACE "^[A-Za-z][A-Za-z0-9+.-]*://([^/:?#]*).*$" "\\1" TAVELIN_SERVICE_HOST "${TAVELIN_SERVICE_BASE_URL}")

add_library(tavelin_build_settings INTERFACE)
target_compile_definitions(tavelin_build_settings INTERFACE
  TAVELIN_VERSION="${TAVELIN_VERSION}"
  TAVELIN_MCP_VERSION="${TAVELIN_MCP_VERSION}"
  TAVELIN_MCP_FILE_NAME="${TAVELIN_MCP_FILE_NAME}"
  TAVELIN_DEV_ENGINE_FOLDER="${TAVELIN_DEV_ENGINE_FOLDER}"
  TAVELIN_MAKER_SITE_URL="${TAVELIN_MAKER_SITE_URL}"
  TAVELIN_FFMPEG_SITE_URL="${TAVELIN_FFMPEG_SITE_URL}"
  TAVELIN_SERVICE_BASE_URL="${TAVELIN_SERVICE_BASE_URL}"
  TAVELIN_SERVICE_HOST="${TAVELIN_SERVICE_HOST}"
  TAVELIN_DOWNLOAD_BASE_URL="${TAVELIN_DOWNLOAD_BASE_URL}"
  TAVELIN_CLAUDE_DOWNLOAD_URL="${TAVELIN_CLAUDE_DOWNLOAD_URL}")
