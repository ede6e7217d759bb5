// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Command routing: a main-menu or accelerator command is offered to the active pane, then the
// frame, then the application; the first that serves it carries it out.

namespace tessaly::ui {

class CCmdTarget {
public:
    virtual ~CCmdTarget() = default;
    // True when this object serves the command; it is carried out only when execute is set.
    virtual bool OnCmdMsg(int command, bool execute) = 0;
};

}  // namespace tessaly::ui
