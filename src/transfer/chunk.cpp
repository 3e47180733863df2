#include "transfer/chunk.h"

#if DOVAN_HAVE_ISAL
#include <isa-l/crc.h>
#endif
#include <openssl/evp.h>
#include <zlib.h>

#include <cstring>

#include "common/text.h"
#include "common/utf8_path.h"
#include "platform/debug_log.h"

namespace dovan {

std::uint32_t chunk_count(std::uint64_t size) {
    const std::uint64_t count = size / kChunkSize + (size % kChunkSize != 0 ? 1 : 0);
    return count > 0xFFFFFFFFULL ? 0xFFFFFFFFU : static_cast<std::uint32_t>(count);
}

// Every chunk is checked on both sides; ISA-L's folding CRC runs about fifteen times faster
// than zlib's table one, which showed up in profiles of a receiving core. Where ISA-L is not
// built (the Windows build), zlib's is the same function.
std::uint32_t crc32_update(std::uint32_t crc, ByteView data) {
    if (data.empty()) return crc;
#if DOVAN_HAVE_ISAL
    return ::crc32_gzip_refl(crc, data.data(), data.size());
#else
    return static_cast<std::uint32_t>(::crc32_z(crc, data.data(), data.size()));
#endif
}

std::uint32_t crc32(ByteView data) { return crc32_update(0, data); }

std::string io_error_text(int err) { return format_text("IO 失败: {}", errno_text(err)); }

std::string crc_mismatch_text(std::uint32_t index, std::uint32_t expected, std::uint32_t actual) {
    return format_text("块 CRC32 校验失败：index={} 期望 0x{} 实际 0x{}", index,
                       hex_upper(expected, 8), hex_upper(actual, 8));
}

std::string chunk_too_large_text(std::uint64_t size) {
    return format_text("块大小超上限：{} > {}", size, kMaxChunkSize);
}

Status verify_chunk(std::uint32_t index, ByteView data, std::uint32_t crc) {
    if (data.size() > kMaxChunkSize) return fail_text(chunk_too_large_text(data.size()));
    const std::uint32_t actual = crc32(data);
    if (actual != crc) return fail_text(crc_mismatch_text(index, crc, actual));
    return {};
}

namespace {
Result<std::size_t> read_file_part(files::File& file, std::span<std::uint8_t> into) { return file.read(into); }
}  // namespace

ChunkReader::ChunkReader(files::File file, ReadFn read_fn)
    : file_(std::move(file)), read_(read_fn != nullptr ? read_fn : &read_file_part) {}

Result<std::optional<Chunk>> ChunkReader::next() {
    Chunk chunk;
    auto got = next_into(chunk);
    if (!got) return fail(std::move(got).error());
    if (!*got) return std::optional<Chunk>{};
    return std::optional<Chunk>{std::move(chunk)};
}

Result<bool> ChunkReader::next_into(Chunk& out) {
    if (ended_) return false;
    // resize never shrinks capacity, so a reused chunk keeps its one buffer.
    out.data.resize(kChunkSize);
    std::size_t filled = 0;
    while (filled < kChunkSize) {
        const auto n = read_(file_, std::span<std::uint8_t>(out.data.data() + filled, kChunkSize - filled));
        if (!n) {
            out.data.clear();
            return fail_text(io_error_text(n.error().code));
        }
        if (*n == 0) break;
        filled += *n;
    }
    out.data.resize(filled);
    if (filled == 0) {
        ended_ = true;
        return false;
    }
    out.index = index_;
    out.crc32 = crc32(out.data);
    if (index_ % 16 == 0 && debug_log_enabled()) {
        emit_event(LogLevel::Info, "transfer", "chunk.read",
                   {{"index", std::to_string(index_)}, {"len", std::to_string(filled)}});
    }
    ++index_;
    return true;
}

void FileHasher::CtxFree::operator()(void* ctx) const {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx));
}

namespace {
EVP_MD_CTX* new_sha256() {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    invariant(ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1,
              "SHA-256 context");
    return ctx;
}
EVP_MD_CTX* copy_of(const void* ctx) {
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    invariant(copy != nullptr &&
                  EVP_MD_CTX_copy_ex(copy, static_cast<const EVP_MD_CTX*>(ctx)) == 1,
              "SHA-256 context copy");
    return copy;
}
}  // namespace

FileHasher::FileHasher() : ctx_(new_sha256()) {}

FileHasher::FileHasher(const FileHasher& other)
    : ctx_(copy_of(other.ctx_.get())), crc_(other.crc_), bytes_(other.bytes_) {}

FileHasher& FileHasher::operator=(const FileHasher& other) {
    if (this != &other) {
        ctx_.reset(copy_of(other.ctx_.get()));
        crc_ = other.crc_;
        bytes_ = other.bytes_;
    }
    return *this;
}

FileHasher::FileHasher(FileHasher&& other) noexcept
    : ctx_(std::move(other.ctx_)), crc_(other.crc_), bytes_(other.bytes_) {
    other.crc_ = 0;
    other.bytes_ = 0;
}

FileHasher& FileHasher::operator=(FileHasher&& other) noexcept {
    if (this != &other) {
        ctx_ = std::move(other.ctx_);
        crc_ = other.crc_;
        bytes_ = other.bytes_;
        other.crc_ = 0;
        other.bytes_ = 0;
    }
    return *this;
}

FileHasher::~FileHasher() = default;

void FileHasher::update(ByteView data) { update(data, crc32(data)); }

void FileHasher::update(ByteView data, std::uint32_t data_crc) {
    if (data.empty()) return;
    if (!ctx_) ctx_.reset(new_sha256());
    invariant(EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_.get()), data.data(),
                               data.size()) == 1,
              "SHA-256 update");
    crc_ = static_cast<std::uint32_t>(
        ::crc32_combine(crc_, data_crc, static_cast<z_off_t>(data.size())));
    bytes_ += data.size();
}

FileDigest FileHasher::finish() const {
    FileDigest out;
    std::unique_ptr<void, CtxFree> copy(ctx_ ? copy_of(ctx_.get()) : new_sha256());
    unsigned int len = 0;
    invariant(EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(copy.get()), out.sha256.data(),
                                 &len) == 1 &&
                  len == out.sha256.size(),
              "SHA-256 final");
    out.crc32 = crc_;
    out.bytes = bytes_;
    if (debug_log_enabled()) {
        emit_event(LogLevel::Info, "transfer", "hash.finish",
                   {{"bytes", std::to_string(out.bytes)},
                    {"crc32", hex_upper(out.crc32, 8)},
                    {"sha8", hex_lower(ByteView(out.sha256.data(), 4))}});
    }
    return out;
}

Result<ChunkReader> open_at_chunk(const std::string& path, std::uint32_t k, FileHasher& hasher,
                                  std::uint64_t& pending_prefix, ChunkReader::ReadFn read_fn) {
    auto file = files::open_read(utf8_path(path));
    if (!file) return fail_text(format_text("打开文件失败: {}", file.error().text));

    // The reader owns the file from here on, so every early return closes it.
    ChunkReader reader(std::move(*file), read_fn);
    Chunk chunk;
    for (std::uint32_t i = 0; i < k; ++i) {
        auto got = reader.next_into(chunk);
        if (!got) return fail_text(format_text("读取文件失败: {}", got.error().text));
        if (!*got) return fail_text("续传起点超过文件长度");
        if (pending_prefix == 0) continue;
        if (chunk.data.size() > pending_prefix) {
            return fail_text(format_text(
                "续传补算摘要失败: {}",
                format_text("协议违规: {}", format_text("补入前缀超出待补字节（{} > {}）",
                                                          chunk.data.size(), pending_prefix))));
        }
        hasher.update(chunk);
        pending_prefix -= chunk.data.size();
    }
    return reader;
}

}  // namespace dovan
