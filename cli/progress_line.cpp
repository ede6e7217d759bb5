// SPDX-License-Identifier: GPL-2.0-or-later
#include "cli/progress_line.h"

#include <unistd.h>

#include <cstdio>

namespace tessaly::cli {

// Keeps one status line on a terminal: Due weighs the step and the time since the last drawing,
// Show draws and records both, and Clear erases what was drawn. Being quiet or without a terminal
// disables drawing for good.
ProgressLine::ProgressLine(bool quiet) : enabled_(!quiet && isatty(STDERR_FILENO) == 1) {}

bool ProgressLine::Due(int step) const {
    if (!enabled_) return false;
    return !shown_ || step != step_ || std::chrono::steady_clock::now() - drawn_ >= std::chrono::milliseconds(100);
}

void ProgressLine::Show(const std::string& text, int step) {
    if (!Due(step)) return;
    const auto now = std::chrono::steady_clock::now();
    step_ = step;
    drawn_ = now;
    // The return goes back to the first column; ESC [K then erases what a longer earlier text left
    // behind.
    std::fprintf(stderr, "\r%s\x1b[K", text.c_str());
    shown_ = true;
}

void ProgressLine::Clear() {
    if (shown_) std::fputs("\r\x1b[K", stderr);
    shown_ = false;
}

}  // namespace tessaly::cli
