// SPDX-License-Identifier: GPL-2.0-or-later
#include "cli/path_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "text/text.h"

namespace tessaly::cli {

namespace {

constexpr size_t kBufferBytes = 64 * 1024;
// Each side of "…" in a shortened path: at most 4 bytes of display per byte of name.
constexpr size_t kShownSide = 120;

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The display of the first or the last bytes of path, at most kShownSide long, cut between
// characters.
std::string ShownSide(std::string_view path, bool start) {
    for (size_t take = kShownSide;; take = kShownSide / 4) {
        take = std::min(take, path.size());
        size_t from = start ? 0 : path.size() - take;
        size_t to = start ? take : path.size();
        // A UTF-8 character is kept whole or left out, so the cut makes no \xNN of its own.
        if (start) {
            for (int k = 0; k < 3 && to > 0 && to < path.size() && IsContinuation(path[to]); ++k) --to;
        } else {
            for (int k = 0; k < 3 && from < path.size() && IsContinuation(path[from]); ++k) ++from;
        }
        std::string shown = EscapeForDisplay(path.substr(from, to - from));
        if (shown.size() <= kShownSide || take <= kShownSide / 4) return shown;
    }
}

}  // namespace

PathList0::~PathList0() {
    if (owned_ && fd_ >= 0) close(fd_);
}

PathList0::PathList0(PathList0&& other) noexcept
    : source_(std::move(other.source_)),
      fd_(other.fd_),
      owned_(other.owned_),
      buffer_(std::move(other.buffer_)),
      begin_(other.begin_),
      end_(other.end_),
      ended_(other.ended_),
      number_(other.number_),
      length_(other.length_),
      empties_(other.empties_),
      firstEmpty_(other.firstEmpty_),
      error_(other.error_) {
    other.fd_ = -1;
    other.owned_ = false;
}

bool PathList0::Open(const std::string& source, std::string& error) {
    source_ = source;
    if (source == "-") {
        fd_ = STDIN_FILENO;
    } else {
        fd_ = open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        owned_ = fd_ >= 0;
    }
    struct stat status {};
    if (fd_ < 0 || fstat(fd_, &status) != 0) {
        error = std::strerror(errno);
        return false;
    }
    // A folder opens for reading and fails only at the first read.
    if (S_ISDIR(status.st_mode)) {
        error = std::strerror(EISDIR);
        return false;
    }
    buffer_.resize(kBufferBytes);
    return true;
}

PathList0::Fill PathList0::Refill(const std::atomic<bool>* stop) {
    if (ended_) return Fill::End;
    for (;;) {
        const ssize_t n = read(fd_, buffer_.data(), buffer_.size());
        if (n > 0) {
            begin_ = 0;
            end_ = static_cast<size_t>(n);
            return Fill::Data;
        }
        if (n < 0 && errno == EINTR) {
            if (stop && stop->load()) return Fill::Stopped;
            continue;
        }
        ended_ = true;
        if (n == 0) return Fill::End;
        error_ = errno;
        return Fill::Error;
    }
}

PathList0::Name PathList0::Next(std::string& path, const std::atomic<bool>* stop) {
    path.clear();
    length_ = 0;
    empties_ = 0;
    for (;;) {
        if (begin_ == end_) {
            const Fill fill = Refill(stop);
            if (fill == Fill::Stopped) return Name::End;  // a name cut short by the signal is none
            if (fill != Fill::Data) {
                if (empties_ > 0) return Name::Empty;
                if (length_ > 0) {  // the last name, without its NUL
                    ++number_;
                    return length_ > kMaxPathBytes ? Name::TooLong : Name::Path;
                }
                if (fill == Fill::Error) return Name::Error;
                return Name::End;
            }
        }
        const char* data = buffer_.data();
        if (length_ == 0) {
            // A run of NULs at once: a gigabyte of them is a quick scan, not a name each.
            size_t nul = begin_;
            while (nul < end_ && data[nul] == '\0') ++nul;
            if (nul > begin_) {
                if (empties_ == 0) firstEmpty_ = number_ + 1;
                empties_ += nul - begin_;
                number_ += nul - begin_;
                begin_ = nul;
                if (begin_ == end_) continue;
            }
            if (empties_ > 0) return Name::Empty;
        }
        const void* found = std::memchr(data + begin_, '\0', end_ - begin_);
        const size_t stop_at = found ? static_cast<size_t>(static_cast<const char*>(found) - data) : end_;
        const size_t piece = stop_at - begin_;
        if (path.size() < kMaxPathBytes) path.append(data + begin_, std::min(piece, kMaxPathBytes - path.size()));
        length_ += piece;
        begin_ = stop_at;
        if (found) {
            ++begin_;
            ++number_;
            return length_ > kMaxPathBytes ? Name::TooLong : Name::Path;
        }
    }
}

std::string ShownPath(std::string_view path) {
    std::string whole = EscapeForDisplay(path.substr(0, std::min(path.size(), 3 * kShownSide)));
    if (path.size() <= 2 * kShownSide && whole.size() <= 2 * kShownSide) return whole;
    return ShownSide(path, true) + "\xE2\x80\xA6" + ShownSide(path, false);
}

}  // namespace tessaly::cli
