// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The line on standard error that says how far the work is, rewritten in place; only for a
// person watching a terminal, never for a file or a pipe.

#include <chrono>
#include <string>

namespace tessaly::cli {

class ProgressLine {
public:
    explicit ProgressLine(bool quiet = false);

    // Drawn at most ten times a second, so a fast walk does not wait on the terminal, except
    // that a change of step (a percentage, say) is always drawn.
    void Show(const std::string& text, int step = -1);
    // Whether Show with this step would draw now, so that a caller need not make a text that
    // would not be shown (a walk's progress, once per folder, on a terminal or not).
    [[nodiscard]] bool Due(int step = -1) const;
    // Before anything else goes to standard error, and at the end.
    void Clear();

private:
    bool enabled_;
    bool shown_ = false;
    int step_ = -1;
    std::chrono::steady_clock::time_point drawn_{};
};

}  // namespace tessaly::cli
