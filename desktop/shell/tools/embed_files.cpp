// Build-time generator: compresses every file of a folder with Brotli and writes a C++ source that
// defines the table the shell serves the page from, keyed by "/<path inside the folder>".
//   tavelin-embed-files <folder> <output.cpp> <table name>
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool compress(const std::string& in, std::string& out) {
    out.resize(BrotliEncoderMaxCompressedSize(in.size()) + 16);
    size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                               reinterpret_cast<const uint8_t*>(in.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data())))
        return false;
    out.resize(size);
    return true;
}

std::string c_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\')
            out += '\\', out += static_cast<char>(c);
        else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else
            out += static_cast<char>(c);
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: tavelin-embed-files <folder> <output.cpp> <table name>\n";
        return 2;
    }
    const fs::path root = argv[1];
    const std::string table = argv[3];
    std::vector<fs::path> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file()) files.push_back(it->path());
    }
    if (ec) {
        std::cerr << "tavelin-embed-files: " << root << ": " << ec.message() << "\n";
        return 1;
    }
    std::sort(files.begin(), files.end());

    std::ostringstream src;
    src << "// Generated at build time from " << c_string(root.filename().string()) << "; do not edit.\n"
        << "#include \"tavelin/shell/shell.hpp\"\n\nnamespace {\n";
    std::ostringstream entries;
    for (size_t i = 0; i < files.size(); ++i) {
        std::string packed;
        if (!compress(read_file(files[i]), packed)) {
            std::cerr << "tavelin-embed-files: cannot compress " << files[i] << "\n";
            return 1;
        }
        src << "const unsigned char file" << i << "[] = {";
        for (size_t b = 0; b < packed.size(); ++b) {
            if (b % 24 == 0) src << "\n";
            src << static_cast<unsigned>(static_cast<unsigned char>(packed[b])) << ",";
        }
        src << "};\n";
        std::string key = "/" + files[i].lexically_relative(root).generic_string();
        entries << "    {" << c_string(key) << ", file" << i << ", sizeof file" << i << "},\n";
    }
    src << "}  // namespace\n\nextern const tavelin::shell::EmbeddedFile " << table << "[] = {\n"
        << entries.str() << "};\nextern const std::size_t " << table << "_count = " << files.size() << ";\n";

    std::ofstream out(argv[2], std::ios::binary);
    out << src.str();
    return out.good() ? 0 : 1;
}
