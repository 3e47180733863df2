// The parts of the file interface that are the same on every system, built on its calls.
#include "platform/files.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "common/text.h"
#include "platform/files_fault.h"

namespace dovan::files {

namespace {

IoFault& io_fault() {
    static IoFault fault;
    return fault;
}

Unexpected<Error> refused(std::errc why) {
    const int code = static_cast<int>(why);
    return fail_text(errno_text(code), code);
}

}  // namespace

void set_io_fault(IoFault fault) { io_fault() = std::move(fault); }

int detail::injected_fault(IoStep step, const std::filesystem::path& path) {
    const IoFault& f = io_fault();
    return f ? f(step, path) : 0;
}

Result<Bytes> read_file(const std::filesystem::path& path, std::uint64_t max_bytes, bool follow_links) {
    if (const int err = detail::injected_fault(IoStep::Read, path)) return fail_text(errno_text(err), err);
    auto opened = open_read(path, {follow_links ? Links::Follow : Links::NoFollow, true});
    if (!opened) return fail(std::move(opened).error());
    File& f = *opened;
    auto size = f.size();
    if (!size) return fail(std::move(size).error());
    if (*size > max_bytes) return refused(std::errc::file_too_large);
    // Read straight into the result: one buffer, so no copy of a key is left behind in a
    // freed one. One byte more than the size tells a file that grew since it was measured.
    Bytes out(static_cast<std::size_t>(*size) + 1);
    std::size_t got = 0;
    for (;;) {
        if (got == out.size()) {
            if (out.size() > max_bytes) return refused(std::errc::file_too_large);
            out.resize(std::min<std::uint64_t>(out.size() * 2, max_bytes + 1));
        }
        auto n = f.read(std::span<std::uint8_t>(out.data() + got, out.size() - got));
        if (!n) return fail(std::move(n).error());
        if (*n == 0) break;
        got += *n;
    }
    out.resize(got);
    return out;
}

}  // namespace dovan::files
