#include "support/temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "common/utf8_path.h"

namespace dovan::test {

std::filesystem::path make_temp_dir(std::string_view prefix) {
#ifdef _WIN32
    // No mkdtemp there: a random name, retried while taken (create_directory is atomic).
    std::random_device seed;
    std::mt19937_64 rng(seed());
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int tries = 0; tries < 100; ++tries) {
        const std::filesystem::path p = base / utf8_path(std::string(prefix) + hex_upper(rng() & 0xFFFFFFFFu, 8));
        std::error_code ec;
        if (std::filesystem::create_directory(p, ec)) return p;
    }
    return {};
#else
    std::string tmpl = "/tmp/" + std::string(prefix) + "XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return {};
    return tmpl;
#endif
}

TempDir::TempDir(std::string_view tag) : path_(make_temp_dir("dv" + std::string(tag))) {
    if (path_.empty()) throw std::runtime_error("cannot make a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::sub(const std::string& name) const {
    std::filesystem::create_directories(path_ / utf8_path(name));
    return path_utf8(path_ / utf8_path(name));
}

std::filesystem::path TempDir::write(const std::string& name, const Bytes& content) const {
    auto p = path_ / utf8_path(name);
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    return p;
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

Bytes read_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes patterned(std::size_t size, std::uint8_t seed) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>((i * 31 + seed + i / 251) % 256);
    return b;
}

}  // namespace dovan::test
