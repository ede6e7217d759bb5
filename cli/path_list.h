// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The paths of --files0-from, read as they are used: memory holds one path however large the
// input is, and a name longer than the kernel would take is measured, not kept.

#include <atomic>
#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessaly::cli {

// The longest path the kernel resolves: PATH_MAX counts the terminating NUL.
inline constexpr size_t kMaxPathBytes = PATH_MAX - 1;

class PathList0 {
public:
    PathList0() = default;
    ~PathList0();
    PathList0(PathList0&& other) noexcept;
    PathList0(const PathList0&) = delete;
    PathList0& operator=(const PathList0&) = delete;
    PathList0& operator=(PathList0&&) = delete;

    // Opens source, "-" for standard input. False with the reason ("Is a directory" for a
    // folder) when it cannot be read.
    bool Open(const std::string& source, std::string& error);

    enum class Name {
        Path,     // path holds the next name
        Empty,    // one or more zero-length names in a row: empties() of them, the first firstEmpty()
        TooLong,  // more than kMaxPathBytes: path holds its first kMaxPathBytes bytes, length() all
        End,      // no more names (a last name without its NUL is a name too)
        Error,    // reading failed: error() says why, and the list ends there
    };
    // Ends at a signal (EINTR) when stop says so, as End; otherwise a read is tried again.
    Name Next(std::string& path, const std::atomic<bool>* stop = nullptr);

    [[nodiscard]] const std::string& source() const { return source_; }
    [[nodiscard]] uint64_t number() const { return number_; }  // of the last name, from 1
    [[nodiscard]] uint64_t length() const { return length_; }
    [[nodiscard]] uint64_t empties() const { return empties_; }
    [[nodiscard]] uint64_t firstEmpty() const { return firstEmpty_; }
    [[nodiscard]] int error() const { return error_; }

private:
    enum class Fill { Data, End, Error, Stopped };
    Fill Refill(const std::atomic<bool>* stop);

    std::string source_;
    int fd_ = -1;
    bool owned_ = false;
    std::vector<char> buffer_;
    size_t begin_ = 0, end_ = 0;
    bool ended_ = false;
    uint64_t number_ = 0, length_ = 0, empties_ = 0, firstEmpty_ = 0;
    int error_ = 0;
};

// A path for a message: as it is, escaped, up to a few hundred bytes; a longer one as its start
// and its end around "…", so no message about a bad name is larger than that.
std::string ShownPath(std::string_view path);

}  // namespace tessaly::cli
