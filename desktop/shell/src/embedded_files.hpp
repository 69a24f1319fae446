// The page's embedded files: lookup by URL path, Brotli decompression, content types.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "tavelin/error.hpp"
#include "tavelin/shell/shell.hpp"

namespace tavelin::shell {

const EmbeddedFile* find_file(std::span<const EmbeddedFile> files, std::string_view path);
Result<std::string> decompress(const EmbeddedFile& file);
// By extension; module scripts must be sent as JavaScript or the page will not run them.
std::string content_type_for(std::string_view path);

}  // namespace tavelin::shell
